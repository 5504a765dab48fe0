#pragma once
// HTTP handlers of stored and temporary assets. Uploads stream to disk part by part.
#include <filesystem>
#include <string>

#include "tavirel_api/app/app.hpp"
#include "tavirel_api/http/router.hpp"
#include "tavirel_api/models/assets.hpp"

namespace tavirel_api {

struct Settings;

// The resolved file of a stored asset: 404 "Asset not found" when it lies outside the assets
// folder, 404 "Asset file not found" when it is not a regular file.
std::filesystem::path resolve_asset_content_path(const Settings& settings, const AssetRecord& asset);
// The resolved file of a temporary asset: 404 "Temporary asset not found" when there is none.
std::filesystem::path resolve_temporary_asset_content_path(App& app, const std::string& temp_asset_id);

namespace routes {

http::Response list_assets(App& app, http::Request& rq);                  // GET /api/assets
http::Response get_asset_content(App& app, http::Request& rq);            // GET /api/assets/{asset_id}/content
http::Response delete_asset(App& app, http::Request& rq);                 // DELETE /api/assets/{asset_id}
http::Response upload_asset(App& app, http::Request& rq);                 // POST /api/assets (201)
http::Response upload_temporary_asset(App& app, http::Request& rq);       // POST /api/temp-assets (201)
http::Response get_temporary_asset_content(App& app, http::Request& rq);  // GET /api/temp-assets/{temp_asset_id}/content

}  // namespace routes
}  // namespace tavirel_api
