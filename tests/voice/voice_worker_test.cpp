// The long-lived voice workers, against the stand-in worker and its misbehaviours.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/runtime_layout.hpp"
#include "support/test_support.hpp"
#include "support/voice_job.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/voice/voice_engine.hpp"
#include "tavirel_api/voice/voice_worker.hpp"

namespace fs = std::filesystem;
using namespace tavirel_api;
using tavirel_test::ProgressEntry;
using tavirel_test::RuntimeLayout;
using tavirel_test::TempDir;
using tavirel_test::VoiceJob;

namespace {

// This test program re-run as a server that starts a worker, prints its process id and then
// ends as TAVIREL_WORKER_TEST_HELPER says: "exit" normally, "wait" until it is killed.
const bool helper_mode_done = [] {
  // This initializer runs during static initialisation, before the test runner starts, so a
  // process started with TAVIREL_WORKER_TEST_HELPER set becomes the helper server and never
  // reaches the tests; without the variable it returns false and the tests run as usual.
  const char* mode = std::getenv("TAVIREL_WORKER_TEST_HELPER");
  if (!mode) return false;
  // The root comes from the parent test's layout (set at 328), so the helper sees the same
  // installed engines and settings as the test that spawned it.
  RuntimeLayout layout(std::getenv("TAVIREL_WORKER_TEST_ROOT"));
  VoiceJob job(layout);
  // The server's pool: destroyed, and its workers stopped, when this process exits.
  static const auto pool = std::make_shared<VoiceWorkerPool>();
  // One synthesis through the adapter that shares the static pool is what starts the IndexTTS2
  // worker; because the pool is a function-level static, std::exit destroys it, while the "wait"
  // path never does.
  IndexTTS2Adapter(layout.settings(), {}, {}, pool).synthesize(job.context(), "t");
  // Asks the pool again for the same engine; NewSettingsTakeEffectAtTheNextWorkerStart expects the
  // pool to return the client it already holds, so this reads the pid of the worker just started,
  // printing -1 if there is none.
  const auto pid = pool->client(voice_engine_traits(VoiceEngine::index_tts2), layout.settings())->worker_pid();
  std::printf("%d\n", pid ? static_cast<int>(*pid) : -1);
  // The parent reads this line at 332 while the "wait" helper may sit in pause() forever, so the
  // output must be flushed now rather than left in the pipe's buffer.
  std::fflush(stdout);
  // std::exit runs static destructors, including the pool's; in "wait" mode the loop below keeps
  // the process alive until it is killed, so no destructor runs.
  if (std::string(mode) == "exit") std::exit(0);
  for (;;) pause();
}();

// Maps an engine name to its client; any name other than the first two yields a CosyVoice3 client.
std::shared_ptr<VoiceWorkerClient> client_for(const std::string& engine, std::shared_ptr<const Settings> s) {
  if (engine == "index_tts2") return std::make_shared<IndexTTS2WorkerClient>(std::move(s));
  if (engine == "index_tts1") return std::make_shared<IndexTTS1WorkerClient>(std::move(s));
  return std::make_shared<CosyVoice3WorkerClient>(std::move(s));
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // All three engines are installed for every test because several tests loop over all of them.
    for (const char* engine : {"index_tts2", "index_tts1", "cosyvoice3"}) layout_.install_voice_engine(engine);
  }

  // Writes a request for `engine` as its adapter would, with the stand-in's behaviour.
  fs::path request(const std::string& engine, const std::string& behaviour, Json extra = Json::object()) {
    // Each call makes its own job, so every request file has its own path; tests rely on this when
    // they match the "for PATH" part of a reply.
    VoiceJob job(layout_);
    Json params{{"standin", behaviour}};
    // Keys in `extra` are added to the parameters, and update() replaces the "standin" key if
    // `extra` also has one.
    params.update(extra);
    job.set_voice_params(params);
    // The request is written through the engine's real adapter, so the worker reads the same file
    // format that synthesis produces; the engine name must parse, because the result is
    // dereferenced.
    const auto adapter = make_voice_adapter(*rec::from_text<VoiceEngine>(engine), layout_.settings());
    auto* voice = dynamic_cast<VoiceEngineAdapter*>(adapter.get());
    return voice->write_request(job.context(), "你好", voice->model_status());
  }

