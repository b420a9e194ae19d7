#pragma once
// GET and POST /api/projects-folder: the first-start question of where new
// projects, clones and imports put their code.
namespace rez::api {
class Routes;
}

namespace rez::code_folder {

void router(api::Routes& routes);

}  // namespace rez::code_folder
