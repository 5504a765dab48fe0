// The provisioner's construction, the package manifest and install plan, the provisioning state
// with its fingerprint, the runtime log and the failure diagnostics.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "avatar_runtime/provisioner_fakes.hpp"
#include "tavirel_api/avatar_runtime/command_text.hpp"
#include "tavirel_api/avatar_runtime/diagnostics.hpp"
#include "tavirel_api/avatar_runtime/provision_state.hpp"
#include "tavirel_api/core/digest.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/record.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;

using PackageTest = ProvisionerFixture;

// A negative idle delay is clamped to 0, an explicit 30 is kept, and leaving it unset falls back
// to the settings value. runtime_root is stored in weakly canonical form.
TEST_F(PackageTest, ConstructorDefaults) {
  auto p = make([](auto& o) { o.idle_reclaim_delay_seconds = -5.0; });
  EXPECT_EQ(p->idle_reclaim_delay_seconds(), 0.0);
  EXPECT_EQ(make([](auto& o) { o.idle_reclaim_delay_seconds = 30.0; })->idle_reclaim_delay_seconds(), 30.0);
  EXPECT_EQ(make()->idle_reclaim_delay_seconds(), settings->duix_idle_reclaim_delay_seconds);
  EXPECT_EQ(p->runtime_root(), fs::weakly_canonical(package()));
  // Nothing is written or created by building one.
  EXPECT_FALSE(fs::exists(settings->data_dir / "runtime-state"));
  EXPECT_FALSE(fs::exists(settings->logs_dir / "runtime"));

  // A relative root is resolved against the current folder at construction. "pkg/../pkg2" becomes
  // root/pkg2, and restoring cwd before the check shows the result was already fixed in the
  // constructor.
  const fs::path cwd = fs::current_path();
  fs::current_path(root.path());
  auto relative = make([](auto& o) { o.runtime_root = "pkg/../pkg2"; });
  fs::current_path(cwd);
  EXPECT_EQ(relative->runtime_root(), fs::weakly_canonical(root.path()) / "pkg2");
}

TEST_F(PackageTest, DefaultExtractor) {
  // With neither file present the default is bin/7z.exe. bin/7z is chosen only when it exists
  // alone, and 7z.exe wins once both exist.
  EXPECT_EQ(make()->extractor_exe(), make()->runtime_root() / "bin/7z.exe");
  write_text(package() / "bin/7z", "");
  EXPECT_EQ(make()->extractor_exe(), make()->runtime_root() / "bin/7z");
  write_text(package() / "bin/7z.exe", "");
  EXPECT_EQ(make()->extractor_exe(), make()->runtime_root() / "bin/7z.exe");
}

TEST_F(PackageTest, ManifestReadingAndInstallRoot) {
  auto p = make();
  // A missing manifest reads as an empty object, so install_root falls back to the Tavirel-Duix
  // distribution name.
  EXPECT_EQ(p->load_manifest(), Json::object());
  EXPECT_EQ(p->install_root(), settings->data_dir / "runtime-state/duix/wsl/Tavirel-Duix");
  write_text(p->manifest_path(), R"({"distro_name": "Other-Distro"})");
  EXPECT_EQ(p->install_root(), settings->data_dir / "runtime-state/duix/wsl/Other-Distro");

  const std::string path = p->manifest_path().string();
  const std::pair<std::string, std::string> bad[] = {
      {"[1, 2]", "Duix runtime manifest must be an object: " + path},
      {"\"text\"", "Duix runtime manifest must be an object: " + path},
      {"{not json", "Invalid Duix runtime manifest: " + path},
      {"\xEF\xBB\xBF{}", "Invalid Duix runtime manifest: " + path},
  };
  // JSON that parses but is not an object gets "must be an object"; text that does not parse,
  // including text led by a UTF-8 byte order mark, gets "Invalid". load_manifest, install_root and
  // build_install_plan all report the same message.
  for (const auto& [text, message] : bad) {
    write_text(p->manifest_path(), text);
    EXPECT_EQ(error_of<DuixRuntimeProvisioningError>([&] { p->load_manifest(); }), message) << text;
    EXPECT_EQ(error_of<DuixRuntimeProvisioningError>([&] { p->install_root(); }), message) << text;
    EXPECT_EQ(error_of<DuixRuntimeProvisioningError>([&] { p->build_install_plan(); }), message) << text;
  }
}

