/*
 * Keeps automations as one JSON file each, in a machine-wide folder or in a project's
 * .rez/automations, and keeps the approvals of project automations in a separate file. Listing
 * reads the folders through a cache into entries that carry either a document or its problems, and
 * held_flags then compares digests with the approvals. Creating and changing take write_lock, work
 * on a fresh listing, write through write_document, record an approval where one is due and set
 * the held flag on the result. An approval belongs to a digest of the content, so a file changed
 * by other means becomes held again.
 */
#include "automations/documents.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "automations/automation_spec.hpp"
#include "automations/guard.hpp"
#include "automations/registry.hpp"
#include "base/json/parse.hpp"
#include "base/json_file/json_file.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "control/machine_token/machine_token.hpp"
#include "project/project_store/project.hpp"
#include "store/digest/digest.hpp"

namespace rez::automations {

namespace {

// A listing stops at 400 files, well above the 50 and 200 that write_new allows, since files can
// also reach a folder without going through it. 262144 bytes are the 256 KB named in the messages.
constexpr std::size_t kFolderFiles = 400;
constexpr std::size_t kProjectLimit = 50;
constexpr std::size_t kMachineLimit = 200;
constexpr std::size_t kFileLimit = 262144;
constexpr std::string_view kIdChars = "abcdefghijklmnopqrstuvwxyz0123456789";

// A refusal with one sentence and a code, for failures that are not about the document's content;
// invalid() below carries the list of problems instead.
std::unexpected<AutomationError> automation_refusal(std::string sentence, std::string code = "io") {
  return std::unexpected(AutomationError{{}, std::move(sentence), std::move(code), std::nullopt});
}
std::unexpected<AutomationError> invalid(std::vector<std::string> problems) {
  return std::unexpected(AutomationError{std::move(problems), {}, "invalid", std::nullopt});
}

const json::Value* field(const json::Value& v, std::string_view key) { return v.find(key); }


// Whether the document reads as an automation: the checks, and the members
// every stored automation carries.
std::vector<std::string> read_problems(const json::Value& doc) {
  // False because a stored document is checked here, not one about to be created.
  return validate_document(doc, false);
}

// The project a document says it belongs to: none for a missing scope, a
// null or any other value than a text.
std::optional<std::string> scope_project(const json::Value& doc) {
  const json::Value* s = doc.find("scope");
  const json::Value* p = s ? s->find("project") : nullptr;
  if (p && p->is_string()) return p->as_string();
  return std::nullopt;
}

// The checks of a file where it lies: its id is its name, and its scope is
// the folder's.
std::vector<std::string> file_problems(const json::Value& doc, std::string_view stem,
                                       const std::optional<std::string>& project) {
  std::vector<std::string> problems = read_problems(doc);
  if (!doc.is_object()) return problems;
  // A missing id or one of the wrong form is not compared with the file name; only a well-formed
  // id that differs from it adds this problem.
  if (const json::Value* id = field(doc, "id"); id && id->is_string()) {
    if (is_valid_id(id->as_string()) && id->as_string() != stem)
      problems.push_back("id: the file is named " + std::string(stem) + ".json but the document says " +
                         id->as_string());
  }
  const std::optional<std::string> says = scope_project(doc);
  if (!project && says)
    problems.push_back("scope.project: the file is in the machine-wide folder but says project '" + *says + "'");
  if (project && !says)
    problems.push_back("scope.project: the file is in the folder of project '" + *project +
                       "' but says it is machine-wide");
  if (project && says && *says != *project)
    problems.push_back("scope.project: the file is in the folder of project '" + *project + "' but says project '" +
                       *says + "'");
  return problems;
}

std::string now_ms_text() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return time::rfc3339_ms_from_unix_ms(ms);
}

// A missing, unreadable or malformed approvals file reads as no approvals, so project automations
// are then held rather than let through.
json::Object approvals_of(const Store& store) {
  std::string text;
  if (auto read = json_file::read_text(store.approvals); read && *read) text = std::move(**read);
  auto v = json::parse(text);
  if (!v || !v->is_object()) return {};
  const json::Value* a = v->find("approved");
  return a && a->is_object() ? a->as_object() : json::Object{};
}

// Declared ahead because entry_of needs it; the body stands further down in the same unnamed
// namespace.
std::string stored_order_digest(const json::Value& doc);

// Reads one file into an entry and reports each failure as a problem on it, so one bad file does
// not stop a listing. The document is set only when there are no problems, and callers use its
// presence as the sign of a usable automation.
AutomationEntry entry_of(const fs::path& file, const std::optional<std::string>& project) {
  AutomationEntry e;
  e.id = file.stem().string();
  e.path = file;
  e.project = project;
  std::error_code sec;
  // The size is looked at before the file is read, so a huge file is not loaded. The limit itself
  // passes; 300000 bytes are refused as 292 KB, since the division rounds down.
  if (const auto size = fs::file_size(file, sec); !sec && size > kFileLimit) {
    e.problems.push_back("the file is " + std::to_string(size / 1024) +
                         " KB; an automation is a few hundred bytes (at most 256 KB)");
    return e;
  }
  auto text = json_file::read_text(file);
  if (!text || !*text) {
    e.problems.push_back(text ? "read " + file.string() + ": the file is gone" : text.error());
    return e;
  }
  auto v = json::parse(**text);
  if (!v) {
    e.problems.push_back(v.error().text());
    return e;
  }
  e.problems = file_problems(*v, e.id, project);
  if (e.problems.empty()) {
    // Both digests are taken before the document is moved into the entry; after the move there
    // would be nothing left to hash.
    e.digest = approval_digest(*v);
    e.stored_digest = stored_order_digest(*v);
    e.document = std::move(*v);
  }
  return e;
}

// The error_code form does not throw: a path that cannot be looked at counts as no folder.
// holds_git works the same way.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool holds_git(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p / ".git", ec);
}

}  // namespace

