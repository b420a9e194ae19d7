#pragma once
// Whether this run keeps the knowledge graph in the graph service or on the
// service's older stores (the graph library's file store), from
// DOZ_IRODAZ and REZ_DEV.
#include <optional>
#include <string>

namespace rez::link {

// None: the graph service holds the knowledge graph; else why not.
std::optional<std::string> old_store_reason();

}  // namespace rez::link
