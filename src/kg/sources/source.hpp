#pragma once
// The interface every knowledge-graph source implements, the context a
// job hands it and what it gives back. A source keeps no state of its own:
// one shared instance serves every job, and it borrows the context for the
// length of one call.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "kg/kg_sources/kg_sources.hpp"
#include "zid/jobs/jobs.hpp"
#include "zid/model/model.hpp"

namespace rez::project {
struct Project;
}
namespace rez::graph_store {
class GraphStore;
}
namespace rez::walk {
class WalkMemo;
}
namespace rez::kg_scope {
struct GraphScope;
}

namespace rez::sources {

namespace fs = std::filesystem;

struct SourceContext {
  // The project's repository folder, when its meta names one that exists.
  std::optional<fs::path> repo;
  // What this source returned as its cursor on its last good run.
  std::optional<json::Value> cursor;
  fs::path root;  // the projects folder
  std::string project_id;
  const project::Project* project = nullptr;  // loaded once per job
  // Whether the project's graph already holds a node (earlier sources of
  // the same job count).
  std::function<bool(std::string_view)> has_node;
  // Repository paths a watcher's job asks about.
  std::optional<std::vector<std::string>> changed_paths;
  jobs::JobMode mode = jobs::JobMode::Full;
  bool razud_done = false;
  std::optional<bool> deep;
  // The project's graph store, for a source that must read what it wrote
  // before (null outside a job).
  graph_store::GraphStore* store = nullptr;
  // The job's walks of the repository, shared by its sources (null: each
  // source walks for itself).
  walk::WalkMemo* walks = nullptr;
  // The project's graph scope, worked out once for the job (null: the
  // source works it out; see scope_of).
  const kg_scope::GraphScope* scope = nullptr;
  // The job named this source among the ones it runs.
  bool named = false;
};

struct SourceOutput {
  model::Batch batch;
  std::vector<std::string> warnings;
  json::Value cursor;  // null: the source keeps none
  // What the run did, in the source's own words (null: nothing to tell);
  // the pipeline logs it.
  json::Value summary;
  // The cursor the source was lent stands as it is (`cursor` is not
  // looked at): a run that changed nothing the cursor tells copies none.
  bool cursor_kept = false;
};

class Source {
 public:
  virtual ~Source() = default;
  virtual std::string_view id() const = 0;
  virtual std::string_view label() const = 0;
  virtual std::vector<std::string_view> kinds() const = 0;
  virtual kg_sources::Exportable exportable() const = 0;
  virtual bool applies(const SourceContext& cx) const = 0;
  virtual Result<SourceOutput> collect(const SourceContext& cx) const = 0;
};

// A source whose id, label, kinds and exportability are its registry row.
class RegisteredSource : public Source {
 public:
  explicit RegisteredSource(std::string_view id);
  std::string_view id() const override { return info_->id; }
  std::string_view label() const override { return info_->label; }
  std::vector<std::string_view> kinds() const override { return info_->kinds; }
  kg_sources::Exportable exportable() const override { return info_->exportable; }
  bool applies(const SourceContext&) const override { return true; }

 private:
  const kg_sources::SourceInfo* info_;
};

}  // namespace rez::sources
