/*
 * Handles the categories and items of a library through the LibraryService held in the app state.
 * Each handler reads library_type from the path as an enum, along with any other path values and
 * body, calls done(), and only then calls the service. Category errors are mapped in one place, by
 * with_category_name: not found answers 404, an existing name 409, and a blank name a validation
 * error on path.category_name. Item handlers catch their errors directly: a missing item answers
 * 404, and a failed asset validation answers 400 with the service's message. Any other exception
 * passes through unchanged.
 */
#include "tavirel_api/app/library_routes.hpp"

#include "tavirel_api/assets/library.hpp"
#include "tavirel_api/http/checks.hpp"

namespace tavirel_api::routes {

namespace {

// A missing service throws runtime_error, which is not one of the errors mapped in this file.
std::shared_ptr<LibraryService> library_service(App& app) {
  auto library = app.state.library.get();
  if (!library) throw std::runtime_error("the library service is not available");
  return library;
}

// A category name from the path that is blank after trimming is bad input, not a server fault.
// Every other error, a stored row that can't be read back included, stays a server fault.
template <class F>
auto with_category_name(const std::string& category_name, F&& call) {
  // Lets call's result or exception pass through, converting only the three category errors listed
  // below.
  try {
    return call();
  } catch (const LibraryCategoryNotFoundError&) {
    throw http::HttpError(404, "Library category not found");
  } catch (const LibraryCategoryExistsError&) {
    throw http::HttpError(409, "Library category already exists");
  } catch (const LibraryNameBlankError& e) {
    // The failure points at path.category_name and carries the service's message and the value
    // sent, so the client can see which input was refused.
    rec::Failures failures;
    const rec::Path root = rec::root("path");
    rec::add_rule_failure(failures, root.child("category_name"), e.what(), category_name);
    throw rec::ValidationError(std::move(failures));
  }
}

}  // namespace

http::Response list_library_categories(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto library_type = chk.path_enum<LibraryType>("library_type");
  chk.done();
  return http::list_response(library_service(app)->list_categories(library_type));
}

http::Response create_library_category(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto library_type = chk.path_enum<LibraryType>("library_type");
  const auto request = chk.body<LibraryCategoryRequest>();
  chk.done();
  // Answers 201 with the created category.
  return http::record_response(library_service(app)->create_category(library_type, request.name), 201);
}

http::Response rename_library_category(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto library_type = chk.path_enum<LibraryType>("library_type");
  const std::string category_name = chk.path("category_name");
  const auto request = chk.body<LibraryCategoryRequest>();
  chk.done();
  const auto library = library_service(app);
  return http::record_response(with_category_name(
      category_name, [&] { return library->rename_category(library_type, category_name, request.name); }));
}

http::Response delete_library_category(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto library_type = chk.path_enum<LibraryType>("library_type");
  const std::string category_name = chk.path("category_name");
  chk.done();
  const auto library = library_service(app);
  // The count of items removed with the category is echoed as deleted_items.
  const std::int64_t deleted =
      with_category_name(category_name, [&] { return library->delete_category(library_type, category_name); });
  return http::json_response(Json{{"deleted_category", category_name}, {"deleted_items", deleted}});
}

http::Response list_library_items(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto library_type = chk.path_enum<LibraryType>("library_type");
  chk.done();
  return http::list_response(library_service(app)->list_items(library_type));
}

http::Response create_library_item(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto library_type = chk.path_enum<LibraryType>("library_type");
  const auto request = chk.body<CreateLibraryItemRequest>();
  chk.done();
  try {
    return http::record_response(library_service(app)->create_item(library_type, request), 201);
  } catch (const LibraryAssetValidationError& e) {
    throw http::HttpError(400, e.what());
  }
}

http::Response update_library_item(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto library_type = chk.path_enum<LibraryType>("library_type");
  const std::string item_id = chk.path("item_id");
  const auto request = chk.body<UpdateLibraryItemRequest>();
  chk.done();
  try {
    return http::record_response(library_service(app)->update_item(library_type, item_id, request));
  } catch (const LibraryItemNotFoundError&) {
    throw http::HttpError(404, "Library item not found");
  } catch (const LibraryAssetValidationError& e) {
    throw http::HttpError(400, e.what());
  }
}

http::Response delete_library_item(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto library_type = chk.path_enum<LibraryType>("library_type");
  const std::string item_id = chk.path("item_id");
  chk.done();
  try {
    library_service(app)->delete_item(library_type, item_id);
  } catch (const LibraryItemNotFoundError&) {
    throw http::HttpError(404, "Library item not found");
  }
  // On success the deleted id is echoed back in the JSON body.
  return http::json_response(Json{{"deleted_item", item_id}});
}

}  // namespace tavirel_api::routes