// A manifest can't name a distribution or container that WSL or Docker would read otherwise, or a
// folder outside the state folder: refused before any path, command or write.
TEST_F(PackageTest, ManifestNamesAreRuntimeNames) {
  auto p = make();
  const std::string invalid = "Invalid Duix runtime manifest: " + p->manifest_path().string();
  // Refused names: a path climb, a space, the empty name, shell punctuation, a leading dash and a
  // slash. install_root and reset both fail with the same message.
  for (const char* manifest : {R"({"distro_name": "../../evil"})", R"({"distro_name": "Ubuntu 22.04"})",
                               R"({"distro_name": ""})", R"({"container_name": "x; rm -rf /"})",
                               R"({"container_name": "-rm"})", R"({"distro_name": "a/b"})"}) {
    write_text(p->manifest_path(), manifest);
    EXPECT_EQ(error_of<DuixRuntimeProvisioningError>([&] { p->install_root(); }), invalid) << manifest;
    EXPECT_EQ(error_of<DuixRuntimeProvisioningError>([&] { p->reset(); }), invalid) << manifest;
  }
  // The refusal comes before any command runs and before the state file is written.
  EXPECT_TRUE(commands.calls().empty());
  EXPECT_FALSE(fs::exists(state_file()));
  // Letters, digits, dash, underscore and dot are accepted.
  write_text(p->manifest_path(), R"({"distro_name": "Tavirel-Duix_2.0", "container_name": "engine.1"})");
  EXPECT_EQ(p->install_root().filename(), "Tavirel-Duix_2.0");
}

TEST_F(PackageTest, PlanOfAnEmptyPackage) {
  auto p = make();
  const auto plan = p->build_install_plan();
  const fs::path r = p->runtime_root();
  EXPECT_FALSE(plan.ready);
  // With nothing in the package, the missing list runs in this order: manifest, distro archive,
  // image archive, extractor, and the extractor's dll.
  EXPECT_EQ(plan.missing, (std::vector<std::string>{
                              (r / "manifest.json").string(), (r / "archives/wsl/Tavirel-Duix-1.0.0.tar.zst").string(),
                              (r / "archives/images/0.1.0_sdk_slim.tar.zst").string(), (r / "bin/7z.exe").string(),
                              (r / "bin/7z.dll").string()}));
  std::vector<std::string> keys;
  for (const auto& step : plan.steps) keys.push_back(step.key);
  // Both default archives end in .zst, so each gets an extract step ahead of its import or load,
  // which makes seven steps in all.
  EXPECT_EQ(keys, (std::vector<std::string>{"extract_distro_archive", "import_distro", "start_docker",
                                            "extract_image_archive", "load_image", "run_container", "verify_runtime"}));
  // The import reads the extracted .tar from the cache folder, not the .zst, and asks WSL for
  // version 2.
  EXPECT_EQ(plan.steps[1].command,
            (std::vector<std::string>{"wsl.exe", "--import", "Tavirel-Duix", plan.install_root,
                                      (settings->data_dir / "runtime-state/duix/cache/wsl/Tavirel-Duix-1.0.0.tar").string(),
                                      "--version", "2"}));
  EXPECT_EQ(plan.steps[0].command[0], (r / "bin/7z.exe").string());
  EXPECT_EQ(plan.steps[6].command, std::vector<std::string>{"verify-runtime"});
  EXPECT_EQ(plan.service_url, "http://127.0.0.1:8383");
  EXPECT_EQ(plan.wsl_installer, (r / "installers/wsl/wsl.x64.msi").string());
  EXPECT_EQ(plan.host_prerequisites.size(), 4u);
  EXPECT_EQ(plan.host_prerequisites[0].command.back(), (r / "scripts/prepare-host.ps1").string());
  EXPECT_EQ(plan.host_prerequisites[3].message, "若启用组件后需要重启，Tavirel 下次启动会继续导入 Tavirel-Duix 运行环境。");
  // The serialized plan has 22 fields.
  EXPECT_EQ(rec::to_json(plan).size(), 22u);
  // Planning writes nothing.
  EXPECT_FALSE(fs::exists(settings->data_dir / "runtime-state"));
  // ensure_plan_ready joins every missing path with ", " after a fixed prefix.
  EXPECT_EQ(error_of<DuixRuntimeProvisioningError>([&] { p->ensure_plan_ready(plan); }),
            "Duix Runtime install plan is incomplete: " + plan.missing[0] + ", " + plan.missing[1] + ", " +
                plan.missing[2] + ", " + plan.missing[3] + ", " + plan.missing[4]);
}

