#pragma once
// HTTP handlers of publishing under /api/publish: the catalogue of finished videos, publish plans
// and the Douyin browser tasks of a plan.
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/http/router.hpp"

namespace tavirel_api::routes {

http::Response list_publish_videos(App& app, http::Request& rq);                // GET /api/publish/videos
http::Response list_publish_plans(App& app, http::Request& rq);                 // GET /api/publish/plans
http::Response create_publish_plan(App& app, http::Request& rq);                // POST /api/publish/plans (201)
http::Response delete_publish_plan(App& app, http::Request& rq);                // DELETE /api/publish/plans/{plan_id}
http::Response create_douyin_publish_upload_task(App& app, http::Request& rq);  // POST .../douyin/upload-video (201)
http::Response create_douyin_publish_task(App& app, http::Request& rq);         // POST .../douyin/publish (201)

}  // namespace tavirel_api::routes