  ProcessResult run(VoiceWorkerClient& client, const fs::path& request_path, std::int64_t timeout = 60) {
    // Every progress callback is appended to progress_ in arrival order; tests index into it, so
    // it holds entries from all runs in the test.
    return client.run(request_path, timeout, [this](int p, const std::string& m, const std::optional<std::string>& l) {
      progress_.push_back({p, m, l});
    });
  }

  // Returns the message of the expected error type. Any other exception propagates and fails the
  // test, and a normal return yields a sentinel text that makes the caller's EXPECT_EQ fail with a
  // readable value.
  template <class Error>
  std::string unavailable(VoiceWorkerClient& client, const fs::path& request_path, std::int64_t timeout = 60) {
    try {
      run(client, request_path, timeout);
    } catch (const Error& e) {
      return e.what();
    }
    return "no worker-unavailable error";
  }

  TempDir tmp_;
  RuntimeLayout layout_{tmp_.path()};
  std::vector<ProgressEntry> progress_;
};

// For "served 2 by 4711 for /x/req.json", " by " is found at 8 and " for " at 16, so the substring
// starts at 12 and is 16 - 8 - 4 = 4 characters long: "4711". Both markers must be present.
std::string served_by(const ProcessResult& r) {
  // "served N by PID for PATH"
  const auto by = r.stdout_text.find(" by ");
  const auto for_ = r.stdout_text.find(" for ");
  return r.stdout_text.substr(by + 4, for_ - by - 4);
}

TEST_F(WorkerTest, KeepsOneWorkerAcrossRequestsAndRelaysItsProgress) {
  IndexTTS2WorkerClient client(layout_.settings());
  // No worker exists before the first request, so workers start lazily.
  EXPECT_FALSE(client.worker_pid());
  const fs::path first = request("index_tts2", "ok");
  const ProcessResult a = run(client, first);
  EXPECT_EQ(a.exit_code, 0);
  EXPECT_EQ(a.stderr_text, "");
  // The worker numbers the requests it has served; 1 and then 2 show that the same process handled
  // both.
  EXPECT_TRUE(text::starts_with(a.stdout_text, "served 1 by ")) << a.stdout_text;
  const ProcessResult b = run(client, request("index_tts2", "ok"));
  EXPECT_TRUE(text::starts_with(b.stdout_text, "served 2 by ")) << b.stdout_text;
  EXPECT_EQ(served_by(a), served_by(b));
  EXPECT_EQ(std::to_string(*client.worker_pid()), served_by(a));
  // One progress entry per request; the first carries the loading message, with the reply's stdout
  // as its third value.
  ASSERT_EQ(progress_.size(), 2u);
  EXPECT_EQ(progress_[0], (ProgressEntry{40, "IndexTTS2 loading", a.stdout_text}));

  // Its standard error goes to the engine's log under logs/runtime.
  const std::string log = tavirel_test::read_text(layout_.settings()->logs_dir / "runtime" / "index-tts2-worker.log");
  // The log line names the same pid as the reply, which ties the log file to this worker.
  EXPECT_NE(log.find("IndexTTS2 stand-in worker " + served_by(a) + " started"), std::string::npos) << log;

  // A worker that died between requests is replaced; the request is unaffected.
  const pid_t killed = *client.worker_pid();
  ::kill(killed, SIGKILL);
  // Waiting for the kill to take effect makes the next run meet a dead worker rather than race
  // with one that is still dying.
  ASSERT_TRUE(tavirel_test::process_ends_soon(killed));
  const ProcessResult c = run(client, request("index_tts2", "ok"));
  EXPECT_EQ(c.exit_code, 0);
  // The count restarting at 1 shows that a fresh process served the request.
  EXPECT_TRUE(text::starts_with(c.stdout_text, "served 1 by ")) << c.stdout_text;
  EXPECT_NE(served_by(c), served_by(a));
}

