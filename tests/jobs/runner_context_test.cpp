// The runner context every stage works from.
#include <gtest/gtest.h>

#include <type_traits>

#include "tavirel_api/jobs/stages/runner_context.hpp"

using namespace tavirel_api;

namespace {

// Captures one reporter invocation field by field, so each assertion can check exactly what the
// context forwarded.
struct Call {
  int progress;
  std::string message;
  std::optional<std::string> log_message;
};

TEST(RunnerContextTest, ReportsPassThroughUntouched) {
  std::vector<Call> calls;
  // Argument order is job id, job directory, artifact directory, shared payload, then the progress
  // callback.
  const RunnerContext context{"job", "/jobs/job", "/jobs/job/artifacts", std::make_shared<const Json>(Json::object()),
                              [&](int p, const std::string& m, const std::optional<std::string>& l) {
                                calls.push_back({p, m, l});
                              }};
  context.report_progress(50, "half");
  // Progress is neither clamped nor kept rising: 20 after 50 and 140 above 100 both reach the
  // callback unchanged, and an empty log string stays distinct from no log string.
  context.report_progress(20, "back down", "");
  context.report_progress(140, "beyond", "log line");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].log_message, std::nullopt);
  EXPECT_EQ(calls[1].progress, 20);
  EXPECT_EQ(calls[1].log_message, "");
  EXPECT_EQ(calls[2].progress, 140);
  EXPECT_EQ(calls[2].log_message, "log line");

  // An empty callback is accepted, and reporting through it must not throw.
  const RunnerContext silent{"job", "/j", "/j/a", std::make_shared<const Json>(Json::object()), {}};
  silent.report_progress(10, "nobody listens");

  const RunnerContext failing{"job", "/j", "/j/a", std::make_shared<const Json>(Json::object()),
                              [](int, const std::string&, const std::optional<std::string>&) {
                                throw std::out_of_range("reporter");
                              }};
  // Exceptions from the callback propagate out of report_progress unchanged.
  EXPECT_THROW(failing.report_progress(1, "x"), std::out_of_range);
}

TEST(RunnerContextTest, FieldsCannotBeReplacedAndThePayloadIsShared) {
  static_assert(!std::is_copy_assignable_v<RunnerContext>);
  static_assert(std::is_const_v<decltype(RunnerContext::job_id)>);
  static_assert(std::is_const_v<decltype(RunnerContext::artifact_dir)>);
  auto payload = std::make_shared<const Json>(Json{{"inputs", Json::object()}});
  const RunnerContext context{"job", "/j", "/j/a", payload, {}};
  // Equal addresses show the context keeps the caller's shared payload object instead of a copy.
  EXPECT_EQ(&context.payload(), payload.get());
}

}  // namespace
