#pragma once
// The model libraries as the runners call them inside the interpreter, by their real module names.
#include <memory>

#include "tavirel_api/runners/corventa.hpp"
#include "tavirel_api/runners/ludrane.hpp"
#include "tavirel_api/runners/palomir.hpp"

namespace tavirel_api::runners {

// indextts.infer_v2.IndexTTS2
std::unique_ptr<palomir::IndexTts2Library> make_index_tts2_python_library();
// torch, torchaudio and cosyvoice.cli.cosyvoice.AutoModel
std::unique_ptr<corventa::CosyVoice3Library> make_cosyvoice3_python_library();
// funasr.AutoModel and torch.cuda
std::unique_ptr<ludrane::FunAsrLibrary> make_funasr_python_library();

}  // namespace tavirel_api::runners
