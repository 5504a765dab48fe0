// Feeds arbitrary bodies to the streamed multipart reader, whole and cut into pieces whose size
// the first byte picks: nothing may crash, and both readings must give the same parts, the same
// bytes and the same verdict.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/http/multipart.hpp"

using namespace tavirel_api;

namespace {

struct Reading {
  std::vector<std::string> parts;  // name, filename, type and bytes of each part, joined
  bool ok = false;
  bool operator==(const Reading&) const = default;
};

Reading read(std::string_view body, std::size_t piece) {
  Reading out;
  http::MultipartParser parser("XyZ", [&out](const http::MultipartPart& part) -> http::PartSink {
    out.parts.push_back(part.name + '\0' + part.filename + '\0' + part.content_type + '\0');
    return [&out](const char* data, std::size_t size) {
      out.parts.back().append(data, size);
      return true;
    };
  });
  bool fed = true;
  for (std::size_t at = 0; at < body.size() && fed; at += piece)
    fed = parser.feed(body.data() + at, std::min(piece, body.size() - at));
  out.ok = fed && parser.finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 32;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const Reading whole = read(body, body.size() + 1);
  const Reading cut = read(body, piece);
  if (!(whole == cut)) {
    std::fprintf(stderr, "pieces of %zu read differently (%d parts, ok %d / %d parts, ok %d)\n", piece,
                 static_cast<int>(whole.parts.size()), whole.ok, static_cast<int>(cut.parts.size()), cut.ok);
    std::abort();
  }
  (void)http::multipart_boundary(body.substr(0, 300));
  return 0;
}
