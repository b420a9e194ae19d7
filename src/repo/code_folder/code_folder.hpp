#pragma once
// Where a project's code goes: the folder of a new coding project's
// repository, the folder of a sub-project inside its parent's, and the
// parent repository's ignore entry for a nested repository.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::code_folder {

namespace fs = std::filesystem;

// The folder for a new coding project's repository: <root>/<id>/repo when
// that holds ".git"; else <code folder>/<id> when a code folder is
// configured (the given one, blank counting as none); else <root>/<id>/repo.
// The id passes the project id rule first.
Result<fs::path> repo_dir(const fs::path& root, std::string_view id, const std::optional<std::string>& code_folder);

// What the workspace document of a root says of where code goes, as stored:
// files.codeFolder, github.cloneRoot and the ids of its project types.
struct WorkspaceFolders {
  std::optional<std::string> code_folder;
  std::optional<std::string> clone_root;
  std::vector<std::string> project_types;
  bool projects_folder_asked = false;  // files.projectsFolderAsked
};
// The workspace document's reading, which the project model's configuration
// above this floor gives: filled by app/control_plane. Unset, the workspace
// sets nothing (no code folder, no clone folder, no project types), as an
// absent workspace document.
using WorkspaceReader = Result<WorkspaceFolders> (*)(const fs::path& root);
void set_workspace_reader(WorkspaceReader reader);
// The reader's answer; a workspace that does not load is its error.
Result<WorkspaceFolders> workspace_folders(const fs::path& root);
// The writer of the first-start answer, which the project model's
// configuration gives (filled by app/control_plane): files.codeFolder set
// to the folder when one is given, files.projectsFolderAsked set, the
// workspace document saved. Unset, nothing can be recorded.
using AnswerWriter = Status (*)(const fs::path& root, const std::optional<std::string>& folder);
void set_answer_writer(AnswerWriter writer);

// The Projects folder to offer: $HOME/Projects here.
std::string suggested_folder();
// The Windows rule as text: USERPROFILE (else home), separators "\", a
// home that is a Documents, My Documents or OneDrive folder or lies inside
// AppData climbs (never past a drive root), then "\Projects".
std::string suggested_windows(std::string_view userprofile, std::string_view home, std::string_view appdata);

// A code folder a source names: absolute, an existing folder, not inside
// the projects folder. Sentences name the folder and the source's label.
Result<fs::path> check_folder(std::string_view folder, std::string_view label, const fs::path& root);

// The first-start question's state: {folder, exists, asked, suggested,
// projectsRoot}.
json::Object projects_folder_view(const fs::path& root);
// The answer {folder} or {keep: true}: checked, the folder made, recorded;
// the view afterwards, or the refusal's sentence.
struct FolderChoice {
  std::optional<std::string> folder;
  bool keep = false;
  static const json::Record<FolderChoice>& json_record();
};
Result<json::Object> answer_projects_folder(const fs::path& root, const FolderChoice& choice);

// Where the project's repositories go: the project's codeFolder, else the
// workspace's files.codeFolder (each trimmed, blank counting as unset);
// none when neither is set (callers fall back to the projects root). A
// workspace that does not load is the error, and so is a folder the first
// source that sets one names that check_folder refuses (the next source is
// not tried).
Result<std::optional<fs::path>> resolve(const fs::path& root, const project::Meta& meta);
// The same with a folder the caller asks for first ("asked for"; blank
// counting as none) and the project document optional (none: no project
// setting). Here a workspace that does not load counts as setting nothing.
Result<std::optional<fs::path>> resolve(const fs::path& root, const project::Meta* meta, std::string_view asked);

// <base>/.worktrees/<id>: a plain join, nothing tested or made.
fs::path worktrees_dir(const fs::path& base, std::string_view id);
// Where the project's worktree of that name is: under the code folder's
// worktrees folder when it is there, else under the projects folder's when
// that is there, else the one of the project's repository's worktrees whose
// folder is named so; else where it would go (the code folder's worktrees
// folder, else the projects folder's). The project document is none when it
// cannot be loaded; a refused code folder is the answer only in that last step.
Result<fs::path> worktree_path(const fs::path& root, std::string_view id, const project::Meta* meta,
                               std::string_view name);
// Where `git init` makes the project's repository: <root>/<id>/repo when that
// holds ".git", else clone_dir's answer.
Result<fs::path> repo_dir(const fs::path& root, std::string_view id, const project::Meta* meta);
// Where a clone of the project's repository goes: <code folder>/<id>, else
// <root>/<id>/repo; a refused code folder is the refusal.
Result<fs::path> clone_dir(const fs::path& root, std::string_view id, const project::Meta* meta);

// Where a project-relative path lies in the project's code.
struct CodePath {
  fs::path path;
  bool in_repository = false;
  std::optional<fs::path> repository;  // with in_repository, unless path only
  std::string repo_relative;           // the repository-relative text, likewise
};
// The repository folder (scope's first entry, trimmed of "/" and "", put
// between it and the path), else the project's plain folder (its working
// folder, else an absolute repository text); none without either.
std::optional<CodePath> code_path(const project::Meta& meta, std::string_view relative, bool path_only);

// The folders of the repository's worktrees in git's order; empty when git
// fails.
std::vector<fs::path> repo_worktree_paths(const fs::path& repository);

// What a sub-project's folder is, as its parent's settings give it.
struct SubProjectFolder {
  enum class Kind { Plain, OwnRepository, InParentRepository };
  Kind kind = Kind::Plain;
  fs::path folder;
  fs::path parent_repo;     // InParentRepository
  std::string child_scope;  // InParentRepository
};

// The parent's resolved repository (none when it has none that resolves),
// its working folder and repository texts, and its scope list.
struct ParentFolders {
  std::optional<fs::path> repository;
  std::optional<std::string> working_dir;
  std::optional<std::string> repo;
  std::vector<std::string> scope;
};

// A parent with a repository: <repository>/<first scope, trimmed of "/" and
// "\">/<id> (child scope "<scope>/<id>"), or <repository>/<id> (child scope
// the id); own_repo makes it a repository of its own. A parent without one
// but with a plain folder (its working folder when not blank, else its
// absolute repository text): <plain folder>/<id>. Otherwise none.
std::optional<SubProjectFolder> sub_project_folder(const ParentFolders& parent, std::string_view id, bool own_repo);

// Adds "/<path>/" (the path without leading and trailing "/" and "\", each
// "\" turned into "/") to the repository's .gitignore on a line of its own
// unless a line of it, trimmed, is already that entry. "write <file>: <error>".
// An existing .gitignore that cannot be read is refused, never replaced.
Status ensure_ignored(const fs::path& repository, std::string_view relative);

}  // namespace rez::code_folder
