#pragma once
// Table-driven checks of records read as request bodies.
#include <gtest/gtest.h>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"

namespace tavirel_test {

using tavirel_api::Json;

// An input refused with exactly one failure.
struct Refused {
  Json input;
  Json loc;
  const char* type;
  const char* msg;  // checked when set
};

template <class R>
void expect_refused(const Refused& c) {
  SCOPED_TRACE(c.input.dump());
  tavirel_api::rec::Failures f;
  ASSERT_FALSE(tavirel_api::rec::try_parse<R>(c.input, f, "body").has_value());
  ASSERT_EQ(f.size(), 1u) << tavirel_api::rec::failures_to_json(f).dump();
  EXPECT_EQ(f[0].loc, c.loc);
  EXPECT_EQ(f[0].type, c.type);
  if (c.msg) {
    EXPECT_EQ(f[0].msg, c.msg);
  }
}

// An input accepted, with one field written back as expected.
struct Kept {
  Json input;
  const char* field;
  Json expected;
};

template <class R>
void expect_kept(const Kept& c) {
  SCOPED_TRACE(c.input.dump());
  tavirel_api::rec::Failures f;
  const auto r = tavirel_api::rec::try_parse<R>(c.input, f, "body");
  ASSERT_TRUE(r.has_value()) << tavirel_api::rec::failures_to_json(f).dump();
  EXPECT_EQ(tavirel_api::rec::to_json(*r).at(c.field), c.expected);
}

// The failures of reading `input` as a request body of R (which must fail).
template <class R>
tavirel_api::rec::Failures failures_of(const Json& input) {
  tavirel_api::rec::Failures f;
  EXPECT_FALSE(tavirel_api::rec::try_parse<R>(input, f, "body").has_value()) << input.dump();
  return f;
}

// A table row: JSON text read by `read` fails exactly once, of this kind at this location.
struct FailCase {
  tavirel_api::rec::Failures (*read)(const Json&);
  const char* input;
  const char* type;
  const char* loc;  // JSON array
  const char* msg;  // empty: not checked
};

inline void expect_single_failure(const FailCase& c) {
  SCOPED_TRACE(c.input);
  const auto f = c.read(tavirel_api::parse_json(c.input));
  ASSERT_EQ(f.size(), 1u) << tavirel_api::rec::failures_to_json(f).dump();
  EXPECT_EQ(f[0].type, c.type);
  EXPECT_EQ(f[0].loc, tavirel_api::parse_json(c.loc));
  if (*c.msg) {
    EXPECT_EQ(f[0].msg, c.msg);
  }
}

}  // namespace tavirel_test
