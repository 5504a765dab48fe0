// Feeds arbitrary bytes through the request readers: nothing may crash, and a request that was
// accepted must write out a form that reads back to the very same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/final_video.hpp"
#include "tavirel_api/models/publish.hpp"

using namespace tavirel_api;

namespace {

template <class R>
void round_trip(const Json& input, const char* name) {
  rec::Failures failures;
  const auto record = rec::try_parse<R>(input, failures, "body");
  if (!record) {
    // The failure list is what a caller receives; it must always be writable.
    (void)dump_compact(rec::failures_to_json(failures));
    return;
  }
  const Json written = rec::to_json(*record);
  const std::string text = dump_compact(written);
  (void)dump_compact(rec::to_json(*record, {.exclude_none = true}));

  rec::Failures again_failures;
  const auto again = rec::try_parse<R>(parse_json(text), again_failures, "body");
  if (!again) {
    std::fprintf(stderr, "%s: written form refused: %s\n%s\n", name, text.c_str(),
                 dump_compact(rec::failures_to_json(again_failures)).c_str());
    std::abort();
  }
  const std::string again_text = dump_compact(rec::to_json(*again));
  if (again_text != text) {
    std::fprintf(stderr, "%s: written form changed on re-read:\n%s\n%s\n", name, text.c_str(), again_text.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json input;
  try {
    input = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  round_trip<CreateFinalVideoJobRequest>(input, "CreateFinalVideoJobRequest");
  round_trip<CreatePublishPlanRequest>(input, "CreatePublishPlanRequest");
  return 0;
}
