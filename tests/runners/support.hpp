#pragma once
// Shared by the runner tests and by other tests that need the built runners: where they are,
// how to run them against the stand-in model packages, and a fake interpreter host.
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/jobs/stages/voice_runner_files.hpp"
#include "tavirel_api/runners/host.hpp"

namespace tavirel_test::runners {

namespace fs = std::filesystem;

// The built runners and the stand-in packages (compile definitions of every test target).
inline fs::path palomir_exe() { return TAVIREL_PALOMIR_EXE; }
inline fs::path corventa_exe() { return TAVIREL_CORVENTA_EXE; }
inline fs::path ludrane_module() { return TAVIREL_LUDRANE_MODULE; }
inline fs::path python_exe() { return TAVIREL_PYTHON_EXE; }
inline fs::path python_fixtures() { return TAVIREL_PYTHON_FIXTURES; }

// A synthesis request as the voice adapters write one: the voice, its lip-sync copy and the
// report "<model_key>_report.json" go into `art`.
struct VoiceRequestFiles {
  fs::path model_dir, repo_dir, reference, art;
  std::optional<fs::path> hf_cache_dir;
  std::optional<std::string> ffmpeg_exe;
};
inline tavirel_api::Json voice_runner_request(const std::string& job_id, const std::string& model_key,
                                              const std::string& model_id, const std::string& text,
                                              const VoiceRequestFiles& files,
                                              tavirel_api::Json params = tavirel_api::Json::object()) {
  tavirel_api::VoiceRunnerRequest r;
  r.job_id = job_id;
  r.model_key = model_key;
  r.model_id = model_id;
  r.model_dir = files.model_dir.string();
  r.repo_dir = files.repo_dir.string();
  if (files.hf_cache_dir) r.hf_cache_dir = files.hf_cache_dir->string();
  r.text = text;
  r.reference_audio_path.value = files.reference.string();
  r.params = std::move(params);
  r.output_wav_path = (files.art / "generated_voice.wav").string();
  r.output_lip16k_wav_path = (files.art / "generated_voice_lip16k.wav").string();
  r.report_path = (files.art / (model_key + "_report.json")).string();
  r.ffmpeg_exe = files.ffmpeg_exe;
  return tavirel_api::rec::to_json(r);
}

// An environment for a runner child: ours, with the stand-ins on PYTHONPATH, the stand-in control
// and call-record files, and (in sanitizer builds) what an instrumented extension module needs
// inside a plain interpreter.
inline std::map<std::string, std::string> runner_env(const fs::path& control_file, const fs::path& calls_file,
                                                     const std::map<std::string, std::string>& extra = {}) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["PYTHONPATH"] = python_fixtures().string();
  env["PYTHONIOENCODING"] = "utf-8";
  env["TAVIREL_STANDIN_CONTROL"] = control_file.string();
  env["TAVIREL_STANDIN_CALLS"] = calls_file.string();
#ifdef TAVIREL_ASAN_RUNTIME
  env["LD_PRELOAD"] = TAVIREL_ASAN_RUNTIME;
  env["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

// The interpreter command that imports ludrane from `runner_bin` and ends with its main()'s result.
inline std::vector<std::string> ludrane_command(const fs::path& runner_bin, const fs::path& request) {
  return {python_exe().string(), "-c",
          "import sys; sys.path.insert(0, r'" + runner_bin.string() + "'); import ludrane; raise SystemExit(ludrane.main())",
          "--request", request.string()};
}

// Every recorded stand-in call (one JSON object per line of the calls file), optionally of one name.
inline std::vector<tavirel_api::Json> recorded_calls(const fs::path& calls_file, const std::string& name = {}) {
  std::vector<tavirel_api::Json> out;
  std::error_code ec;
  if (!fs::exists(calls_file, ec)) return out;
  std::string line;
  std::FILE* f = std::fopen(calls_file.c_str(), "r");
  char buf[1 << 16];
  while (f && std::fgets(buf, sizeof buf, f)) {
    line += buf;
    if (line.empty() || line.back() != '\n') continue;
    auto call = tavirel_api::parse_json(line);
    line.clear();
    if (name.empty() || call["call"] == name) out.push_back(std::move(call));
  }
  if (f) std::fclose(f);
  return out;
}

// A RunnerHost over plain containers.
class FakeHost : public tavirel_api::runners::RunnerHost {
 public:
  std::vector<std::string> path;
  std::map<std::string, std::string> env;
  std::vector<std::string> dll_directories;
  std::string exe;

  std::vector<std::string> module_path() const override { return path; }
  void insert_module_path(std::size_t index, const std::string& entry) override {
    path.insert(path.begin() + static_cast<std::ptrdiff_t>(std::min(index, path.size())), entry);
  }
  std::optional<std::string> get_env(const std::string& name) const override {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  void set_env(const std::string& name, const std::string& value) override { env[name] = value; }
  bool add_dll_directory(const std::string& folder) override {
    dll_directories.push_back(folder);
    return true;
  }
  std::string executable() const override { return exe; }
};

}  // namespace tavirel_test::runners
