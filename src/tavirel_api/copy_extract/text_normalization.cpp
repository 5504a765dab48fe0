#include "tavirel_api/copy_extract/text_normalization.hpp"

#include <opencc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "tavirel_api/core/text.hpp"

namespace tavirel_api {

namespace {

std::atomic<bool> forced_fallback{false};
std::atomic<int> failing_conversions{0};

// The one converter of the process; closed at exit. Conversions only read it, so request
// threads share it.
class OpenccConverter {
 public:
  OpenccConverter() : handle_(opencc_open("t2s.json")) {}
  ~OpenccConverter() {
    if (ok()) opencc_close(handle_);
  }
  OpenccConverter(const OpenccConverter&) = delete;
  OpenccConverter& operator=(const OpenccConverter&) = delete;

  bool ok() const { return handle_ != reinterpret_cast<opencc_t>(-1) && handle_ != nullptr; }

  // None when the conversion fails.
  // None when the conversion fails. The library works on NUL-terminated texts, so a NUL
  // character (rare, but legal text) separates pieces that are converted one by one.
  std::optional<std::string> convert(std::string_view value) const {
    std::string result;
    std::size_t start = 0;
    while (true) {
      const std::size_t nul = value.find('\0', start);
      const std::string_view piece = value.substr(start, nul == std::string_view::npos ? nul : nul - start);
      if (!piece.empty()) {
        char* out = opencc_convert_utf8(handle_, piece.data(), piece.size());
        if (out == nullptr) return std::nullopt;
        result += out;
        opencc_convert_utf8_free(out);
      }
      if (nul == std::string_view::npos) break;
      result.push_back('\0');
      start = nul + 1;
    }
    return result;
  }

 private:
  opencc_t handle_;
};

// Null when OpenCC could not be opened; decided on the first call only.
const OpenccConverter* opencc_converter() {
  static const std::unique_ptr<OpenccConverter> converter = [] {
    try {
      auto made = std::make_unique<OpenccConverter>();
      if (!made->ok()) return std::unique_ptr<OpenccConverter>();
      return made;
    } catch (...) {
      return std::unique_ptr<OpenccConverter>();
    }
  }();
  return converter.get();
}

char32_t simplified_of(char32_t cp) {
  for (const auto& [traditional, simplified] : FALLBACK_TRADITIONAL_TO_SIMPLIFIED)
    if (traditional == cp) return simplified;
  return cp;
}

}  // namespace

std::string translate_with_fallback_table(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t i = 0;
  while (i < value.size()) {
    const auto lead = static_cast<unsigned char>(value[i]);
    // Only three-byte sequences can be table characters; everything else is copied as it is.
    if ((lead & 0xF0) == 0xE0 && i + 2 < value.size()) {
      const std::u32string cps = text::decode_utf8(value.substr(i, 3));
      if (cps.size() == 1 && cps[0] != 0xFFFD) {
        const char32_t mapped = simplified_of(cps[0]);
        if (mapped != cps[0]) {
          text::append_utf8(out, mapped);
          i += 3;
          continue;
        }
      }
    }
    out.push_back(value[i]);
    ++i;
  }
  return out;
}

bool opencc_converter_available() { return opencc_converter() != nullptr; }

std::string normalize_chinese_text(std::string_view value) {
  const OpenccConverter* converter = forced_fallback.load() ? nullptr : opencc_converter();
  if (converter != nullptr) {
    bool fail = false;
    for (int n = failing_conversions.load(); n > 0;)
      if (failing_conversions.compare_exchange_weak(n, n - 1)) {
        fail = true;
        break;
      }
    std::optional<std::string> converted;
    if (!fail) {
      try {
        converted = converter->convert(value);
      } catch (...) {
        converted.reset();
      }
    }
    if (converted) return *converted;
  }
  return translate_with_fallback_table(value);
}

namespace text_normalization_testing {
void force_fallback(bool on) { forced_fallback.store(on); }
void fail_next_conversions(int count) { failing_conversions.store(count); }
}  // namespace text_normalization_testing

}  // namespace tavirel_api
