/*
 * Tests the subtitle file layer: timestamp formatting, SRT and ASS rendering, and writing and
 * reading the JSON timeline. Rendering strips punctuation and control characters from cue text,
 * and it escapes ASS override characters. A timeline written by render_timeline_json reads back
 * into equal cues. Reading refuses files without cues with a SubtitleTimelineError, while bad JSON
 * and bad values surface as other exceptions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/test_support.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/subtitles/files.hpp"

namespace {

namespace sub = tavirel_api::subtitles;
using tavirel_api::Json;
using tavirel_api::SubtitleCue;

// Exact header that render_ass emits before any Dialogue line. It uses a 1280×720 play area, font
// size 28, bottom-centre alignment and a vertical margin of 60, which each Dialogue line repeats.
const std::string kAssHeader =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 1280\nPlayResY: 720\nWrapStyle: 2\nScaledBorderAndShadow: yes\n\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, "
    "MarginV, Encoding\n"
    "Style: Default,Microsoft YaHei,28,&H00FFFFFF,&H000000FF,&H80000000,&H80000000,0,0,0,0,100,100,0,0,1,1.2,0.4,2,0,0,"
    "60,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SubtitleTimestamps, RoundHalfUpAndClampAtZero) {
  struct Case {
    double seconds;
    const char* srt;
    const char* ass;
  };
  // SRT rounds to milliseconds and ASS to centiseconds, with halves going up. So 0.005 s becomes
  // ",005" and ".01", and 59.999 s becomes ".999" in SRT but a full minute in ASS. Negative times,
  // including −∞, clamp to zero. Hours are not capped: 360000 s is 100 hours.
  const Case cases[] = {
      {3723.4567, "01:02:03,457", "1:02:03.46"}, {-2.0, "00:00:00,000", "0:00:00.00"},
      {59.999, "00:00:59,999", "0:01:00.00"},    {0.0004, "00:00:00,000", "0:00:00.00"},
      {0.0006, "00:00:00,001", "0:00:00.00"},    {360000.0, "100:00:00,000", "100:00:00.00"},
      {0.005, "00:00:00,005", "0:00:00.01"},     {-kInf, "00:00:00,000", "0:00:00.00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sub::format_srt_timestamp(c.seconds), c.srt) << c.seconds;
    EXPECT_EQ(sub::format_ass_timestamp(c.seconds), c.ass) << c.seconds;
  }
  // NaN, +∞ and a value too large to format throw invalid_argument instead of producing text.
  for (double bad : {std::nan(""), kInf, 1e300}) {
    EXPECT_THROW(sub::format_srt_timestamp(bad), std::invalid_argument);
    EXPECT_THROW(sub::format_ass_timestamp(bad), std::invalid_argument);
  }
}

TEST(SubtitleRendering, SrtAndAss) {
  const std::vector<SubtitleCue> cues{{1, 0.0, 1.5, "你好，世界。", std::nullopt},
                                      {2, 1.5, 2.0, "。！", std::nullopt},
                                      {3, 2.0, 3.25, "第一行，\n“第二行” a{b}\\c", std::nullopt}};
  // Commas, full stops and quotation marks are removed from the text. A cue made only of
  // punctuation is skipped without renumbering, so SRT still shows cue 3. A newline stays in SRT
  // and becomes \N in ASS, where {, } and the backslash are escaped.
  EXPECT_EQ(sub::render_srt(cues),
            "1\n00:00:00,000 --> 00:00:01,500\n你好世界\n\n3\n00:00:02,000 --> 00:00:03,250\n第一行\n第二行 a{b}\\c\n");
  EXPECT_EQ(sub::render_ass(cues),
            kAssHeader + "Dialogue: 0,0:00:00.00,0:00:01.50,Default,,0,0,60,,你好世界\n" +
                "Dialogue: 0,0:00:02.00,0:00:03.25,Default,,0,0,60,,第一行\\N第二行 a\\{b\\}\\\\c\n");
  // Empty SRT output is a single newline, and the cue of only punctuation renders the same way.
  // ASS always has at least its header.
  EXPECT_EQ(sub::render_srt({}), "\n");
  EXPECT_EQ(sub::render_srt({cues[1]}), "\n");
  EXPECT_EQ(sub::render_ass({}), kAssHeader);
  // Only the \n of a \r\n pair turns into \N; the \r is kept.
  EXPECT_EQ(sub::escape_ass_text("a{b}\\c\r\nd"), "a\\{b\\}\\\\c\r\\Nd");
}

// Control characters a script carried (a pasted NUL) are never shown.
TEST(SubtitleRendering, ControlCharactersAreDropped) {
  // The NUL, escape and DEL bytes and U+0085 all vanish. Of the escape sequence only "1m" remains,
  // and the string length 20 keeps the embedded NUL in the text.
  const std::vector<SubtitleCue> cues{{1, 0.0, 1.0, std::string("你\0好\x1b[1m\x7f世界\u0085", 20), std::nullopt}};
  EXPECT_EQ(sub::render_srt(cues), "1\n00:00:00,000 --> 00:00:01,000\n你好1m世界\n");
  EXPECT_EQ(sub::render_ass(cues), kAssHeader + "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,60,,你好1m世界\n");
}

TEST(SubtitleTimeline, RenderedKeysAndExtras) {
  const std::vector<SubtitleCue> cues{{1, 0.0, 1.0, "你好，", 4}, {2, 1.0, 2.5, "世界。", std::nullopt}};
  const std::string text = sub::render_timeline_json(cues, "job-1", "subtitle", "voice_duration", 2.5,
                                                     Json{{"stage", "final"}, {"note", "额外"}});
  // The timeline has no trailing newline. Its keys come in a fixed order with the extras last. The
  // extra "stage" replaces the value but keeps the key's place, and "note" is appended.
  EXPECT_NE(text.back(), '\n');
  const Json doc = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "stage", "source", "duration_seconds", "cue_count", "cues",
                                            "updated_at", "note"}));
  EXPECT_EQ(doc["stage"], "final");
  EXPECT_EQ(doc["cue_count"], 2);
  EXPECT_TRUE(tavirel_api::DateTime::parse(doc["updated_at"].get<std::string>()));
  EXPECT_TRUE(doc["updated_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_NE(text.find("\"start_seconds\": 0.0,"), std::string::npos);
  EXPECT_NE(text.find("\"text\": \"你好，\""), std::string::npos);
  // Only index, times and text are written, so the source cue index 4 is lost.
  EXPECT_EQ(doc["cues"][0], (Json{{"index", 1}, {"start_seconds", 0.0}, {"end_seconds", 1.0}, {"text", "你好，"}}));
}

TEST(SubtitleTimeline, ReadsCuesBack) {
  tavirel_test::TempDir dir;
  const auto path = dir / "t.json";
  // Non-object entries and blank-text entries are skipped. A missing start reads as 0.0, and
  // string times convert. An index of 0 is replaced by the entry's 1-based place in the array (3,
  // counting the skipped string). An index of 9.9 truncates to 9, and text is trimmed or converted
  // from a number.
  tavirel_test::write_text(path, R"({"cues": [
      {"index": 5, "start_seconds": 0.5, "end_seconds": "1.5", "text": " 一 "},
      "skipped",
      {"index": 0, "end_seconds": 2, "text": "三"},
      {"text": "  "},
      {"index": 9.9, "start_seconds": 3, "end_seconds": 4, "text": 7}]})");
  const auto cues = sub::load_subtitle_cues_from_timeline(path);
  const std::vector<SubtitleCue> expected{
      {5, 0.5, 1.5, "一", std::nullopt}, {3, 0.0, 2.0, "三", std::nullopt}, {9, 3.0, 4.0, "7", std::nullopt}};
  EXPECT_EQ(cues, expected);

  // A written timeline reads back as it was written.
  const std::vector<SubtitleCue> written{{1, 0.25, 1.0, "你好，\n世界", std::nullopt}};
  tavirel_test::write_text(path, sub::render_timeline_json(written, "j", "subtitle", "speech_alignment", 1.0));
  EXPECT_EQ(sub::load_subtitle_cues_from_timeline(path), written);
}

TEST(SubtitleTimeline, RefusedFiles) {
  tavirel_test::TempDir dir;
  const auto path = dir / "t.json";
  const auto message_of = [&](const std::string& content) -> std::string {
    tavirel_test::write_text(path, content);
    try {
      sub::load_subtitle_cues_from_timeline(path);
    } catch (const sub::SubtitleTimelineError& e) {
      return e.what();
    } catch (const std::exception&) {
      return "other";
    }
    return "none";
  };
  // A file whose "cues" is not an array, or whose top level is an array, gets one message; a file
  // whose entries are all unusable gets another. Both messages end with the path.
  EXPECT_EQ(message_of(R"({"cues": {}})"), "Subtitle timeline does not contain cues: " + path.string());
  EXPECT_EQ(message_of(R"([{"text": "a"}])"), "Subtitle timeline does not contain cues: " + path.string());
  EXPECT_EQ(message_of(R"({"cues": [{"text": ""}, {"text": " "}, 3]})"),
            "Subtitle timeline has no usable cues: " + path.string());
  // Unlike the voice report, a leading byte-order mark is not skipped here. It fails like invalid
  // UTF-8, truncated JSON or a non-numeric index or time, with an exception other than
  // SubtitleTimelineError.
  EXPECT_EQ(message_of("\xEF\xBB\xBF{\"cues\": [{\"text\": \"a\"}]}"), "other");
  EXPECT_EQ(message_of("{\"cues\": [{\"text\": \"\xff\"}]}"), "other");
  EXPECT_EQ(message_of("{"), "other");
  EXPECT_EQ(message_of(R"({"cues": [{"text": "a", "index": "x"}]})"), "other");
  EXPECT_EQ(message_of(R"({"cues": [{"text": "a", "start_seconds": "soon"}]})"), "other");
  EXPECT_THROW(sub::load_subtitle_cues_from_timeline(dir / "missing.json"), std::exception);
}

}  // namespace
