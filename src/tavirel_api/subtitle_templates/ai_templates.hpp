#pragma once
// The thirteen AI framework templates, each derived from the base framework template anew on every
// call (the template registry builds each once and owns it). A template that fails its
// validation throws.
#include "tavirel_api/core/json.hpp"

namespace tavirel_api::subtitle_templates {

Json ai_framework_viral_focus();
Json ai_framework_clean_knowledge();
Json ai_framework_quote_punch();
Json ai_framework_phrase_focus_v1();
Json ai_framework_big_caption_v1();
Json ai_framework_clean_explain_v1();
Json ai_framework_quote_finish_v1();
Json ai_framework_emotion_hook_v1();
Json ai_framework_step_list_v1();
Json ai_framework_rose_brown_v1();
Json ai_framework_replica_1_v1();
Json ai_framework_replica_2_v1();
Json ai_framework_black_white_big_caption_v1();

// The unit-level helper every AI template unit uses: the base framework template derived with
// the arguments named by the keys of `arguments` (as FrameworkTemplateArgs::from_json reads them).
Json derive_ai_framework_template(Json arguments);

}  // namespace tavirel_api::subtitle_templates