TEST_F(PackageTest, PlanFollowsTheManifest) {
  auto p = make();
  const fs::path r = p->runtime_root();
  write_text(p->manifest_path(), dump_indented(Json{{"distro_name", "Studio"},
                                                    {"image_reference", "repo/engine"},
                                                    {"service_url", "http://127.0.0.1:9000/"},
                                                    {"distro_archive", "custom/studio.tar"},
                                                    {"wsl_installer", nullptr},
                                                    {"wsl_kernel_installer", "/abs/kernel.msi"}}));
  write_text(r / "custom/studio.tar", "tar");
  auto plan = p->build_install_plan();
  // Overriding distro_name adds a warning.
  EXPECT_EQ(plan.warnings, std::vector<std::string>{"Runtime distro name overridden to Studio"});
  // The image archive path comes from image_reference: "repo/engine" becomes
  // archives/images/repo/engine.tar.zst, with the slash kept as a subfolder.
  EXPECT_EQ(plan.image_archive, (r / "archives/images/repo/engine.tar.zst").string());
  EXPECT_EQ(plan.service_url, "http://127.0.0.1:9000/");
  // A null wsl_installer becomes nullopt, and an absolute kernel installer path is kept as given.
  EXPECT_EQ(plan.wsl_installer, std::nullopt);
  EXPECT_EQ(plan.wsl_kernel_installer, "/abs/kernel.msi");
  // The distro archive is a plain .tar, so it has no extract step. Import becomes step 0 and reads
  // the package file directly.
  EXPECT_EQ(plan.steps[0].key, "import_distro");
  EXPECT_EQ(plan.steps[0].label, "导入 Tavirel-Duix 发行版");
  EXPECT_EQ(plan.steps[0].command[4], (r / "custom/studio.tar").string());
  EXPECT_EQ(plan.steps[2].key, "extract_image_archive");
  EXPECT_EQ(plan.host_prerequisites[3].message, "若启用组件后需要重启，Tavirel 下次启动会继续导入 Studio 运行环境。");
  // Only the image is compressed, so the extractor is still needed.
  EXPECT_EQ(plan.missing, (std::vector<std::string>{(r / "archives/images/repo/engine.tar.zst").string(),
                                                    (r / "bin/7z.exe").string(), (r / "bin/7z.dll").string()}));

  // Both archives are plain, so there are two fewer steps (five), and neither the extractor nor
  // its dll is required. The image_tar path still points into the cache folder.
  write_text(p->manifest_path(), R"({"distro_archive": "a.tar", "image_archive": "b.tar", "image_reference": "x:y:z"})");
  write_text(r / "a.tar", "");
  write_text(r / "b.tar", "");
  plan = p->build_install_plan();
  EXPECT_EQ(plan.steps.size(), 5u);
  EXPECT_EQ(plan.missing, std::vector<std::string>{});
  EXPECT_TRUE(plan.ready);
  EXPECT_EQ(plan.image_tar, (settings->data_dir / "runtime-state/duix/cache/images/b.tar").string());
}

