#pragma once
// What the service lends the graph library before it uses a project's
// knowledge graph: the secret reader (the vault entry of a name, as the
// active back end reveals it) and the HTTP client of the remote embedder.
namespace rez::kg {

// Once per process; later calls do nothing.
void install_graph_hooks();

}  // namespace rez::kg
