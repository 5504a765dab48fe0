// Runtime commands: running them with fixed exit codes for "not found" and "timed out",
// decoding their output of unknown encoding, quoting, and the status check's HTTP fetch.
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "tavirel_api/avatar/duix_runtime.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/http/message.hpp"

namespace tavirel_api {
namespace {

// Runtime commands print little; a runaway one must not fill memory.
constexpr std::size_t COMMAND_OUTPUT_LIMIT = 8u << 20;
// Stands for any unit that could not be decoded. score() charges 10 points for each one.
constexpr char32_t REPLACEMENT = U'\uFFFD';
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// Reads two bytes per unit and joins surrogate pairs; e.g. D83D DE00 gives 0x10000 + (0x3D << 10)
// + 0x200 = 0x1F600.
std::u32string decode_utf16(std::string_view bytes, bool little_endian) {
  std::u32string out;
  out.reserve(bytes.size() / 2 + 1);
  const auto unit_at = [&](std::size_t i) -> char32_t {
    const auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? static_cast<char32_t>(b0 | (b1 << 8)) : static_cast<char32_t>((b0 << 8) | b1);
  };
  std::size_t i = 0;
  // Requires both bytes of a unit to be present.
  while (i + 1 < bytes.size()) {
    const char32_t unit = unit_at(i);
    i += 2;
    if (unit < 0xD800 || unit > 0xDFFF) {
      out.push_back(unit);
    } else if (unit <= 0xDBFF && i + 1 < bytes.size() && unit_at(i) >= 0xDC00 && unit_at(i) <= 0xDFFF) {
      out.push_back(0x10000 + ((unit - 0xD800) << 10) + (unit_at(i) - 0xDC00));
      i += 2;
    } else {
      out.push_back(REPLACEMENT);  // a lone surrogate
    }
  }
  if (i < bytes.size()) out.push_back(REPLACEMENT);  // an odd trailing byte
  return out;
}

// GB 18030 through the C library's converter; each undecodable byte becomes one U+FFFD, an
// incomplete sequence at the end one more. None when the converter is missing.
std::optional<std::u32string> decode_gb18030(std::string_view bytes) {
  // Converts to UTF-32LE. Failing to open the converter gives nullopt, and that reading is then
  // not considered at all.
  iconv_t cd = ::iconv_open("UTF-32LE", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::u32string out;
  // iconv needs a mutable char*, hence the copy.
  std::string in_copy(bytes);
  char* in = in_copy.data();
  std::size_t in_left = in_copy.size();
  // Output goes through a fixed 4 KiB buffer that is flushed after each call. Flushing converts
  // only whole 4-byte units.
  char buffer[4096];
  const auto flush = [&](const char* end) {
    for (const char* p = buffer; p + 4 <= end; p += 4) {
      char32_t cp = 0;
      std::memcpy(&cp, p, 4);  // little-endian host
      out.push_back(cp);
    }
  };
  while (in_left > 0) {
    char* out_ptr = buffer;
    std::size_t out_left = sizeof buffer;
    const std::size_t rc = ::iconv(cd, &in, &in_left, &out_ptr, &out_left);
    flush(out_ptr);
    if (rc != static_cast<std::size_t>(-1)) continue;
    // E2BIG only means the buffer was full; after the flush the loop continues where iconv
    // stopped.
    if (errno == E2BIG) continue;
    out.push_back(REPLACEMENT);
    // Skips exactly one bad byte and resets the converter state, so every undecodable byte costs
    // one replacement.
    if (errno == EILSEQ) {
      ++in;
      --in_left;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else {
      break;  // EINVAL: the input ends inside a sequence
    }
  }
  ::iconv_close(cd);
  return out;
}

// Characters left after trimming, less 10 for every replacement and 5 for every U+0000.
long score(const std::u32string& decoded) {
  // e.g. four code points that include two U+0000 score at most 4 - 10 = -6, so a UTF-16 reading
  // of the same bytes with two clean characters (score 2) wins.
  long value = static_cast<long>(text::trim(std::u32string_view(decoded)).size());
  for (char32_t c : decoded) {
    if (c == REPLACEMENT) value -= 10;
    else if (c == 0) value -= 5;
  }
  return value;
}

}  // namespace

// Every reading is scored and the highest wins. Since best_score starts at -1 and must be beaten,
// a reading needs 0 or more; if all readings score below 0, the result is empty.
std::string decode_command_output(std::string_view bytes) {
  if (bytes.empty()) return {};
  std::u32string best;
  long best_score = -1;
  const auto consider = [&](std::u32string candidate) {
    const long s = score(candidate);
    if (s > best_score) best_score = s, best = std::move(candidate);
  };
  // The order decides equal scores: the earlier reading stays.
  consider(text::decode_utf8(bytes.starts_with(UTF8_BOM) ? bytes.substr(3) : bytes));
  // With a byte-order mark, the mark is dropped and the endianness follows it.
  if (bytes.starts_with("\xFF\xFE")) consider(decode_utf16(bytes.substr(2), true));
  else if (bytes.starts_with("\xFE\xFF")) consider(decode_utf16(bytes.substr(2), false));
  else consider(decode_utf16(bytes, true));
  consider(decode_utf16(bytes, true));
  // Tried only when the C library provides a GB 18030 converter.
  if (auto gb = decode_gb18030(bytes)) consider(std::move(*gb));
  // The Windows ANSI code page exists only on Windows.
  return text::encode_utf8(best);
}

// Negative time-outs are clamped to 0. raw_output keeps the bytes undecoded so
// decode_command_output can choose the encoding.
CommandResult execute_command(const std::vector<std::string>& args, std::int64_t timeout_seconds,
                              const std::filesystem::path& cwd) {
  ProcessOptions options;
  options.cwd = cwd;
  options.timeout = std::chrono::seconds(std::max<std::int64_t>(timeout_seconds, 0));
  options.raw_output = true;
  options.output_limit = COMMAND_OUTPUT_LIMIT;
  const auto started = std::chrono::steady_clock::now();
  ProcessResult result = run_process(args, options);
  if (!result.started()) {
    // A program that does not exist is reported like a shell would, with 127. Every other start
    // failure throws.
    if (result.start_errno == ENOENT) return {127, "", result.stderr_text};
    throw ProcessStartError(result.start_errno, result.stderr_text);
  }
  // A program may exit 124 on its own before its time is up.
  if (result.timed_out() && std::chrono::steady_clock::now() - started >= options.timeout)
    return {124, decode_command_output(result.stdout_text),
            "Command timed out after " + std::to_string(timeout_seconds) + "s"};
  return {result.exit_code, decode_command_output(result.stdout_text), decode_command_output(result.stderr_text)};
}

// Trims first, then keeps only the last max_length characters as text::length counts them; e.g.
// with 5, "  abcdefg " becomes "cdefg".
std::string tail(std::string_view value, std::size_t max_length) {
  const std::string trimmed = text::trim(value);
  if (text::length(trimmed) <= max_length) return trimmed;
  return text::slice_from(trimmed, -static_cast<std::int64_t>(max_length));
}

// Empty input becomes '' so it still passes as one argument.
std::string shell_quote(std::string_view value) {
  if (value.empty()) return "''";
  const bool bare = std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  });
  // Words made only of letters, digits and _@%+=:,./- are passed unquoted.
  if (bare) return std::string(value);
  std::string quoted = "'";
  // Each ' closes the quote, adds a double-quoted ', and reopens it: it's becomes 'it'"'"'s'.
  quoted += text::replace_all(value, "'", "'\"'\"'");
  quoted += '\'';
  return quoted;
}

std::string DuixRuntimeHttpClient::get_text(const std::string& url, std::int64_t timeout_seconds) {
  // The scheme is the lower-cased text before the first ':'. Without a colon, or with anything but
  // http or https, an invalid_argument is thrown rather than a network error.
  const std::string scheme = text::ascii_lower(url.substr(0, url.find(':')));
  if (url.find(':') == std::string::npos || (scheme != "http" && scheme != "https"))
    throw std::invalid_argument("unknown url type: " + url);
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.connect_timeout = request.read_timeout = std::chrono::seconds(std::max<std::int64_t>(timeout_seconds, 0));
  request.follow_redirects = true;
  HttpResponse response;
  try {
    // transport_ lets the caller inject the sender; without one, http_send is used.
    response = transport_ ? transport_(request) : http_send(request);
  } catch (const HttpDeliveryError& e) {
    // Both transport failures become DuixRuntimeNetworkError, the only type check_duix_api turns
    // into a missing record.
    throw DuixRuntimeNetworkError(std::string("<urlopen error ") + e.what() + ">");
  } catch (const HttpReplyError& e) {
    throw DuixRuntimeNetworkError(e.what());
  }
  // Redirects are followed first; any final status outside 200..299 counts as a network error.
  if (response.status < 200 || response.status > 299)
    throw DuixRuntimeNetworkError("HTTP Error " + std::to_string(response.status) + ": " +
                                  std::string(http::reason_phrase(response.status)));
  std::string_view body = response.body;
  if (body.starts_with(UTF8_BOM)) body.remove_prefix(3);
  // A leading UTF-8 BOM is dropped. A body that is not valid UTF-8 throws runtime_error, which
  // check_duix_api does not catch.
  if (!text::is_valid_utf8(body)) throw std::runtime_error("'utf-8' codec can't decode the answer of " + url);
  return std::string(body);
}

}  // namespace tavirel_api
