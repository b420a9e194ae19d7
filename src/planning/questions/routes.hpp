#pragma once
// The question routes: the Inbox of every project, a project's questions,
// the ask, one question, the answer, defer, dismiss, reopen and the wait.
namespace rez::api {
class Routes;
}

namespace rez::questions {

void router(api::Routes& routes);

}  // namespace rez::questions
