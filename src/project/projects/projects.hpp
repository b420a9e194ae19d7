#pragma once
// Every project under a projects root, and the making of a new folder store.
//
// A project is a folder <root>/<id>: a folder store when it holds rez.json
// (and its id passes the store's rule, which keeps "workspace", "session"
// and "rez" for the root's own use), else a plain folder with project.json.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"
#include "store/handle/handle.hpp"

namespace rez::projects {

// The metas of every readable project, read from whole documents (a project
// whose document does not decode is left out), sorted by id (bytes, stable)
// and normalised. The meta carries the document's id whatever the folder is
// called. A missing root lists nothing; a root or entry that cannot be read
// is the system's error text.
Result<std::vector<project::Meta>> list(const std::filesystem::path& root);
// The same, decoding only the metas: a project with damaged steps is listed.
Result<std::vector<project::Meta>> list_meta(const std::filesystem::path& root);
// The same listing shared, not copied (in a scope, the one it holds).
std::shared_ptr<const Result<std::vector<project::Meta>>> list_meta_shared(const std::filesystem::path& root);

// While one lives on a thread, list_meta of a root answers there the
// listing it first made of that root: the several readers of one request
// (a hook event's guards, loop guard and graph push) pay one listing. The
// outermost of nested ones holds. Kept: the listing is taken from one kept
// between scopes while nothing it read has changed (the root's entries, a
// project's document or marker, the machine database, a save in this
// process), as the file system tells; a root it cannot watch, or the
// database road, is listed anew.
class ListingScope {
 public:
  enum class Reuse { ThisScope, Kept };
  explicit ListingScope(Reuse reuse = Reuse::ThisScope);
  ~ListingScope();
  ListingScope(const ListingScope&) = delete;
  ListingScope& operator=(const ListingScope&) = delete;

 private:
  bool outer_ = false;
};

// The kept listing of a root when it is fresh as it stands (no listing is
// made, no lock waited for); none when a scope would list anew.
std::shared_ptr<const Result<std::vector<project::Meta>>> kept_if_fresh(const std::filesystem::path& root);

// The listings kept scopes took from the kept one, and those they had to
// make (tests).
struct KeptCounts {
  std::uint64_t reused = 0, made = 0;
};
KeptCounts kept_counts();

// Opens the folder store of a new project and makes its folder; the marker
// and project.json are written by the first save. "project id '{id}' may
// only contain lowercase letters, digits, '-' and '_', and not be one of
// workspace, session, rez (the projects folder keeps those)".
Result<store::HandlePtr> create_project_store(const std::filesystem::path& root, std::string_view id);

}  // namespace rez::projects