TEST_F(PackageTest, ExtractorLibraryRule) {
  // The name check ignores case, so "7Z.EXE" still needs 7z.dll beside it. A bare "7z" needs no
  // library.
  EXPECT_EQ(missing_extractor_dependencies("/x/7Z.EXE"), std::vector<fs::path>{"/x/7z.dll"});
  EXPECT_EQ(missing_extractor_dependencies("/x/7z"), std::vector<fs::path>{});
  write_text(root / "bin/7z.dll", "");
  EXPECT_EQ(missing_extractor_dependencies(root / "bin/7z.exe"), std::vector<fs::path>{});
  fs::create_directories(root / "dir/7z.exe");
  auto p = make([&](auto& o) { o.extractor_exe = root / "dir/7z.exe"; });
  const auto missing = p->build_install_plan().missing;
  // A folder standing at the extractor's path is not listed as a missing extractor.
  EXPECT_EQ(std::count(missing.begin(), missing.end(), (root / "dir/7z.exe").string()), 0);
}

TEST_F(PackageTest, MacosPlanHasOnePrerequisite) {
  use_settings({});
  const auto plan = make()->build_install_plan();
  ASSERT_EQ(plan.host_prerequisites.size(), 1u);
  EXPECT_EQ(plan.host_prerequisites[0].status, "unsupported");
  EXPECT_EQ(plan.host_prerequisites[0].message, "当前平台为 macos，Duix Runtime 托管安装仅支持 Windows。");
  EXPECT_EQ(plan.host_prerequisites[0].user_action, "请在 Windows x64 客户端使用 Duix Runtime。");
}

// ---------------------------------------------------------------------------------------------
// Provisioning state

