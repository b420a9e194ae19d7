#pragma once
// A project's knowledge-graph store as this process opens it: through the
// code-graph service once its client is installed (the project's file-store
// graph copied in the first time), else the machine's Postgres database
// when one is connected, else the file store of the project's `kg` folder;
// one open store per project for the whole process.
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::graph_store {
class GraphStore;
}

namespace rez::kg {

Result<std::shared_ptr<graph_store::GraphStore>> open_store(const std::filesystem::path& root,
                                                            std::string_view project_id);

}  // namespace rez::kg
