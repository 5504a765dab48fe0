/*
 * Defines the schemas of the rewrite and text generation bodies and of their answers, each built
 * once in a function-local static. Request schemas check lengths and bounds and refuse blank text;
 * response schemas only mark the keys a provider answer must carry.
 */
#include "tavirel_api/models/rewrite.hpp"

namespace tavirel_api {

const rec::Schema<RewriteRequest>& RewriteRequest::schema() {
  using R = RewriteRequest;
  static const auto s = rec::Schema<R>("RewriteRequest", [](auto& s) {
    // The script must be at least one character long and not blank after trimming, so a body of
    // spaces alone is refused with this message.
    s.field("script_text", &R::script_text).required().min_len(1).rule(rec::trim_require("script_text must not be blank"));
    s.field("provider", &R::provider);
    // Bounds 1 and 10000 apply to the limit when one is given; 0 falls outside them.
    s.field("target_word_limit", &R::target_word_limit).ge(1).le(10000);
  });
  return s;
}

const rec::Schema<RewriteResponse>& RewriteResponse::schema() {
  using R = RewriteResponse;
  static const auto s = rec::Schema<R>("RewriteResponse", [](auto& s) {
    s.field("provider", &R::provider).required();
    s.field("source_text", &R::source_text).required();
    s.field("rewritten_text", &R::rewritten_text).required();
    s.field("work_title", &R::work_title);
    s.field("cover_title", &R::cover_title);
    s.field("title", &R::title);
    s.field("title_candidates", &R::title_candidates);
    s.field("sub_title", &R::sub_title);
    s.field("hashtags", &R::hashtags);
    s.field("request_id", &R::request_id);
    s.field("session_id", &R::session_id);
    s.field("usage", &R::usage);
  });
  return s;
}

const rec::Schema<GenerateTextRequest>& GenerateTextRequest::schema() {
  using R = GenerateTextRequest;
  static const auto s = rec::Schema<R>("GenerateTextRequest", [](auto& s) {
    s.field("prompt", &R::prompt).required().min_len(1).rule(rec::trim_require("value must not be blank"));
    s.field("provider", &R::provider);
    // purpose is not required; a value that is sent must be 1 to 64 characters long and not blank.
    s.field("purpose", &R::purpose).min_len(1).max_len(64).rule(rec::trim_require("value must not be blank"));
  });
  return s;
}

const rec::Schema<GenerateTextResponse>& GenerateTextResponse::schema() {
  using R = GenerateTextResponse;
  static const auto s = rec::Schema<R>("GenerateTextResponse", [](auto& s) {
    // Only provider and text are required; usage is not.
    s.field("provider", &R::provider).required();
    s.field("text", &R::text).required();
    s.field("usage", &R::usage);
  });
  return s;
}

}  // namespace tavirel_api
