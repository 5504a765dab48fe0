/*
 * Measures the first video stream's width and height with FFprobe and answers a metadata document:
 * width, height, "WxH" resolution and orientation on success, or a status document marked
 * "skipped" or "failed". Reading the output raises InvalidVideoMetadata for every shape it cannot
 * use, and probe turns those into "failed" documents with the reason appended. Also holds small
 * text helpers for usage and language values.
 */
#include "tavirel_api/assets/video_probe.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

namespace {

// FFprobe's output could not be read as the document asked for.
class InvalidVideoMetadata : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The skipped and failed documents use different keys for their text: "reason" here,
// "video_metadata_error" there.
Json skipped(std::string_view reason) {
  Json out = Json::object();
  out["video_metadata_status"] = "skipped";
  out["reason"] = std::string(reason);
  return out;
}

Json failed(const std::string& message) {
  Json out = Json::object();
  out["video_metadata_status"] = "failed";
  out["video_metadata_error"] = message;
  return out;
}

// null, false, zero, "" and empty containers all mean "nothing here".
bool is_empty_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float: return value.get<double>() == 0.0;
    case Json::value_t::string: return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return value.empty();
    default: return false;
  }
}

std::int64_t dimension(const Json& stream, const char* key) {
  const auto it = stream.find(key);
  // A missing key and an empty value both give 0, which probe then reports as empty dimensions.
  if (it == stream.end() || is_empty_value(*it)) return 0;
  const Json& value = *it;
  const std::string name(key);
  switch (value.type()) {
    // Only true reaches this case, since false counts as empty, so it gives 1.
    case Json::value_t::boolean: return 1;
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw InvalidVideoMetadata(name + " is out of range: " + value.dump());
      return static_cast<std::int64_t>(v);
    }
    case Json::value_t::number_float: {
      const double v = std::trunc(value.get<double>());
      // Truncation first: 1920.7 gives 1920 and -3.5 gives -3, which probe later rejects; the
      // 9.2e18 bound stays under the int64 maximum, so the cast cannot overflow.
      if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) throw InvalidVideoMetadata(name + " is out of range: " + value.dump());
      return static_cast<std::int64_t>(v);
    }
    case Json::value_t::string: {
      // A string counts only when parse_int accepts it; otherwise the value is an error, not 0.
      const auto v = parse_int(value.get_ref<const std::string&>());
      if (!v) throw InvalidVideoMetadata(name + " is not an integer: " + value.dump());
      return *v;
    }
    default: throw InvalidVideoMetadata(name + " is not a number: " + value.dump());
  }
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the rest says it all.
std::string parse_error_text(const std::exception& e) {
  std::string message = e.what();
  if (message.starts_with("[json.exception.")) {
    const auto close = message.find("] ");
    if (close != std::string::npos) message.erase(0, close + 2);
  }
  return "invalid JSON: " + message;
}

std::pair<std::int64_t, std::int64_t> read_dimensions(const std::string& output) {
  Json payload;
  try {
    payload = parse_json(output);
  } catch (const Json::parse_error& e) {
    throw InvalidVideoMetadata(parse_error_text(e));
  }
  if (!payload.is_object()) throw InvalidVideoMetadata("output is not a JSON object");
  Json streams = Json::array();
  // A missing or empty "streams" becomes an empty array and is reported as no video stream; any
  // other non-array value is reported as not a list.
  if (const auto it = payload.find("streams"); it != payload.end() && !is_empty_value(*it)) streams = *it;
  if (!streams.is_array()) throw InvalidVideoMetadata("\"streams\" is not a list");
  if (streams.empty()) throw InvalidVideoMetadata("no video stream in the output");
  // Only the first stream is read; the command asks FFprobe for stream v:0 alone.
  const Json& stream = streams.front();
  if (!stream.is_object()) throw InvalidVideoMetadata("the video stream is not an object");
  return {dimension(stream, "width"), dimension(stream, "height")};
}

}  // namespace

bool is_voice_reference_usage(const std::optional<std::string>& usage) {
  // The comparison follows trimming and lowercasing, so " Voice_Reference " matches while a
  // missing usage does not.
  return usage && !usage->empty() && text::lower(text::trim(*usage)) == "voice_reference";
}

std::string normalize_language(std::string_view language) {
  std::string normalized = text::lower(text::trim(language));
  // A blank or whitespace-only language falls back to "zh".
  if (normalized.empty()) return "zh";
  return normalized;
}

std::string video_orientation(std::int64_t width, std::int64_t height) {
  // Equal sides, which includes 0x0, give "square".
  if (width > height) return "landscape";
  if (height > width) return "portrait";
  return "square";
}

FfprobeVideoMetadataProbe::FfprobeVideoMetadataProbe(std::shared_ptr<const Settings> settings,
                                                     ProcessRunner process_runner, MediaProcessTimeouts timeouts)
    : settings_(std::move(settings)), process_runner_(std::move(process_runner)), timeouts_(timeouts) {
  if (!settings_) throw std::invalid_argument("FfprobeVideoMetadataProbe needs settings");
}

Json FfprobeVideoMetadataProbe::probe(const fs::path& video_path) {
  const auto& ffprobe = settings_->ffprobe_exe;
  // Both an unset and an empty FFprobe path skip the probe instead of failing.
  if (!ffprobe || ffprobe->empty()) return skipped("ffprobe is not configured");
  const ProcessResult result = run_media_process(process_runner_,
                                                 {ffprobe->string(), "-v", "error", "-select_streams", "v:0",
                                                  "-show_entries", "stream=width,height", "-of", "json",
                                                  video_path.string()},
                                                 timeouts_.probe);
  if (result.exit_code != 0) return failed("ffprobe failed: " + media_failure_detail(result, timeouts_.probe));

  std::int64_t width = 0, height = 0;
  try {
    std::tie(width, height) = read_dimensions(result.stdout_text);
  } catch (const InvalidVideoMetadata& e) {
    return failed(std::string("ffprobe returned invalid video metadata: ") + e.what());
  }
  // This catches the 0 that dimension gives for missing or empty keys as well as negative values.
  if (width <= 0 || height <= 0) return failed("ffprobe returned empty video dimensions");

  Json out = Json::object();
  out["width"] = width;
  out["height"] = height;
  out["resolution"] = std::to_string(width) + "x" + std::to_string(height);
  out["orientation"] = video_orientation(width, height);
  return out;
}

}  // namespace tavirel_api
