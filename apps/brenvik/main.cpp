// Brenvik: the local HTTP API server.
#include <chrono>
#include <csignal>
#include <malloc.h>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <pthread.h>
#include <thread>

#include "tavirel_api/app/app.hpp"
#include "tavirel_api/app/cli.hpp"
#include "tavirel_api/core/log.hpp"
#include "tavirel_api/host/version.hpp"
#include "tavirel_api/http/server.hpp"

using namespace tavirel_api;

int main(int argc, char** argv) {
  // Each thread that allocates would otherwise get an arena of its own (dozens of request and job
  // threads), and an arena's free pages are rarely given back.
  ::mallopt(M_ARENA_MAX, 8);
  // Large blocks (bodies, lists, scripts) are mapped and unmapped on their own: with the default
  // threshold, which rises after the first large free, they land in an arena and stay there.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Block the stop signals in every thread; one thread waits for them and stops the server.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  // The command line first: help and a refused command line touch nothing on disk.
  std::vector<std::string> args(argv + 1, argv + argc);
  ParsedArgs parsed = parse_args(args);
  if (!parsed.args) {
    (parsed.to_stderr ? std::cerr : std::cout) << parsed.output;
    return parsed.exit_code;
  }

  std::unique_ptr<App> app;
  try {
    app = create_app();
  } catch (const std::exception& e) {
    std::cerr << "error: the application could not be built: " << e.what() << "\n";
    return 1;
  }
  log_info(std::string(APP_TITLE) + " " + std::string(VERSION));

  // Each connection holds a descriptor: allow as many as the system lets this process have.
  http::raise_open_file_limit();
  http::Server server(app->router, app->cors, {parsed.args->host, parsed.args->port});
  if (!server.bind()) {
    log_error("could not bind to " + parsed.args->host + ":" + std::to_string(parsed.args->port));
    return 1;
  }
  // A stop is prompt: children are killed, running jobs end as a restart would leave them, the
  // starts that wait are answered, and the process ends within about five seconds.
  bool work_stopped = true;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    log_info("shutting down");
    server.stop_accepting();
    work_stopped = app->stop_work(std::chrono::steady_clock::now() + std::chrono::seconds(3));
    server.stop(std::chrono::seconds(1));
  });
  log_info("serving on http://" + parsed.args->host + ":" + std::to_string(server.port()));
  server.run();
  // A stop that did not come from a signal: wake the waiter so it can be joined.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  if (!work_stopped) {
    // A job thread still waits on something that can't be interrupted (a provider's answer):
    // its job is already recorded as interrupted, so the process need not wait for it.
    log_warning("exiting while a job thread is still busy");
    std::_Exit(0);
  }
  return 0;
}
