#pragma once
// A project's PRD over HTTP: the composed document with its numbers, task
// roll-ups and review gate; the lint; generation from a template; export
// as one file.
namespace rez::api {
class Routes;
}

namespace rez::prd_document {

void router(api::Routes& routes);

}  // namespace rez::prd_document