TEST_F(WorkerTest, ProgressLinesWithMissingOrOddValues) {
  CosyVoice3WorkerClient client(layout_.settings());
  const ProcessResult r = run(client, request("cosyvoice3", "progress_edge"));
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(progress_.size(), 5u);
  // Entry 0 is not checked. A missing message falls back to "<name> running" and a missing third
  // value becomes nullopt; entry 4 shows a numeric third value arriving as the text "7".
  EXPECT_EQ(progress_[1], (ProgressEntry{30, "CosyVoice3 running", std::nullopt}));  // blank lines skipped
  EXPECT_EQ(progress_[2], (ProgressEntry{44, "m", "l"}));
  EXPECT_EQ(progress_[3], (ProgressEntry{50, "CosyVoice3 running", std::nullopt}));
  EXPECT_EQ(progress_[4], (ProgressEntry{1, "CosyVoice3 running", "7"}));

  // Without a callback the lines are read and dropped.
  EXPECT_EQ(client.run(request("cosyvoice3", "progress_edge"), 60, {}).exit_code, 0);
}

TEST_F(WorkerTest, AFailedSynthesisIsAResultAndTheWorkerStays) {
  for (const std::string engine : {"index_tts2", "index_tts1", "cosyvoice3"}) {
    SCOPED_TRACE(engine);
    auto client = client_for(engine, layout_.settings());
    const std::string name(client->traits().name);
    const ProcessResult failed = run(*client, request(engine, "fail"));
    // A failed synthesis comes back as a result with exit code 1, not as an exception.
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.stdout_text, "partial");
    EXPECT_EQ(failed.stderr_text, "stand-in failure");
    const pid_t pid = *client->worker_pid();
    const ProcessResult plain = run(*client, request(engine, "fail_default"));
    EXPECT_EQ(plain.exit_code, 1);
    EXPECT_EQ(plain.stdout_text, "");
    // When the failure reply carries no error text, the client supplies "<name> worker failed".
    EXPECT_EQ(plain.stderr_text, name + " worker failed");
    // Same pid: a synthesis failure does not replace the worker.
    EXPECT_EQ(client->worker_pid(), pid);
  }
}

TEST_F(WorkerTest, RepliesThatAreNotRepliesStopTheWorker) {
  IndexTTS1WorkerClient client(layout_.settings());
  run(client, request("index_tts1", "ok"));
  const pid_t first = *client.worker_pid();
  // A reply line that is not JSON throws the engine's unavailable error, quoting the raw line, and
  // the worker is dropped, as 163 shows.
  EXPECT_EQ(unavailable<IndexTTS1WorkerUnavailableError>(client, request("index_tts1", "invalid_json")),
            "IndexTTS1 worker returned invalid JSON: not json at all");
  EXPECT_FALSE(client.worker_pid());
  // Valid JSON that is not an object is treated the same as unparsable text.
  EXPECT_EQ(unavailable<IndexTTS1WorkerUnavailableError>(client, request("index_tts1", "non_object")),
            "IndexTTS1 worker returned invalid JSON: [1, 2]");
  const ProcessResult next = run(client, request("index_tts1", "ok"));
  EXPECT_EQ(next.exit_code, 0);
  // The next request is served by a new process, not by the one that sent the bad replies.
  EXPECT_NE(served_by(next), std::to_string(first));
}

