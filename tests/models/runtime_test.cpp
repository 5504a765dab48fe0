// Digital-human runtime records, host telemetry, fonts and desktop answers.
#include <gtest/gtest.h>

#include "support/record_cases.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/duix_runtime.hpp"
#include "tavirel_api/models/host.hpp"

using namespace tavirel_api;

namespace {

using tavirel_test::expect_single_failure;
using tavirel_test::FailCase;
using tavirel_test::failures_of;

// Checks the runtime, GPU telemetry, font and desktop answer records, mostly by parsing JSON text
// and comparing either the failures or the compact written form. kStatusBase and kPlanBase hold
// the required members of the status and provision plan answers as JSON text without braces, and
// with_base joins a test's own members in front of them. failures_of returns the failures of one
// input under the "body" prefix, and expect_single_failure checks one failure's type, location and
// message. Written forms are compared whole to pin down defaults and key order.
constexpr const char* kStatusBase =
    R"("service_url":"http://127.0.0.1:6001","distro_name":"Tavirel-Duix","container_name":"tavirel-duix-avatar",)"
    R"("log_path":"/logs/runtime/duix-runtime.log")";

constexpr const char* kPlanBase =
    R"("runtime_root":"r","manifest_path":"m","state_path":"s","cache_dir":"c","install_root":"i",)"
    R"("distro_archive":"da","image_archive":"ia","distro_tar":"dt","image_tar":"it","distro_name":"Tavirel-Duix",)"
    R"("container_name":"tavirel-duix-avatar","service_url":"u","runtime_version":"1.0","image_reference":"img:1",)"
    R"("extractor_exe":"7z.exe")";

// The test's members come first and must end with a comma, because the base is appended right
// after them.
Json with_base(const char* base, const std::string& fields) { return parse_json("{" + fields + std::string(base) + "}"); }

}  // namespace

TEST(DuixRuntimeRecords, RefusedInputsWithNestedLocations) {
  // Only the second check is bad: broken is outside the allowed statuses, so exactly one failure
  // arises at checks index 1.
  const std::string check_bad = R"("checks":[{"key":"wsl2","label":"WSL2 组件","status":"ok","message":"m"},)"
                                R"({"key":"wsl_gpu","label":"WSL GPU 加速","status":"broken","message":"m"}],)";
  const std::string status_bad = R"("status":"ready","ready":true,)" + check_bad;
  // The statuses planned and manual are free text and pass. Only requires_admin "maybe" fails,
  // since it must be a boolean.
  const std::string prereq_bad =
      R"("ready":true,"host_prerequisites":[{"key":"a","label":"l","status":"planned","message":"m"},)"
      R"({"key":"b","label":"l","status":"manual","message":"m","requires_admin":"maybe"}],)";
  // The second command element is a number, so the failure points at steps index 0, command index
  // 1.
  const std::string step_bad = R"("ready":true,"steps":[{"key":"load_image","label":"l","command":["wsl",1]}],)";
  const Json cases[] = {
      with_base(kStatusBase, status_bad),
      with_base(kPlanBase, prereq_bad),
      with_base(kPlanBase, step_bad),
  };
  auto f = failures_of<DuixRuntimeStatusResponse>(cases[0]);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].type, "enum");
  EXPECT_EQ(f[0].loc, parse_json(R"(["body","checks",1,"status"])"));
  EXPECT_EQ(f[0].msg, "Input should be 'ok', 'missing', 'warning', 'unknown' or 'unsupported'");

  f = failures_of<DuixRuntimeProvisionPlanResponse>(cases[1]);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].loc, parse_json(R"(["body","host_prerequisites",1,"requires_admin"])"));
  EXPECT_EQ(f[0].type, "bool_parsing");

  f = failures_of<DuixRuntimeProvisionPlanResponse>(cases[2]);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].loc, parse_json(R"(["body","steps",0,"command",1])"));
  EXPECT_EQ(f[0].type, "string_type");

  // service_url has no default, runtime_mode allows only managed and external, details must be an
  // object so an array fails dict_type, and exit_code is required for the preparation answer.
  const FailCase more[] = {
      {&failures_of<DuixRuntimeStatusResponse>,
       R"({"status":"ready","ready":true,"distro_name":"d","container_name":"c","log_path":"l"})", "missing",
       R"(["body","service_url"])", "Field required"},
      {&failures_of<DuixRuntimeStatusResponse>,
       R"({"status":"ready","ready":true,"runtime_mode":"hosted","service_url":"u","distro_name":"d",)"
       R"("container_name":"c","log_path":"l"})",
       "enum", R"(["body","runtime_mode"])", "Input should be 'managed' or 'external'"},
      {&failures_of<DuixRuntimeCheck>, R"({"key":"k","label":"l","status":"ok","message":"m","details":[]})",
       "dict_type", R"(["body","details"])", ""},
      {&failures_of<DuixRuntimeHostPreparationResponse>, R"({"ready":true,"message":"m"})", "missing",
       R"(["body","exit_code"])", "Field required"},
  };
  for (const auto& c : more) expect_single_failure(c);
}