TEST_F(PackageTest, StateFileFormat) {
  auto p = make();
  // Before the first write there is no state.
  EXPECT_EQ(p->state(), std::nullopt);
  write_package();
  const auto plan = p->build_install_plan();
  p->write_progress_state(plan, {.stage = "host_check", .percent = 8, .message = "正在检查系统运行环境",
                                 .last_action = "install-progress", .details = {{"extra", 1}}});
  const std::string text = read_text(state_file());
  // The file is indented by two spaces and its keys come in a fixed order, starting with the
  // flags.
  EXPECT_TRUE(text.starts_with("{\n  \"ready\": false,\n  \"installed\": false,"));
  EXPECT_NE(text.find("\"progress_message\": \"正在检查系统运行环境\""), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  const Json state = state_json();
  std::vector<std::string> keys, detail_keys;
  for (const auto& [k, v] : state.items()) keys.push_back(k);
  for (const auto& [k, v] : state["details"].items()) detail_keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ready", "installed", "distro_installed", "image_loaded",
                                            "container_running", "runtime_version", "distro_name", "container_name",
                                            "last_action", "updated_at", "progress_stage", "progress_percent",
                                            "progress_message", "details"}));
  // In details, runtime_fingerprint and progress come first, followed by the caller's own keys.
  EXPECT_EQ(detail_keys, (std::vector<std::string>{"runtime_fingerprint", "progress", "extra"}));
  EXPECT_EQ(state["details"]["progress"], (Json{{"stage", "host_check"}, {"percent", 8}, {"message", "正在检查系统运行环境"}}));
  // updated_at is written with a UTC offset.
  EXPECT_TRUE(state["updated_at"].get<std::string>().ends_with("+00:00"));
  // No temporary file is left beside it.
  std::size_t files = 0;
  // Exactly one regular file remains in the state folder after the write.
  for (const auto& entry : fs::directory_iterator(state_file().parent_path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST_F(PackageTest, ProgressWritesMergeFlagsAndDetails) {
  write_package();
  auto p = make();
  const auto plan = p->build_install_plan();
  write_state(Json{{"ready", true}, {"installed", true}, {"distro_installed", true},
                   {"details", {{"requires_reboot", true}, {"progress", "old"}, {"runtime_fingerprint", "x"}}}});
  // The percent 250 is clamped to 100 and ready is written false. installed keeps its stored
  // value, while the explicit distro_installed=false replaces the stored true.
  p->write_progress_state(plan, {.stage = "s", .percent = 250, .message = "m", .last_action = "a",
                                 .distro_installed = false, .details = {{"progress", "caller wins"}}});
  Json state = state_json();
  EXPECT_FALSE(state["ready"].get<bool>());
  EXPECT_TRUE(state["installed"].get<bool>());
  EXPECT_FALSE(state["distro_installed"].get<bool>());
  EXPECT_EQ(state["progress_percent"], 100);
  EXPECT_EQ(state["details"]["requires_reboot"], true);
  // The caller's details win over stored ones, and the fingerprint is recomputed. Stored keys keep
  // their place, so requires_reboot stays first.
  EXPECT_EQ(state["details"]["progress"], "caller wins");
  EXPECT_EQ(state["details"]["runtime_fingerprint"], p->runtime_fingerprint(plan));
  std::vector<std::string> detail_keys;
  for (const auto& [k, v] : state["details"].items()) detail_keys.push_back(k);
  EXPECT_EQ(detail_keys, (std::vector<std::string>{"requires_reboot", "progress", "runtime_fingerprint"}));
}

TEST_F(PackageTest, UnreadableStates) {
  auto p = make();
  // Valid JSON that is not an object reads as no state. Bad syntax, a byte order mark or invalid
  // UTF-8 throws instead, and a details field that is not an object throws std::invalid_argument.
  write_text(state_file(), "[1]");
  EXPECT_EQ(p->state(), std::nullopt);
  write_text(state_file(), "\"text\"");
  EXPECT_EQ(p->state(), std::nullopt);
  write_text(state_file(), "{\"ready\": tr");
  EXPECT_ANY_THROW(p->state());
  write_text(state_file(), "\xEF\xBB\xBF{}");
  EXPECT_ANY_THROW(p->state());
  write_text(state_file(), "{\"last_action\": \"\xFF\"}");
  EXPECT_ANY_THROW(p->state());
  write_text(state_file(), R"({"details": 5})");
  EXPECT_THROW(p->state(), std::invalid_argument);
  // A progress write then fails before writing anything.
  write_package();
  const auto plan = p->build_install_plan();
  // A progress write reads the current state first, so it fails on the broken details and leaves
  // the file byte for byte.
  EXPECT_ANY_THROW(p->write_progress_state(plan, {.stage = "s", .percent = 1, .message = "m", .last_action = "a"}));
  EXPECT_EQ(read_text(state_file()), R"({"details": 5})");
}

// Writers on several threads at once: a reader never meets half a state.
TEST_F(PackageTest, ConcurrentWritesLeaveWholeStates) {
  write_package();
  auto p = make();
  const auto plan = p->build_install_plan();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  // The reader counts any exception while it reads. 3000-character messages make each write large
  // enough that a partly written file would fail to parse.
  std::thread reader([&] {
    while (!stop)
      try {
        p->state();
      } catch (const std::exception&) {
        ++torn;
      }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i)
        p->write_progress_state(plan, {.stage = "s" + std::to_string(w), .percent = i, .message = std::string(3000, 'x'),
                                       .last_action = "a", .details = {{"writer" + std::to_string(w), i}}});
    });
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  // Every writer's key survives: read and write happen under one lock.
  const Json details = state_json()["details"];
  // Each writer's last value is 39, the final i. A read-merge-write that interleaved with another
  // writer would drop keys.
  for (int w = 0; w < 4; ++w) EXPECT_EQ(details["writer" + std::to_string(w)], 39) << details.dump();
}

TEST_F(PackageTest, FingerprintEntries) {
  // The digest covers compact JSON with sorted keys. The manifest {"b":1,"a":{...}} is hashed as
  // {"a":{"x":null,"y":"数"},"b":1}.
  write_package(Json{{"b", 1}, {"a", {{"y", "数"}, {"x", nullptr}}}});
  auto p = make();
  const auto plan = p->build_install_plan();
  const Json fp = p->runtime_fingerprint(plan);
  std::vector<std::string> keys;
  for (const auto& [k, v] : fp.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "runtime_version", "image_reference", "distro_name",
                                            "container_name", "service_url", "manifest_sha256", "distro_archive",
                                            "image_archive"}));
  // schema_version is the string "1", and distro_archive holds only the file name.
  EXPECT_EQ(fp["schema_version"], "1");
  EXPECT_EQ(fp["distro_archive"], "Tavirel-Duix-1.0.0.tar.zst");
  EXPECT_EQ(fp["manifest_sha256"], sha256_hex("{\"a\":{\"x\":null,\"y\":\"数\"},\"b\":1}"));
  // Other white space and key order: the same digest; another value: another digest.
  write_text(p->manifest_path(), R"({"a":{"x":null,"y":"数"},   "b":1})");
  EXPECT_EQ(p->runtime_fingerprint(plan)["manifest_sha256"], fp["manifest_sha256"]);
  write_text(p->manifest_path(), R"({"a":{"x":null,"y":"数"},"b":2})");
  EXPECT_NE(p->runtime_fingerprint(plan)["manifest_sha256"], fp["manifest_sha256"]);
  fs::remove(p->manifest_path());
  // With the manifest removed, the digest is taken over "{}".
  EXPECT_EQ(p->runtime_fingerprint(p->build_install_plan())["manifest_sha256"], sha256_hex("{}"));
}