TEST_F(WorkerTest, ATimeOutStopsTheWorkerSoItsLateReplyIsNeverTaken) {
  CosyVoice3WorkerClient client(layout_.settings());
  // With a 1 s limit the slow reply misses the deadline; the worker is stopped, as 175 shows, so
  // its late reply cannot be read as the next request's reply.
  EXPECT_EQ(unavailable<CosyVoice3WorkerUnavailableError>(client, request("cosyvoice3", "slow_final"), 1),
            "CosyVoice3 worker timed out");
  EXPECT_FALSE(client.worker_pid());
  const fs::path own = request("cosyvoice3", "ok");
  const ProcessResult next = run(client, own);
  EXPECT_EQ(next.exit_code, 0);
  // The reply names this request's own path, which proves it is not the stale reply from the
  // timed-out worker.
  EXPECT_TRUE(text::ends_with(next.stdout_text, " for " + own.string())) << next.stdout_text;

  // A time-out of 0 s is one short wait.
  EXPECT_EQ(unavailable<CosyVoice3WorkerUnavailableError>(client, request("cosyvoice3", "silent"), 0),
            "CosyVoice3 worker timed out");
}

TEST_F(WorkerTest, AStaleLineIsNeverTakenForTheNextReply) {
  IndexTTS2WorkerClient client(layout_.settings());
  // The worker writes two final lines for one request; the extra line must not be taken as the
  // answer to the next request.
  EXPECT_EQ(run(client, request("index_tts2", "double_final")).exit_code, 0);
  const fs::path own = request("index_tts2", "ok");
  const ProcessResult next = run(client, own);
  EXPECT_EQ(next.exit_code, 0);
  EXPECT_TRUE(text::ends_with(next.stdout_text, " for " + own.string())) << next.stdout_text;
}

TEST_F(WorkerTest, AWorkerThatEndsMidRequestFailsAtOnce) {
  for (const std::string engine : {"index_tts2", "index_tts1", "cosyvoice3"}) {
    SCOPED_TRACE(engine);
    auto client = client_for(engine, layout_.settings());
    const std::string name(client->traits().name);
    const auto started = std::chrono::steady_clock::now();
    std::string message;
    try {
      // The 600 s limit is far above the 60 s bound checked at 209, so the failure must come from
      // detecting the worker's exit, not from the time-out.
      run(*client, request(engine, "exit"), 600);
    } catch (const std::exception& e) {
      message = e.what();
      // The thrown exception must be one that the engine's traits classify as worker-unavailable.
      EXPECT_TRUE(client->traits().is_worker_unavailable(e));
    }
    EXPECT_EQ(message, name + " worker exited unexpectedly with code 3");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));  // not the 600 s time-out

    try {
      // Closing stdout while the process keeps running gets its own message, separate from an exit
      // code.
      run(*client, request(engine, "close_stdout"), 600);
      FAIL() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), name + " worker closed its output unexpectedly");
    }
    EXPECT_FALSE(client->worker_pid());
  }
}

TEST_F(WorkerTest, IndexTTS2RecoversFinishedOutputs) {
  IndexTTS2WorkerClient client(layout_.settings());
  // The worker exits after writing every output; IndexTTS2 treats this as success and reports the
  // recovery.
  const ProcessResult exited = run(client, request("index_tts2", "exit_with_outputs"));
  EXPECT_EQ(exited.exit_code, 0);
  EXPECT_EQ(exited.stdout_text, "completed outputs recovered after worker exit");

  run(client, request("index_tts2", "ok"));
  const pid_t pid = *client.worker_pid();
  // A failure reply with finished outputs is recovered too, but the worker is killed, so 232 sees
  // no pid.
  const ProcessResult failed = run(client, request("index_tts2", "fail_with_outputs"));
  EXPECT_EQ(failed.exit_code, 0);
  EXPECT_EQ(failed.stdout_text, "completed outputs recovered after worker exit");
  EXPECT_FALSE(client.worker_pid());  // killed; the next request starts a new one
  run(client, request("index_tts2", "ok"));
  EXPECT_NE(*client.worker_pid(), pid);

  // The other engines don't recover.
  CosyVoice3WorkerClient cosy(layout_.settings());
  // CosyVoice3 returns the failure reply as an exit-code-1 result.
  const ProcessResult late = run(cosy, request("cosyvoice3", "fail_with_outputs"));
  EXPECT_EQ(late.exit_code, 1);
  EXPECT_EQ(late.stderr_text, "late failure");
  IndexTTS1WorkerClient one(layout_.settings());
  // IndexTTS1 turns the exit into an unavailable error even though the outputs exist.
  EXPECT_EQ(unavailable<IndexTTS1WorkerUnavailableError>(one, request("index_tts1", "exit_with_outputs")),
            "IndexTTS1 worker exited unexpectedly with code 3");
}

