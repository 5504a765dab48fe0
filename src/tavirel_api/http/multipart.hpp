#pragma once
// A multipart/form-data body read as it streams: each part's headers, then its bytes handed on
// in pieces, so no part is ever held whole in memory.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavirel_api::http {

// One uploaded part of a multipart body, handed over while it streams.
struct MultipartPart {
  std::string name;
  std::string filename;
  std::string content_type;
};

// Called for each part; returns a sink that takes the part's bytes (return false to stop).
using PartSink = std::function<bool(const char* data, std::size_t size)>;
using PartStart = std::function<PartSink(const MultipartPart& part)>;

// The boundary of a "multipart/form-data; boundary=..." Content-Type.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartParser {
 public:
  // A part's header block may not pass this size.
  static constexpr std::size_t MAX_PART_HEADER_BYTES = 16 * 1024;

  MultipartParser(std::string_view boundary, PartStart on_part);

  // Takes the next piece of the body. False once the body is malformed or a sink said stop;
  // everything after that is refused too.
  bool feed(const char* data, std::size_t size);
  // True when the body ended with its closing boundary and nothing failed.
  bool finish() const { return state_ == State::done; }

 private:
  enum class State { preamble, delimiter_line, headers, data, done, failed };

  bool step();  // one move of the state machine over buffer_; false when it needs more bytes
  bool start_part(std::string_view header_block);
  bool fail();

  std::string delimiter_;  // "\r\n--" + boundary
  PartStart on_part_;
  PartSink sink_;
  std::string buffer_;  // bytes not yet consumed
  State state_ = State::preamble;
};

}  // namespace tavirel_api::http
