#pragma once
// The routes of a project's collections, records and documents: the record
// reads and writes under /api/projects/:id/c/, the declarations, and the
// technology choices. Each group binds its rows from its own routes_<group>.cpp.
namespace rez::api {
class Routes;
}

namespace rez::collections {

void router(api::Routes& routes);

}  // namespace rez::collections

namespace rez::project {

void bind_documents_routes(api::Routes& routes);     // technology layers
void bind_records_routes(api::Routes& routes);       // collection reads: list, record, export
void bind_record_write_routes(api::Routes& routes);  // collection writes, the task blocks' lift
void bind_collections_routes(api::Routes& routes);   // collection declarations

}  // namespace rez::project
