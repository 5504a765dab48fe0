/*
 * Serves one HTTP/1.x connection as a coroutine on the socket's executor: serve loops on waiting
 * for a request, parsing its header with Beast, reading or streaming its body, running the handler
 * and writing the answer. Ordinary bodies are read whole into a string, large or chunked ones
 * first reserving bytes from the owner's shared budget; multipart bodies are pulled piece by piece
 * from the handler's thread through stream_body. Handlers run through owner_.submit, or inline
 * when the owner marks the request immediate, and their Response is posted back to the
 * connection's executor. parser_, buffer_, version_ and continue_pending_ are per-request state
 * shared by these steps. Connections that end shut down sending and linger briefly before closing.
 */
#include "tavirel_api/http/connection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <utility>

#include "tavirel_api/core/log.hpp"
#include "tavirel_api/core/mime.hpp"
#include "tavirel_api/http/message.hpp"

namespace tavirel_api::http {

namespace bhttp = beast::http;

namespace {

// Completion token that returns the error code in a tuple instead of throwing, so each await
// checks its own error.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// A header larger than this makes the parser fail with header_limit, answered 431.
constexpr std::uint32_t MAX_HEADER_BYTES = 64 * 1024;
// What an idle connection reads at once; the buffer grows when a request needs more.
constexpr std::size_t FIRST_READ_BYTES = 2048;
// Piece size for file answers, streamed bodies and draining.
constexpr std::size_t PIECE_BYTES = 256 * 1024;
// Bodies are read this much at a time (the buffer reads no more than it has room for).
constexpr std::size_t BODY_READ_BYTES = 64 * 1024;
// A body left unread by its handler is read and dropped up to this much, so the connection can
// carry the next request; beyond it the connection is closed instead.
constexpr std::uint64_t MAX_DRAIN_BYTES = 64ull << 20;
// After an answer that ends the connection, what the client still sends is dropped for this
// long, so that closing with unread bytes does not reset the answer away before it is read.
constexpr auto LINGER_TIME = std::chrono::seconds(2);

// Beast's HTTP parse errors share one category; comparing with bad_method's category separates
// them from socket and time-out errors.
bool is_protocol_error(const beast::error_code& error) {
  return error.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

class FileHandle {
 public:
  // O_CLOEXEC keeps the descriptor out of child processes; a failed open leaves fd_ negative,
  // which size reports as none.
  explicit FileHandle(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // The size of a regular file, or none.
  std::optional<std::uint64_t> size() const {
    struct stat st {};
    // Non-regular paths such as directories give none, which the file answer turns into 404.
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }
  ssize_t read_at(char* data, std::size_t size, std::uint64_t offset) const {
    // pread reads at an explicit offset without moving the descriptor's file position.
    return ::pread(fd_, data, size, static_cast<off_t>(offset));
  }

 private:
  int fd_;
};

}  // namespace

void log_failure(std::exception_ptr failure) {
  // A null exception_ptr means the coroutine finished normally.
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log_error(std::string("server failed: ") + e.what());
  } catch (...) {
    log_error("server failed");
  }
}

Connection::Connection(asio::ip::tcp::socket socket, ConnectionOwner& owner)
    : stream_(std::move(socket)), owner_(owner) {}

// serve receives a shared_ptr to this object, so the Connection lives as long as the coroutine
// frame.
void Connection::start() { asio::co_spawn(stream_.get_executor(), serve(shared_from_this()), log_failure); }

void Connection::close() {
  // Posted so the shutdown runs on the connection's executor, not the caller's thread; the
  // captured shared_ptr keeps the object alive until then.
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    self->stream_.socket().shutdown(asio::socket_base::shutdown_both, ignored);
    self->stream_.close();
  });
}

