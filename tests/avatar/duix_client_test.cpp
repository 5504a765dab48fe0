// The render client's engine JSON client, its task protocol with the job's progress, and the
// render profile.
#include <gtest/gtest.h>

#include "avatar/duix_fakes.hpp"
#include "support/loopback_http.hpp"
#include "support/process_fakes.hpp"
#include "tavirel_api/core/text.hpp"

using namespace tavirel_api;
using tavirel_test::error_of;
using tavirel_test::FakeHttpServer;
using tavirel_test::FakeJsonClient;
using tavirel_test::FakeTime;
using tavirel_test::RecordingContext;
using tavirel_test::task_answer;
using tavirel_test::TempDir;

// ---- the engine JSON client

TEST(UrllibJsonClientTest, RepliesAndTheirErrors) {
  // The fake server answers every request with the last status and body it was given, and records
  // each request for last().
  FakeHttpServer server;
  UrllibJsonClient client;
  server.answer(200, "{}");
  EXPECT_EQ(client.get_json(server.url() + "/easy/query?code=a", 5), Json::object());
  EXPECT_EQ(server.last().method, "GET");
  // Any 2xx status is a success, and a leading UTF-8 byte-order mark is dropped before the body is
  // parsed.
  server.answer(201, "\xEF\xBB\xBF{\"code\": 10000}");
  EXPECT_EQ(client.get_json(server.url(), 5), (Json{{"code", 10000}}));

  // Sets the next reply and returns the message of the DuixAvatarExecutionError that get_json must
  // throw for it.
  const auto execution = [&](int status, std::string body) {
    server.answer(status, std::move(body));
    return error_of<DuixAvatarExecutionError>([&] { client.get_json(server.url(), 5); });
  };
  EXPECT_EQ(execution(200, ""), "Duix API returned invalid JSON: ");
  // The body is "数" plus these 1000 characters, and the message keeps 500 characters counted as
  // characters, not bytes: "数" counts as one, followed by 499 of long_text.
  const std::string long_text = std::string(600, 'x') + std::string(400, 'y');
  EXPECT_EQ(execution(200, "数" + long_text), "Duix API returned invalid JSON: 数" + long_text.substr(0, 499));
  // Arrays and null are valid JSON but not objects, so they get their own message rather than the
  // invalid-JSON one.
  EXPECT_EQ(execution(200, "[1, 2]"), "Duix API returned a non-object response");
  EXPECT_EQ(execution(200, "null"), "Duix API returned a non-object response");

  // Error statuses are an unreachable engine, whatever the body says.
  server.answer(404, "{\"code\": 10000}");
  // HTTP error statuses become the unavailable error, with the status code and reason phrase, even
  // when the body holds a success code.
  EXPECT_EQ(error_of<DuixAvatarUnavailableError>([&] { client.get_json(server.url(), 5); }),
            "Duix API is not reachable: HTTP Error 404: Not Found");
  server.answer(500, "{\"code\": 10000}");
  EXPECT_EQ(error_of<DuixAvatarUnavailableError>([&] { client.get_json(server.url(), 5); }),
            "Duix API is not reachable: HTTP Error 500: Internal Server Error");
  // A refused connection is also the unavailable kind; only the 27-character prefix is compared,
  // since the rest is OS text.
  EXPECT_EQ(error_of<DuixAvatarUnavailableError>([&] { client.get_json(tavirel_test::refused_url(), 5); }).substr(0, 27),
            "Duix API is not reachable: ");
  // The two kinds are apart: the readiness probe relies on it.
  EXPECT_EQ(error_of<DuixAvatarUnavailableError>([&] { throw DuixAvatarExecutionError("x"); }), "other error: x");
}

TEST(UrllibJsonClientTest, PostsThePayloadAsUtf8Json) {
  FakeHttpServer server;
  UrllibJsonClient client;
  server.answer(200, R"({"code": 10000})");
  Json payload = Json::object();
  payload["audio_url"] = "/code/data/音频.wav";
  payload["pn"] = 1;
  // The body must be UTF-8 JSON with non-ASCII text left unescaped and a space after each ':' and
  // ','.
  client.post_json(server.url() + "/easy/submit", payload, 5);
  EXPECT_EQ(server.last().path, "/easy/submit");
  EXPECT_EQ(server.last().header("Content-Type"), "application/json");
  EXPECT_EQ(server.last().body, "{\"audio_url\": \"/code/data/音频.wav\", \"pn\": 1}");
}

// ---- the task protocol

