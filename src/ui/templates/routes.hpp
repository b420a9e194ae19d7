#pragma once
// The templates module's routes: the PRD template catalogue for now.
namespace rez::api {
class Routes;
}
namespace rez::templates {
void router(api::Routes& routes);
}