// Problems win over the sentence, because an invalid document carries its text only in the list.
std::string error_text(const AutomationError& e) {
  if (!e.problems.empty()) return text::join(e.problems, "; ");
  return e.sentence;
}

// An error without a code is named by its shape: "invalid" when it lists problems, otherwise "io".
std::string error_code(const AutomationError& e) {
  if (!e.code.empty()) return e.code;
  return e.problems.empty() ? "io" : "invalid";
}

// Picks the folder under which a project's .rez/automations lies. The project's repo comes first
// if it is an absolute path to a folder, then its working_dir if that also holds .git, then the
// project's own "repo" subfolder if it holds .git, and last the project folder itself. A relative
// or vanished path falls through to the next choice.
fs::path automations_base(const fs::path& projects_root, std::string_view project_id) {
  const fs::path own = projects_root / std::string(project_id);
  if (auto meta = project::get_meta(projects_root, project_id)) {
    // The loop goes over the addresses of the two members, so the comparison below can tell which
    // one is at hand and ask for .git only in the working_dir.
    for (const auto* named : {&meta->repo, &meta->working_dir}) {
      if (!*named) continue;
      const fs::path p(std::string(text::trim(**named)));
      if (p.is_absolute() && is_dir(p) && (named == &meta->repo || holds_git(p))) return p;
    }
  }
  if (holds_git(own / "repo")) return own / "repo";
  return own;
}