class ProtocolTest : public ::testing::Test {
 protected:
  // emplace leaves keys already in extra untouched, so a test can override these defaults. The
  // base URL's trailing slashes and the 2.5-second interval are checked below, and the steps get
  // the fake client plus the fake sleep and clock.
  tavirel_api::DuixRenderSteps steps(std::map<std::string, std::string> extra = {}) {
    extra.emplace("TAVIREL_DUIX_SERVICE_URL", "http://127.0.0.1:8383//");
    extra.emplace("TAVIREL_DUIX_POLL_INTERVAL_SECONDS", "2.5");
    return DuixRenderSteps(tavirel_test::settings_in(root.path(), extra), client, time.sleep(), time.clock(), {});
  }
  TempDir root;
  std::shared_ptr<FakeJsonClient> client = std::make_shared<FakeJsonClient>();
  FakeTime time;
  // Records every progress update of job "job-1" as a line with a percent, a message and a log
  // text.
  RecordingContext job{"job-1", root / "artifacts"};
};

TEST_F(ProtocolTest, ReadinessProbe) {
  auto s = steps();
  // Trailing slashes of the base URL are dropped before the path is joined, so "//" does not leak
  // into the URL.
  EXPECT_EQ(s.url("/easy/submit"), "http://127.0.0.1:8383/easy/submit");
  EXPECT_TRUE(s.is_ready());  // 10004 counts
  // Readiness is a GET query for a fixed task code, with a 30-second timeout.
  EXPECT_EQ(client->get_urls.back(), "http://127.0.0.1:8383/easy/query?code=duix-ready-check");
  EXPECT_EQ(client->timeouts.back(), 30);
  // A reply whose code is the text "10000" does not count as ready.
  client->ready = [] { return Json{{"code", "10000"}}; };
  EXPECT_FALSE(s.is_ready());
  // An unreachable engine only means not ready, but an execution error is rethrown to the caller.
  client->ready = []() -> Json { throw DuixAvatarUnavailableError("Duix API is not reachable: refused"); };
  EXPECT_FALSE(s.is_ready());
  client->ready = []() -> Json { throw DuixAvatarExecutionError("Duix API returned a non-object response"); };
  EXPECT_THROW(s.is_ready(), DuixAvatarExecutionError);
}

TEST_F(ProtocolTest, SubmitBodyAndRefusals) {
  auto s = steps();
  StagedDuixInputs staged{"/code/data/a.wav", "/code/data/v.mp4", Json::object(), Json::object()};
  // The payload has a fixed key order: audio and video paths, the job id as code, watermark and
  // auth switched off, then chaofen and pn from the profile; the profile's name is not sent.
  const Json payload = s.request_payload(job.context, staged, Json{{"profile", "quality"}, {"chaofen", 1}, {"pn", 3}});
  EXPECT_EQ(payload.dump(), R"({"audio_url":"/code/data/a.wav","video_url":"/code/data/v.mp4","code":"job-1",)"
                            R"("watermark_switch":0,"digital_auth":0,"chaofen":1,"pn":3})");
  s.submit(payload);
  EXPECT_EQ(client->posted.back(), payload);
  // A 10004 code fails a submit even though readiness accepts it, and a missing code or msg is
  // printed as None.
  client->submit = [](const Json&) { return Json{{"code", 10004}, {"msg", "exists"}}; };
  EXPECT_EQ(error_of<DuixAvatarExecutionError>([&] { s.submit(payload); }), "Duix submit failed code=10004 msg=exists");
  client->submit = [](const Json&) { return Json::object(); };
  EXPECT_EQ(error_of<DuixAvatarExecutionError>([&] { s.submit(payload); }), "Duix submit failed code=None msg=None");
}

