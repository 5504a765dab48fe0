/*
 * Upload, listing, download and delete handlers for stored and temporary assets, each fetching the
 * asset service from the application state first. An upload runs in three steps: receive_form
 * streams the multipart body, writing the file part into a staging file the service hands out and
 * keeping the text fields in memory; check_upload_form then records the form's failures; the
 * handler finally builds a request record and passes the staged file to the service. Content
 * downloads resolve the stored path, and a stored asset's path must lie inside the assets folder.
 */
#include "tavirel_api/app/asset_routes.hpp"

#include <exception>
#include <map>
#include <optional>
#include <system_error>

#include "tavirel_api/assets/asset_service.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/http/checks.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

namespace {

// A form field larger than this is refused, as the form parser of the original framework does.
constexpr std::size_t MAX_FIELD_BYTES = 1024 * 1024;
// And so is a form of more parts than this.
constexpr std::size_t MAX_PARTS = 1000;

// An empty slot is a server fault, not a client one, so this throws a plain runtime_error rather
// than an HTTP error.
std::shared_ptr<AssetService> asset_service(App& app) {
  auto assets = app.state.assets.get();
  if (!assets) throw std::runtime_error("the asset service is not available");
  return assets;
}

// A multipart upload as received: the last "file" part streamed to a staging file, and the
// text fields (the last of each name).
struct ReceivedForm {
  std::optional<StagedUpload> file;
  std::string filename;
  std::optional<std::string> content_type;
  std::map<std::string, std::string> fields;

  // A form field that is absent or empty.
  std::optional<std::string> field(const std::string& name) const {
    const auto it = fields.find(name);
    if (it == fields.end() || it->second.empty()) return std::nullopt;
    return it->second;
  }
};

// The callback runs once per part and returns the sink that takes that part's bytes. A sink that
// returns false stops the read, and this function expects the read to fail with BodyReadError
// then. The flags below record why the read stopped, so the catch can turn each reason into its
// own 400 or rethrow the staging or write error.
ReceivedForm receive_form(http::Request& rq, const std::function<StagedUpload()>& stage) {
  ReceivedForm form;
  if (!rq.is_multipart()) return form;  // no parts at all: the file is missing
  std::exception_ptr failure;
  bool field_too_large = false;
  std::size_t parts = 0;
  const http::PartSink refuse = [](const char*, std::size_t) { return false; };
  try {
    rq.read_multipart([&](const http::MultipartPart& part) -> http::PartSink {
      // Because of short-circuiting, parts only grows while no failure is set. Once it passes
      // MAX_PARTS, every later part is refused as well.
      if (failure || field_too_large || ++parts > MAX_PARTS) return refuse;
      if (part.name == "file") {
        form.file.reset();  // an earlier file part gives way to the last one
        try {
          form.file.emplace(stage());
        } catch (...) {
          failure = std::current_exception();
          return refuse;
        }
        form.filename = text::sanitize_utf8(part.filename);
        form.content_type = part.content_type.empty() ? std::nullopt
                                                      : std::optional<std::string>(text::sanitize_utf8(part.content_type));
        return [&form, &failure](const char* data, std::size_t size) {
          if (form.file->write(data, size)) return true;
          failure = std::make_exception_ptr(
              fs::filesystem_error("cannot write the upload", form.file->path(), std::make_error_code(std::errc::io_error)));
          return false;
        };
      }
      // The last field of a name wins because it clears the earlier value. The sink may keep this
      // reference, since std::map references stay valid when more names are inserted.
      std::string& value = form.fields[part.name];
      value.clear();
      return [&value, &field_too_large](const char* data, std::size_t size) {
        // For example, a value holding 1,048,000 bytes that receives a 1,000-byte chunk reaches
        // 1,049,000, which is over 1,048,576, so the field is refused.
        if (value.size() + size > MAX_FIELD_BYTES) {
          field_too_large = true;
          return false;
        }
        value.append(data, size);
        return true;
      };
    });
  } catch (const http::BodyReadError&) {
    form.file.reset();  // a broken upload leaves no file behind
    if (failure) std::rethrow_exception(failure);
    if (field_too_large) throw http::HttpError(400, "Part exceeded maximum size of 1024KB.");
    if (parts > MAX_PARTS) throw http::HttpError(400, "Too many fields. Maximum number of fields is 1000.");
    throw;
  }
  if (failure) std::rethrow_exception(failure);
  // This case covers a read that ended without throwing even though parts were refused; the staged
  // file is dropped the same way.
  if (parts > MAX_PARTS) {
    form.file.reset();
    throw http::HttpError(400, "Too many fields. Maximum number of fields is 1000.");
  }
  // Sanitizing runs only after the whole body is read, because a multibyte character can be split
  // across two chunks.
  for (auto& [name, value] : form.fields) value = text::sanitize_utf8(value);
  return form;
}

// The checks the framework makes on an upload form: a non-empty file, a known asset type.
std::optional<AssetType> check_upload_form(http::Request& rq, const ReceivedForm& form) {
  // Failures collect on chk, and chk.done() ends the check. A missing file and an empty file are
  // separate failures, and the empty file's failure carries the filename as its value.
  http::Checks chk(rq);
  const rec::Path body = rec::root("body");
  const rec::Path file_path = body.child("file");
  if (!form.file) {
    rec::add_failure(chk.failures(), "missing", file_path, "Field required", nullptr);
  } else if (form.file->size() == 0) {
    rec::add_rule_failure(chk.failures(), file_path, "file must not be empty", form.filename);
  }
  std::optional<AssetType> asset_type;
  // An asset_type that is absent or empty leaves the type unset. A value that is present but not a
  // known type adds a failure at body.asset_type.
  if (const auto raw = form.field("asset_type")) {
    const rec::Path type_path = body.child("asset_type");
    AssetType value{};
    if (rec::read_value(Json(*raw), value, type_path, chk.failures())) asset_type = value;
  }
  chk.done();
  return asset_type;
}

std::string upload_filename(const ReceivedForm& form) { return form.filename.empty() ? "asset.bin" : form.filename; }

}  // namespace

