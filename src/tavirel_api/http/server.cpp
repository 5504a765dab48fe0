#include "tavirel_api/http/server.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "tavirel_api/core/log.hpp"
#include "tavirel_api/core/thread_pool.hpp"
#include "tavirel_api/http/connection.hpp"

namespace tavirel_api::http {

namespace {

bool host_is_loopback(const std::string& host) { return is_loopback_host(host) || host == "::1"; }

}  // namespace

struct Server::Impl final : ConnectionOwner {
  Impl(const Server& server, ServerOptions options)
      : server(server),
        settings(std::move(options)),
        contexts(make_contexts(settings.io_threads)),
        accept_strand(asio::make_strand(*contexts.front())),
        acceptor(accept_strand),
        pause(accept_strand) {
    for (auto& context : contexts) guards.emplace_back(context->get_executor());
  }

  // One event loop per I/O thread, each run by its thread alone: a connection stays on one loop,
  // so no two threads contend for the same reactor queue.
  static std::vector<std::unique_ptr<asio::io_context>> make_contexts(std::size_t count) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i)
      out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }
  asio::io_context& next_context() {
    return *contexts[next_loop.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
  }

  const ServerOptions& options() const override { return settings; }
  bool stopping() const override { return stop_requested.load(); }
  void submit(std::function<void()> task) override { pool.submit(std::move(task)); }
  Response answer(Request& request) override {
    Response out = server.handle(request);
    answered.fetch_add(1, std::memory_order_relaxed);
    return out;
  }
  bool immediate(const Request& request) const override { return server.router_.immediate(request); }
  void forget(Connection& connection) override {
    std::lock_guard lock(mutex);
    connections.erase(&connection);
  }
  void reserve_body_bytes(std::uint64_t bytes, std::function<void()> grant) override {
    {
      std::lock_guard lock(budget_mutex);
      // First come, first served: a large body is not passed over by smaller ones forever.
      if (!budget_waiting.empty() || bytes > budget_free) {
        budget_waiting.emplace_back(bytes, std::move(grant));
        return;
      }
      budget_free -= bytes;
    }
    grant();
  }
  void release_body_bytes(std::uint64_t bytes) override {
    std::vector<std::function<void()>> granted;
    {
      std::lock_guard lock(budget_mutex);
      budget_free += bytes;
      while (!budget_waiting.empty() && budget_waiting.front().first <= budget_free) {
        budget_free -= budget_waiting.front().first;
        granted.push_back(std::move(budget_waiting.front().second));
        budget_waiting.pop_front();
      }
    }
    for (auto& grant : granted) grant();
  }

  asio::awaitable<void> accept_loop();
  // Hands freed memory back to the system once a burst of requests is over: the allocator keeps
  // what a burst freed, so an idle server would otherwise stay at its peak.
  void trim_after_bursts();
  // Every connection, or only those that owe no answer.
  void close_connections(bool idle_only);
  std::size_t open_connections();
  void run_io(asio::io_context& context);
  // Lets each loop end once its last connection has closed.
  void release_loops();

  const Server& server;
  ServerOptions settings;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::mutex guards_mutex;
  std::atomic<std::size_t> next_loop{0};
  asio::strand<asio::io_context::executor_type> accept_strand;
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer pause;
  ThreadPool pool{"request"};
  std::atomic<bool> stop_requested{false};
  std::atomic<std::uint64_t> answered{0};
  std::mutex trim_mutex;
  std::condition_variable trim_wake;
  std::atomic<bool> serving{false};
  int bound_port = -1;
  std::mutex mutex;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  std::mutex budget_mutex;
  std::uint64_t budget_free = LARGE_BODY_BUDGET_BYTES;
  std::deque<std::pair<std::uint64_t, std::function<void()>>> budget_waiting;
};

asio::awaitable<void> Server::Impl::accept_loop() {
  while (!stop_requested) {
    auto [error, socket] = co_await acceptor.async_accept(next_context(), asio::as_tuple(asio::use_awaitable));
    if (stop_requested || !acceptor.is_open()) co_return;
    if (error) {
      // Out of descriptors or memory: give open connections time to close before trying again.
      if (error == asio::error::no_descriptors || error.value() == ENFILE || error == asio::error::no_buffer_space ||
          error == asio::error::no_memory) {
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    // Without TCP_NODELAY a polling client waits ~40 ms per answer (Nagle + delayed ACK).
    beast::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(std::move(socket), *this);
    {
      std::lock_guard lock(mutex);
      connections.emplace(connection.get(), connection);
    }
    connection->start();
  }
}

void Server::Impl::close_connections(bool idle_only) {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex);
    for (const auto& [raw, weak] : connections)
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
  }
  for (const auto& connection : open)
    if (!idle_only || !connection->busy()) connection->close();
}