asio::awaitable<void> Connection::serve(std::shared_ptr<Connection> self) {
  const ServerOptions& options = owner_.options();
  // Non-zero only between reserving and answering; the release after the loop covers every early
  // break.
  std::uint64_t reserved = 0;  // of the budget of large bodies, held until the handler has answered
  while (!owner_.stopping()) {
    if (!co_await wait_for_request()) break;
    // A Beast parser takes one message, so each request gets a fresh one.
    parser_.emplace();
    parser_->header_limit(MAX_HEADER_BYTES);
    // The parser's own limit is MAX_UPLOAD_BYTES; ordinary bodies are also checked against
    // MAX_BODY_BYTES below.
    parser_->body_limit(MAX_UPLOAD_BYTES);
    // One deadline for the whole header, however slowly its bytes come.
    stream_.expires_after(options.header_timeout);
    auto [read_error, ignored] = co_await bhttp::async_read_header(stream_, buffer_, *parser_, nothrow);
    // busy_ is true from a readable header until the answer has been written.
    busy_ = !read_error;
    if (read_error) {
      co_await refuse_unreadable(read_error);
      break;
    }
    const auto& header = parser_->get();
    version_ = header.version();
    // Only HTTP/1.1 and later honour "Expect: 100-continue"; the interim answer is sent on the
    // first body read, so a body that is never read is never invited.
    continue_pending_ = version_ >= 11 && header_name_equals(header[bhttp::field::expect], "100-continue");
    bool keep_alive = header.keep_alive();
    Request request = make_request();

    // A request with neither Content-Length nor chunked encoding has no body: done already.
    if (!parser_->is_done()) {
      if (request.is_multipart()) {
        // The reader captures this; the handler calls it from its own thread while serve is
        // suspended in run_handler.
        request.set_body_reader([this](const Sink& sink) { return stream_body(sink); });
      } else {
        const auto length = parser_->content_length();
        // A declared length over the limit is refused before any body byte is read.
        if (length && *length > MAX_BODY_BYTES) {
          co_await refuse(413, "Request body too large");
          break;
        }
        // A chunked body's size is unknown until read: it may take the most a body can.
        reserved = !length || *length >= LARGE_BODY_BYTES ? length.value_or(MAX_BODY_BYTES) : 0;
        // Suspends until the owner grants the bytes.
        if (reserved > 0) co_await reserve_body_bytes(reserved);
        std::string body;
        const BodyRead read = co_await read_whole_body(body);
        if (read == BodyRead::too_large) co_await refuse(413, "Request body too large");
        if (read == BodyRead::malformed) co_await refuse(400, "Invalid HTTP request");
        // Too-large and malformed bodies were answered above; a broken one gets no answer; all
        // three end the connection.
        if (read != BodyRead::complete) break;
        request.set_body(std::move(body));
      }
    }

    Response answer = co_await run_handler(request);
    if (reserved > 0) {
      // The body is dropped before its bytes go back to the budget.
      request.set_body({});
      owner_.release_body_bytes(std::exchange(reserved, 0));
    }
    // A handler may have read a streamed body only partly, or not at all.
    const bool body_left = !parser_->is_done();
    if (body_left) {
      // A client waiting for "100 Continue" never sends the body; a long one is not worth reading.
      const auto remaining = parser_->content_length_remaining();
      // E.g. a chunked leftover has no known remaining length, so the connection is closed rather
      // than drained.
      if (continue_pending_ || !remaining || *remaining > MAX_DRAIN_BYTES) keep_alive = false;
    }
    if (owner_.stopping()) keep_alive = false;
    const bool written = co_await write_answer(&request, answer, keep_alive);
    busy_ = false;
    if (!written) break;
    if (!keep_alive) {
      // Half-closes and lingers before closing, so unread client bytes don't reset the answer
      // away.
      co_await close_gracefully();
      break;
    }
    // The unread body must be consumed so the next request starts at the right byte.
    if (body_left && !co_await drain_body()) break;
    parser_.reset();
    // Once a request has grown the buffer past 8 KiB (four first reads), an empty buffer gives its
    // memory back.
    if (buffer_.size() == 0 && buffer_.capacity() > 4 * FIRST_READ_BYTES) buffer_.shrink_to_fit();
  }
  if (reserved > 0) owner_.release_body_bytes(reserved);
  beast::error_code ignored;
  stream_.socket().shutdown(asio::socket_base::shutdown_both, ignored);
  stream_.close();
  // Last step; the self parameter keeps this object alive past forget until the frame ends.
  owner_.forget(*this);
}

asio::awaitable<void> Connection::reserve_body_bytes(std::uint64_t bytes) {
  // Turns the owner's callback-style reservation into an await: the handler is shared so the
  // grant, from any thread, posts it back to its own executor, while the work guard keeps the I/O
  // context from running out of work meanwhile.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, bytes](auto handler) {
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        auto work = std::make_shared<asio::executor_work_guard<asio::any_io_executor>>(stream_.get_executor());
        const auto executor = asio::get_associated_executor(*waiting, stream_.get_executor());
        owner_.reserve_body_bytes(bytes, [waiting, work, executor] {
          asio::post(executor, [waiting] { (*waiting)(); });
          work->reset();
        });
      },
      asio::use_awaitable);
}

