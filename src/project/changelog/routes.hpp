#pragma once
// The routes of a project's changelog: its entries and its revision.
namespace rez::api {
class Routes;
}

namespace rez::changelog {

void router(api::Routes& routes);

}  // namespace rez::changelog