TEST_F(ProtocolTest, PollReportsEachChangeOnce) {
  auto s = steps();
  // The string progress "42.9" is coerced to 42, and the message is trimmed for the log.
  const Json running = task_answer({{"status", 1}, {"progress", "42.9"}, {"msg", " rendering "}});
  // Four answers are given: the same running answer twice, then the same percent with a new
  // message, then done. The second answer changes nothing and adds no line.
  client->answer_queries({running, running, task_answer({{"status", 1}, {"progress", 42}, {"msg", "still"}}),
                          task_answer({{"status", 2.0}, {"progress", 100}, {"result", "/code/data/x.mp4"}})});
  const Json data = s.poll(job.context);
  EXPECT_EQ(data["result"], "/code/data/x.mp4");
  EXPECT_EQ(client->task_queries(), 4u);
  EXPECT_EQ(client->get_urls.front(), "http://127.0.0.1:8383/easy/query?code=job-1");
  // There is one pause before each re-query and none after the done answer, so four queries make
  // three sleeps.
  EXPECT_EQ(time.sleeps, (std::vector<double>{2.5, 2.5, 2.5}));
  ASSERT_EQ(job.lines.size(), 3u);
  // While running, progress 42 maps to 50 + (42 - 10) / 2 = 66.
  EXPECT_EQ(job.lines[0].progress, 66);
  EXPECT_EQ(job.lines[0].message, "Duix render progress 42%");
  EXPECT_EQ(job.lines[0].log, "Duix poll status=1 progress=42 msg=rendering");
  EXPECT_EQ(job.lines[1].progress, 66);  // a new message alone is reported again
  EXPECT_EQ(job.lines[2].progress, 95);
  EXPECT_EQ(job.lines[2].message, "Duix render completed");
  // The status is logged as received (2.0 stays "2.0"), and an absent msg logs as empty.
  EXPECT_EQ(job.lines[2].log, "Duix poll status=2.0 progress=100 msg=");
}

TEST_F(ProtocolTest, DoneAtOnceNeedsNoPause) {
  auto s = steps();
  client->answer_queries({task_answer({{"status", 2}})});
  s.poll(job.context);
  EXPECT_TRUE(time.sleeps.empty());
  EXPECT_EQ(job.percents(), std::vector<int>{95});
  // An absent progress is logged as "unknown".
  EXPECT_EQ(job.lines[0].log, "Duix poll status=2 progress=unknown msg=");
}

TEST_F(ProtocolTest, PollFailures) {
  auto s = steps();
  const auto failure = [&](std::vector<Json> answers) {
    client->answer_queries(std::move(answers));
    return error_of<DuixAvatarExecutionError>([&] { s.poll(job.context); });
  };
  // A non-10000 code on a later query aborts polling with that code and msg.
  EXPECT_EQ(failure({task_answer({{"status", 1}}), Json{{"code", 10001}, {"msg", "gone"}}}),
            "Duix query failed code=10001 msg=gone");
  // Null, array or absent data all fail as invalid data.
  EXPECT_EQ(failure({Json{{"code", 10000}, {"data", nullptr}}}), "Duix query returned invalid data");
  EXPECT_EQ(failure({Json{{"code", 10000}, {"data", Json::array()}}}), "Duix query returned invalid data");
  EXPECT_EQ(failure({Json{{"code", 10000}}}), "Duix query returned invalid data");
  // Status 3 fails with the engine's message; when that is empty, the whole data object is dumped
  // instead.
  EXPECT_EQ(failure({task_answer({{"status", 3}, {"msg", "face not found"}})}), "Duix render failed: face not found");
  EXPECT_EQ(failure({task_answer({{"status", 3}, {"msg", ""}})}), R"(Duix render failed: {"status":3,"msg":""})");
}

TEST_F(ProtocolTest, DeadlineAndTextStatus) {
  // With a zero timeout the deadline has already passed before any query, so the last response is
  // null and no query is made.
  auto none = steps({{"TAVIREL_DUIX_RENDER_TIMEOUT_SECONDS", "0"}});
  EXPECT_EQ(error_of<DuixAvatarExecutionError>([&] { none.poll(job.context); }),
            "Duix render timed out; last response=null");
  EXPECT_EQ(client->task_queries(), 0u);

  // A status sent as text never ends the task: it runs into the deadline.
  auto s = steps({{"TAVIREL_DUIX_RENDER_TIMEOUT_SECONDS", "10"}});
  client->answer_queries({task_answer({{"status", "2"}, {"msg", "完成"}})});
  // The last reply is dumped with spaces after separators and with non-ASCII text left raw.
  EXPECT_EQ(error_of<DuixAvatarExecutionError>([&] { s.poll(job.context); }),
            R"(Duix render timed out; last response={"code": 10000, "msg": "ok", "data": {"status": "2", "msg": "完成"}})");
  EXPECT_EQ(client->task_queries(), 4u);  // at 0, 2.5, 5 and 7.5 seconds
}