asio::awaitable<bool> Connection::wait_for_request() {
  // Pipelined: the next request's bytes are already buffered, so no read or idle time-out is
  // needed.
  if (buffer_.size() > 0) co_return true;  // pipelined: the next request is here already
  stream_.expires_after(owner_.options().keep_alive_timeout);
  // An idle connection waits at most keep_alive_timeout; an error or zero bytes ends the loop
  // without an answer.
  auto [error, size] = co_await stream_.async_read_some(buffer_.prepare(FIRST_READ_BYTES), nothrow);
  buffer_.commit(size);
  co_return !error && size > 0;
}

asio::awaitable<void> Connection::refuse_unreadable(beast::error_code error) {
  if (error == bhttp::error::header_limit) {
    co_await refuse(431, "Request header fields too large");
  } else if (error == bhttp::error::body_limit) {
    co_await refuse(413, "Request body too large");
  } else if (is_protocol_error(error) && error != bhttp::error::end_of_stream &&
             error != bhttp::error::partial_message) {
    co_await refuse(400, "Invalid HTTP request");
  }
  // Time-outs and connections the client closed or broke get no answer.
}

asio::awaitable<Connection::BodyRead> Connection::read_whole_body(std::string& body) {
  const auto length = parser_->content_length();
  // With a Content-Length the string is sized exactly once; chunked bodies start empty and grow.
  if (length) body.resize(static_cast<std::size_t>(*length));
  std::size_t filled = 0;
  while (!parser_->is_done()) {
    if (filled == body.size()) {
      // Chunked: grow, one byte past the limit at most, to see that it was passed.
      if (body.size() > MAX_BODY_BYTES) co_return BodyRead::too_large;
      // Doubling with a 64 KiB floor (0, 64 KiB, 128 KiB, …), capped at MAX_BODY_BYTES + 1 so a
      // chunked body one byte too long is caught by the filled check.
      body.resize(std::min<std::size_t>(std::max<std::size_t>(body.size() * 2, 64 * 1024), MAX_BODY_BYTES + 1));
    }
    const Piece piece = co_await read_piece(body.data() + filled, body.size() - filled);
    filled += piece.size;
    if (piece.error == bhttp::error::body_limit) co_return BodyRead::too_large;
    // Parse errors other than partial_message are malformed (answered 400); anything else is
    // broken (no answer).
    if (piece.error) co_return is_protocol_error(piece.error) && piece.error != bhttp::error::partial_message
                                   ? BodyRead::malformed
                                   : BodyRead::broken;
    if (filled > MAX_BODY_BYTES) co_return BodyRead::too_large;
  }
  // Cuts the growth slack off a chunked body.
  body.resize(filled);
  co_return BodyRead::complete;
}

asio::awaitable<Connection::Piece> Connection::read_piece(char* data, std::size_t size) {
  Piece piece;
  // A failed 100 Continue write is reported as broken_pipe so callers treat it like a lost
  // connection.
  if (!co_await send_continue()) {
    piece.error = asio::error::broken_pipe;
    co_return piece;
  }
  // Room for the parser to take up to 64 KiB per read.
  if (buffer_.capacity() < BODY_READ_BYTES) buffer_.reserve(BODY_READ_BYTES);
  auto& body = parser_->get().body();
  // Beast's buffer body writes into the caller's memory and shrinks body.size by what it wrote; a
  // read may consume only chunk framing, so it repeats until bytes arrive or the body ends, and
  // need_buffer just means the window filled.
  while (!parser_->is_done() && piece.size == 0) {
    body.data = data;
    body.size = size;
    stream_.expires_after(owner_.options().transfer_timeout);
    auto [error, ignored] = co_await bhttp::async_read_some(stream_, buffer_, *parser_, nothrow);
    piece.size = size - body.size;
    // Cleared so the parser never writes into the caller's memory after this returns.
    body.data = nullptr;
    body.size = 0;
    if (error && error != bhttp::error::need_buffer) {
      piece.error = error;
      co_return piece;
    }
  }
  piece.done = parser_->is_done();
  co_return piece;
}

asio::awaitable<bool> Connection::send_continue() {
  if (!continue_pending_) co_return true;
  // Cleared first, so at most one interim answer goes out per request.
  continue_pending_ = false;
  static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
  stream_.expires_after(owner_.options().transfer_timeout);
  auto [error, ignored] = co_await asio::async_write(stream_, asio::buffer(CONTINUE), nothrow);
  co_return !error;
}

