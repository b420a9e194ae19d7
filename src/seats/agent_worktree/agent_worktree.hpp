#pragma once
// Agent worktrees: the git worktree of their own that agents work in, one
// per name under <projects root>/.worktrees/<project>/<name> on the branch
// "agent/<name>", so that their edits stay apart from the person's checkout
// and from each other. Opening or creating one, preparing it for agents,
// the provenance catalogue `.rez-catalog/worktrees.jsonl`, and the removal
// of one a failed start created. Everything here runs git: call it off the
// I/O threads.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "repo/worktree_tidy/tidy.hpp"

namespace rez::agent_worktree {

// The usable worktree name of a requested one: trimmed; letters, digits,
// '.', '_' and '-' kept, every run of other characters one '-' (none at
// either end). Refusals: "the worktree name is empty", "'<name>' has no
// usable characters for a worktree name", "'<name>' is not a usable
// worktree name — it must not contain '..'", "... must not start with '-'".
Result<std::string, std::string> worktree_name(std::string_view requested);

struct Opened {
  std::string name;               // the usable name
  std::filesystem::path folder;   // <base>/.worktrees/<project>/<name>
};
// The usable name and the worktree's folder; `.worktrees` is kept out of git
// (its own ignore file). Creates no worktree.
Result<Opened, std::string> open_for(const std::filesystem::path& base, std::string_view project_id,
                                     std::string_view requested);

// What is asked for: the name and the commit or branch a new one starts from.
struct Request {
  std::string name;
  std::optional<std::string> base;
};

// Who asked for a worktree and why, written once when it is created.
struct ProvenanceInput {
  std::string created_by;
  std::optional<std::string> task, purpose;
};

// One line of the catalogue; keys in this order, absent ones left out.
using Provenance = worktree_tidy::Provenance;

struct WorktreeInfo {
  std::string name;
  std::filesystem::path repo;    // the repository's folder
  std::filesystem::path folder;  // the worktree's own folder
  std::string branch;
  bool created = false;          // made by this call
};

// Opens the project's worktree of that name, or creates it from the
// repository (`repo`, as the project's settings name it: trimmed, absolute,
// holding .git) on the new untracked branch "agent/<name>" (checked out when
// the branch exists already), prepares it, and appends its provenance when
// it was created now. A folder there that git does not list as a worktree of
// the repository is refused: "<folder> exists but is not a worktree of this
// project's repository — pick another name, or remove that folder".
Result<WorktreeInfo, std::string> ensure(const std::filesystem::path& base, std::string_view project_id,
                                         const std::filesystem::path& repo, const Request& request,
                                         const std::optional<ProvenanceInput>& provenance);

// The system's hook in the worktree's agent settings, and that settings file
// kept out of commits; failures are ignored.
void prepare(const std::filesystem::path& folder);

std::filesystem::path catalog_path(const std::filesystem::path& base);
Result<void, std::string> append_provenance(const std::filesystem::path& base, const Provenance& record);
// The newest record of each worktree folder; lines that are not records
// are skipped; a missing file reads as empty.
std::map<std::string, Provenance> read_catalog(const std::filesystem::path& base);

// "seat:<seat>" for a seat, "agent:mcp" for the client "mcp", the client's
// own "agent:<x>" name, else "person" — or "agent:cli" when the caller holds
// the terminal credential: a program the service started is a tool, never
// the person.
std::string creator_label(std::string_view client, const std::optional<std::string>& seat, bool terminal = false);
// The first line (after a leading "Goal:"), trimmed, at most 160
// characters and "…"; none for an empty text.
std::optional<std::string> task_title(std::string_view task);
// What a start records of who asked for a worktree (its creator label), the
// task it is for (the task's id) and its purpose (the task text's title).
ProvenanceInput provenance_for(std::string_view created_by, const std::optional<std::string>& task,
                               const std::optional<std::string>& task_id);

// `git worktree remove` (never forced) of a worktree this start created;
// its outcome is the caller's to ignore.
Result<void, std::string> remove_created(const std::filesystem::path& repo, const std::filesystem::path& folder);

}  // namespace rez::agent_worktree