Store approved_store(const fs::path& projects_root) {
  Store s;
  const fs::path config = paths::rez_config_dir();
  s.machine_folder = config / "automations";
  s.approvals = config / "automations-approved.json";
  // Both functions capture the root by value, since they live on in the returned Store after the
  // argument is gone.
  s.project_folder = [projects_root](std::string_view id) -> Result<fs::path> {
    // The id becomes one path component, so a slash, "." or ".." is refused; any of them could
    // name a folder other than a direct child of the root.
    if (id.empty() || id.find('/') != std::string_view::npos || id == "." || id == "..")
      return fail("no such project: " + std::string(id));
    if (!is_dir(projects_root / std::string(id))) return fail("no such project: " + std::string(id));
    return automations_base(projects_root, id);
  };
  s.projects = [projects_root]() {
    std::vector<ProjectFolder> out;
    std::error_code ec;
    // Stepping with an error code ends the loop on a failure instead of throwing, and the projects
    // read so far are kept.
    for (fs::directory_iterator it(projects_root, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code dec;
      if (!it->is_directory(dec)) continue;
      const std::string name = it->path().filename().string();
      if (name.starts_with('.')) continue;
      out.push_back({name, automations_base(projects_root, name)});
    }
    // Directory order is not fixed. Sorting makes it certain which project list_all credits with a
    // folder that two projects share: the one with the smaller id.
    std::sort(out.begin(), out.end(), [](const ProjectFolder& a, const ProjectFolder& b) { return a.id < b.id; });
    return out;
  };
  return s;
}

json::Value normalize_document(const json::Value& doc) { return automation_spec::normalize(doc); }

// Works in two stages. Format problems end the check at once, so the registered action and trigger
// kinds only ever see a document that keeps the format. Their checks get the normalized form, and
// a kind with nothing registered adds no problems.
std::vector<std::string> validate_document(const json::Value& doc, bool is_new) {
  std::vector<std::string> out;
  for (const auto& p : automation_spec::validate(doc, is_new, action_kinds()))
    out.push_back(automation_spec::problem_text(p));
  if (!out.empty()) return out;
  // What the registered kinds add for their own part, on a document that
  // keeps the format: the action's kind judges the action, the trigger
  // kind's check the trigger.
  const json::Value normal = automation_spec::normalize(doc);
  const json::Value* action = normal.find("action");
  const json::Value* akind = action ? action->find("kind") : nullptr;
  if (akind && akind->is_string())
    if (auto kind = action_for(akind->as_string()))
      for (auto& problem : kind->validate(*action)) out.push_back(std::move(problem));
  const json::Value* trigger = normal.find("trigger");
  const json::Value* tkind = trigger ? trigger->find("kind") : nullptr;
  // The trigger travels as a json::Value inside std::any, so a registered check has to cast it
  // back to exactly that type.
  if (tkind && tkind->is_string())
    if (TriggerCheck check = trigger_check(tkind->as_string()))
      for (const auto& problem : check(std::any(*trigger))) out.push_back(problem.field + ": " + problem.sentence);
  return out;
}

// Makes "auto_" and 8 characters, 13 in all. Each random byte picks one of 36 characters by its
// remainder: 37 gives 1, which is "b". If dropped bytes leave the id short, the outer loop draws
// 16 more.
std::string new_id() {
  std::string id = "auto_";
  while (id.size() < 13) {
    const std::string bytes = machine_token::random_bytes(16);
    for (unsigned char b : bytes) {
      // 252 = 7 * 36: the bytes above are drawn again, so each character is uniform.
      if (b >= 252) continue;
      id += kIdChars[b % kIdChars.size()];
      if (id.size() == 13) break;
    }
  }
  return id;
}

bool is_valid_id(std::string_view id) { return automation_spec::is_automation_id(id); }

// Takes the id from a file name, or nothing if the file is not to be listed. "nightly.json" gives
// "nightly"; ".json" has an empty stem and "a.b.json" a dot in it, so both are passed over.
std::optional<std::string> file_id(std::string_view name) {
  if (!name.ends_with(".json")) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - 5);
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  if (stem.empty() || stem.size() > 64 || !std::all_of(stem.begin(), stem.end(), allowed)) return std::nullopt;
  return std::string(stem);
}

