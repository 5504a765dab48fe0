/*
 * Splits a multipart/form-data body into parts as it streams in, without holding the whole body.
 * multipart_boundary takes the boundary from a Content-Type value; a MultipartParser built with it
 * is then fed chunks in order, and its state machine walks preamble, delimiter line, part headers
 * and data. Each part's headers go to the on_part callback, and the part's data to the sink that
 * callback returns. Once failed or done, the parser ignores further input. Parameters splits
 * header values such as Content-Type and Content-Disposition for both.
 */
#include "tavirel_api/http/multipart.hpp"

#include "tavirel_api/http/message.hpp"

namespace tavirel_api::http {

namespace {

constexpr std::string_view CRLF = "\r\n";
// Transport padding after a delimiter may not run on longer than this.
constexpr std::size_t MAX_DELIMITER_LINE_BYTES = 1024;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The parameters of a header value such as `form-data; name="a"; filename="b.wav"`, one at a
// time. A quoted value ends at the first quote not preceded by a backslash; other backslashes
// are kept, since file names from Windows may hold them.
class Parameters {
 public:
  // The text before the first ";" is the type; everything after it is left for next().
  explicit Parameters(std::string_view value) : rest_(value) {
    const auto semi = rest_.find(';');
    type_ = trim_blanks(rest_.substr(0, semi));
    rest_ = semi == std::string_view::npos ? std::string_view() : rest_.substr(semi + 1);
  }
  std::string_view type() const { return type_; }

  // Gives one name and value per call and false at the end: `; name="a"; filename=b.wav` yields
  // name/a, then filename/b.wav. A bare token such as "x" yields x with an empty value.
  bool next(std::string& name, std::string& value) {
    while (!rest_.empty() && (rest_.front() == ';' || is_blank(rest_.front()))) rest_.remove_prefix(1);
    if (rest_.empty()) return false;
    const auto end = rest_.find_first_of("=;");
    name = std::string(trim_blanks(rest_.substr(0, end)));
    value.clear();
    if (end == std::string_view::npos || rest_[end] == ';') {
      // rest_ keeps the ";" here; the loop at the top skips it on the next call.
      rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end);
      return true;
    }
    rest_.remove_prefix(end + 1);
    while (!rest_.empty() && is_blank(rest_.front())) rest_.remove_prefix(1);
    if (!rest_.empty() && rest_.front() == '"') {
      std::size_t i = 1;
      for (; i < rest_.size() && rest_[i] != '"'; ++i) {
        // Only a backslash before a quote escapes it: `"a\"b"` gives a"b, while `"C:\dir"` keeps
        // its backslash.
        if (rest_[i] == '\\' && i + 1 < rest_.size() && rest_[i + 1] == '"') ++i;
        value.push_back(rest_[i]);
      }
      // The closing quote is skipped when present; an unterminated quote takes the rest of the
      // text as the value.
      rest_.remove_prefix(i < rest_.size() ? i + 1 : i);
    } else {
      const auto semi = rest_.find(';');
      value = std::string(trim_blanks(rest_.substr(0, semi)));
      rest_ = semi == std::string_view::npos ? std::string_view() : rest_.substr(semi);
    }
    return true;
  }

