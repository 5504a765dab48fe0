// CosyVoice3 through its Python package, with PyTorch and torchaudio.
#include "tavirel_api/runners/python_bridge.hpp"
#include "tavirel_api/runners/python_libraries.hpp"

namespace tavirel_api::runners {
namespace {

// Filled once by import_runtime and shared through shared_ptr by the library, every model and
// every speech object, so torch and torchaudio stay reachable for as long as any holder lives.
struct Modules {
  py::object torch, torchaudio, auto_model;
};

// pieces_ is a Python list of CPU tensors; it is public so that
// PythonCosyVoice3Model::inference_zero_shot can append to it.
class PythonSpeech : public corventa::CosyVoice3Speech {
 public:
  explicit PythonSpeech(std::shared_ptr<Modules> modules) : modules_(std::move(modules)) {}
  std::size_t piece_count() const override { return py::len(pieces_); }
  void save(const std::filesystem::path& path, std::int64_t sample_rate) override {
    call_python([&] {
      // torch.cat along dim 1, which is treated as the time axis, joins the pieces in the order
      // they were appended.
      py::object joined = modules_->torch.attr("cat")(pieces_, py::arg("dim") = 1);
      modules_->torchaudio.attr("save")(path.string(), joined, sample_rate);
    });
  }
  py::list pieces_;

 private:
  std::shared_ptr<Modules> modules_;
};

class PythonCosyVoice3Model : public corventa::CosyVoice3Model {
 public:
  PythonCosyVoice3Model(std::shared_ptr<Modules> modules, py::object model)
      : modules_(std::move(modules)), model_(std::move(model)) {}

  std::int64_t sample_rate() override {
    return call_python([&] { return py::int_(model_.attr("sample_rate")).cast<std::int64_t>(); });
  }
  // py::getattr with a None default turns a missing frontend attribute into "no" instead of a
  // Python error.
  bool has_text_normalize() override {
    return call_python([&] {
      py::object frontend = py::getattr(model_, "frontend", py::none());
      return !frontend.is_none() && py::hasattr(frontend, "text_normalize");
    });
  }
  std::string text_normalize(const std::string& text) override {
    return call_python([&] {
      py::object out = model_.attr("frontend").attr("text_normalize")(text, py::arg("split") = false,
                                                                       py::arg("text_frontend") = true);
      // py::str turns whatever text_normalize returns into text.
      return py::str(out).cast<std::string>();
    });
  }
  std::vector<std::string> text_normalize_split(const std::string& text) override {
    return call_python([&] {
      py::object out = model_.attr("frontend").attr("text_normalize")(text, py::arg("split") = true,
                                                                       py::arg("text_frontend") = true);
      std::vector<std::string> pieces;
      // Iterates the returned iterable and converts each item to text in order.
      for (auto item : out) pieces.push_back(py::str(item).cast<std::string>());
      return pieces;
    });
  }
  std::unique_ptr<corventa::CosyVoice3Speech> new_speech() override { return std::make_unique<PythonSpeech>(modules_); }
  void inference_zero_shot(const std::string& chunk, const std::string& prompt_text, const std::string& prompt_wav,
                           double speed, corventa::CosyVoice3Speech& speech) override {
    // Precondition: `speech` must come from new_speech of a PythonCosyVoice3Model, because the
    // static_cast does not check the type.
    auto& pieces = static_cast<PythonSpeech&>(speech).pieces_;
    call_python([&] {
      py::object items = model_.attr("inference_zero_shot")(chunk, prompt_text, prompt_wav, py::arg("stream") = false,
                                                            py::arg("speed") = speed, py::arg("text_frontend") = false);
      // Each item the inference yields is indexed by "tts_speech" and moved to host memory with
      // .cpu() before it is appended.
      for (auto item : items) pieces.append(item["tts_speech"].attr("cpu")());
    });
  }

 private:
  std::shared_ptr<Modules> modules_;
  py::object model_;
};

class PythonCosyVoice3Library : public corventa::CosyVoice3Library {
 public:
  // All three imports complete before modules_ is assigned, so a failed import leaves any earlier
  // modules_ in place.
  void import_runtime() override {
    call_python([&] {
      auto modules = std::make_shared<Modules>();
      modules->torch = py::module_::import("torch");
      modules->torchaudio = py::module_::import("torchaudio");
      modules->auto_model = py::module_::import("cosyvoice.cli.cosyvoice").attr("AutoModel");
      modules_ = std::move(modules);
    });
  }
  // Requires a prior import_runtime, since modules_ supplies AutoModel; the new model holds the
  // same Modules.
  std::shared_ptr<corventa::CosyVoice3Model> load_model(const Json& kwargs) override {
    return call_python([&] {
      return std::make_shared<PythonCosyVoice3Model>(modules_, modules_->auto_model(**to_kwargs(kwargs)));
    });
  }
  std::optional<AudioInfo> torchaudio_info(const std::filesystem::path& path) override {
    return call_python([&]() -> std::optional<AudioInfo> {
      // Gives none before import_runtime has run or when this torchaudio lacks info.
      if (!modules_ || !py::hasattr(modules_->torchaudio, "info")) return std::nullopt;
      py::object info = modules_->torchaudio.attr("info")(path.string());
      return AudioInfo{py::int_(info.attr("sample_rate")).cast<std::int64_t>(),
                       py::int_(info.attr("num_frames")).cast<std::int64_t>()};
    });
  }

 private:
  std::shared_ptr<Modules> modules_;
};

}  // namespace

std::unique_ptr<corventa::CosyVoice3Library> make_cosyvoice3_python_library() {
  return std::make_unique<PythonCosyVoice3Library>();
}

}  // namespace tavirel_api::runners
