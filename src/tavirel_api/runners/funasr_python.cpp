// FunASR through its Python package; PyTorch only for the CUDA question.
#include "tavirel_api/runners/python_bridge.hpp"
#include "tavirel_api/runners/python_libraries.hpp"

namespace tavirel_api::runners {
namespace {

// generate converts the Json kwargs to Python keyword arguments and converts the result back to
// Json.
class PythonFunAsrModel : public ludrane::FunAsrModel {
 public:
  explicit PythonFunAsrModel(py::object model) : model_(std::move(model)) {}
  Json generate(const Json& kwargs) override {
    return call_python([&] { return from_python(model_.attr("generate")(**to_kwargs(kwargs))); });
  }

 private:
  py::object model_;
};

class PythonFunAsrLibrary : public ludrane::FunAsrLibrary {
 public:
  // Stores the AutoModel class; auto_model depends on this having run first.
  void import_funasr() override {
    call_python([&] { auto_model_ = py::module_::import("funasr").attr("AutoModel"); });
  }
  std::shared_ptr<ludrane::FunAsrModel> auto_model(const Json& kwargs) override {
    return call_python([&] { return std::make_shared<PythonFunAsrModel>(auto_model_(**to_kwargs(kwargs))); });
  }
  // Any Python error, or a result that does not cast to bool, counts as no CUDA instead of failing
  // the run.
  bool cuda_available() override {
    try {
      return py::bool_(py::module_::import("torch").attr("cuda").attr("is_available")()).cast<bool>();
    } catch (py::error_already_set&) {
      return false;
    } catch (const py::cast_error&) {
      return false;
    }
  }

 private:
  py::object auto_model_;
};

}  // namespace

std::unique_ptr<ludrane::FunAsrLibrary> make_funasr_python_library() { return std::make_unique<PythonFunAsrLibrary>(); }

}  // namespace tavirel_api::runners
