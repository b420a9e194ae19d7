#pragma once
// The task rows of questions in the project's task list: every question
// has a task of kind "question" with the same id. This module fills the
// questions' task-row hooks and serves their routes.
namespace rez::api {
class Routes;
}

namespace rez::question_rows {

// Gives the questions their task rows (once is enough; again is harmless).
void install();

// install, then the question routes.
void router(api::Routes& routes);

}  // namespace rez::question_rows
