#pragma once
// The file storage routes: GET /api/storage, POST /api/storage/test,
// /connect and /disk.
namespace rez::api {
class Routes;
}

namespace rez::file_storage {

void router(api::Routes& routes);

}  // namespace rez::file_storage