TEST_F(WorkerTest, RecoveryNeedsEveryOutputComplete) {
  VoiceJob job(layout_);
  const fs::path dir = job.artifact_dir();
  const Json request{{"output_wav_path", (dir / "v.wav").string()},
                     {"output_lip16k_wav_path", (dir / "l.wav").string()},
                     {"report_path", (dir / "r.json").string()}};
  const fs::path request_path = dir / "req.json";
  // With no request file, recovery returns false.
  EXPECT_FALSE(recover_completed_outputs_after_worker_exit(request_path));  // no request file
  // The request starts with a UTF-8 byte order mark, which recovery must tolerate for the check at
  // 260 to pass.
  tavirel_test::write_text(request_path, "\xEF\xBB\xBF" + request.dump());
  tavirel_test::write_text(dir / "v.wav", "RIFF");
  tavirel_test::write_text(dir / "l.wav", "");
  tavirel_test::write_text(dir / "r.json", R"({"outputs": [{}]})");
  // Every path named by the request must be non-empty; four bytes of "RIFF" are enough here.
  EXPECT_FALSE(recover_completed_outputs_after_worker_exit(request_path));  // empty lip-sync WAV
  tavirel_test::write_text(dir / "l.wav", "RIFF");
  EXPECT_TRUE(recover_completed_outputs_after_worker_exit(request_path));
  // The report must parse and hold a non-empty "outputs" array: an empty array, an object, a
  // top-level array and unparsable text all fail.
  for (const std::string report : {R"({"outputs": []})", R"({"outputs": {}})", R"([1])", "{bad"}) {
    tavirel_test::write_text(dir / "r.json", report);
    EXPECT_FALSE(recover_completed_outputs_after_worker_exit(request_path)) << report;
  }
  tavirel_test::write_text(request_path, R"({"output_wav_path": "x"})");
  // A request that names only the main WAV is rejected.
  EXPECT_FALSE(recover_completed_outputs_after_worker_exit(request_path));
}

TEST_F(WorkerTest, AnInterpreterThatCannotStartIsUnavailable) {
  layout_.set("TAVIREL_INDEX_TTS2_PYTHON", (tmp_ / "no-python").string());
  IndexTTS2WorkerClient client(layout_.settings());
  // The message takes the form of a Python OSError naming the missing interpreter path.
  EXPECT_EQ(unavailable<IndexTTS2WorkerUnavailableError>(client, request("index_tts2", "ok")),
            "[Errno 2] No such file or directory: '" + (tmp_ / "no-python").string() + "'");
  // The runtime log directory exists even though the spawn failed.
  EXPECT_TRUE(fs::is_directory(layout_.settings()->logs_dir / "runtime"));
}