// Called from a handler thread: each piece is read by a coroutine spawned on the connection's
// executor while this thread blocks on its future. Returns false when the read failed or the sink
// refused; a body over the parser's limit becomes a 413 thrown into the handler.
bool Connection::stream_body(const Sink& sink) {
  std::vector<char> piece_buffer(PIECE_BYTES);
  for (;;) {
    // The read runs on the connection's strand; this request thread waits for its piece.
    const Piece piece =
        asio::co_spawn(stream_.get_executor(), read_piece(piece_buffer.data(), piece_buffer.size()), asio::use_future)
            .get();
    if (piece.error == bhttp::error::body_limit) throw HttpError(413, "Request body too large");
    if (piece.error) return false;
    if (piece.size > 0 && !sink(piece_buffer.data(), piece.size)) return false;
    if (piece.done) return true;
  }
}

asio::awaitable<Response> Connection::run_handler(Request& request) {
  // Requests the owner marks immediate are answered here on the I/O thread unless the answer
  // defers.
  if (owner_.immediate(request)) {
    Response answer = owner_.answer(request);
    if (!answer.later) co_return answer;
  }
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
      [this, &request](auto handler) {
        using Handler = decltype(handler);
        auto waiting = std::make_shared<Handler>(std::move(handler));
        // Keeps the I/O threads running until the answer is back.
        auto work = std::make_shared<asio::executor_work_guard<asio::any_io_executor>>(stream_.get_executor());
        const auto executor = asio::get_associated_executor(*waiting, stream_.get_executor());
        Deliver deliver = [waiting, work, executor](Response answer) {
          asio::post(executor, [waiting, answer = std::move(answer)]() mutable { (*waiting)(std::move(answer)); });
          work->reset();
        };
        // The request is captured by reference; it stays valid because serve is suspended on this
        // await until deliver runs.
        owner_.submit([this, &request, deliver]() mutable {
          Response answer = owner_.answer(request);
          if (!answer.later) return deliver(std::move(answer));
          // The work goes on elsewhere; this request thread is free again.
          auto later = std::move(answer.later);
          try {
            // later receives deliver and answers through it when its work finishes.
            later(deliver);
          } catch (const std::exception& e) {
            log_error("a later answer could not start: " + std::string(e.what()));
            // A deferred answer that can't start still answers, with 503, so the awaiting
            // connection resumes.
            deliver(error_response(503, "The server is shutting down"));
          }
        });
      },
      asio::use_awaitable);
}

asio::awaitable<bool> Connection::write_answer(const Request* request, Response& answer, bool keep_alive) {
  // File answers need the request for Range and HEAD; refuse passes none.
  if (answer.file && request) co_return co_await write_file_answer(*request, answer, keep_alive);
  // Statuses without a body get neither Content-Type nor Content-Length.
  const bool has_body = status_has_body(answer.status);
  std::string head = answer_head(answer.status, answer.headers);
  if (has_body) {
    if (!answer.content_type.empty()) append_header(head, "Content-Type", answer.content_type);
    append_header(head, "Content-Length", std::to_string(answer.body.size()));
  }
  end_head(head, keep_alive);
  // HEAD keeps every header, Content-Length included, but sends no body.
  const bool send_body = has_body && !(request && request->method() == "HEAD");
  // Head and body go out in one gathered write.
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                                  send_body ? asio::buffer(answer.body) : asio::const_buffer()};
  stream_.expires_after(owner_.options().transfer_timeout);
  auto [error, ignored] = co_await asio::async_write(stream_, buffers, nothrow);
  co_return !error;
}