TEST(DuixProgressTest, CoercionMappingAndMessages) {
  const struct {
    Json value;
    std::optional<int> coerced;
  } coercions[] = {{"42.9", 42},  {150, 100},        {-5, 0},          {" 7 ", 7},       {true, 1},
                   {"abc", {}},   {nullptr, {}},     {Json::array(), {}}, {"nan", {}},   {"1e2", 100},
                   {"inf", 100},  {"-inf", 0}};
  // Strings are trimmed and parsed as numbers, exponents included, and the result is clamped to
  // 0..100; true gives 1 and infinities clamp. Non-numeric text, NaN, null and arrays give no
  // value.
  for (const auto& c : coercions) EXPECT_EQ(coerce_progress(c.value), c.coerced) << c.value.dump();

  const struct {
    Json status;
    std::optional<int> progress;
    int percent;
  } maps[] = {{1, 0, 49}, {1, 9, 49}, {1, 10, 50}, {1, 11, 50}, {1, 50, 70}, {1, 97, 93},
              {1, 98, 94}, {1, 100, 94}, {1, {}, 50}, {2, 10, 95}, {2.0, {}, 95}, {"2", 10, 50}};
  for (const auto& m : maps) EXPECT_EQ(map_duix_progress(m.status, m.progress), m.percent) << m.status.dump();
  // Status 2 reads as completed whatever the progress; otherwise, with no progress the render is
  // "running".
  EXPECT_EQ(format_duix_status_message(2, 3), "Duix render completed");
  EXPECT_EQ(format_duix_status_message(1, {}), "Duix render running");
  EXPECT_EQ(format_duix_status_message(1, 42), "Duix render progress 42%");
}

// ---- render profile

TEST(RenderProfileTest, ChoosesByRequestAndHostMemory) {
  TempDir root;
  // Builds settings with the requested profile and pn, then overrides both memory totals;
  // render_profile needs no client, sleep or clock.
  const auto profile = [&](const std::string& requested, std::optional<std::int64_t> gpu, std::optional<std::int64_t> system,
                           std::string pn = "1") {
    auto base = tavirel_test::settings_in(root.path(), {{"TAVIREL_DUIX_RENDER_PROFILE", requested},
                                                        {"TAVIREL_DUIX_RENDER_PN", pn}});
    Settings s = *base;
    s.primary_gpu_memory_total_mb = gpu;
    s.system_memory_total_mb = system;
    return DuixRenderSteps(std::make_shared<const Settings>(s), nullptr, {}, {}, {}).render_profile();
  };
  const auto summary = [](const Json& p) {
    return p["profile"].get<std::string>() + "/" + std::to_string(p["chaofen"].get<int>()) + "/" +
           p["reason"].get<std::string>();
  };
  // A host is low-resource when a known memory total is at or below its threshold (8192 MB GPU,
  // 18432 MB system). So 8192 GPU forces speed despite 32 GB of system memory, while 8193/18433 is
  // just above both.
  EXPECT_EQ(summary(profile("auto", 8192, 32768)), "speed/0/auto_low_resource");
  EXPECT_EQ(summary(profile("auto", 8193, 18433)), "balanced/0/auto_balanced_default");
  EXPECT_EQ(summary(profile("quality", 8193, 18433)), "quality/1/user_quality_high_resource");
  // A quality request on a low-resource host, here 16384 MB of system memory, is downgraded to
  // speed.
  EXPECT_EQ(summary(profile("quality", 24576, 16384)), "speed/0/quality_downgraded_low_resource");
  EXPECT_EQ(summary(profile("auto", {}, {})), "balanced/0/auto_balanced_default");
  // A GPU total of 0, like an unknown one, does not make the host low-resource.
  EXPECT_EQ(summary(profile("auto", 0, {})), "balanced/0/auto_balanced_default");
  EXPECT_EQ(summary(profile("speed", 49152, 65536)), "speed/0/user_speed");
  // pn is read from its settings string, "3", and reported as the integer 3.
  EXPECT_EQ(profile("auto", 8193, 18433, "3")["pn"], 3);

  const Json full = profile("auto", {}, 65536);
  EXPECT_EQ(full.dump(), R"({"profile":"balanced","chaofen":0,"pn":1,"reason":"auto_balanced_default",)"
                         R"("gpu_memory_total_mb":null,"system_memory_total_mb":65536,)"
                         R"("low_resource_thresholds":{"gpu_memory_mb":8192,"system_memory_mb":18432}})");
  // Only a positive known value is compared: system memory exactly at 18432 is low, while -1 and 0
  // count for nothing.
  EXPECT_TRUE(is_low_resource_host(std::nullopt, 18432));
  EXPECT_FALSE(is_low_resource_host(-1, 0));
}
