#pragma once
// Script rewriting and free text generation: the requests the user interface sends and the
// results the AI providers give back.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/enums.hpp"

namespace tavirel_api {

// Body of POST /api/rewrite/script.
struct RewriteRequest {
  std::string script_text;
  RewriteProvider provider = RewriteProvider::tavirel;
  std::optional<std::int64_t> target_word_limit;  // null: no length instruction

  bool operator==(const RewriteRequest&) const = default;
  static const rec::Schema<RewriteRequest>& schema();
};

// What a provider made of a script; also read by the job runner's rewrite stage.
struct RewriteResponse {
  RewriteProvider provider = RewriteProvider::tavirel;
  std::string source_text;
  std::string rewritten_text;
  std::optional<std::string> work_title;
  std::optional<std::string> cover_title;
  std::optional<std::string> title;
  std::vector<std::string> title_candidates;
  std::optional<std::string> sub_title;
  std::vector<std::string> hashtags;
  std::optional<std::string> request_id;
  std::optional<std::string> session_id;
  Json usage = Json::object();  // token figures exactly as the provider reported them

  bool operator==(const RewriteResponse&) const = default;
  static const rec::Schema<RewriteResponse>& schema();
};

// Body of POST /api/ai/generate-text: a finished prompt.
struct GenerateTextRequest {
  std::string prompt;
  RewriteProvider provider = RewriteProvider::tavirel;
  std::string purpose = "generate_text";  // only the product's own service receives it

  bool operator==(const GenerateTextRequest&) const = default;
  static const rec::Schema<GenerateTextRequest>& schema();
};

struct GenerateTextResponse {
  RewriteProvider provider = RewriteProvider::tavirel;
  std::string text;
  Json usage = Json::object();

  bool operator==(const GenerateTextResponse&) const = default;
  static const rec::Schema<GenerateTextResponse>& schema();
};

}  // namespace tavirel_api