TEST_F(PackageTest, FingerprintMatching) {
  write_package();
  auto p = make();
  const auto plan = p->build_install_plan();
  Json fp = p->runtime_fingerprint(plan);
  // With no state stored, nothing matches.
  EXPECT_FALSE(p->runtime_fingerprint_matches(plan));
  const auto stored = [&](bool installed, const Json& fingerprint) {
    write_state(Json{{"installed", installed}, {"distro_installed", true}, {"details", {{"runtime_fingerprint", fingerprint}}}});
    return p->runtime_fingerprint_matches(plan);
  };
  // A match needs installed=true and every computed key present. Extra keys are tolerated, and a
  // numeric schema_version of 1 still matches the string "1".
  EXPECT_TRUE(stored(true, fp));
  EXPECT_FALSE(stored(false, fp));
  Json extra = fp;
  extra["more"] = "x";
  EXPECT_TRUE(stored(true, extra));
  Json number = fp;
  number["schema_version"] = 1;
  EXPECT_TRUE(stored(true, number));
  Json lacking = fp;
  lacking.erase("image_archive");
  // A stored fingerprint that lacks one key fails, and so does one that is not an object.
  EXPECT_FALSE(stored(true, lacking));
  EXPECT_FALSE(stored(true, "text"));
  EXPECT_FALSE(stored(true, Json::array({fp})));
}

TEST_F(PackageTest, RuntimeLogLines) {
  auto p = make();
  // Each message gets a "[…+00:00] " prefix and a trailing newline. An embedded newline is written
  // as is, so the second line has no prefix.
  p->append_runtime_log("first");
  p->append_runtime_log("two\nlines");
  const std::string text = runtime_log();
  EXPECT_TRUE(text.starts_with("["));
  EXPECT_NE(text.find("+00:00] first\n["), std::string::npos);
  EXPECT_TRUE(text.ends_with("] two\nlines\n"));
}

