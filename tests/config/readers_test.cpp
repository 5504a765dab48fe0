/*
 * Table-driven tests of the config readers that take values from an EnvMap: plain look-up over
 * several keys, URL lists, fixed choices, booleans, bounded whole numbers and bounded floats, plus
 * resolve_config_path. Each ReaderCase wraps a call that renders its result as text.
 * GivesValueOrError turns a thrown ConfigError into "!" plus its message, so one string comparison
 * checks both values and exact error texts. Helpers such as urls, asr, beam and ref fix the key,
 * default and bounds, so a case only supplies the environment.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/test_support.hpp"
#include "tavirel_api/config/readers.hpp"
#include "tavirel_api/config/settings.hpp"

namespace fs = std::filesystem;
using namespace tavirel_api;

namespace {

// A reader call and what it gives: its value as text, or "!" and the error's message.
struct ReaderCase {
  // Used as the generated test name, so it must contain only letters, digits and underscores.
  std::string label;
  std::function<std::string()> call;
  std::string expected;
};

// Lets gtest print a failing parameter by its label instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const ReaderCase& c) { return os << c.label; }

// The "=" prefix tells a present empty value ("=") apart from absence ("null").
std::string opt(const std::optional<std::string>& v) { return v ? "=" + *v : "null"; }
// Joins with "|" inside brackets, so {"a","b"} gives "[a|b]" and an empty list gives "[]".
std::string list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "|" : "") + v[i];
  return out + "]";
}
// Default stream formatting drops a zero fraction, so 10.0 and "1e1" both print as "10".
std::string num(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// The defaults hold slash variants and a duplicate, so urls_defaults shows that defaults are
// normalised too: three entries collapse to two.
const std::vector<std::string> DEFAULT_URLS{"https://a.example/", "https://b.example//", "https://a.example"};

// LIST is the comma-separated key and ONE the single-URL key, whose value is appended after the
// list unless it is already there.
std::string urls(EnvMap env) { return list(get_server_urls(env, "LIST", "ONE", DEFAULT_URLS)); }
std::string asr(EnvMap env, bool fallback = false) {
  // With fallback set, a bad value returns the default "funasr" instead of throwing.
  return get_supported_choice(env, "TAVIREL_ASR_ENGINE", SUPPORTED_ASR_ENGINES, "funasr", fallback);
}
std::string flag(EnvMap env, bool fallback = false) { return get_bool_config(env, "K", fallback) ? "true" : "false"; }
std::string beam(EnvMap env) { return std::to_string(get_int_config(env, "TAVIREL_ASR_BEAM_SIZE", 5, 1, 10)); }
std::string ref(EnvMap env) {
  return num(get_float_config(env, "TAVIREL_COSYVOICE3_REFERENCE_DURATION_SECONDS", 10.0, 3.0, 30.0));
}
EnvMap kv(std::string key, std::string value) { return EnvMap{{std::move(key), std::move(value)}}; }

// Expected error texts, carrying the "!" prefix that GivesValueOrError adds.
const char* const BEAM_BOUNDS = "!TAVIREL_ASR_BEAM_SIZE must be between 1 and 10";
const char* const REF_BOUNDS = "!TAVIREL_COSYVOICE3_REFERENCE_DURATION_SECONDS must be between 3 and 30";
const char* const ASR_CHOICES = "!TAVIREL_ASR_ENGINE must be one of: funasr, whisper";

// Some rules shown here: get_config_value counts blanks as a value, but the int and float readers
// treat blank as absent. An empty bool is false rather than the fallback. Bounds appear in
// messages in short form, such as 0.5 and 2.25. get_int_config without bounds uses 1 to 32 and
// checks its default against them too. Values that parse outside the range, including inf, NaN and
// a huge integer, give the bounds error rather than a parse error.
std::vector<ReaderCase> reader_cases() {
  return {
      // get_config_value: first present, non-empty value, unchanged.
      {"value_a_empty_b_set", [] { return opt(get_config_value({{"A", ""}, {"B", "b"}}, {"A", "B"})); }, "=b"},
      {"value_blanks_count", [] { return opt(get_config_value({{"A", "  "}, {"B", "b"}}, {"A", "B"})); }, "=  "},
      {"value_default", [] { return opt(get_config_value({}, {"A", "B"}, "d")); }, "=d"},
      {"value_no_default", [] { return opt(get_config_value({}, {"A", "B"})); }, "null"},
      // get_server_urls
      {"urls_slashes_merge", [] { return urls({{"LIST", "https://x/, https://x//,https://y"}}); }, "[https://x|https://y]"},
      {"urls_single_after_list", [] { return urls({{"LIST", "https://x"}, {"ONE", " https://z/ "}}); },
       "[https://x|https://z]"},
      {"urls_single_not_repeated", [] { return urls({{"LIST", "https://x,https://z"}, {"ONE", "https://x/"}}); },
       "[https://x|https://z]"},
      {"urls_defaults", [] { return urls({}); }, "[https://a.example|https://b.example]"},
      {"urls_only_commas", [] { return urls({{"LIST", " , ,, "}}); }, "[https://a.example|https://b.example]"},
      {"urls_single_slashes_only", [] { return urls({{"ONE", "///"}}); }, "[]"},
      {"urls_case_sensitive", [] { return urls({{"LIST", "https://X,https://x"}}); }, "[https://X|https://x]"},
      // get_supported_choice
      {"choice_trimmed", [] { return asr(kv("TAVIREL_ASR_ENGINE", " whisper ")); }, "whisper"},
      {"choice_case_sensitive", [] { return asr(kv("TAVIREL_ASR_ENGINE", "Whisper")); }, ASR_CHOICES},
      {"choice_empty", [] { return asr(kv("TAVIREL_ASR_ENGINE", "")); }, ASR_CHOICES},
      {"choice_absent", [] { return asr({}); }, "funasr"},
      {"choice_fallback_bad", [] { return asr(kv("TAVIREL_ASR_ENGINE", "Whisper"), true); }, "funasr"},
      {"choice_fallback_empty", [] { return asr(kv("TAVIREL_ASR_ENGINE", ""), true); }, "funasr"},
      {"choice_sorted_message",
       [] { return get_supported_choice(kv("K", "x"), "K", SUPPORTED_SUBTITLE_ALIGNMENT_MODES, "funasr"); },
       "!K must be one of: duration, funasr, funasr_fa, whisper"},
      // get_bool_config
      {"bool_YES", [] { return flag(kv("K", "YES")); }, "true"},
      {"bool_on_blanks", [] { return flag(kv("K", " on ")); }, "true"},
      {"bool_1", [] { return flag(kv("K", "1")); }, "true"},
      {"bool_True", [] { return flag(kv("K", "True")); }, "true"},
      {"bool_0", [] { return flag(kv("K", "0"), true); }, "false"},
      {"bool_no", [] { return flag(kv("K", "no"), true); }, "false"},
      {"bool_2", [] { return flag(kv("K", "2"), true); }, "false"},
      {"bool_empty", [] { return flag(kv("K", ""), true); }, "false"},
      {"bool_absent", [] { return flag({}, true); }, "true"},
      // get_int_config
      {"int_absent", [] { return beam({}); }, "5"},
      {"int_empty", [] { return beam(kv("TAVIREL_ASR_BEAM_SIZE", "")); }, "5"},
      {"int_blank", [] { return beam(kv("TAVIREL_ASR_BEAM_SIZE", "  \t")); }, "5"},
      {"int_max", [] { return beam(kv("TAVIREL_ASR_BEAM_SIZE", "10")); }, "10"},
      {"int_leading_zeros", [] { return beam(kv("TAVIREL_ASR_BEAM_SIZE", "007")); }, "7"},
      {"int_plus", [] { return beam(kv("TAVIREL_ASR_BEAM_SIZE", " +3 ")); }, "3"},
      {"int_above", [] { return beam(kv("TAVIREL_ASR_BEAM_SIZE", "11")); }, BEAM_BOUNDS},
      {"int_below", [] { return beam(kv("TAVIREL_ASR_BEAM_SIZE", "0")); }, BEAM_BOUNDS},
      {"int_huge", [] { return beam(kv("TAVIREL_ASR_BEAM_SIZE", "99999999999999999999999")); }, BEAM_BOUNDS},
      {"int_fraction", [] { return beam(kv("TAVIREL_ASR_BEAM_SIZE", "3.5")); },
       "!invalid whole number for TAVIREL_ASR_BEAM_SIZE: '3.5'"},
      {"int_default_bounds_33", [] { return std::to_string(get_int_config(kv("K", "33"), "K", 5)); },
       "!K must be between 1 and 32"},
      {"int_default_bounds_0", [] { return std::to_string(get_int_config(kv("K", "0"), "K", 5)); },
       "!K must be between 1 and 32"},
      {"int_bad_default", [] { return std::to_string(get_int_config({}, "K", 0)); }, "!K must be between 1 and 32"},
      // get_float_config
      {"float_min", [] { return ref(kv("TAVIREL_COSYVOICE3_REFERENCE_DURATION_SECONDS", "3")); }, "3"},
      {"float_max", [] { return ref(kv("TAVIREL_COSYVOICE3_REFERENCE_DURATION_SECONDS", "30")); }, "30"},
      {"float_exponent", [] { return ref(kv("TAVIREL_COSYVOICE3_REFERENCE_DURATION_SECONDS", "1e1")); }, "10"},
      {"float_blank", [] { return ref(kv("TAVIREL_COSYVOICE3_REFERENCE_DURATION_SECONDS", " ")); }, "10"},
      {"float_above", [] { return ref(kv("TAVIREL_COSYVOICE3_REFERENCE_DURATION_SECONDS", "30.01")); }, REF_BOUNDS},
      {"float_inf", [] { return ref(kv("TAVIREL_COSYVOICE3_REFERENCE_DURATION_SECONDS", "inf")); }, REF_BOUNDS},
      {"float_nan", [] { return ref(kv("TAVIREL_COSYVOICE3_REFERENCE_DURATION_SECONDS", "NaN")); }, REF_BOUNDS},
      {"float_hex", [] { return ref(kv("TAVIREL_COSYVOICE3_REFERENCE_DURATION_SECONDS", "0x1p3")); },
       "!invalid number for TAVIREL_COSYVOICE3_REFERENCE_DURATION_SECONDS: '0x1p3'"},
      {"float_bounds_g_format", [] { return num(get_float_config(kv("K", "0.1"), "K", 1.0, 0.5, 2.25)); },
       "!K must be between 0.5 and 2.25"},
  };
}

class ReaderTable : public ::testing::TestWithParam<ReaderCase> {};

// Only ConfigError is caught, so any other exception fails the case instead of matching an
// expected text.
TEST_P(ReaderTable, GivesValueOrError) {
  const ReaderCase& c = GetParam();
  std::string got;
  try {
    got = c.call();
  } catch (const ConfigError& e) {
    got = std::string("!") + e.what();
  }
  EXPECT_EQ(got, c.expected);
}

// Each instance is named by its label, so a failure names the case.
INSTANTIATE_TEST_SUITE_P(Readers, ReaderTable, ::testing::ValuesIn(reader_cases()),
                         [](const auto& info) { return info.param.label; });

// An absolute path is only normalised lexically, and a relative one is joined to the root. A
// trailing slash is dropped, an empty string gives the root itself, and a lone blank is kept as a
// name rather than trimmed.
TEST(ResolveConfigPath, AbsoluteRelativeAndEmpty) {
  tavirel_test::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path()) / "proj";
  fs::create_directories(root);
  EXPECT_EQ(resolve_config_path(root, "/x/./y/../z"), fs::path("/x/z"));
  EXPECT_EQ(resolve_config_path(root, "../side/./data/"), root.parent_path() / "side" / "data");
  EXPECT_EQ(resolve_config_path(root, ""), root);
  EXPECT_EQ(resolve_config_path(root, " "), root / " ");
}

// The existing "link" part is resolved to "real", while the missing tail "missing/x" is appended
// unchanged.
TEST(ResolveConfigPath, FollowsSymbolicLinksThatExist) {
  tavirel_test::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");
  EXPECT_EQ(resolve_config_path(base, "link/missing/x"), base / "real" / "missing" / "x");
}

}  // namespace
