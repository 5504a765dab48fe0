#pragma once
// A project root laid out like an installed runtime, for the engine adapters: model manifests
// under runtime/models/manifests, model, repository and environment folders, and programs at
// the environments' interpreter paths and in runtime/runner-bin. The programs default to the
// engine stand-in (tests/fixtures/engine_standin); a test may put a real runner there instead.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavirel_api {
struct Settings;
}

namespace tavirel_test {

class RuntimeLayout {
 public:
  // `root` is the project root (it must exist); `extra` adds or overrides settings variables.
  explicit RuntimeLayout(std::filesystem::path root, std::map<std::string, std::string> extra = {});

  // The built stand-in for every model-environment program.
  static std::filesystem::path standin_program();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path runner_bin() const;
  // Settings over this layout (built anew, so later `extra` changes apply).
  std::shared_ptr<const tavirel_api::Settings> settings() const;
  void set(const std::string& key, const std::string& value) { extra_[key] = value; }
  void unset(const std::string& key) { extra_.erase(key); }

  // A manifest for `model_key` whose model folder is `model_dir`; `required_files` are created
  // there unless `create_files` is false.
  void write_manifest(const std::string& model_key, const std::string& install_dir,
                      const std::vector<std::string>& required_files,
                      const std::vector<std::string>& platforms = {"windows", "macos"});
  void create_files(const std::filesystem::path& dir, const std::vector<std::string>& names);
  // `program` (a link to it) at `path`, folders created.
  void place_program(const std::filesystem::path& path, const std::filesystem::path& program = standin_program());

  // Manifest, model files, repository and interpreter of a voice engine ("index_tts2",
  // "index_tts1", "cosyvoice3").
  void install_voice_engine(const std::string& model_key, const std::filesystem::path& program = standin_program());
  // A compiled runner in runner-bin under `name` ("Palomir.exe", "ludrane.pyd", ...).
  void install_compiled_runner(const std::string& name, const std::filesystem::path& program = standin_program());
  // Manifest and model files of "funasr_asr" or "whisper_asr", and the ASR interpreter.
  void install_asr_engine(const std::string& model_key, const std::filesystem::path& program = standin_program());

 private:
  std::filesystem::path root_;
  std::map<std::string, std::string> extra_;
};

}  // namespace tavirel_test
