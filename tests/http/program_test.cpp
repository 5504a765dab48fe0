// The server program: one server per port, a prompt stop on a signal, room for many connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/loopback_http.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/core/json.hpp"

using tavirel_test::TempDir;

namespace {

// TAVIREL_BINARY_DIR is a build definition. The test runs the brenvik executable built under it.
const std::string BRENVIK = std::string(TAVIREL_BINARY_DIR) + "/bin/brenvik";

// Binding to port 0 lets the kernel choose a free port; getsockname reads it back and ntohs turns
// it into host byte order. The socket is closed before the server is started on that port.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A brenvik process over its own folders, started with a low soft limit of open files.
class Program {
 public:
  // Delegates to the general constructor, passing only "--port <port>".
  Program(const std::filesystem::path& root, int port) : Program(root, {"--port", std::to_string(port)}) {}
  // Forks at once. The child sets its limits, redirects output and execs brenvik, while the parent
  // only keeps the pid for wait, signal and the destructor.
  Program(const std::filesystem::path& root, std::vector<std::string> args,
          std::vector<std::string> extra_env = {}) {
    const std::string log = (root / "brenvik.log").string();
    // The environment is built from nothing, so only these variables and extra_env reach the
    // server. Its data and runtime folders sit under root, PATH is minimal, and leak reports are
    // switched off for AddressSanitizer builds.
    std::vector<std::string> env = {"TAVIREL_PLATFORM=macos", "TAVIREL_PROJECT_ROOT=" + root.string(),
                                    "TAVIREL_DATA_DIR=" + (root / "data").string(),
                                    "TAVIREL_RUNTIME_DIR=" + (root / "runtime").string(),
                                    "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      rlimit files{};
      ::getrlimit(RLIMIT_NOFILE, &files);
      // The soft limit is lowered to min(hard, 256). The first test can then see whether the
      // server raised its own soft limit to the hard one, instead of inheriting it.
      files.rlim_cur = std::min<rlim_t>(files.rlim_max, 256);
      ::setrlimit(RLIMIT_NOFILE, &files);
      // stderr truncates the log first, then stdout appends to the same file, so both streams end
      // up in one log.
      std::freopen(log.c_str(), "w", stderr);
      std::freopen(log.c_str(), "a", stdout);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      // argv[0] is "brenvik" and is followed by the given arguments. Both arrays end with nullptr,
      // as execve requires.
      std::vector<char*> argv{const_cast<char*>("brenvik")};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execve(BRENVIK.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  // Kills and reaps the child only when wait has not already seen it end, so no test leaves a
  // server running or a zombie behind.
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status once the process ends (none if it runs on for a minute).
  std::optional<int> wait() {
    // 3000 polls 20 ms apart give the one-minute bound. A signalled child reads as 128 plus the
    // signal number, the way shells report it.
    for (int i = 0; i < 3000 && !status_; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }
  // Sends the signal without waiting; call wait afterwards for the exit status.
  void signal(int sig) const { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Polls up to 1200 times, 50 ms apart (about a minute), until /api/health answers 200.
bool answers_health(int port) {
  httplib::Client client("127.0.0.1", port);
  for (int i = 0; i < 1200; ++i) {
    if (auto r = client.Get("/api/health"); r && r->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The soft and hard open-file limits of a running process.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  // Reads the Linux /proc limits file of that process. The row starts with the 14 characters "Max
  // open files", and its next two columns are the soft and hard values.
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

}  // namespace

TEST(Program, OneServerPerPortAndAPromptStop) {
  ASSERT_TRUE(std::filesystem::exists(BRENVIK));
  TempDir first_root, second_root;
  const int port = free_port();
  Program first(first_root.path(), port);
  ASSERT_TRUE(answers_health(port));

  const auto [soft, hard] = open_file_limits(first.pid());
  // The child was started with a soft limit of at most 256, so equal values show the server raised
  // its soft limit to the hard one.
  EXPECT_EQ(soft, hard);

  // A second server on another data folder may not share the port.
  Program second(second_root.path(), port);
  // The second server is expected to give up with exit status 1 while the first still holds the
  // port.
  EXPECT_EQ(second.wait(), 1);

  // An idle keep-alive connection does not hold up the stop.
  httplib::Client idle("127.0.0.1", port);
  // The keep-alive connection stays open and idle when SIGTERM arrives, and the server must still
  // exit 0.
  idle.set_keep_alive(true);
  ASSERT_TRUE(idle.Get("/api/health"));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

TEST(Program, HelpAndARefusedCommandLineTouchNothing) {
  // --help exits 0. --version, a non-numeric port and an unknown option each exit 2, and none may
  // create anything in the project folder.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"--version"}, {"--port", "x"}, {"--bogus"}}) {
    TempDir root;
    // The project folder is created empty, so any data, runtime or .env.local entry inside it
    // afterwards came from the program.
    std::filesystem::create_directories(root.path() / "project");
    Program program(root.path() / "project", args);
    EXPECT_EQ(program.wait(), args[0] == "--help" ? 0 : 2) << args[0];
    EXPECT_FALSE(std::filesystem::exists(root.path() / "project" / "data")) << args[0];
    EXPECT_FALSE(std::filesystem::exists(root.path() / "project" / "runtime")) << args[0];
    EXPECT_FALSE(std::filesystem::exists(root.path() / "project" / ".env.local")) << args[0];
  }
}

// SIGTERM while a job waits on a provider that never answers: the start is answered, the job
// reads failed as a restart would leave it, and the process is gone within five seconds.
TEST(Program, AStopIsPromptAndAnswersTheWaitingStart) {
  tavirel_test::SilentServer provider;
  TempDir root;
  const int port = free_port();
  // The provider URL points at a server that never answers, and its 120-second timeout is far past
  // the 5-second bound. The job can therefore only end in time if the stop cuts it short.
  Program program(root.path(), {"--port", std::to_string(port)},
                  {"TAVIREL_REWRITE_PROVIDER=deepseek", "TAVIREL_DEEPSEEK_API_KEY=sk-test-key",
                   "TAVIREL_DEEPSEEK_BASE_URL=" + provider.url(), "TAVIREL_DEEPSEEK_TIMEOUT_SECONDS=120"});
  ASSERT_TRUE(answers_health(port));
  httplib::Client client("127.0.0.1", port);
  // The start call blocks while the job waits on the provider, so it needs a read timeout longer
  // than the stop takes.
  client.set_read_timeout(30, 0);
  const auto created = client.Post("/api/jobs", R"({"script_text":"原稿"})", "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  const std::string id = tavirel_api::Json::parse(created->body)["job_id"];
  std::optional<httplib::Result> started;
  // The start is sent from another thread because it is expected to stay open until the server
  // stops.
  std::thread starting([&] { started = client.Post("/api/jobs/" + id + "/start", R"({"dry_run":false})", "application/json"); });
  // The rewrite stage is under way once the status says so.
  const auto status_file = root.path() / "data" / "jobs" / id / "status.json";
  // Polls up to 500 times, 20 ms apart (10 s), for status.json to mention the rewrite. If that
  // never happens, the loop falls through and the signal is sent anyway.
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(status_file) &&
        tavirel_test::read_text(status_file).find("Rewrite started") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Time is measured from the signal to the reaped exit.
  const auto stop = std::chrono::steady_clock::now();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(5));
  starting.join();
  ASSERT_TRUE(started && *started) << "the start got no answer";
  // The waiting start is answered 503, and the job's status file records the same detail as its
  // error.
  EXPECT_EQ((*started)->status, 503);
  EXPECT_EQ(tavirel_api::Json::parse((*started)->body)["detail"], "API 重启导致任务中断，请重新提交");
  const tavirel_api::Json status = tavirel_api::Json::parse(tavirel_test::read_text(status_file));
  EXPECT_EQ(status["status"], "failed");
  EXPECT_EQ(status["error"], "API 重启导致任务中断，请重新提交");
}
