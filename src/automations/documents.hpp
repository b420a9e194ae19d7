#pragma once
// Automation documents as files: one JSON file per automation, the
// machine-wide ones in the per-user configuration folder's `automations`,
// a project's own in its `.rez/automations`. Checking a document, listing a
// folder, writing one whole, making a new one with a fresh id, switching
// one on or off, and the held state over the approvals document
// `automations-approved.json` ({"approved": {"<project>/<id>": digest}}):
// a project's automation is held until its current document is approved.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::automations {

namespace fs = std::filesystem;

// A project the store knows, with the folder its `.rez/automations` is in:
// the project's repository folder, else the project's own folder.
struct ProjectFolder {
  std::string id;
  fs::path folder;
};

// Where automations live: the machine-wide folder, the approvals document
// and the projects' folders.
struct Store {
  fs::path machine_folder;
  fs::path approvals;
  std::function<Result<fs::path>(std::string_view project_id)> project_folder;
  std::function<std::vector<ProjectFolder>()> projects;
};
// The store of a projects root: the per-user configuration folder's
// `automations` and `automations-approved.json`, each project's automations
// in its repository folder (where they travel with clones and pulls), else
// in <root>/<id>.
Store approved_store(const fs::path& projects_root);
// The folder a project's `.rez/automations` is in: the repository its
// document names (`repo`, else a `workingDir` holding `.git`), else
// <root>/<id>/repo when that holds `.git`, else <root>/<id>.
fs::path automations_base(const fs::path& projects_root, std::string_view project_id);

// A listed automation: its file, its project (none: machine-wide), its
// document when it reads as an automation, else the problems.
struct AutomationEntry {
  std::string id;
  fs::path path;
  std::optional<std::string> project;
  std::optional<json::Value> document;
  std::vector<std::string> problems;
  bool held = false;
  // The approval digests of the document as read (the canonical one and the
  // stored order's), worked out once with the folder's listing.
  std::string digest, stored_digest;
};

// A failure: the problems of a document, or one sentence; its kind is the
// code the routes answer with (not_found, invalid, conflict, cap,
// no_folder, io; empty: invalid with problems, else io), a conflict
// carrying the stored entry.
struct AutomationError {
  std::vector<std::string> problems;
  std::string sentence;
  std::string code;
  std::optional<AutomationEntry> current;
};
// The failure's code: its kind, else invalid with problems, else io.
std::string error_code(const AutomationError& e);
// The failure as one sentence (problems joined by "; ").
std::string error_text(const AutomationError& e);
template <class T>
using Done = Result<T, AutomationError>;

// Null members dropped at any depth (not scope.project; nothing inside
// action.body is looked at).
json::Value normalize_document(const json::Value& doc);
// Every problem of the document as "path: message": its format member by
// member (a new one has no id, version, author or times of its own), then,
// when that holds, the checks its registered action kind and trigger kind
// add; empty when it is valid.
std::vector<std::string> validate_document(const json::Value& doc, bool is_new = false);
// "auto_" and 8 characters of a-z and 0-9.
std::string new_id();
// "auto_" and 6 to 12 characters of a-z and 0-9.
bool is_valid_id(std::string_view id);
// The automation a folder's file name holds: its stem, for a name that ends
// in ".json" with a stem of 1 to 64 ASCII letters, digits, '-' and '_';
// none for any other name.
std::optional<std::string> file_id(std::string_view name);
// Up to 20 draws of new_id, the first not taken.
std::optional<std::string> free_id(const std::set<std::string, std::less<>>& taken);
// SHA-256 (64 hex digits) of the compact document without its two times.
std::string approval_digest(const json::Value& doc);

// The project's automations folder: its folder and `.rez/automations`.
Result<fs::path> project_folder(const Store& store, std::string_view project_id);
// The entries of one folder: at most 400 files in name order. A folder
// whose files' names, sizes and times are as at its last listing is not
// read again.
std::vector<AutomationEntry> list_folder(const fs::path& folder, const std::optional<std::string>& project);
// Every automation: machine-wide first, then each project's; held set.
std::vector<AutomationEntry> list_all(const Store& store);
void held_flags(const Store& store, std::vector<AutomationEntry>& entries);

// <folder>/<id>.json written whole after the checks.
Done<AutomationEntry> write_document(const fs::path& folder, const std::optional<std::string>& project,
                                     std::string_view id, const json::Value& doc);
// The approval of the automation's document recorded.
Result<void> approve(const Store& store, std::string_view project_id, std::string_view id, const json::Value& doc);

struct CreateOptions {
  std::string created_by = "owner";
  std::optional<std::string> proposed_by;
  bool disabled = false;
  bool approve = true;
};
// The process-wide write lock of automation creation and switching.
std::mutex& write_lock();
// A new automation from a document (its folder chosen by scope.project);
// `before` runs first under the write lock and may give an entry to answer
// instead (a search again under the lock).
Done<AutomationEntry> write_new(const Store& store, const json::Value& doc, const CreateOptions& options,
                                const std::function<std::optional<AutomationEntry>()>& before = {});
// The automation switched on or off (written only when it changes).
Done<AutomationEntry> edit_document(const Store& store, std::string_view id, bool enabled);
// The entry of that id among all automations, held set; none when no
// file has it.
std::optional<AutomationEntry> find_by_id(const Store& store, std::string_view id);
// A whole new document for the automation of that id, under the write
// lock: a base (the updatedAt the caller read) that is not the stored one
// is a conflict; the fields the store owns are kept from the stored file;
// the project cannot change; an edit of an approved automation, or one
// that switches it on, approves it here.
Done<AutomationEntry> replace_document(const Store& store, std::string_view id, const json::Value& doc,
                                       const std::optional<std::string>& base);
// The Inbox question that decided a proposal linked on it as `proposal`
// ({question, answer, answeredAt, answeredBy}); an approved automation
// stays approved.
Done<AutomationEntry> link_proposal(const Store& store, std::string_view id, const json::Value& link);
// The automation's file removed, and its approval with it.
Done<AutomationEntry> remove_document(const Store& store, std::string_view id);

}  // namespace rez::automations