TEST_F(PackageTest, ResourcePolicyAndSnapshot) {
  const std::pair<std::optional<std::int64_t>, const char*> cases[] = {
      {16384, "low"}, {18432, "low"}, {18433, "medium"}, {32768, "medium"}, {32769, "high"},
      {std::nullopt, "low"}, {0, "low"}, {-1, "low"}};
  // 18432 MB or less is "low" and up to 32768 is "medium"; anything above is "high". An unknown,
  // zero or negative size is "low".
  for (const auto& [mb, policy] : cases) EXPECT_EQ(resource_policy(mb), policy);
  auto p = make();
  // With no argument, the snapshot uses the fixture's probed 16384 MB, and an explicit 40000 takes
  // precedence over it. Once the fixture's memory is cleared, passing 0 reports None.
  EXPECT_EQ(provisioning::python_repr(p->resource_snapshot()),
            "{'system_memory_total_mb': 16384, 'resource_policy': 'low', 'active_uses': 0}");
  EXPECT_EQ(p->resource_snapshot(40000)["resource_policy"], "high");
  memory = std::nullopt;
  EXPECT_EQ(provisioning::python_repr(p->resource_snapshot(0)),
            "{'system_memory_total_mb': None, 'resource_policy': 'low', 'active_uses': 0}");
}

// ---------------------------------------------------------------------------------------------
// Diagnostics

TEST_F(PackageTest, DiagnosticSummaries) {
  auto p = make();
  // A report with no failing checks, or with no checks at all, gives the generic "all checks fine
  // but not ready" summary.
  EXPECT_EQ(p->diagnostic_summary(full_report(false)), "所有检测项都显示正常，但服务仍未进入 ready 状态。");
  EXPECT_EQ(p->diagnostic_summary(report(false)), "所有检测项都显示正常，但服务仍未进入 ready 状态。");
  // When several checks fail, the expected strings fix which one the summary names and which
  // message it quotes.
  EXPECT_EQ(p->diagnostic_summary(report(false, {check("duix_api", RuntimeCheckStatus::missing, "M"),
                                                 check("docker_engine", RuntimeCheckStatus::missing)})),
            "Duix API 未就绪：M");
  EXPECT_EQ(p->diagnostic_summary(report(false, {check("docker_engine", RuntimeCheckStatus::missing),
                                                 check("duix_container", RuntimeCheckStatus::warning, "W"),
                                                 check("duix_api", RuntimeCheckStatus::ok)})),
            "duix_container label 未就绪：W");
}

TEST_F(PackageTest, DiagnosticAndNotReadyError) {
  auto p = make();
  const auto status = report(false, {check("wsl2", RuntimeCheckStatus::ok), check("wsl_gpu", RuntimeCheckStatus::unknown, "U")});
  // Only checks that are not ok are listed as failed; "unknown" counts as failed.
  Json d = p->runtime_diagnostic(status, "start");
  EXPECT_EQ(d["repair_strategy"], "start");
  ASSERT_EQ(d["failed_checks"].size(), 1u);
  EXPECT_EQ(d["failed_checks"][0], (Json{{"key", "wsl_gpu"}, {"label", "wsl_gpu label"}, {"status", "unknown"},
                                         {"message", "U"}, {"details", Json::object()}}));
  EXPECT_EQ(d["logs"]["avatar_stderr"], (settings->logs_dir / "runtime/duix-avatar.err.log").string());
  // When the log files are absent, their tails are empty.
  EXPECT_EQ(d["log_tails"], (Json{{"avatar_stdout", ""}, {"avatar_stderr", ""}}));
  const std::string logs = (settings->logs_dir / "runtime").string();
  const std::string expected_paths = logs + "/duix-runtime.log；" + logs + "/duix-avatar.err.log；" + logs +
                                     "/duix-avatar.out.log";
  // The prefix, the summary and the log paths are joined with "。", and the paths among themselves
  // with "；". The summary already ends in "。", so two appear in a row.
  EXPECT_EQ(p->format_runtime_not_ready_error("P", full_report(false), "start"),
            "P。所有检测项都显示正常，但服务仍未进入 ready 状态。。Tavirel 已记录诊断信息，请查看日志：" + expected_paths);

  // The err log is a newline, 2000 'a', 1000 'b' and a newline. The diagnostic tail keeps the last
  // 1200 characters after trimming (200 'a' + 1000 'b'). The error appends only the last 500 and
  // never the out log.
  write_text(settings->logs_dir / "runtime/duix-avatar.err.log", "\n" + std::string(2000, 'a') + std::string(1000, 'b') + "\n");
  write_text(settings->logs_dir / "runtime/duix-avatar.out.log", "stdout words");
  d = p->runtime_diagnostic(status, "start");
  EXPECT_EQ(d["log_tails"]["avatar_stderr"], std::string(200, 'a') + std::string(1000, 'b'));
  const std::string error = p->format_runtime_not_ready_error("P", status, "start");
  EXPECT_TRUE(error.ends_with(expected_paths + "。容器错误日志：" + std::string(500, 'b')));
  EXPECT_EQ(error.find("stdout words"), std::string::npos);
}

