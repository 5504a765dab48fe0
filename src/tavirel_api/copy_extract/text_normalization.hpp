#pragma once
// Traditional to simplified Chinese for recognised transcripts: OpenCC's "t2s" conversion when
// the library opens, else (and whenever a conversion fails) a small table of common characters.
#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace tavirel_api {

// Traditional -> simplified, one code point each; every other character stays as it is.
inline constexpr std::array<std::pair<char32_t, char32_t>, 39> FALLBACK_TRADITIONAL_TO_SIMPLIFIED{{
    {U'順', U'顺'}, {U'別', U'别'}, {U'說', U'说'}, {U'過', U'过'}, {U'頭', U'头'}, {U'話', U'话'},
    {U'這', U'这'}, {U'裡', U'里'}, {U'裏', U'里'}, {U'視', U'视'}, {U'頻', U'频'}, {U'財', U'财'},
    {U'誇', U'夸'}, {U'買', U'买'}, {U'賣', U'卖'}, {U'賺', U'赚'}, {U'錢', U'钱'}, {U'開', U'开'},
    {U'從', U'从'}, {U'來', U'来'}, {U'會', U'会'}, {U'經', U'经'}, {U'託', U'托'}, {U'極', U'极'},
    {U'嚴', U'严'}, {U'為', U'为'}, {U'滿', U'满'}, {U'損', U'损'}, {U'謙', U'谦'}, {U'語', U'语'},
    {U'氣', U'气'}, {U'兒', U'儿'}, {U'無', U'无'}, {U'標', U'标'}, {U'題', U'题'}, {U'體', U'体'},
    {U'識', U'识'}, {U'後', U'后'}, {U'臺', U'台'},
}};

// The value in simplified characters; nothing else changes (spacing, lines, punctuation).
// Never fails.
std::string normalize_chinese_text(std::string_view value);

// The table alone, one pass, no context.
std::string translate_with_fallback_table(std::string_view value);

// Whether the OpenCC converter opened (it is opened once, on first use, and never retried).
bool opencc_converter_available();

namespace text_normalization_testing {
// While on, every call uses the table as if OpenCC had not opened.
void force_fallback(bool on);
// The next `count` OpenCC conversions fail as a broken conversion would.
void fail_next_conversions(int count);
}  // namespace text_normalization_testing

}  // namespace tavirel_api