std::size_t Server::Impl::open_connections() {
  std::lock_guard lock(mutex);
  return connections.size();
}

void Server::Impl::trim_after_bursts() {
  std::uint64_t seen = answered.load();
  bool due = false;
  std::unique_lock lock(trim_mutex);
  while (!stop_requested) {
    trim_wake.wait_for(lock, std::chrono::seconds(1));
    const std::uint64_t now = answered.load();
    if (now != seen) {
      seen = now;
      due = true;  // busy: wait for a quiet second
    } else if (due) {
      ::malloc_trim(0);
      due = false;
    }
  }
}

void Server::Impl::release_loops() {
  std::lock_guard lock(guards_mutex);
  for (auto& guard : guards) guard.reset();
}

void Server::Impl::run_io(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      log_failure(std::current_exception());
    }
  }
}

Server::Server(const Router& router, const CorsRule& cors, ServerOptions options)
    : router_(router), cors_(cors), loopback_(host_is_loopback(options.host)),
      impl_(std::make_unique<Impl>(*this, std::move(options))) {}

Server::~Server() = default;

Response Server::handle(Request& request) const {
  try {
    if (auto refused = loopback_guard(request, cors_, loopback_)) return *refused;
    if (auto answer = cors_.preflight(request)) return *answer;
    Response out = router_.dispatch(request);
    if (out.later) {
      // The request outlives the later answer: its connection waits for it.
      out.later = [later = std::move(out.later), &request, this](Deliver deliver) {
        later([deliver, &request, this](Response answer) {
          cors_.decorate(request, answer);
          deliver(std::move(answer));
        });
      };
      return out;
    }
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
  Impl& d = *impl_;
  asio::ip::tcp::resolver resolver(*d.contexts.front());
  beast::error_code error;
  const auto endpoints = resolver.resolve(d.settings.host, std::to_string(d.settings.port),
                                          asio::ip::tcp::resolver::passive | asio::ip::tcp::resolver::numeric_service,
                                          error);
  if (error) return false;
  for (const auto& entry : endpoints) {
    const auto endpoint = entry.endpoint();
    d.acceptor.open(endpoint.protocol(), error);
    if (error) continue;
    // SO_REUSEADDR only: a restart may bind while old connections linger in TIME_WAIT, but a second
    // server can never share the port (SO_REUSEPORT would let the kernel split requests between both).
    d.acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) d.acceptor.bind(endpoint, error);
    if (!error) d.acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) {
      d.bound_port = d.acceptor.local_endpoint().port();
      return true;
    }
    beast::error_code ignored;
    d.acceptor.close(ignored);
    // Held by another: don't fall back to another address of the same name.
    if (error == asio::error::address_in_use) return false;
  }
  return false;
}

int Server::port() const { return impl_->bound_port; }

void Server::run() {
  Impl& d = *impl_;
  if (d.stop_requested || !d.acceptor.is_open()) return;
  d.pool.start(std::max<std::size_t>(d.settings.threads, 1));
  asio::co_spawn(d.accept_strand, d.accept_loop(), log_failure);
  d.serving = true;
  std::thread trimmer([&d] { d.trim_after_bursts(); });
  std::vector<std::thread> io_threads;
  for (std::size_t i = 1; i < d.contexts.size(); ++i)
    io_threads.emplace_back([&d, i] { d.run_io(*d.contexts[i]); });
  d.run_io(*d.contexts.front());  // returns once the acceptor and every connection are closed
  for (auto& thread : io_threads) thread.join();
  d.pool.stop();
  {
    std::lock_guard lock(d.trim_mutex);
    d.trim_wake.notify_all();
  }
  trimmer.join();
  d.serving = false;
}

void Server::stop_accepting() {
  Impl& d = *impl_;
  if (d.stop_requested.exchange(true)) return;
  asio::post(d.accept_strand, [&d] {
    beast::error_code ignored;
    d.acceptor.close(ignored);
    d.pause.cancel();
  });
  d.release_loops();
  d.close_connections(/*idle_only=*/true);
}

void Server::stop(std::chrono::milliseconds grace) {
  Impl& d = *impl_;
  stop_accepting();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (d.open_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
    // A connection that went idle after its answer is closed as well.
    d.close_connections(/*idle_only=*/true);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  d.close_connections(/*idle_only=*/false);
}

bool Server::running() const { return impl_->serving && !impl_->stop_requested; }

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) log_warning("could not raise the open-file limit");
}

}  // namespace tavirel_api::http