TEST_F(WorkerTest, NewSettingsTakeEffectAtTheNextWorkerStart) {
  VoiceWorkerPool pool;
  auto client = pool.client(voice_engine_traits(VoiceEngine::index_tts2), layout_.settings());
  const ProcessResult a = run(*client, request("index_tts2", "ok"));
  // Another interpreter, set while the worker runs.
  const fs::path other = tmp_ / "other-env" / "bin" / "python";
  fs::create_directories(other.parent_path());
  fs::copy_file(RuntimeLayout::standin_program(), other);  // a copy: settings resolve links
  layout_.set("TAVIREL_INDEX_TTS2_PYTHON", other.string());
  // The pool returns the same client for the engine even after the settings change.
  EXPECT_EQ(pool.client(voice_engine_traits(VoiceEngine::index_tts2), layout_.settings()), client);
  const fs::path second = request("index_tts2", "ok");
  EXPECT_EQ(served_by(run(*client, second)), served_by(a));
  Json observed = read_json_file(read_json_file(second)["report_path"].get<std::string>() + ".observed.json");
  // The running worker still uses the old interpreter, so new settings do not restart it.
  EXPECT_NE(observed["argv"][0], other.string());

  // Only a stop makes the next request start a worker that reads the current settings.
  client->stop();
  const fs::path third = request("index_tts2", "ok");
  run(*client, third);
  observed = read_json_file(read_json_file(third)["report_path"].get<std::string>() + ".observed.json");
  EXPECT_EQ(observed["argv"][0], other.string());
  EXPECT_EQ(observed["argv"][2], "tavirel_api.runners.index_tts2_worker");
  // The worker runs the IndexTTS2 worker module with the project root as its working directory.
  EXPECT_EQ(observed["cwd"], layout_.settings()->project_root.string());

  // Stopping the pool's client forgets it.
  pool.stop_all();
  // stop_all ends the worker, and the pool then creates a new client instead of returning the old
  // one.
  EXPECT_FALSE(client->worker_pid());
  EXPECT_NE(pool.client(voice_engine_traits(VoiceEngine::index_tts2), layout_.settings()), client);
}

TEST_F(WorkerTest, ConcurrentRequestsAreServedOneAtATime) {
  CosyVoice3WorkerClient client(layout_.settings());
  std::vector<fs::path> requests;
  // Each request makes the worker wait 100 ms before its final line, which keeps the four requests
  // overlapping.
  for (int i = 0; i < 4; ++i) requests.push_back(request("cosyvoice3", "slow_final", Json{{"standin_ms", 100}}));
  std::vector<ProcessResult> results(requests.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < requests.size(); ++i)
    threads.emplace_back([&, i] { results[i] = client.run(requests[i], 60, {}); });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(results[i].exit_code, 0);
    // Every thread gets the reply for its own request, so replies are never swapped between
    // concurrent callers.
    EXPECT_TRUE(text::ends_with(results[i].stdout_text, " for " + requests[i].string())) << results[i].stdout_text;
  }
}

TEST_F(WorkerTest, WorkersEndWithTheServer) {
  // This process must be the test runner, not a helper, or it would spawn itself without end.
  ASSERT_FALSE(helper_mode_done);
  for (const std::string mode : {"exit", "wait"}) {
    SCOPED_TRACE(mode);
    SpawnOptions o;
    EngineEnv env = engine_base_environment();
    env["TAVIREL_WORKER_TEST_HELPER"] = mode;
    env["TAVIREL_WORKER_TEST_ROOT"] = layout_.root().string();
    o.env = env;
    o.pipe_stderr = false;
    // The test binary runs itself again; the environment set above makes the static initializer
    // take over before any test runs.
    auto server = ChildProcess::spawn({fs::read_symlink("/proc/self/exe").string()}, o);
    const std::string line = tavirel_test::read_first_line(server->stdout_fd());
    ASSERT_FALSE(line.empty());
    // The first line is the worker pid printed by the helper at 39; -1 would fail the next
    // assertion.
    const pid_t worker = std::stoi(line);
    ASSERT_GT(worker, 0);
    if (mode == "wait") server->kill_group();  // killed: no exit handler runs
    server->wait();
    // In both modes, whether the server exited normally or was killed, the worker must not outlive
    // it.
    EXPECT_TRUE(tavirel_test::process_ends_soon(worker)) << "the worker outlived its server";
  }
}

}  // namespace
