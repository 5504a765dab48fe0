/*
 * Prepares a bundled ASR Python environment, runs FunASR recognition on one audio file and turns
 * its raw result into a report of transcript and timed segments. serve_request_file reads the
 * request and hands it to transcribe. transcribe adds module and PATH entries through RunnerHost,
 * imports funasr, checks the four input paths and picks a device, falling back to CPU when CUDA is
 * unreachable. It then builds the model and calls generate. format_segments reduces the first
 * result record to sentence segments, or else to one segment spanning the timestamp pairs with one
 * word per character.
 */
#include "tavirel_api/runners/ludrane.hpp"

#include <algorithm>
#include <cmath>

#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/runners/ffmpeg.hpp"
#include "tavirel_api/runners/request.hpp"
#include "tavirel_api/runners/request_values.hpp"
#include "tavirel_api/runners/values.hpp"

namespace tavirel_api::runners::ludrane {
namespace fs = std::filesystem;

namespace {

// These characters are skipped when text is paired with timestamp entries, so each remaining
// character takes the next timestamp pair in order.
constexpr std::u32string_view kTimestampPunctuation = U"。，、！？!?；;：:“”\"'‘’（）()";

// A missing or falsy value gives an empty string; any other value is converted to text and
// trimmed.
std::string trimmed_text(const Json& record, const char* key) {
  const Json& value = optional_value(record, key);
  return text::trim(truthy(value) ? value_text(value) : std::string());
}

// Only the first two items are read; longer arrays still count as pairs.
bool is_pair(const Json& item) { return item.is_array() && item.size() >= 2; }

std::vector<std::string> split_path_list(const std::string& value) {
  std::vector<std::string> parts;
  // An empty list gives no parts at all, not one empty part.
  if (value.empty()) return parts;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t sep = value.find(kPathListSeparator, pos);
    // Two separators in a row, or one at the end, give an empty part; these are kept and reappear
    // when PATH is joined again.
    parts.push_back(value.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos));
    if (sep == std::string::npos) break;
    pos = sep + 1;
  }
  return parts;
}

}  // namespace

// ---- environment paths -------------------------------------------------------------------

std::vector<fs::path> candidate_project_roots(RunnerHost& host) {
  std::vector<fs::path> collected;
  // An unset or empty variable adds nothing.
  if (auto root = host.get_env("TAVIREL_PROJECT_ROOT"); root && !root->empty()) collected.emplace_back(*root);
  const std::string exe = host.executable();
  if (!exe.empty()) {
    const fs::path resolved = resolved_path(exe);
    // The folder two levels above the one holding the interpreter, when there is one.
    const fs::path holder = resolved.parent_path();
    // Both levels need a name below the root: /a/b/c/python gives /a, while /a/python gives no
    // candidate because / has no relative part.
    if (holder.has_relative_path() && holder.parent_path().has_relative_path())
      collected.push_back(holder.parent_path().parent_path());
  }
  std::vector<fs::path> roots;
  for (const fs::path& p : collected) {
    const fs::path r = resolved_path(p);
    // Paths are compared after resolving, so one folder reached two ways is kept once, in its
    // first position.
    if (std::find(roots.begin(), roots.end(), r) == roots.end()) roots.push_back(r);
  }
  return roots;
}

void add_dll_directory(RunnerHost& host, const fs::path& folder) {
  // This does nothing on non-Windows hosts.
  if constexpr (kWindowsHost) host.add_dll_directory(folder.string());
}

void ensure_asr_runtime_paths(RunnerHost& host) {
  // Every candidate root is handled, so folders from both an explicit root and the interpreter's
  // root can be added.
  for (const fs::path& root : candidate_project_roots(host)) {
    const fs::path env_dir = root / "runtime" / "envs" / "windows" / "asr";
    const fs::path base = root / "runtime" / "tools" / "python310";
    const auto on_module_path = [&host](const std::string& entry) {
      // The module path is read again for each check, so an entry inserted earlier in this loop
      // counts as present.
      const auto current = host.module_path();
      return std::find(current.begin(), current.end(), entry) != current.end();
    };
    const fs::path site_packages = env_dir / "Lib" / "site-packages";
    // site-packages goes to the front so the bundled environment's packages win. Lib and DLLs are
    // given position SIZE_MAX, past any real index, and go after the existing entries.
    if (is_folder(site_packages) && !on_module_path(site_packages.string())) host.insert_module_path(0, site_packages.string());
    for (const fs::path& folder : {base / "Lib", base / "DLLs"})
      if (is_folder(folder) && !on_module_path(folder.string())) host.insert_module_path(SIZE_MAX, folder.string());

    std::vector<std::string> parts = split_path_list(host.get_env("PATH").value_or(""));
    bool changed = false;
    // Each missing folder is put at the front, so if all three are new, PATH becomes base/DLLs,
    // Library/bin, Scripts, then the old entries. A folder already on PATH is still registered as
    // a DLL folder.
    for (const fs::path& folder : {env_dir / "Scripts", env_dir / "Library" / "bin", base / "DLLs"}) {
      if (!is_folder(folder)) continue;
      if (std::find(parts.begin(), parts.end(), folder.string()) == parts.end()) {
        parts.insert(parts.begin(), folder.string());
        changed = true;
      }
      add_dll_directory(host, folder);
    }
    // PATH is written only when something was added; otherwise the variable is left untouched.
    if (changed) {
      std::string joined;
      for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? std::string(1, kPathListSeparator) : "") + parts[i];
      host.set_env("PATH", joined);
    }
  }
}

