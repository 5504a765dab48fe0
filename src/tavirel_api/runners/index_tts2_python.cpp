// IndexTTS2 through its Python package.
#include "tavirel_api/runners/python_bridge.hpp"
#include "tavirel_api/runners/python_libraries.hpp"

namespace tavirel_api::runners {
namespace {

class PythonIndexTts2Model : public palomir::IndexTts2Model {
 public:
  explicit PythonIndexTts2Model(py::object tts) : tts_(std::move(tts)) {}

  void set_progress_hook(ProgressHook hook) override {
    // The bridge keeps its own copy of hook, so the hook stays usable after this call returns.
    call_python([&] {
      // report_model_progress(value, desc=None): the library may pass desc by position or by name.
      py::cpp_function bridge(
          [hook](py::object value, py::object desc) {
            std::optional<std::string> description;
            // A desc that is not a Python str, including the default None, leaves the description
            // empty rather than failing.
            if (py::isinstance<py::str>(desc)) description = desc.cast<std::string>();
            hook(from_python(value), description);
          },
          py::arg("value"), py::arg("desc") = py::none(), py::name("report_model_progress"));
      // Assigning the attribute replaces any bridge set before, so only the latest hook receives
      // reports.
      tts_.attr("gr_progress") = bridge;
    });
  }

  void infer(const Json& kwargs) override {
    call_python([&] { tts_.attr("infer")(**to_kwargs(kwargs)); });
  }

 private:
  py::object tts_;
};

class PythonIndexTts2Library : public palomir::IndexTts2Library {
 public:
  void import_model_class() override {
    // create_model calls model_class_, so this import has to run first; until then the handle
    // holds no class.
    call_python([&] { model_class_ = py::module_::import("indextts.infer_v2").attr("IndexTTS2"); });
  }
  std::shared_ptr<palomir::IndexTts2Model> create_model(const Json& kwargs) override {
    // The JSON kwargs become the constructor's keyword arguments, and the new Python instance is
    // held by the returned wrapper.
    return call_python([&] { return std::make_shared<PythonIndexTts2Model>(model_class_(**to_kwargs(kwargs))); });
  }

 private:
  py::object model_class_;
};

}  // namespace

std::unique_ptr<palomir::IndexTts2Library> make_index_tts2_python_library() {
  return std::make_unique<PythonIndexTts2Library>();
}

}  // namespace tavirel_api::runners
