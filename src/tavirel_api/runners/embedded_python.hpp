#pragma once
// The interpreter a runner program embeds. It is configured like a plain interpreter run: the
// environment's PYTHONPATH and PYTHONIOENCODING apply, and sys.argv is the program's own.
#include <memory>

namespace tavirel_api::runners {

class EmbeddedPython {
 public:
  EmbeddedPython(int argc, const char* const* argv);
  ~EmbeddedPython();
  EmbeddedPython(const EmbeddedPython&) = delete;
  EmbeddedPython& operator=(const EmbeddedPython&) = delete;
};

}  // namespace tavirel_api::runners