// ---- recognition -------------------------------------------------------------------------

std::pair<std::string, std::vector<std::string>> resolve_device(const std::string& requested_device, FunAsrLibrary& library) {
  std::string device = text::trim(requested_device.empty() ? std::string(DEFAULT_DEVICE) : requested_device);
  if (device.empty()) device = DEFAULT_DEVICE;
  // The test ignores case, so "CUDA:1" is probed too; any non-CUDA device such as "cpu" is
  // returned unchanged with no warning.
  if (!text::starts_with(text::lower(device), "cuda")) return {device, {}};
  bool available = false;
  try {
    available = library.cuda_available();
  } catch (...) {
    available = false;
  }
  if (available) return {device, {}};
  // The warning travels back to the caller, which puts it in the report.
  return {"cpu",
          {"CUDA device " + device + " was requested, but this ASR Python runtime cannot access CUDA; falling back to CPU."}};
}

Json transcribe(const Json& request, Services& services) {
  // The paths must be in place before the import, or funasr would not be found in the bundled
  // environment.
  ensure_asr_runtime_paths(services.host);
  try {
    services.library.import_funasr();
  } catch (const RunnerError& e) {
    // Only import failures are reworded, with the current module path added; any other error
    // passes through unchanged.
    if (e.kind() != "ImportError" && e.kind() != "ModuleNotFoundError") throw;
    throw RunnerError("RuntimeError", std::string("Python package 'funasr' is not installed in the ASR environment: ") +
                                          e.what() + "; sys.path=" + command_repr(services.host.module_path()));
  }
  if (!request.is_object()) throw RunnerError("TypeError", "Request JSON must be an object");
  const std::string model_path = value_text(required(request, "model_path"));
  const std::string vad_model_path = value_text(required(request, "vad_model_path"));
  const std::string punc_model_path = value_text(required(request, "punc_model_path"));
  const std::string audio_path = value_text(required(request, "audio_path"));
  const std::pair<const char*, const std::string*> checks[] = {{"FunASR Paraformer model", &model_path},
                                                               {"FunASR VAD model", &vad_model_path},
                                                               {"FunASR punctuation model", &punc_model_path},
                                                               {"Audio file", &audio_path}};
  for (const auto& [label, path] : checks) {
    std::error_code ec;
    // The error_code overload makes a filesystem error count as a missing file instead of throwing
    // a different error.
    if (!fs::exists(normal_path(*path), ec))
      throw RunnerError("FileNotFoundError", std::string(label) + " is missing: " + normal_path(*path).string());
  }
  const Json& device_value = optional_value(request, "device");
  // A missing, null or empty device falls back to DEFAULT_DEVICE.
  const std::string requested = truthy(device_value) ? value_text(device_value) : std::string(DEFAULT_DEVICE);
  auto [device, warnings] = resolve_device(requested, services.library);

  Json model_kwargs = Json::object();
  model_kwargs["model"] = normal_path(model_path).string();
  model_kwargs["vad_model"] = normal_path(vad_model_path).string();
  model_kwargs["vad_kwargs"] = Json{{"max_single_segment_time", 60000}};
  model_kwargs["punc_model"] = normal_path(punc_model_path).string();
  model_kwargs["device"] = device;
  model_kwargs["disable_update"] = true;
  auto model = services.library.auto_model(model_kwargs);

  Json generate_kwargs = Json::object();
  generate_kwargs["input"] = normal_path(audio_path).string();
  generate_kwargs["batch_size_s"] = 300;
  generate_kwargs["output_timestamp"] = true;
  // Only the first record of the model's result is used.
  const Json record = first_record(model->generate(generate_kwargs));

  Json report = Json::object();
  report["engine"] = "funasr";
  const Json& language = optional_value(request, "language");
  // A given language is echoed back as it came; otherwise the report says "zh".
  report["language"] = truthy(language) ? language : Json("zh");
  report["transcript_text"] = trimmed_text(record, "text");
  report["segments"] = format_segments(record);
  report["warnings"] = warnings;
  return report;
}

// ---- the report --------------------------------------------------------------------------

Json first_record(const Json& raw_result) {
  // For an array, only the first element is used, and an empty object takes its place when that
  // element is not an object.
  if (raw_result.is_array() && !raw_result.empty()) return raw_result.front().is_object() ? raw_result.front() : Json::object();
  if (raw_result.is_object()) return raw_result;
  return Json::object();
}

