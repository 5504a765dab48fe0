#pragma once
// Temporary assets: uploads and intermediate files kept on disk only, one folder per asset type
// under "<jobs_dir>/temp-assets", found again by their identifier.
#include <string>
#include <string_view>

namespace tavirel_api {

inline constexpr std::string_view TEMP_ASSETS_DIR_NAME = "temp-assets";

// "temp-" followed by one or more ASCII letters, digits, "_", "." or "-": an identifier that
// can name no folder and hold no glob pattern.
bool is_safe_temp_asset_id(std::string_view value);

// "temp-<UTC stamp>-<12 hex>".
std::string new_temp_asset_id();

}  // namespace tavirel_api