// Both paths are made absolute and weakly canonical first, so ".." segments and symlinks resolve
// before the containment test. For example, "assets/../x" resolves outside the root and answers
// 404.
fs::path resolve_asset_content_path(const Settings& settings, const AssetRecord& asset) {
  const fs::path resolved = fs::weakly_canonical(fs::absolute(asset.path));
  const fs::path root = fs::weakly_canonical(fs::absolute(settings.assets_dir));
  if (!lies_below(root, resolved)) throw http::HttpError(404, "Asset not found");
  std::error_code ec;
  // This uses the error_code overload, so a stat error counts as "not a regular file" and answers
  // 404 instead of throwing.
  if (!fs::is_regular_file(resolved, ec)) throw http::HttpError(404, "Asset file not found");
  return resolved;
}

fs::path resolve_temporary_asset_content_path(App& app, const std::string& temp_asset_id) {
  auto path = asset_service(app)->get_temporary_asset_path(temp_asset_id);
  if (!path) throw http::HttpError(404, "Temporary asset not found");
  return *path;
}

namespace routes {

http::Response list_assets(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto asset_type = chk.query_enum<AssetType>("asset_type");
  chk.done();
  return http::list_response(asset_service(app)->list_assets(asset_type));
}

http::Response get_asset_content(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const std::string asset_id = chk.path("asset_id");
  chk.done();
  const auto assets = asset_service(app);
  const auto settings = app.state.settings.get();
  const auto asset = assets->get_asset(asset_id);
  if (!asset) throw http::HttpError(404, "Asset not found");
  // The settings slot of the state is preferred; when it is empty, the asset service's own
  // settings give the assets folder.
  const fs::path path = resolve_asset_content_path(settings ? *settings : *assets->settings(), *asset);
  return http::download_response(path, asset->mime_type.value_or("application/octet-stream"), asset->original_name);
}

http::Response delete_asset(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const std::string asset_id = chk.path("asset_id");
  chk.done();
  const auto deleted_items = asset_service(app)->delete_asset(asset_id);
  if (!deleted_items) throw http::HttpError(404, "Asset not found");
  return http::record_response(DeleteAssetResponse{asset_id, *deleted_items});
}

http::Response upload_asset(App& app, http::Request& rq) {
  const auto assets = asset_service(app);
  ReceivedForm form = receive_form(rq, [&] { return assets->stage_upload(); });
  const auto asset_type = check_upload_form(rq, form);
  NewAsset request;
  request.original_filename = upload_filename(form);
  request.mime_type = form.content_type;
  request.asset_type = asset_type;
  request.usage = form.field("usage");
  // A language that is absent or empty defaults to "zh".
  request.language = form.field("language").value_or("zh");
  return http::record_response(assets->create_asset(request, std::move(*form.file)), 201);
}

http::Response upload_temporary_asset(App& app, http::Request& rq) {
  const auto assets = asset_service(app);
  ReceivedForm form = receive_form(rq, [&] { return assets->stage_temporary_upload(); });
  const auto asset_type = check_upload_form(rq, form);
  NewTemporaryAsset request;
  request.original_filename = upload_filename(form);
  request.mime_type = form.content_type;
  request.asset_type = asset_type;
  return http::record_response(assets->create_temporary_asset(request, std::move(*form.file)), 201);
}

http::Response get_temporary_asset_content(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const std::string temp_asset_id = chk.path("temp_asset_id");
  chk.done();
  const fs::path path = resolve_temporary_asset_content_path(app, temp_asset_id);
  const std::string filename = path.filename().string();
  // A temporary asset has no stored MIME type, so the type is guessed from the file name, with
  // application/octet-stream when the guess fails.
  return http::download_response(path, guess_mime_type(filename).value_or("application/octet-stream"), filename);
}

}  // namespace routes
}  // namespace tavirel_api
