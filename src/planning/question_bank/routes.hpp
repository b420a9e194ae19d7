#pragma once
// The question bank's routes: its listing, saving and removing an entry,
// and adding bank questions to a project's brainstorm.
namespace rez::api {
class Routes;
}

namespace rez::question_bank {

void router(api::Routes& routes);

}  // namespace rez::question_bank
