/*
 * Handlers for projects and their workspaces, each calling the ProjectService held in the app
 * state. Each handler reads its path and body through Checks and calls done() before the service
 * is reached. Calls that name a project id go through for_project, which turns
 * ProjectNotFoundError into 404. Listing and creating name no id and are not wrapped. Any other
 * exception passes through unchanged.
 */
#include "tavirel_api/app/project_routes.hpp"

#include <stdexcept>

#include "tavirel_api/http/checks.hpp"
#include "tavirel_api/projects/project_service.hpp"

namespace tavirel_api::routes {
namespace {

std::shared_ptr<ProjectService> projects_of(App& app) {
  auto service = app.state.projects.get();
  // Unlike the other route files, a missing service here throws logic_error.
  if (!service) throw std::logic_error("project service is not set up");
  return service;
}

// Runs `fn`, answering an unknown or unsafe project id with 404; nothing else is translated.
template <class Fn>
auto for_project(Fn&& fn) {
  try {
    return fn();
  } catch (const ProjectNotFoundError&) {
    throw http::HttpError(404, "Project not found");
  }
}

}  // namespace

http::Response list_projects(App& app, http::Request& rq) {
  http::Checks chk(rq);
  chk.done();
  return http::list_response(projects_of(app)->list_projects());
}

http::Response create_project(App& app, http::Request& rq) {
  http::Checks chk(rq);
  auto body = chk.body<CreateProjectRequest>();
  chk.done();
  // Only the name is taken from the body; the answer is 201 with the new project.
  return http::record_response(projects_of(app)->create_project(body.name), 201);
}

http::Response get_project(App& app, http::Request& rq) {
  http::Checks chk(rq);
  auto project_id = chk.path("project_id");
  chk.done();
  auto service = projects_of(app);
  // The service is fetched before for_project, so a missing service is not part of the error
  // mapping.
  return http::record_response(for_project([&] { return service->get_project(project_id); }));
}

http::Response update_project(App& app, http::Request& rq) {
  http::Checks chk(rq);
  auto project_id = chk.path("project_id");
  auto body = chk.body<UpdateProjectRequest>();
  chk.done();
  auto service = projects_of(app);
  return http::record_response(for_project([&] { return service->update_project(project_id, body.name); }));
}

http::Response get_project_workspace(App& app, http::Request& rq) {
  http::Checks chk(rq);
  auto project_id = chk.path("project_id");
  chk.done();
  auto service = projects_of(app);
  return http::record_response(for_project([&] { return service->get_workspace(project_id); }));
}

http::Response update_project_workspace(App& app, http::Request& rq) {
  http::Checks chk(rq);
  auto project_id = chk.path("project_id");
  auto body = chk.body<UpdateProjectWorkspaceRequest>();
  chk.done();
  auto service = projects_of(app);
  // The workspace in the body is passed whole to the service, and the answer is the record the
  // service returns.
  return http::record_response(
      for_project([&] { return service->update_workspace(project_id, body.workspace); }));
}

}  // namespace tavirel_api::routes
