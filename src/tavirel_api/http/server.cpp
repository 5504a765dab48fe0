#include "tavirel_api/http/server.hpp"

#include <httplib.h>

#include <fstream>

#include "tavirel_api/core/log.hpp"

namespace tavirel_api::http {

namespace {

std::string guess_content_type(const std::filesystem::path& path) {
  static const std::pair<const char*, const char*> TYPES[] = {
      {".json", "application/json"}, {".txt", "text/plain; charset=utf-8"}, {".log", "text/plain; charset=utf-8"},
      {".srt", "application/x-subrip"}, {".ass", "text/plain; charset=utf-8"}, {".mp4", "video/mp4"},
      {".mov", "video/quicktime"}, {".webm", "video/webm"}, {".wav", "audio/x-wav"}, {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"}, {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".webp", "image/webp"}, {".gif", "image/gif"}, {".ttf", "font/ttf"}, {".otf", "font/otf"},
  };
  std::string ext = path.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, t] : TYPES)
    if (ext == e) return t;
  return "application/octet-stream";
}

void write_response(const Response& out, httplib::Response& res) {
  // A file sent with 200 leaves the status to the server, which answers a Range request with 206.
  if (!(out.file && out.status == 200)) res.status = out.status;
  for (const auto& [name, value] : out.headers) res.set_header(name.c_str(), value);
  if (out.file) {
    std::error_code ec;
    auto size = std::filesystem::file_size(*out.file, ec);
    if (ec) {
      res.status = 404;
      res.set_content(R"({"detail":"File not found"})", "application/json");
      return;
    }
    auto stream = std::make_shared<std::ifstream>(*out.file, std::ios::binary);
    std::string type = out.content_type.empty() ? guess_content_type(*out.file) : out.content_type;
    res.set_content_provider(size, type, [stream](size_t offset, size_t length, httplib::DataSink& sink) {
      char buffer[64 * 1024];
      stream->seekg(static_cast<std::streamoff>(offset));
      size_t want = std::min(length, sizeof(buffer));
      stream->read(buffer, static_cast<std::streamsize>(want));
      auto got = stream->gcount();
      if (got <= 0) return false;
      return sink.write(buffer, static_cast<size_t>(got));
    });
    return;
  }
  if (out.content_type.empty() && out.body.empty()) return;
  res.set_content(out.body, out.content_type.c_str());
}

bool host_is_loopback(const std::string& host) { return is_loopback_host(host) || host == "::1"; }

}  // namespace

Server::Server(const Router& router, const CorsRule& cors, ServerOptions options)
    : router_(router), cors_(cors), options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  loopback_ = host_is_loopback(options_.host);
  const std::size_t threads = options_.threads;
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Without TCP_NODELAY a polling client waits ~40 ms per answer (Nagle + delayed ACK).
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(1u << 30);
  // Idle keep-alive connections look at the stop flag this often, so a stop is prompt.
  server_->set_idle_interval(0, 100000);

  auto serve = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    Request request(req.method, req.path, &req);
    if (reader) {
      request.set_body_reader(
          [reader](const std::function<bool(const char*, std::size_t)>& sink) {
            return (*reader)([&](const char* d, size_t n) { return sink(d, n); });
          },
          [reader](const PartStart& on_part) {
            PartSink sink;
            return (*reader)(
                [&](const httplib::MultipartFormData& part) {
                  sink = on_part ? on_part(MultipartPart{part.name, part.filename, part.content_type}) : PartSink();
                  return true;
                },
                [&](const char* d, size_t n) { return sink ? sink(d, n) : true; });
          });
    }
    Response out = handle(request);
    request.drain();
    write_response(out, res);
  };
  auto plain = [serve](const httplib::Request& req, httplib::Response& res) { serve(req, res, nullptr); };
  auto streamed = [serve](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    serve(req, res, &reader);
  };
  const std::string any = ".*";
  server_->Get(any, plain);
  server_->Options(any, plain);
  server_->Post(any, streamed);
  server_->Post(any, plain);
  server_->Put(any, streamed);
  server_->Put(any, plain);
  server_->Patch(any, streamed);
  server_->Patch(any, plain);
  server_->Delete(any, streamed);
  server_->Delete(any, plain);
  server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      log_error(std::string("unhandled error: ") + e.what());
    } catch (...) {
      log_error("unhandled error");
    }
    res.status = 500;
    res.set_content("Internal Server Error", "text/plain; charset=utf-8");
  });
}

Server::~Server() = default;

Response Server::handle(Request& request) const {
  try {
    if (auto refused = loopback_guard(request, cors_, loopback_)) return *refused;
    if (auto answer = cors_.preflight(request)) return *answer;
    Response out = router_.dispatch(request);
    cors_.decorate(request, out);
    return out;
  } catch (const std::exception& e) {
    log_error(request.method() + " " + request.path() + " failed: " + e.what());
  } catch (...) {
    log_error(request.method() + " " + request.path() + " failed");
  }
  // No detail leaves the server: the cause is in the log.
  return text_response("Internal Server Error", 500);
}

bool Server::bind() {
  if (options_.port == 0) {
    bound_port_ = server_->bind_to_any_port(options_.host);
    return bound_port_ > 0;
  }
  if (!server_->bind_to_port(options_.host, options_.port)) return false;
  bound_port_ = options_.port;
  return true;
}

int Server::port() const { return bound_port_; }
void Server::run() { server_->listen_after_bind(); }
void Server::stop() { server_->stop(); }
bool Server::running() const { return server_->is_running(); }

}  // namespace tavirel_api::http
