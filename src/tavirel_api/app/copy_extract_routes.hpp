#pragma once
// HTTP handlers of copy extraction under /api/copy: the single steps that only call a service.
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/http/router.hpp"

namespace tavirel_api::routes {

http::Response extract_copy_audio(App& app, http::Request& rq);     // POST /api/copy/extract-audio (201)
http::Response transcribe_copy_audio(App& app, http::Request& rq);  // POST /api/copy/transcribe-audio (201)

}  // namespace tavirel_api::routes