TEST_F(PackageTest, LogTails) {
  const fs::path log = root / "x.log";
  EXPECT_EQ(read_log_tail(log), "");
  // The tail turns CRLF and a lone CR into LF, replaces the invalid byte with U+FFFD and trims
  // trailing white space.
  write_text(log, "a\r\nb\rc\xFF\n  ");
  EXPECT_EQ(read_log_tail(log), "a\nb\nc\xEF\xBF\xBD");
  // A tail that starts inside a character skips the rest of it.
  write_text(log, std::string(LOG_TAIL_READ_BYTES, 'x') + "数" + std::string(LOG_TAIL_READ_BYTES - 2, 'y'));
  EXPECT_EQ(read_log_tail(log, 3), "yyy");
  EXPECT_EQ(read_log_tail(log, 200000), std::string(LOG_TAIL_READ_BYTES - 2, 'y'));
}

// The container logs grow for ever: a tail reads only their end, so a huge log costs no memory.
TEST_F(PackageTest, LogTailOfAHugeLogReadsOnlyItsEnd) {
  const fs::path log = root / "huge.log";
  write_text(log, "");
  const int fd = ::open(log.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // ftruncate to 2^41 bytes makes a sparse file, and pwrite at that offset puts the line at its
  // very end.
  const off_t size = off_t{1} << 41;  // 2 TiB, sparse: more than any allocation could hold
  if (::ftruncate(fd, size) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no sparse files of that size here";
  }
  const std::string end = "engine crashed\n";
  ASSERT_EQ(::pwrite(fd, end.data(), end.size(), size), static_cast<ssize_t>(end.size()));
  ::close(fd);
  // "engine crashed" is 14 characters, so the trailing newline falls outside the limit.
  EXPECT_EQ(read_log_tail(log, 14), "engine crashed");
  fs::remove(log);
}

TEST_F(PackageTest, AnnotationKeepsTheFoundState) {
  auto p = make();
  // With no state file, the annotation writes nothing.
  p->annotate_failed_state_with_diagnostic(full_report(false), "deep-rebuild");
  EXPECT_FALSE(fs::exists(state_file()));
  write_state(Json{{"last_action", "install-failed"}, {"progress_percent", 52}, {"installed", true},
                   {"details", {{"error_message", "boom"}, {"status", "old"}}}});
  // The stored last_action, percent, installed flag and error message are kept. The stage becomes
  // "failed" with a fixed message, details.status becomes the report, and the diagnostic records
  // the strategy.
  p->annotate_failed_state_with_diagnostic(full_report(false, {{"duix_api", RuntimeCheckStatus::missing}}), "deep-rebuild");
  const Json state = state_json();
  EXPECT_EQ(state["last_action"], "install-failed");
  EXPECT_EQ(state["progress_percent"], 52);
  EXPECT_EQ(state["progress_stage"], "failed");
  EXPECT_EQ(state["progress_message"], "数字人引擎修复失败");
  EXPECT_TRUE(state["installed"].get<bool>());
  EXPECT_EQ(state["details"]["error_message"], "boom");
  EXPECT_EQ(state["details"]["status"]["ready"], false);
  EXPECT_EQ(state["details"]["diagnostic"]["repair_strategy"], "deep-rebuild");
}
