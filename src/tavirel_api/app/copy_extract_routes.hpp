#pragma once
// HTTP handlers of copy extraction under /api/copy (share texts, script extraction, the script
// cache, the single steps) and of the script extraction of a finished browser task.
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/http/router.hpp"

namespace tavirel_api::routes {

http::Response extract_browser_task_script(App& app, http::Request& rq);  // POST /api/browser-tasks/{task_id}/extract-script
http::Response extract_copy(App& app, http::Request& rq);                // POST /api/copy/extract
http::Response extract_copy_script(App& app, http::Request& rq);         // POST /api/copy/extract-script
http::Response lookup_copy_script_cache(App& app, http::Request& rq);    // POST /api/copy/extract-script-cache
http::Response download_copy_media(App& app, http::Request& rq);         // POST /api/copy/download-media (201)
http::Response extract_copy_audio(App& app, http::Request& rq);     // POST /api/copy/extract-audio (201)
http::Response transcribe_copy_audio(App& app, http::Request& rq);  // POST /api/copy/transcribe-audio (201)

}  // namespace tavirel_api::routes