TEST(DuixRuntimeRecords, StatusDefaultsAndWrittenForm) {
  // With the optional fields absent, runtime_mode defaults to managed and the three lists are
  // empty.
  const auto r = rec::parse<DuixRuntimeStatusResponse>(with_base(kStatusBase, R"("status":"not_ready","ready":false,)"));
  EXPECT_EQ(r.runtime_mode, DuixRuntimeMode::managed);
  EXPECT_TRUE(r.checks.empty());
  EXPECT_TRUE(r.actions.empty());
  EXPECT_TRUE(r.warnings.empty());
  // The empty lists are still written, after log_path.
  EXPECT_EQ(dump_compact(rec::to_json(r)),
            R"({"status":"not_ready","ready":false,"runtime_mode":"managed","service_url":"http://127.0.0.1:6001",)"
            R"("distro_name":"Tavirel-Duix","container_name":"tavirel-duix-avatar",)"
            R"("log_path":"/logs/runtime/duix-runtime.log","checks":[],"actions":[],"warnings":[]})");

  // The form another service stores and reads back (nested records as plain objects).
  DuixRuntimeStatusResponse built = r;
  // A check is built from key, label, status, message and a free-form details object.
  built.checks.push_back({"wsl2", "WSL2 组件", RuntimeCheckStatus::ok, "ok", {{"requires_wsl_update", false}}});
  const Json dumped = rec::to_json(built);
  EXPECT_EQ(dumped["checks"][0].dump(),
            R"({"key":"wsl2","label":"WSL2 组件","status":"ok","message":"ok","details":{"requires_wsl_update":false}})");
  // parse_stored reads the written form back, and writing it again gives identical JSON.
  EXPECT_EQ(rec::to_json(rec::parse_stored<DuixRuntimeStatusResponse>(dumped)), dumped);
}

TEST(DuixRuntimeRecords, PrerequisiteStatusIsFreeText) {
  // A prerequisite's status is plain text, unlike a check's status, so any text is kept.
  const auto p = rec::parse<DuixRuntimeHostPrerequisiteRecord>(
      parse_json(R"({"key":"windows_platform","label":"l","status":"anything at all","message":"m"})"));
  EXPECT_EQ(p.status, "anything at all");
  // Absent flags default to false, command to [] and user_action to null.
  EXPECT_EQ(dump_compact(rec::to_json(p)),
            R"({"key":"windows_platform","label":"l","status":"anything at all","message":"m",)"
            R"("requires_admin":false,"requires_reboot":false,"command":[],"user_action":null})");
}

