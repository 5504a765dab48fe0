// The route table of the API, in its fixed order, and the server's own handlers.
#include "tavirel_api/app/ai_routes.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/app/asset_routes.hpp"
#include "tavirel_api/app/browser_task_routes.hpp"
#include "tavirel_api/app/copy_extract_routes.hpp"
#include "tavirel_api/app/desktop.hpp"
#include "tavirel_api/app/duix_runtime_routes.hpp"
#include "tavirel_api/app/host_routes.hpp"
#include "tavirel_api/app/job_routes.hpp"
#include "tavirel_api/app/library_routes.hpp"
#include "tavirel_api/app/model_engine_settings.hpp"
#include "tavirel_api/app/platform_account_routes.hpp"
#include "tavirel_api/app/project_routes.hpp"
#include "tavirel_api/app/publish_routes.hpp"
#include "tavirel_api/app/settings_lifecycle.hpp"
#include "tavirel_api/app/subtitle_routes.hpp"
#include "tavirel_api/app/workflow_routes.hpp"
#include "tavirel_api/config/model_registry.hpp"
#include "tavirel_api/config/provider_env.hpp"
#include "tavirel_api/host/version.hpp"
#include "tavirel_api/http/checks.hpp"

namespace tavirel_api {

namespace routes {

// Answers with a fixed JSON body carrying status, product name and the compiled-in API version. It
// touches neither the app nor the request, so it depends on no service slot.
http::Response health(App&, http::Request&) {
  // The same bytes every time: written once.
  static const std::string body =
      dump_compact(Json{{"status", "ok"}, {"product", "Tavirel"}, {"api_version", VERSION}});
  // Only the body is set; status and headers are whatever a default Response carries.
  http::Response r;
  r.body = body;
  return r;
}

// A desktop operation whose program failed answers 500 with that program's own words.
template <class R>
http::Response desktop_answer(const DesktopOutcome<R>& outcome) {
  // A failure text takes precedence over any response the outcome also holds, because the
  // HttpError ends the request before record_response is reached.
  if (outcome.failure) throw http::HttpError(500, *outcome.failure);
  return http::record_response(outcome.response);
}

http::Response desktop_relaunch_as_admin(App& app, http::Request&) {
  // Passes the current settings record to the repair request. The outcome, or its failure text,
  // goes through desktop_answer.
  return desktop_answer(request_admin_desktop_duix_repair(*app.state.settings.get()));
}

http::Response desktop_restart_windows(App& app, http::Request&) {
  // Same path as the relaunch handler: the settings snapshot in, the outcome through
  // desktop_answer.
  return desktop_answer(request_windows_restart(*app.state.settings.get()));
}

http::Response get_model_engine_settings(App& app, http::Request&) {
  // Both snapshots are taken once, so the response is built from one settings record and one
  // registry even if the slots are swapped meanwhile. The registry goes in by raw pointer, and the
  // shared_ptr held here keeps it alive for the call.
  auto settings = app.state.settings.get();
  auto models = app.state.models.get();
  return http::record_response(build_model_engine_settings_response(*settings, models.get()));
}

http::Response update_model_engine_settings(App& app, http::Request& rq) {
  http::Checks chk(rq);
  auto body = chk.body<UpdateModelEngineSettingsRequest>();
  chk.done();
  // The lambda ignores the current record and returns only the environment values derived from the
  // body. The response is built from the record update_settings returns, not from a fresh read of
  // the settings slot.
  const Settings next = update_settings(app, [&](const Settings&) { return model_engine_env_values(body); });
  // The model registry is read after update_settings returns, so the response reports whatever
  // registry is in the slot at that point.
  auto models = app.state.models.get();
  return http::record_response(build_model_engine_settings_response(next, models.get()));
}

http::Response list_models(App& app, http::Request&) {
  // Dereferences the registry snapshot directly and hands its model list to list_response.
  return http::list_response(app.state.models.get()->list_models());
}

}  // namespace routes

// Binds every handler to this App. Each router entry is a lambda holding the App by reference and
// the function pointer by value, so the App must outlive any use of these routes. No two entries
// share both method and path.
void register_routes(App& app) {
  using Handler = http::Response (*)(App&, http::Request&);
  // Handler is a plain function pointer, so only free functions with exactly this signature can be
  // added. The immediate flag goes to the router unchanged.
  auto add = [&app](const char* method, const char* path, Handler handler, bool immediate = false) {
    app.router.add(
        method, path, [&app, handler](http::Request& rq) { return handler(app, rq); }, immediate);
  };
  using namespace routes;
  // The only route registered with immediate set.
  add("GET", "/api/health", health, /*immediate=*/true);
  add("POST", "/api/updates/check", check_updates);
  add("POST", "/api/updates/events", report_update_event);
  add("GET", "/api/system/gpu", gpu_telemetry);
  add("GET", "/api/system/fonts", system_fonts);
  add("POST", "/api/system/fonts/import", import_system_font);
  add("GET", "/api/runtime/duix/status", duix_runtime_status);
  add("GET", "/api/runtime/duix/plan", duix_runtime_plan);
  add("GET", "/api/runtime/duix/provision-state", duix_runtime_provision_state);
  add("POST", "/api/runtime/duix/install", duix_runtime_install);
  add("POST", "/api/runtime/duix/start", duix_runtime_start);
  add("POST", "/api/runtime/duix/stop", duix_runtime_stop);
  add("POST", "/api/runtime/duix/prepare-host", duix_runtime_prepare_host);
  // The two desktop routes are handled in this file, although they sit among the Duix runtime
  // routes in the table.
  add("POST", "/api/desktop/relaunch-as-admin", desktop_relaunch_as_admin);
  add("POST", "/api/desktop/restart-windows", desktop_restart_windows);
  add("POST", "/api/runtime/duix/repair", duix_runtime_repair);
  add("POST", "/api/runtime/duix/reset", duix_runtime_reset);
  add("GET", "/api/settings/bailian", get_bailian_settings);
  add("POST", "/api/settings/bailian", update_bailian_settings);
  add("GET", "/api/settings/deepseek", get_deepseek_settings);
  add("POST", "/api/settings/deepseek", update_deepseek_settings);
  add("GET", "/api/settings/model-engine", get_model_engine_settings);
  add("POST", "/api/settings/model-engine", update_model_engine_settings);
  // GET and POST on /api/jobs are registered far apart; they differ by method, so their positions
  // do not overlap.
  add("GET", "/api/jobs", list_jobs);
  add("GET", "/api/projects", list_projects);
  add("POST", "/api/projects", create_project);
  add("GET", "/api/projects/{project_id}", get_project);
  add("PATCH", "/api/projects/{project_id}", update_project);
  add("GET", "/api/projects/{project_id}/workspace", get_project_workspace);
  add("PUT", "/api/projects/{project_id}/workspace", update_project_workspace);
  add("POST", "/api/workflow-runs", create_workflow_run);
  add("GET", "/api/workflow-runs", list_workflow_runs);
  add("GET", "/api/workflow-runs/{workflow_id}", get_workflow_run);
  add("POST", "/api/workflow-runs/{workflow_id}/cancel", cancel_workflow_run);
  add("POST", "/api/jobs", create_job);
  add("POST", "/api/video-jobs", create_video_job);
  add("POST", "/api/cover-jobs", create_cover_job);
  add("POST", "/api/final-video-jobs", create_final_video_job);
  add("GET", "/api/video-preview-frames/{job_id}", get_video_preview_frame);
  add("GET", "/api/video-preview-frames/{job_id}/content", get_video_preview_frame_content);
  add("GET", "/api/video-cover-frames/{job_id}", get_video_cover_frames);
  add("GET", "/api/video-cover-frames/{job_id}/content", get_video_cover_frame_content);
  // The bare job path takes GET and DELETE. Every longer job path adds a fixed segment after the
  // id, so none shares a shape with the bare one.
  add("GET", "/api/jobs/{job_id}", get_job);
  add("GET", "/api/jobs/{job_id}/status", get_job_status);
  add("POST", "/api/jobs/{job_id}/start", start_job);
  add("POST", "/api/jobs/{job_id}/cancel", cancel_job);
  add("DELETE", "/api/jobs/{job_id}", delete_job);
  add("GET", "/api/jobs/{job_id}/logs", get_job_logs);
  add("GET", "/api/jobs/{job_id}/artifacts", get_job_artifacts);
  add("GET", "/api/jobs/{job_id}/artifacts/{artifact_name}/content", get_job_artifact_content);
  add("GET", "/api/platform-accounts", list_platform_accounts);
  add("POST", "/api/platform-accounts/login-sessions", create_platform_account_login_session);
  add("POST", "/api/platform-accounts/{account_id}/open", open_platform_account);
  add("DELETE", "/api/platform-accounts/{account_id}", delete_platform_account);
  add("GET", "/api/publish/videos", list_publish_videos);
  add("GET", "/api/publish/plans", list_publish_plans);
  add("POST", "/api/publish/plans", create_publish_plan);
  add("DELETE", "/api/publish/plans/{plan_id}", delete_publish_plan);
  add("POST", "/api/publish/plans/{plan_id}/douyin/upload-video", create_douyin_publish_upload_task);
  add("POST", "/api/publish/plans/{plan_id}/douyin/publish", create_douyin_publish_task);
  add("POST", "/api/browser-tasks", create_browser_task);
  add("GET", "/api/browser-tasks", list_browser_tasks);
  // claim-next is a literal POST path one segment below /api/browser-tasks. The only one-segment
  // {task_id} route is a GET, so the two never share a method and path shape.
  add("POST", "/api/browser-tasks/claim-next", claim_next_browser_task);
  add("GET", "/api/browser-tasks/{task_id}", get_browser_task);
  add("GET", "/api/browser-tasks/{task_id}/logs", get_browser_task_logs);
  add("POST", "/api/browser-tasks/{task_id}/claim", claim_browser_task);
  add("POST", "/api/browser-tasks/{task_id}/update", update_browser_task);
  add("POST", "/api/browser-tasks/{task_id}/cancel", cancel_browser_task);
  add("POST", "/api/browser-workers/heartbeat", browser_worker_heartbeat);
  add("GET", "/api/browser-workers/health", browser_worker_health);
  add("POST", "/api/browser-tasks/{task_id}/extract-script", extract_browser_task_script);
  add("GET", "/api/models", list_models);
  add("GET", "/api/subtitle/templates", list_subtitle_templates);
  add("GET", "/api/subtitle/effects", list_subtitle_effects);
  add("GET", "/api/assets", list_assets);
  add("GET", "/api/assets/{asset_id}/content", get_asset_content);
  add("DELETE", "/api/assets/{asset_id}", delete_asset);
  add("POST", "/api/assets", upload_asset);
  add("POST", "/api/temp-assets", upload_temporary_asset);
  add("GET", "/api/temp-assets/{temp_asset_id}/content", get_temporary_asset_content);
  add("GET", "/api/libraries/{library_type}/categories", list_library_categories);
  add("POST", "/api/libraries/{library_type}/categories", create_library_category);
  // Categories are addressed by name in the path and items by item_id; both are scoped by
  // library_type.
  add("PATCH", "/api/libraries/{library_type}/categories/{category_name}", rename_library_category);
  add("DELETE", "/api/libraries/{library_type}/categories/{category_name}", delete_library_category);
  add("GET", "/api/libraries/{library_type}/items", list_library_items);
  add("POST", "/api/libraries/{library_type}/items", create_library_item);
  add("PATCH", "/api/libraries/{library_type}/items/{item_id}", update_library_item);
  add("DELETE", "/api/libraries/{library_type}/items/{item_id}", delete_library_item);
  add("POST", "/api/rewrite/script", rewrite_script);
  add("POST", "/api/ai/generate-text", generate_text);
  add("POST", "/api/copy/extract", extract_copy);
  add("POST", "/api/copy/extract-script", extract_copy_script);
  add("POST", "/api/copy/extract-script-cache", lookup_copy_script_cache);
  add("POST", "/api/copy/download-media", download_copy_media);
  add("POST", "/api/copy/extract-audio", extract_copy_audio);
  add("POST", "/api/copy/transcribe-audio", transcribe_copy_audio);
}

}  // namespace tavirel_api
