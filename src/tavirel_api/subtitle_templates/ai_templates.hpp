#pragma once
// The thirteen AI framework templates, each derived once from the base framework template. A
// template that fails its validation throws from its accessor (every call retries the build).
#include "tavirel_api/core/json.hpp"

namespace tavirel_api::subtitle_templates {

const Json& ai_framework_viral_focus();
const Json& ai_framework_clean_knowledge();
const Json& ai_framework_quote_punch();
const Json& ai_framework_phrase_focus_v1();
const Json& ai_framework_big_caption_v1();
const Json& ai_framework_clean_explain_v1();
const Json& ai_framework_quote_finish_v1();
const Json& ai_framework_emotion_hook_v1();
const Json& ai_framework_step_list_v1();
const Json& ai_framework_rose_brown_v1();
const Json& ai_framework_replica_1_v1();
const Json& ai_framework_replica_2_v1();
const Json& ai_framework_black_white_big_caption_v1();

// The unit-level helper every AI template unit uses: the base framework template derived with
// the arguments named by the keys of `arguments` (as FrameworkTemplateArgs::from_json reads them).
Json derive_ai_framework_template(const Json& arguments);

}  // namespace tavirel_api::subtitle_templates