asio::awaitable<bool> Connection::write_file_answer(const Request& request, Response& answer, bool keep_alive) {
  // The file is opened only now, so one removed after the handler returned is answered 404.
  const FileHandle file(*answer.file);
  const auto size = file.size();
  if (!size) {
    Response missing = error_response(404, "File not found");
    co_return co_await write_answer(&request, missing, keep_alive);
  }
  int status = answer.status;
  std::uint64_t first = 0, count = *size;
  std::vector<std::pair<std::string, std::string>> headers = answer.headers;
  // Ranges apply only to 200 answers, and only GET and HEAD read the Range header.
  if (status == 200) {
    headers.emplace_back("Accept-Ranges", "bytes");
    const bool readable = request.method() == "GET" || request.method() == "HEAD";
    const auto range_header = readable ? request.header("Range") : std::nullopt;
    const ByteRange range = range_header ? parse_range(*range_header, *size) : ByteRange{};
    if (range.kind == ByteRange::Kind::unsatisfiable) {
      Response refused = error_response(416, "Range Not Satisfiable");
      refused.headers = answer.headers;
      refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(*size));
      co_return co_await write_answer(&request, refused, keep_alive);
    }
    // E.g. bytes 100 to 199 of a 1000-byte file: status 206, first 100, count 100, "Content-Range:
    // bytes 100-199/1000".
    if (range.kind == ByteRange::Kind::part) {
      status = 206;
      first = range.first;
      count = range.last - range.first + 1;
      headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                std::to_string(range.last) + "/" + std::to_string(*size));
    }
  }
  std::string head = answer_head(status, headers);
  append_header(head, "Content-Type",
                answer.content_type.empty() ? file_content_type(*answer.file) : answer.content_type);
  append_header(head, "Content-Length", std::to_string(count));
  end_head(head, keep_alive);
  stream_.expires_after(owner_.options().transfer_timeout);
  auto [head_error, ignored] = co_await asio::async_write(stream_, asio::buffer(head), nothrow);
  if (head_error) co_return false;
  if (request.method() == "HEAD") co_return true;

  std::unique_ptr<char[]> piece(new char[PIECE_BYTES]);
  std::uint64_t offset = first, left = count;
  while (left > 0) {
    // pread may return less than asked; the loop continues from the new offset until count bytes
    // are sent.
    const ssize_t got = file.read_at(piece.get(), static_cast<std::size_t>(std::min<std::uint64_t>(left, PIECE_BYTES)), offset);
    if (got <= 0) co_return false;  // the file shrank: the promised length can't be kept
    stream_.expires_after(owner_.options().transfer_timeout);
    auto [error, written] = co_await asio::async_write(stream_, asio::buffer(piece.get(), static_cast<std::size_t>(got)), nothrow);
    if (error) co_return false;
    offset += static_cast<std::uint64_t>(got);
    left -= static_cast<std::uint64_t>(got);
  }
  co_return true;
}

asio::awaitable<bool> Connection::drain_body() {
  // Reads the leftover body into scratch memory and discards it.
  std::unique_ptr<char[]> scratch(new char[PIECE_BYTES]);
  std::uint64_t dropped = 0;
  while (!parser_->is_done()) {
    const Piece piece = co_await read_piece(scratch.get(), PIECE_BYTES);
    if (piece.error) co_return false;
    dropped += piece.size;
    // Caps what is dropped, even when the declared remainder looked small enough.
    if (dropped > MAX_DRAIN_BYTES) co_return false;
  }
  co_return true;
}

asio::awaitable<void> Connection::refuse(int status, std::string_view detail) {
  Response answer = error_response(status, std::string(detail));
  // Refusals always end the connection; a failed write skips the linger.
  if (co_await write_answer(nullptr, answer, false)) co_await close_gracefully();
}

asio::awaitable<void> Connection::close_gracefully() {
  beast::error_code error;
  // Half-closes, then reads and drops until the client closes, errors, LINGER_TIME runs out or the
  // cap is passed.
  stream_.socket().shutdown(asio::socket_base::shutdown_send, error);
  if (error) co_return;
  stream_.expires_after(LINGER_TIME);
  std::array<char, 16 * 1024> scratch;
  std::uint64_t dropped = 0;
  while (dropped <= MAX_DRAIN_BYTES) {
    auto [read_error, size] = co_await stream_.async_read_some(asio::buffer(scratch), nothrow);
    if (read_error) break;
    dropped += size;
  }
  stream_.close();
}

Request Connection::make_request() const {
  const auto& header = parser_->get();
  const auto target = header.target();
  Target parsed = parse_target(std::string_view(target.data(), target.size()));
  // The method keeps the text the client sent.
  Request request(std::string(header.method_string()), std::move(parsed.path));
  std::multimap<std::string, std::string> headers;
  // A multimap keeps repeated header fields.
  for (const auto& field : header) headers.emplace(std::string(field.name_string()), std::string(field.value()));
  request.set_headers(std::move(headers));
  request.set_query(std::move(parsed.query));
  return request;
}

std::string Connection::answer_head(int status, const std::vector<std::pair<std::string, std::string>>& headers) const {
  std::string head;
  head.reserve(256);
  // The status line always says HTTP/1.1, whatever the request's version.
  head += "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += reason_phrase(status);
  head += "\r\n";
  for (const auto& [name, value] : headers) append_header(head, name, value);
  return head;
}

void Connection::end_head(std::string& head, bool keep_alive) const {
  // Every answer carries a Date; HTTP/1.0 clients need an explicit keep-alive to keep the
  // connection open.
  append_header(head, "Date", http_date_now());
  if (!keep_alive) append_header(head, "Connection", "close");
  else if (version_ < 11) append_header(head, "Connection", "keep-alive");
  head += "\r\n";
}

}  // namespace tavirel_api::http