 private:
  std::string_view rest_;
  std::string_view type_;
};

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  Parameters params(content_type);
  if (!header_name_equals(params.type(), "multipart/form-data")) return std::nullopt;
  std::string name, value;
  while (params.next(name, value)) {
    // RFC 2046 allows 70 characters; be lenient, but bounded.
    if (header_name_equals(name, "boundary")) {
      // An empty or over-200-character boundary refuses the type at once rather than searching
      // further.
      if (value.empty() || value.size() > 200) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

// Every delimiter is CRLF, "--" and the boundary; with boundary "xyz" that is "\r\n--xyz", so the
// CRLF before a delimiter never reaches part data.
MultipartParser::MultipartParser(std::string_view boundary, PartStart on_part)
    : delimiter_("\r\n--" + std::string(boundary)), on_part_(std::move(on_part)) {
  // The first delimiter may open the body: behind a virtual line break it looks like the others.
  buffer_ = CRLF;
}

// Drops the buffer and the sink so a failed parser holds nothing and calls nothing more; returns
// false so step() can `return fail()`.
bool MultipartParser::fail() {
  state_ = State::failed;
  buffer_.clear();
  sink_ = nullptr;
  return false;
}

bool MultipartParser::feed(const char* data, std::size_t size) {
  if (state_ == State::failed) return false;
  // Input after the closing delimiter is neither buffered nor examined.
  if (state_ == State::done) return true;  // the epilogue is ignored
  buffer_.append(data, size);
  // step() returns true while it made progress and may do more; false means it needs more input or
  // has stopped.
  while (step()) {
  }
  return state_ != State::failed;
}

bool MultipartParser::step() {
  switch (state_) {
    case State::preamble: {
      const auto at = buffer_.find(delimiter_);
      if (at == std::string::npos) {
        // Keep what could be the start of a delimiter; the rest is preamble.
        const std::size_t keep = std::min(buffer_.size(), delimiter_.size() - 1);
        buffer_.erase(0, buffer_.size() - keep);
        return false;
      }
      buffer_.erase(0, at + delimiter_.size());
      state_ = State::delimiter_line;
      return true;
    }
    case State::delimiter_line: {
      if (buffer_.size() < 2) return false;
      // "--" right after a delimiter marks the closing one; the parser is then done.
      if (buffer_.compare(0, 2, "--") == 0) {
        state_ = State::done;
        buffer_.clear();
        sink_ = nullptr;
        return false;
      }
      const auto end = buffer_.find(CRLF);
      // Only spaces and tabs may sit between delimiter and CRLF. With no CRLF yet, a final "\r" is
      // allowed too, as its "\n" may come in the next chunk; anything else fails.
      const std::size_t padding = end == std::string::npos ? buffer_.size() : end;
      for (std::size_t i = 0; i < padding; ++i)
        if (!is_blank(buffer_[i]) && !(end == std::string::npos && i + 1 == padding && buffer_[i] == '\r'))
          return fail();
      // With no CRLF yet, wait for more input unless the padding already exceeds
      // MAX_DELIMITER_LINE_BYTES.
      if (end == std::string::npos) return padding > MAX_DELIMITER_LINE_BYTES ? fail() : false;
      buffer_.erase(0, end + CRLF.size());
      state_ = State::headers;
      return true;
    }
    case State::headers: {
      std::size_t block_end = 0, skip = 0;
      // A CRLF right away means an empty header block, which start_part refuses for lack of a
      // Content-Disposition name, so the parse fails.
      if (buffer_.compare(0, 2, CRLF) == 0) {
        skip = 2;  // a part without headers
      } else {
        block_end = buffer_.find("\r\n\r\n");
        if (block_end == std::string::npos) {
          // Bounds the wait for the blank line, so endless part headers fail instead of growing
          // the buffer.
          if (buffer_.size() > MAX_PART_HEADER_BYTES) return fail();
          return false;
        }
        skip = block_end + 4;
      }
      // Checked again for a header block that arrived whole in one chunk larger than the limit.
      if (block_end > MAX_PART_HEADER_BYTES) return fail();
      // Copied out before erase, which would otherwise remove the bytes it is read from.
      const std::string block = buffer_.substr(0, block_end);
      buffer_.erase(0, skip);
      if (!start_part(block)) return fail();
      state_ = State::data;
      return true;
    }
    case State::data: {
      const auto at = buffer_.find(delimiter_);
      // With no delimiter in view, all but the last delimiter_.size() - 1 bytes are passed on,
      // since those may begin one: 100 buffered bytes with a 7-byte delimiter send 94.
      const std::size_t ready =
          at != std::string::npos ? at : buffer_.size() - std::min(buffer_.size(), delimiter_.size() - 1);
      // A part with an empty sink is read and discarded; a sink returning false fails the whole
      // parse.
      if (ready > 0 && sink_ && !sink_(buffer_.data(), ready)) return fail();
      if (at == std::string::npos) {
        buffer_.erase(0, ready);
        return false;
      }
      buffer_.erase(0, at + delimiter_.size());
      // The sink is dropped before the next part, so data never reaches the previous part's sink.
      sink_ = nullptr;
      state_ = State::delimiter_line;
      return true;
    }
    case State::done:
    case State::failed:
      return false;
  }
  return false;
}

// Each header line needs a colon; headers other than Content-Type and Content-Disposition are
// ignored. Content-Disposition must be form-data and carry a name, else the part fails.
bool MultipartParser::start_part(std::string_view block) {
  MultipartPart part;
  bool disposition = false;
  while (!block.empty()) {
    const auto end = block.find(CRLF);
    const std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + CRLF.size());
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = trim_blanks(line.substr(0, colon));
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    if (header_name_equals(name, "Content-Type")) {
      part.content_type = std::string(value);
    } else if (header_name_equals(name, "Content-Disposition")) {
      Parameters params(value);
      if (!header_name_equals(params.type(), "form-data")) return false;
      std::string key, text;
      bool has_extended_filename = false;
      while (params.next(key, text)) {
        if (header_name_equals(key, "name")) {
          part.name = text;
          disposition = true;
        } else if (header_name_equals(key, "filename") && !has_extended_filename) {
          part.filename = text;
        } else if (header_name_equals(key, "filename*")) {
          // charset'language'percent-encoded-name
          const auto quote = text.find('\'');
          const auto second = quote == std::string::npos ? std::string::npos : text.find('\'', quote + 1);
          // A filename* with fewer than two quotes is skipped; the charset is not checked, and
          // "UTF-8''a%20b.wav" gives "a b.wav".
          if (second == std::string::npos) continue;
          part.filename = percent_decode(std::string_view(text).substr(second + 1), false);
          has_extended_filename = true;
        }
      }
    }
  }
  if (!disposition) return false;
  // Without on_part each part gets an empty sink, so its data is discarded.
  sink_ = on_part_ ? on_part_(part) : PartSink();
  return true;
}

}  // namespace tavirel_api::http
