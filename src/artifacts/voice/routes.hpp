#pragma once
// The listening, podcast and narration routes. Not served yet: each answers
// 501, and the narration's and podcast brief's query records are declared,
// so a query that does not decode is refused before that.
namespace rez::api {
class Routes;
}

namespace rez::voice {

void router(api::Routes& routes);

}  // namespace rez::voice