double milliseconds_to_seconds(const Json& value) {
  double ms = 0.0;
  try {
    ms = to_float(value);
  } catch (const RunnerError&) {
    // A value that cannot be read as a number counts as time zero.
    return 0.0;
  }
  // A time that is no finite number is unreadable too (and could not be written as JSON).
  if (!std::isfinite(ms)) return 0.0;
  // Milliseconds become seconds at three decimals: 12345 gives 12.345.
  return round_to(ms / 1000.0, 3);
}

Json format_sentence(const Json& sentence) {
  Json segment = Json::object();
  segment["start_seconds"] = milliseconds_to_seconds(optional_value(sentence, "start"));
  segment["end_seconds"] = milliseconds_to_seconds(optional_value(sentence, "end"));
  segment["text"] = trimmed_text(sentence, "text");
  return segment;
}

std::vector<std::string> timestamp_tokens(const std::string& input) {
  std::vector<std::string> tokens;
  for (char32_t cp : text::decode_utf8(input)) {
    // Each remaining code point becomes its own token, so words here are single characters.
    if (cp == U' ' || text::is_space(cp) || kTimestampPunctuation.find(cp) != std::u32string_view::npos) continue;
    tokens.push_back(text::encode_utf8(std::u32string(1, cp)));
  }
  return tokens;
}

Json format_timestamp_words(const std::string& input, const Json& timestamp) {
  Json words = Json::array();
  if (!timestamp.is_array()) return words;
  const std::vector<std::string> tokens = timestamp_tokens(input);
  // Token i pairs with timestamp entry i. Surplus on either side is dropped, and a skipped entry
  // drops its token without shifting the rest. "你好，世界" gives four tokens, since the comma is
  // removed.
  const std::size_t n = std::min(tokens.size(), timestamp.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Json& item = timestamp[i];
    if (!is_pair(item)) continue;
    const double start = milliseconds_to_seconds(item[0]);
    const double end = milliseconds_to_seconds(item[1]);
    // Words with zero or negative length are dropped; this includes entries whose times were both
    // unreadable and so became 0.
    if (end <= start) continue;
    Json word = Json::object();
    word["text"] = tokens[i];
    word["start_seconds"] = start;
    word["end_seconds"] = end;
    words.push_back(std::move(word));
  }
  return words;
}

std::pair<double, double> timestamp_start_end(const Json& timestamp) {
  bool any = false;
  double start = 0.0, end = 0.0;
  if (timestamp.is_array()) {
    for (const Json& item : timestamp) {
      if (!is_pair(item)) continue;
      const double s = milliseconds_to_seconds(item[0]);
      const double e = milliseconds_to_seconds(item[1]);
      // The span runs from the smallest start to the largest end over all pairs; an unreadable
      // time counts as 0 and can pull the start to 0.
      start = any ? std::min(start, s) : s;
      end = any ? std::max(end, e) : e;
      any = true;
    }
  }
  // With no usable pair, the span is 0 to 0.
  if (!any) return {0.0, 0.0};
  return {start, end};
}

Json format_segments(const Json& result) {
  const Json& sentences = optional_value(result, "sentence_info");
  Json segments = Json::array();
  if (sentences.is_array()) {
    for (const Json& sentence : sentences)
      if (sentence.is_object() && !trimmed_text(sentence, "text").empty()) segments.push_back(format_sentence(sentence));
    if (!segments.empty()) return segments;
  }
  const Json& timestamp = optional_value(result, "timestamp");
  const std::string transcript = trimmed_text(result, "text");
  // The fallback needs both a transcript and a non-empty timestamp array; otherwise there are no
  // segments.
  if (transcript.empty() || !timestamp.is_array() || timestamp.empty()) return segments;
  const auto [start, end] = timestamp_start_end(timestamp);
  Json words = format_timestamp_words(transcript, timestamp);
  Json segment = Json::object();
  segment["start_seconds"] = start;
  segment["end_seconds"] = end;
  segment["text"] = transcript;
  // The words key appears only when at least one word survived.
  if (!words.empty()) segment["words"] = std::move(words);
  segments.push_back(std::move(segment));
  return segments;
}

int serve_request_file(const fs::path& request_path, Services& services,
                       const std::function<void(const std::string&)>& write_error) {
  // Reading the request lies outside the try, so an unreadable request escapes instead of giving
  // the failure line.
  const Json request = read_json_document(request_path);
  Json report;
  try {
    report = transcribe(request, services);
  } catch (const std::exception& e) {
    write_error(failure_line(FAILURE_PREFIX, e));
    return 1;
  }
  // report_path is read only after a successful transcription, so a request without it fails only
  // at this point.
  const fs::path report_path = path_value(request, "report_path");
  make_folders(report_path.parent_path());
  write_report(report_path, report);
  return 0;
}

}  // namespace tavirel_api::runners::ludrane