TEST(DuixRuntimeRecords, PlanAndPreparationWrittenForms) {
  const auto plan = rec::parse<DuixRuntimeProvisionPlanResponse>(
      with_base(kPlanBase, R"("ready":false,"missing":["/pkg/manifest.json"],)"));
  const Json out = rec::to_json(plan);
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  // warnings and both installer paths were absent from the input but still appear in their member
  // positions.
  const std::vector<std::string> expected = {
      "ready",          "missing",         "warnings",        "runtime_root",   "manifest_path",
      "state_path",     "cache_dir",       "install_root",    "distro_archive", "image_archive",
      "distro_tar",     "image_tar",       "distro_name",     "container_name", "service_url",
      "runtime_version", "image_reference", "extractor_exe",  "wsl_installer",  "wsl_kernel_installer",
      "host_prerequisites", "steps"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(out["wsl_installer"], nullptr);
  EXPECT_EQ(out["missing"], Json::array({"/pkg/manifest.json"}));

  const auto prep = rec::parse<DuixRuntimeHostPreparationResponse>(
      parse_json(R"({"ready":false,"exit_code":10,"message":"需要管理员权限","stdout":"{}"})"));
  EXPECT_EQ(dump_compact(rec::to_json(prep)),
            R"({"ready":false,"requires_elevation":false,"requires_reboot":false,"requires_wsl_update":false,)"
            R"("offline_installer_available":false,"offline_installer_path":null,"exit_code":10,)"
            R"("message":"需要管理员权限","stdout":"{}","stderr":""})");
}

TEST(DuixRuntimeRecords, ProvisionStateDefaultsAndVerbatimTime) {
  // The progress fields are absent, so they take idle, 0, "" and an empty details object.
  const auto s = rec::parse_stored<DuixRuntimeProvisionStateResponse>(parse_json(
      R"({"ready":false,"installed":true,"distro_installed":true,"image_loaded":false,"container_running":false,)"
      R"("runtime_version":"1.0","distro_name":"Tavirel-Duix","container_name":"c","last_action":"install",)"
      R"("updated_at":"2024-05-01T08:00:00.123+00:00"})"));
  EXPECT_EQ(s.progress_stage, "idle");
  EXPECT_EQ(s.progress_percent, 0);
  EXPECT_EQ(s.progress_message, "");
  EXPECT_EQ(s.details, Json::object());
  const Json out = rec::to_json(s);
  // updated_at is written back verbatim with .123 and +00:00. The GPU answer below instead
  // rewrites its time as .250000Z.
  EXPECT_EQ(out["updated_at"], "2024-05-01T08:00:00.123+00:00");
  // Only the tail from progress_stage onward is compared, which pins the defaults written at the
  // end.
  EXPECT_EQ(dump_compact(out).substr(dump_compact(out).find("\"progress_stage\"")),
            R"("progress_stage":"idle","progress_percent":0,"progress_message":"","details":{}})");
}

TEST(DuixRuntimeRecords, CheckKeysAndLabels) {
  std::vector<std::string> keys;
  // DUIX_RUNTIME_CHECKS holds seven checks in this order.
  for (const auto& c : DUIX_RUNTIME_CHECKS) keys.emplace_back(c.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"windows_platform", "wsl2", "wsl_distro", "docker_engine", "wsl_gpu",
                                            "duix_container", "duix_api"}));
  // Of the keys tried, only duix_api gets a different label in external mode; wsl2 keeps its
  // label. An unknown key yields "".
  EXPECT_EQ(duix_runtime_check_label("wsl_distro"), "Tavirel-Duix 发行版");
  EXPECT_EQ(duix_runtime_check_label("docker_engine"), "内置 Docker Engine");
  EXPECT_EQ(duix_runtime_check_label("duix_api"), "Duix API");
  EXPECT_EQ(duix_runtime_check_label("duix_api", DuixRuntimeMode::external), "外部 Duix API");
  EXPECT_EQ(duix_runtime_check_label("wsl2", DuixRuntimeMode::external), "WSL2 组件");
  EXPECT_EQ(duix_runtime_check_label("nope"), "");
}

