#pragma once
// Handlers of the project routes: list, create, read and rename projects, read and save a
// project's workspace.
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/http/router.hpp"

namespace tavirel_api::routes {

http::Response list_projects(App& app, http::Request& rq);             // GET /api/projects
http::Response create_project(App& app, http::Request& rq);            // POST /api/projects (201)
http::Response get_project(App& app, http::Request& rq);               // GET /api/projects/{project_id}
http::Response update_project(App& app, http::Request& rq);            // PATCH /api/projects/{project_id}
http::Response get_project_workspace(App& app, http::Request& rq);     // GET /api/projects/{project_id}/workspace
http::Response update_project_workspace(App& app, http::Request& rq);  // PUT /api/projects/{project_id}/workspace

}  // namespace tavirel_api::routes
