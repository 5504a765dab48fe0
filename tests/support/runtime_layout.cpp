#include "support/runtime_layout.hpp"

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"
#include "tavirel_api/config/settings.hpp"

namespace fs = std::filesystem;

namespace tavirel_test {

RuntimeLayout::RuntimeLayout(fs::path root, std::map<std::string, std::string> extra)
    : root_(fs::canonical(root)), extra_(std::move(extra)) {}

fs::path RuntimeLayout::standin_program() { return fs::path(TAVIREL_BINARY_DIR) / "bin" / "tavirel-engine-standin"; }

fs::path RuntimeLayout::runner_bin() const { return settings()->runtime_dir / "runner-bin"; }

std::shared_ptr<const tavirel_api::Settings> RuntimeLayout::settings() const { return settings_in(root_, extra_); }

void RuntimeLayout::write_manifest(const std::string& model_key, const std::string& install_dir,
                                   const std::vector<std::string>& required_files,
                                   const std::vector<std::string>& platforms) {
  const nlohmann::ordered_json manifest{{"model_key", model_key},
                                        {"model_id", model_key + "-stand-in"},
                                        {"model_type", "stand-in"},
                                        {"install_root", "models"},
                                        {"install_dir", install_dir},
                                        {"supported_platforms", platforms},
                                        {"required_files", required_files},
                                        {"runner", "stand-in"},
                                        {"recommended_device", "cpu"}};
  // ordered_json keeps the keys in the order listed above, and dump(2) indents them by two spaces.
  // The file is named after the key, so "index_tts2" is written as manifests/index_tts2.json under
  // models_dir.
  write_text(settings()->models_dir / "manifests" / (model_key + ".json"), manifest.dump(2));
}

void RuntimeLayout::create_files(const fs::path& dir, const std::vector<std::string>& names) {
  for (const auto& name : names) write_text(dir / name, "stand-in model file\n");
}

void RuntimeLayout::place_program(const fs::path& path, const fs::path& program) {
  std::error_code ec;
  // Settings resolve links, so a path read back from them may be the program itself.
  if (fs::equivalent(path, program, ec)) return;
  fs::create_directories(path.parent_path());
  // create_symlink fails when the name is already taken, so whatever sits there is removed first.
  // The error_code overload lets a path that does not exist pass without throwing.
  fs::remove(path, ec);
  fs::create_symlink(program, path);
}

void RuntimeLayout::install_voice_engine(const std::string& model_key, const fs::path& program) {
  const auto s = settings();
  fs::path model_dir, repo_dir, python;
  // Any key other than the two IndexTTS ones takes the cosyvoice3 folders. The manifest's
  // install_dir is the last component of the chosen model folder.
  if (model_key == "index_tts2") model_dir = s->index_tts2_model_dir, repo_dir = s->index_tts2_repo_dir, python = s->index_tts2_python;
  else if (model_key == "index_tts1") model_dir = s->index_tts1_model_dir, repo_dir = s->index_tts1_repo_dir, python = s->index_tts1_python;
  else model_dir = s->cosyvoice3_model_dir, repo_dir = s->cosyvoice3_repo_dir, python = s->cosyvoice3_python;
  const std::vector<std::string> files{"config.yaml", "model.pth"};
  write_manifest(model_key, model_dir.filename().string(), files);
  create_files(model_dir, files);
  fs::create_directories(repo_dir);
  place_program(python, program);
}

void RuntimeLayout::install_compiled_runner(const std::string& name, const fs::path& program) {
  place_program(runner_bin() / name, program);
}

void RuntimeLayout::install_asr_engine(const std::string& model_key, const fs::path& program) {
  const auto s = settings();
  if (model_key == "whisper_asr") {
    // whisper_asr lists only the one model file named by the settings. Any other key gets the
    // three funasr files under models/asr/funasr.
    write_manifest(model_key, "asr/whisper-small", {s->whisper_asr_model_file});
    create_files(s->whisper_asr_model_dir, {s->whisper_asr_model_file});
  } else {
    const std::vector<std::string> files{"seaco-paraformer-zh/model.pt", "fsmn-vad/model.pt", "ct-punc/model.pt"};
    write_manifest(model_key, "asr/funasr", files);
    create_files(s->models_dir / "asr" / "funasr", files);
  }
  // Both ASR keys link the same asr_python interpreter path.
  place_program(s->asr_python, program);
}

}  // namespace tavirel_test