TEST(HostRecords, RefusedValueSets) {
  const FailCase cases[] = {
      {&failures_of<GpuTelemetryResponse>, R"({"status":"degraded","source":"none","updated_at":"2024-05-01T08:00:00Z"})",
       "literal_error", R"(["body","status"])", "Input should be 'ok' or 'unavailable'"},
      {&failures_of<GpuTelemetryResponse>,
       R"({"status":"ok","source":"nvml","updated_at":"2024-05-01T08:00:00Z","gpus":[{"index":0,"vendor":"NVIDIA"}]})",
       "missing", R"(["body","gpus",0,"name"])", "Field required"},
      {&failures_of<SystemFontRecord>, R"({"family":"f","display_name":"d","path":"p","source":"registry"})",
       "literal_error", R"(["body","source"])", "Input should be 'system', 'user' or 'custom'"},
      {&failures_of<SystemFontsResponse>, R"({"fonts":[{"family":"f","display_name":"d","path":"p"}]})", "missing",
       R"(["body","fonts",0,"source"])", "Field required"},
      {&failures_of<DesktopRestartWindowsResponse>, R"({"message":"m"})", "missing", R"(["body","attempted"])",
       "Field required"},
  };
  for (const auto& c : cases) expect_single_failure(c);
}

TEST(HostRecords, DefaultsAndWrittenForms) {
  const auto gpu = rec::parse<GpuTelemetryResponse>(
      parse_json(R"({"status":"unavailable","source":"none","updated_at":"2024-05-01T08:00:00.250+00:00"})"));
  // The time's .250 and +00:00 are rewritten as .250000Z; gpus and warnings default to empty.
  EXPECT_TRUE(gpu.gpus.empty());
  EXPECT_TRUE(gpu.warnings.empty());
  EXPECT_EQ(dump_compact(rec::to_json(gpu)),
            R"({"status":"unavailable","source":"none","updated_at":"2024-05-01T08:00:00.250000Z","gpus":[],"warnings":[]})");

  GpuDeviceTelemetry wmi;
  wmi.index = 0;
  wmi.vendor = "NVIDIA";
  wmi.name = "NVIDIA GeForce RTX 4090";
  wmi.memory_total_mb = 24576;
  // Every reading that was not set is written as null, memory_percent included.
  EXPECT_EQ(dump_compact(rec::to_json(rec::checked(wmi))),
            R"({"index":0,"vendor":"NVIDIA","name":"NVIDIA GeForce RTX 4090","driver_version":null,)"
            R"("cuda_version":null,"utilization_percent":null,"memory_used_mb":null,"memory_total_mb":24576,)"
            R"("memory_percent":null,"temperature_c":null,"power_w":null})");

  const auto elevation = rec::parse<DesktopElevationRelaunchResponse>(parse_json(R"({"attempted":true,"message":"好"})"));
  // requires_desktop defaults to false.
  EXPECT_FALSE(elevation.requires_desktop);
  EXPECT_EQ(dump_compact(rec::to_json(elevation)), R"({"attempted":true,"requires_desktop":false,"message":"好"})");

  SystemFontsResponse fonts;
  // A font is built positionally as family, display name, path and source.
  fonts.fonts.push_back({"Noto Sans CJK SC", "思源黑体", "/fonts/a.otf", SystemFontSource::custom});
  EXPECT_EQ(dump_compact(rec::to_json(fonts)),
            R"({"fonts":[{"family":"Noto Sans CJK SC","display_name":"思源黑体","path":"/fonts/a.otf","source":"custom"}]})");
}

TEST(HostRecords, MemoryPercent) {
  struct Case {
    std::optional<std::int64_t> used, total;
    std::optional<int> percent;
  };
  // Results round to nearest with halves to even: 1/3 is 33.3 → 33, 2/3 is 66.7 → 67, 1/8 is 12.5
  // → 12 and 3/8 is 37.5 → 38. 9/8 is capped at 100. A missing value, or a total of zero or below,
  // gives no percent.
  const Case cases[] = {
      {6144, 8192, 75}, {1, 3, 33},  {2, 3, 67},  {1, 8, 12},  {3, 8, 38},  {9, 8, 100},
      {0, 8, 0},        {std::nullopt, 8, std::nullopt},       {1, std::nullopt, std::nullopt},
      {1, 0, std::nullopt},             {1, -5, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gpu_memory_percent(c.used, c.total), c.percent)
        << (c.used ? *c.used : -1) << "/" << (c.total ? *c.total : -1);
}
