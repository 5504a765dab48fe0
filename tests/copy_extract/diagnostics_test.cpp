/*
 * Tests the extraction diagnostics record: its initial three keys in order, how record_timing
 * turns a start_timer reading into milliseconds, and how finish_diagnostics appends total_ms.
 * Subtracting 1.0 from the reading yields at least 1000 ms, so readings are in seconds.
 */
#include "tavirel_api/copy_extract/diagnostics.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

using namespace tavirel_api;
using tavirel_test::keys_of;

TEST(Diagnostics, NewRecordHasItsThreeMembersInOrder) {
  const Json d = new_extraction_diagnostics("copy_extract");
  EXPECT_EQ(dump_compact(d), R"({"pipeline":"copy_extract","cache_hit":false,"timings":{}})");
}

TEST(Diagnostics, RecordingKeepsFirstPositionAndLaterValue) {
  Json d = new_extraction_diagnostics("browser_task_extract");
  const double now = start_timer();
  record_timing(d, "cache_lookup_ms", now);
  record_timing(d, "media_download_ms", now);
  // Re-recording a name keeps its first position but stores the newer value.
  record_timing(d, "cache_lookup_ms", now - 1.0);
  EXPECT_EQ(keys_of(d["timings"]), (std::vector<std::string>{"cache_lookup_ms", "media_download_ms"}));
  EXPECT_GE(d["timings"]["cache_lookup_ms"].get<double>(), 1000.0);
  EXPECT_TRUE(d["timings"]["media_download_ms"].is_number_float());
}

TEST(Diagnostics, TimingsAddedWhenMissingAndRoundedToThreeDecimals) {
  Json d = Json::object();
  // The timings object is created when missing, and values are rounded to three decimals.
  record_timing(d, "asr_ms", start_timer() - 0.0123456);
  const double ms = d["timings"]["asr_ms"].get<double>();
  EXPECT_DOUBLE_EQ(ms * 1000, std::round(ms * 1000));
  // A reading from the future (another clock) is no negative time.
  record_timing(d, "audio_extract_ms", start_timer() + 100);
  EXPECT_EQ(dump_compact(d["timings"]["audio_extract_ms"]), "0.0");
}

TEST(Diagnostics, FinishAddsTotalLastToTheSameRecord) {
  Json d = new_extraction_diagnostics("copy_extract_cache");
  const double started = start_timer();
  record_timing(d, "cache_lookup_ms", started);
  d["cache_hit"] = true;
  // The same record is returned by reference, with total_ms added after every earlier timing.
  Json& finished = finish_diagnostics(d, started);
  EXPECT_EQ(&finished, &d);
  EXPECT_EQ(keys_of(d["timings"]), (std::vector<std::string>{"cache_lookup_ms", "total_ms"}));
}