// Gives up after 20 clashes instead of looping on; the caller turns the empty result into a
// refusal.
std::optional<std::string> free_id(const std::set<std::string, std::less<>>& taken) {
  for (int i = 0; i < 20; ++i)
    if (std::string id = new_id(); !taken.contains(id)) return id;
  return std::nullopt;
}

std::string approval_digest(const json::Value& doc) { return definition_hash(doc); }

namespace {
// The digest approvals were once recorded under: the compact document in
// its members' stored order. An approval recorded so still holds for the
// very same document.
std::string stored_order_digest(const json::Value& doc) {
  // The two times are left out of a copy, so a write that changes nothing else keeps the digest.
  json::Value copy = doc;
  if (json::Object* o = copy.get_object()) {
    o->erase("createdAt");
    o->erase("updatedAt");
  }
  return store::digest::sha256_hex(json::write(copy));
}
}  // namespace

// Only builds the path; the folder need not exist yet, as write_document creates it.
Result<fs::path> project_folder(const Store& store, std::string_view project_id) {
  auto folder = store.project_folder(project_id);
  if (!folder) return std::unexpected(folder.error());
  return *folder / ".rez" / "automations";
}

namespace {

// What a folder's listing depends on: each file's name, inode, size and
// times (documents are replaced by rename, so a new one has a new inode).
struct FolderPrint {
  std::string name;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FolderPrint&) const = default;
};

struct FolderListing {
  std::vector<FolderPrint> prints;
  std::vector<AutomationEntry> entries;
};

// On reaching this many folders the whole cache is emptied, which costs a fresh read but no
// bookkeeping of which folder was used last.
constexpr std::size_t kCachedFolders = 512;

struct FolderCache {
  std::mutex m;
  // The project is part of the key because the scope problems of an entry depend on it, so the
  // same folder can give different entries for two projects.
  std::map<std::pair<std::string, std::optional<std::string>>, FolderListing> by_folder;
};
FolderCache& folder_cache() {
  static FolderCache c;
  return c;
}

}  // namespace

// Takes a print of each file first and returns the cached entries if all prints match; otherwise
// it reads every file again. A folder that cannot be opened gives an empty list. The held flags
// are not settled here, as approvals can change while the folder does not.
std::vector<AutomationEntry> list_folder(const fs::path& folder, const std::optional<std::string>& project) {
  // One open of the folder; each file looked at by its name inside it (no
  // walk of the whole path per file).
  std::vector<FolderPrint> prints;
  if (DIR* dir = ::opendir(folder.c_str())) {
    const int fd = ::dirfd(dir);
    while (const dirent* ent = ::readdir(dir)) {
      const std::string_view name(ent->d_name);
      if (!file_id(name)) continue;
      // Flag 0 follows symbolic links, so a link to a regular file is listed, while folders and
      // the like are skipped.
      struct stat st;
      if (::fstatat(fd, ent->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      prints.push_back(FolderPrint{std::string(name), static_cast<std::uint64_t>(st.st_ino),
                                   static_cast<std::uint64_t>(st.st_size),
                                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec});
    }
    ::closedir(dir);
  }
  // Sorting comes before the cut, so the same 400 names stay in the list, and it lets two prints
  // of an unchanged folder compare equal whatever order readdir gave.
  std::sort(prints.begin(), prints.end(), [](const FolderPrint& a, const FolderPrint& b) { return a.name < b.name; });
  if (prints.size() > kFolderFiles) prints.resize(kFolderFiles);
  auto key = std::make_pair(folder.string(), project);
  auto& cache = folder_cache();
  {
    // The lock ends with this block, so files are read without it. Two threads may then read the
    // same folder at once, and the later result stays in the cache.
    std::lock_guard lk(cache.m);
    if (auto it = cache.by_folder.find(key); it != cache.by_folder.end() && it->second.prints == prints)
      return it->second.entries;
  }
  std::vector<AutomationEntry> out;
  out.reserve(prints.size());
  for (const auto& p : prints) out.push_back(entry_of(folder / p.name, project));
  std::lock_guard lk(cache.m);
  if (cache.by_folder.size() >= kCachedFolders) cache.by_folder.clear();
  // The prints date from before the files were read. A file replaced in between leaves an old
  // print here, so the next listing sees a difference and reads again.
  cache.by_folder[std::move(key)] = FolderListing{std::move(prints), out};
  return out;
}

// Decides which entries wait for approval. Machine-wide entries and those without a document are
// not held; a project entry is held unless the approvals carry its current digest or the one in
// stored order, under a key such as "shop/auto_ab12cd34".
void held_flags(const Store& store, std::vector<AutomationEntry>& entries) {
  const json::Object approved = approvals_of(store);
  for (auto& e : entries) {
    e.held = false;
    if (!e.project || !e.document) continue;
    const json::Value* d = approved.find(*e.project + "/" + e.id);
    if (!d || !d->is_string()) {
      e.held = true;
      continue;
    }
    // Entries from entry_of bring their digests along; an empty one is worked out here and kept on
    // the entry.
    const std::string& digest = e.digest.empty() ? (e.digest = approval_digest(*e.document)) : e.digest;
    if (d->as_string() == digest) continue;
    const std::string& stored =
        e.stored_digest.empty() ? (e.stored_digest = stored_order_digest(*e.document)) : e.stored_digest;
    e.held = d->as_string() != stored;
  }
}

std::vector<AutomationEntry> list_all(const Store& store) {
  std::vector<AutomationEntry> all = list_folder(store.machine_folder, std::nullopt);
  // A folder two projects name (one repository for both) is listed once:
  // told apart by its device and inode, one stat each.
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  for (const auto& p : store.projects()) {
    const fs::path folder = p.folder / ".rez/automations";
    struct stat st;
    // A project without an automations folder is skipped here, before it could take a place in the
    // set.
    if (::stat(folder.c_str(), &st) != 0) continue;
    if (!seen.insert({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}).second) continue;
    auto entries = list_folder(folder, p.id);
    all.insert(all.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  }
  held_flags(store, all);
  return all;
}

// Checks the document against the file name and folder it is meant for before touching the disk,
// so a refused document leaves the old file as it was.
Done<AutomationEntry> write_document(const fs::path& folder, const std::optional<std::string>& project,
                                     std::string_view id, const json::Value& doc) {
  if (auto problems = file_problems(doc, id, project); !problems.empty()) return invalid(std::move(problems));
  const std::string text = json::write_pretty(doc) + "\n";
  if (text.size() > kFileLimit) return invalid({"an automation is at most 256 KB as a file"});
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return automation_refusal("create " + folder.string() + ": " + ec.message());
  const fs::path file = folder / (std::string(id) + ".json");
  if (auto ok = paths::write_atomic(file, text); !ok) return automation_refusal(ok.error().message);
  // Read back from the disk, so the caller gets the digests and document that a later listing
  // would show, and approvals are recorded for what the file really says.
  return entry_of(file, project);
}

// Reads the approvals, changes one and writes them all back without taking a lock. The callers
// here hold write_lock, without which two approvals at once could lose one. An approval already in
// place causes no write.
Result<void> approve(const Store& store, std::string_view project_id, std::string_view id, const json::Value& doc) {
  json::Object approved = approvals_of(store);
  const std::string key = std::string(project_id) + "/" + std::string(id);
  const std::string digest = approval_digest(doc);
  if (const json::Value* d = approved.find(key); d && d->is_string() && d->as_string() == digest) return {};
  approved.set(key, digest);
  std::error_code ec;
  fs::create_directories(store.approvals.parent_path(), ec);
  return paths::write_atomic(store.approvals,
                             json::write_pretty(json::Value(json::Object{{"approved", std::move(approved)}})) + "\n",
                             0600);
}

// One lock for all stores in this process. It is not recursive, so a function that takes it must
// not be called while it is held.
std::mutex& write_lock() {
  static std::mutex m;
  return m;
}

Done<AutomationEntry> write_new(const Store& store, const json::Value& doc, const CreateOptions& options,
                                const std::function<std::optional<AutomationEntry>()>& before) {
  // What the store writes itself is not the caller's to give.
  json::Value normal = normalize_document(doc);
  if (json::Object* o = normal.get_object())
    for (std::string_view k : {"version", "id", "createdBy", "proposedBy", "proposal", "createdAt", "updatedAt"})
      o->erase(k);
  // Done before the lock is taken, so a bad document is refused without waiting for other writers.
  if (auto problems = validate_document(normal, true); !problems.empty()) return invalid(std::move(problems));
  std::lock_guard<std::mutex> lock(write_lock());
  // Runs under the lock, so looking for an existing automation and creating a new one form a
  // single step. It must not call anything that takes write_lock. An entry it returns ends the
  // call with nothing written.
  if (before)
    if (auto found = before()) return std::move(*found);
  std::optional<std::string> project;
  if (const json::Value* s = normal.find("scope"))
    if (const json::Value* p = s->find("project"); p && p->is_string()) project = p->as_string();
  fs::path folder = store.machine_folder;
  if (project) {
    auto f = project_folder(store, *project);
    if (!f) return automation_refusal(f.error().message, "no_folder");
    folder = *f;
  }
  // Files with problems count too. With 49 in a project one more is accepted; with 50 it is
  // refused.
  const std::size_t count = list_folder(folder, project).size();
  if (project && count >= kProjectLimit)
    return automation_refusal("a project has at most 50 automations, and this one has " + std::to_string(count), "cap");
  if (!project && count >= kMachineLimit)
    return automation_refusal("there are at most 200 machine-wide automations, and there are " + std::to_string(count),
                              "cap");
  // The id must be free across all folders, not just this one, since later calls find an
  // automation by its id alone.
  std::set<std::string, std::less<>> taken;
  for (const auto& e : list_all(store)) taken.insert(e.id);
  auto id = free_id(taken);
  if (!id) return automation_refusal("could not find a free automation id");
  const std::string now = now_ms_text();
  json::Object out = normal.is_object() ? normal.as_object() : json::Object{};
  out.set("version", 1);
  out.set("id", *id);
  bool enabled = true;
  // A missing or non-boolean value means switched on, but options.disabled overrides even an
  // explicit true.
  if (const json::Value* e = out.find("enabled"); e && e->is_bool()) enabled = e->as_bool();
  out.set("enabled", options.disabled ? false : enabled);
  out.set("createdBy", options.created_by);
  out.set("proposedBy", options.proposed_by ? json::Value(*options.proposed_by) : json::Value());
  out.set("createdAt", now);
  out.set("updatedAt", now);
  auto entry = write_document(folder, project, *id, json::Value(std::move(out)));
  if (!entry) return entry;
  if (entry->project && entry->document && options.approve)
    if (auto ok = approve(store, *entry->project, entry->id, *entry->document); !ok)
      return automation_refusal(ok.error().message);
  // held_flags works on a list, so the single entry is wrapped in one. It runs after the approval
  // so that the flag reflects it.
  std::vector<AutomationEntry> one{std::move(*entry)};
  held_flags(store, one);
  return std::move(one.front());
}

// Switches an automation on or off. If the state is already right the file and its updatedAt stay
// untouched, though the approval below may still be recorded.
Done<AutomationEntry> edit_document(const Store& store, std::string_view id, bool enabled) {
  std::lock_guard<std::mutex> lock(write_lock());
  auto all = list_all(store);
  auto it = std::find_if(all.begin(), all.end(), [&](const AutomationEntry& e) { return e.id == id; });
  if (it == all.end()) return automation_refusal("no such automation: " + std::string(id), "not_found");
  if (!it->document) return invalid(it->problems);
  // Noted before the write, because the new content has another digest and could no longer tell
  // whether the old one was approved.
  const bool was_held = it->held;
  AutomationEntry entry = *it;
  const json::Value* current = entry.document->find("enabled");
  const bool now_enabled = !current || !current->is_bool() || current->as_bool();
  if (now_enabled != enabled) {
    json::Object doc = entry.document->as_object();
    doc.set("enabled", enabled);
    std::optional<std::string> previous;
    if (const json::Value* u = doc.find("updatedAt"); u && u->is_string()) previous = u->as_string();
    // One millisecond after the previous time when the clock has not moved on.
    doc.set("updatedAt", next_stamp(previous));
    if (!entry.path.has_parent_path()) return automation_refusal("the file has no folder");
    auto written = write_document(entry.path.parent_path(), entry.project, entry.id, json::Value(std::move(doc)));
    if (!written) return written;
    entry = std::move(*written);
  }
  // Switching on counts as approval. Switching off renews an approval that was there, but a held
  // automation stays held.
  if (entry.project && entry.document && (enabled || !was_held))
    if (auto ok = approve(store, *entry.project, entry.id, *entry.document); !ok)
      return automation_refusal(ok.error().message);
  std::vector<AutomationEntry> one{std::move(entry)};
  held_flags(store, one);
  return std::move(one.front());
}

}  // namespace rez::automations

namespace rez::automations {

// Returns the first match in list_all's order, so a machine-wide file wins over a project's file
// with the same id.
std::optional<AutomationEntry> find_by_id(const Store& store, std::string_view id) {
  for (auto& e : list_all(store))
    if (e.id == id) return std::move(e);
  return std::nullopt;
}

namespace {

std::optional<std::string> text_at(const std::optional<json::Value>& doc, std::string_view key) {
  const json::Value* v = doc ? doc->find(key) : nullptr;
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

// Only an explicit false means off, the same reading that edit_document uses.
bool enabled_in(const json::Value& doc) {
  const json::Value* e = doc.find("enabled");
  return !e || !e->is_bool() || e->as_bool();
}

}  // namespace

// Puts a whole new document in place of a stored one, while id, origin, proposal link and creation
// time come from the store whatever the caller sent. A stored file with problems can be replaced
// too; its lost members then get defaults.
Done<AutomationEntry> replace_document(const Store& store, std::string_view id, const json::Value& doc,
                                       const std::optional<std::string>& base) {
  std::lock_guard<std::mutex> lock(write_lock());
  auto stored = find_by_id(store, id);
  if (!stored) return automation_refusal("no such automation: " + std::string(id), "not_found");
  const std::optional<std::string> stored_updated = text_at(stored->document, "updatedAt");
  // The caller's base must equal the stored updatedAt, otherwise someone else's change would be
  // overwritten. The error brings the current entry along to merge onto. Without a base, or with a
  // stored file that has no usable document, there is nothing to compare.
  if (stored->document && base && *base != stored_updated.value_or(""))
    return std::unexpected(AutomationError{
        {}, "the automation changed since baseUpdatedAt; merge onto the current one and try again", "conflict",
        *stored});
  if (!doc.is_object()) return invalid({"must be an automation document"});
  json::Object out = normalize_document(doc).as_object();
  if (const json::Value* given = out.find("id"); given && given->is_string() && given->as_string() != id)
    return invalid({"id: the document says " + given->as_string() + ", the address says " + std::string(id)});
  out.set("id", std::string(id));
  out.set("version", 1);
  out.set("createdBy", text_at(stored->document, "createdBy").value_or("owner"));
  const json::Value* proposed = stored->document ? stored->document->find("proposedBy") : nullptr;
  out.set("proposedBy", proposed && proposed->is_string() ? *proposed : json::Value());
  if (const json::Value* link = stored->document ? stored->document->find("proposal") : nullptr)
    out.set("proposal", *link);
  else
    out.erase("proposal");
  // One stamp serves both times, so a document without a known creation time starts with the two
  // equal.
  const std::string stamp = next_stamp(stored_updated);
  out.set("createdAt", text_at(stored->document, "createdAt").value_or(stamp));
  out.set("updatedAt", stamp);
  // A caller who leaves the switch out does not change it: a disabled automation stays disabled.
  if (!out.find("enabled") || !out.find("enabled")->is_bool())
    out.set("enabled", stored->document ? enabled_in(*stored->document) : true);
  json::Value next(std::move(out));
  // Compared with the folder's project, since the file is written back where it lies and a
  // different scope would contradict its place.
  if (scope_project(next) != stored->project)
    return invalid({"scope.project: an automation cannot move to another project; make a new one there (and remove "
                    "this one)"});
  if (auto problems = validate_document(next); !problems.empty()) return invalid(std::move(problems));
  if (!stored->path.has_parent_path()) return automation_refusal("the file has no folder");
  auto written = write_document(stored->path.parent_path(), stored->project, stored->id, next);
  if (!written) return written;
  // An approved automation stays approved through the edit, and a held one becomes approved only
  // if this edit switches it on. A stored file without a document counts as having been off.
  const bool approved_before = stored->document && !stored->held;
  const bool switches_on =
      enabled_in(next) && (!stored->document || !enabled_in(*stored->document));
  if (written->project && written->document && (approved_before || switches_on))
    if (auto ok = approve(store, *written->project, written->id, *written->document); !ok)
      return automation_refusal(ok.error().message);
  std::vector<AutomationEntry> one{std::move(*written)};
  held_flags(store, one);
  return std::move(one.front());
}

Done<AutomationEntry> remove_document(const Store& store, std::string_view id) {
  std::lock_guard<std::mutex> lock(write_lock());
  auto stored = find_by_id(store, id);
  if (!stored) return automation_refusal("no such automation: " + std::string(id), "not_found");
  std::error_code ec;
  fs::remove(stored->path, ec);
  if (ec) return automation_refusal("remove " + stored->path.string() + ": " + ec.message());
  // The approval goes with the file, so a later file under the same project and id does not
  // inherit it. The approvals are rewritten only if there was one to erase.
  if (stored->project) {
    json::Object approved = approvals_of(store);
    if (approved.erase(*stored->project + "/" + stored->id)) {
      auto ok = paths::write_atomic(
          store.approvals, json::write_pretty(json::Value(json::Object{{"approved", std::move(approved)}})) + "\n",
          0600);
      if (!ok) return automation_refusal(ok.error().message);
    }
  }
  return std::move(*stored);
}

// Adds the proposal link to a stored automation and moves its updatedAt on. A file with problems
// is refused, as there is no document to add to.
Done<AutomationEntry> link_proposal(const Store& store, std::string_view id, const json::Value& link) {
  std::lock_guard<std::mutex> lock(write_lock());
  auto stored = find_by_id(store, id);
  if (!stored) return automation_refusal("no such automation: " + std::string(id), "not_found");
  if (!stored->document) return invalid(stored->problems);
  json::Object doc = stored->document->as_object();
  doc.set("proposal", link);
  doc.set("updatedAt", next_stamp(text_at(stored->document, "updatedAt")));
  auto written = write_document(stored->path.parent_path(), stored->project, stored->id, json::Value(std::move(doc)));
  if (!written) return written;
  // The approval is renewed for the content just written, but only if it was in force before;
  // linking alone does not release a held automation.
  if (written->project && written->document && !stored->held)
    if (auto ok = approve(store, *written->project, written->id, *written->document); !ok)
      return automation_refusal(ok.error().message);
  std::vector<AutomationEntry> one{std::move(*written)};
  held_flags(store, one);
  return std::move(one.front());
}

}  // namespace rez::automations
