/*
 * Reads a project folder in the v1 layout into a ProjectContent, and does the file work around
 * turning it into the v2 layout: markers, backups, fingerprints, retiring old files and undoing an
 * attempt. Part files are read strictly, so one that does not parse stops the whole read, while a
 * missing one counts as empty. A marker in the project's .local folder records the stamp, phase
 * and created names, and the undo functions delete such a list of names before the marker itself.
 * Backups are filled before v1 files are removed or state.json is rewritten, and a copy already in
 * a backup is not replaced.
 */
#include "upgrade/upgrade/v1_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "project/collections/records_doc.hpp"
#include "project/project_state/state_doc.hpp"
#include "project/tasks/doc.hpp"
#include "store/atomic/atomic.hpp"
#include "store/handle/handle.hpp"
#include "store/text/names.hpp"
#include "v2/project/document.hpp"

namespace rez::upgrade {

namespace {

Result<void, std::string> fail_v1_files(std::string s) { return std::unexpected(std::move(s)); }

// Matches just the "no such file" error. Others, such as a denied permission, stay errors in
// read_part, so an unreadable file is not taken for an empty document.
bool is_missing(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// Writes one file as a batch of a single operation through the atomic store, and flattens the
// store's error to text so callers here can put the file name in front.
Result<void, std::string> write_file_v1_files(const fs::path& p, std::string bytes) {
  auto ok = store::atomic::apply_batch_ok({store::atomic::FileOp::write(p, std::move(bytes))});
  if (!ok) return fail_v1_files(ok.error().text());
  return {};
}

// Decides which names a marker read from disk may list as created. The prefix "records/" is 8
// characters, so "records/notes" is judged by "notes" as a collection id.
bool allowed_created(std::string_view name) {
  for (auto n : kV2EntryNames)
    if (name == n) return true;
  return name.starts_with("records/") && store::is_valid_id(name.substr(8));
}

// A strictly read part file: a missing file is the empty document.
template <class Doc>
Result<Doc, std::string> read_part(const fs::path& folder, std::string_view name) {
  auto text = read_bytes(folder / std::string(name));
  if (!text) {
    // An absent part gives a default-built document, so callers need no separate case for projects
    // that lack the file.
    if (is_missing(text.error())) return Doc{};
    return std::unexpected("read " + std::string(name) + ": " + text.error().message());
  }
  auto doc = json::read<Doc>(*text);
  if (!doc) return std::unexpected(v1_does_not_parse(name, doc.error().line, doc.error().message));
  return std::move(*doc);
}

// Nanoseconds since the epoch: 2 s and 5 ns gives 2'000'000'005. Times before the epoch become 0,
// so they all compare equal.
std::int64_t mtime_ns(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

// ---- paths, stamps ----

std::string new_stamp() {
  // Keeps the digits and the T of the current time, which drops dashes, colons and the point.
  // Eight date digits, T and six time digits make 15 characters; the cap there cuts off fractions
  // and any offset digits. With the closing Z the result has the 16 characters that is_stamp asks
  // for.
  std::string out;
  for (char c : time::now_rfc3339())
    if ((c >= '0' && c <= '9') || c == 'T') {
      if (out.size() < 15) out += c;
    }
  return out + "Z";
}

// Checks the shape alone: 16 characters, T at index 8, Z at index 15 and digits elsewhere. Month
// 99 would pass, so this is no calendar check.
bool is_stamp(std::string_view t) {
  if (t.size() != 16 || t[8] != 'T' || t[15] != 'Z') return false;
  for (std::size_t i = 0; i < 15; ++i)
    if (i != 8 && (t[i] < '0' || t[i] > '9')) return false;
  return true;
}

// Gives names in the form allowed_created accepts: the fixed v2 entries, then "records/" plus the
// id with no .json ending, which sets them apart from the v1 collection files.
std::vector<std::string> v2_entry_names(const std::vector<std::string>& collections) {
  std::vector<std::string> out(std::begin(kV2EntryNames), std::end(kV2EntryNames));
  for (const auto& c : collections) out.push_back("records/" + c);
  return out;
}

// ---- the marker ----

const json::Record<UpgradeMarker>& UpgradeMarker::json_record() {
  // Built once, on first use. The quoted names are the keys in the marker on disk, so renaming one
  // makes markers already written unreadable under the old key.
  static const auto r = json::record<UpgradeMarker>("Marker", json::field("stamp", &UpgradeMarker::stamp),
                                                    json::field("phase", &UpgradeMarker::phase),
                                                    json::field("created", &UpgradeMarker::created));
  return r;
}

// An absent, unreadable, malformed or wrongly stamped marker gives the same nullopt, so a caller
// cannot tell these cases apart. A marker with an unknown phase is treated the same way.
std::optional<UpgradeMarker> read_marker(const fs::path& folder) {
  auto text = read_bytes(from_pg::marker_path(folder));
  if (!text) return std::nullopt;
  auto m = json::read<UpgradeMarker>(*text);
  if (!m) return std::nullopt;
  if (!is_stamp(m->stamp) || (m->phase != "writing" && m->phase != "flipping")) return std::nullopt;
  // Names outside the v2 set are dropped and the rest of the marker is kept. The list matters
  // because remove_new_files deletes whatever it is given, folders included.
  std::erase_if(m->created, [](const std::string& n) { return !allowed_created(n); });
  return std::move(*m);
}

// The phase is written as given. It must be "writing" or "flipping", or read_marker will later
// report no marker at all.
Result<void, std::string> write_marker(const fs::path& folder, std::string_view stamp, std::string_view phase,
                                       const std::vector<std::string>& created) {
  const UpgradeMarker m{std::string(stamp), std::string(phase), created};
  if (auto w = write_file_v1_files(from_pg::marker_path(folder), json::to_json_pretty(m)); !w)
    return fail_v1_files("write the upgrade marker: " + w.error());
  return {};
}

// ---- backups ----

std::vector<std::string> v1_backup_names(const ProjectContent& c) {
  // The set sorts the names and merges repeats, so a text whose path is also a part file is listed
  // once. Names are listed whether or not the file exists; backup_files passes over the missing
  // ones.
  std::set<std::string> names(std::begin(kV1PartFiles), std::end(kV1PartFiles));
  for (const auto& col : c.collections) names.insert("records/" + col.name + ".json");
  for (const auto& t : c.texts) names.insert(t.path);
  names.insert("project.json");
  return {names.begin(), names.end()};
}

// Whether a folder on the way to name (below folder) is a link: what lies
// behind it is outside the project and is neither read nor copied.
bool behind_a_link(const fs::path& folder, const fs::path& name) {
  // Tests the folders above the last component: for "records/a.json" that is folder/records.
  // Whether the file itself is a link is left to the caller, and folder is not tested either.
  fs::path at = folder;
  std::error_code ec;
  for (auto it = name.begin(); it != name.end() && std::next(it) != name.end(); ++it) {
    at /= *it;
    if (fs::is_symlink(fs::symlink_status(at, ec))) return true;
  }
  return false;
}

// Copies the names in order and stops at the first failure, leaving the copies already made.
// Because a name already in the backup is skipped, a second run into the same backup keeps the
// first bytes and fills in what is missing.
Result<void, std::string> backup_files(const fs::path& folder, const fs::path& backup,
                                       const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link in the backup whose target is gone still
    // counts as present.
    if (behind_a_link(folder, name) || fs::exists(fs::symlink_status(backup / name, ec))) continue;
    if (fs::is_symlink(fs::symlink_status(folder / name, ec))) {
      // A link is kept as a link; its target is not read.
      const auto target = fs::read_symlink(folder / name, ec);
      // Each step runs only if the one before left ec clear, so the message below reports the
      // first failure.
      if (!ec) fs::create_directories((backup / name).parent_path(), ec);
      if (!ec) fs::create_symlink(target, backup / name, ec);
      if (ec) return fail_v1_files("write the backup of " + name + ": " + ec.message());
      continue;
    }
    // Missing files and folders are passed over without an error, as a v1 project need not have
    // all the listed names.
    if (!fs::is_regular_file(folder / name, ec)) continue;
    auto bytes = read_bytes(folder / name);
    if (!bytes) return fail_v1_files("read " + name + ": " + bytes.error().message());
    if (auto w = write_file_v1_files(backup / name, std::move(*bytes)); !w) return fail_v1_files("write the backup of " + name + ": " + w.error());
  }
  return {};
}

// Removes a file or a whole tree and drops any error, so a caller that must know the path is gone
// has to check for itself.
void remove_path(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // a link goes itself; remove_all does not follow it
}

// ---- strict readers ----

std::string v1_does_not_parse(std::string_view name, std::size_t line, std::string_view reason) {
  // The text promises that the project is unchanged, so use it only for failures met before
  // anything has been written.
  return std::string(name) + " does not parse (line " + std::to_string(line) + ": " + std::string(reason) +
         "); the project was left exactly as it was — fix or move the file and upgrade again";
}

Result<layout::HandoffDoc, std::string> read_v1_handoffs(const fs::path& folder) {
  return read_part<layout::HandoffDoc>(folder, ".rez/handoffs.json");
}
Result<FilesTree, std::string> read_v1_files(const fs::path& folder) { return read_part<FilesTree>(folder, "files.json"); }

namespace {
// Shared body of the four *_doc_from_value functions below. It sits in the unnamed namespace, so
// code elsewhere reaches it through those named functions.
template <class Doc>
Result<Doc, std::string> doc_from_value(json::Value v) {
  auto d = json::from_value<Doc>(v);
  if (!d) return std::unexpected(d.error().text());
  return std::move(*d);
}
}  // namespace

Result<layout::BrainstormDoc, std::string> brainstorm_doc_from_value(json::Value v) {
  return doc_from_value<layout::BrainstormDoc>(std::move(v));
}
Result<layout::HandoffDoc, std::string> handoff_doc_from_value(json::Value v) {
  return doc_from_value<layout::HandoffDoc>(std::move(v));
}
Result<layout::AttachmentsDoc, std::string> attachments_doc_from_value(json::Value v) {
  return doc_from_value<layout::AttachmentsDoc>(std::move(v));
}
Result<layout::CommentsDoc, std::string> comments_doc_from_value(json::Value v) {
  return doc_from_value<layout::CommentsDoc>(std::move(v));
}

// Unlike read_part, this treats a missing file as an error, and it names the full path in its
// messages.
Result<json::Value, std::string> read_json_file(const fs::path& path) {
  auto text = read_bytes(path);
  if (!text) return std::unexpected("read " + path.string() + ": " + text.error().message());
  auto v = json::parse(*text);
  if (!v) return std::unexpected("parse " + path.string() + ": " + v.error().message);
  return std::move(*v);
}

// Returns one more than the larger of the id count and the highest number after a last underscore.
// For t_3 and t_7 the count is 2 and the top number 7, giving 8; for a and b, which have no
// number, it gives 3.
std::uint64_t next_counter(const std::vector<std::string_view>& ids) {
  std::uint64_t top = ids.size();
  for (auto id : ids) {
    const auto at = id.rfind('_');
    if (at == std::string_view::npos) continue;
    std::string_view n = id.substr(at + 1);
    // A single leading plus is accepted, so "t_+5" counts as 5.
    if (n.starts_with('+')) n.remove_prefix(1);
    if (n.empty()) continue;
    std::uint64_t v = 0;
    bool ok = true;
    for (char c : n) {
      // The bound is tested before the multiplication, so v * 10 + digit cannot wrap. A suffix
      // that is too large, or that has a character other than a digit, is ignored as a whole:
      // "t_12a" does not count as 12.
      if (c < '0' || c > '9' || v > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) top = std::max(top, v);
  }
  return top + 1;
}

// The caller passes project.json already parsed; the other parts are read here, and nothing is
// written. Broken part files and bad collection names fail the read, while bad changelog lines and
// unreadable texts do not.
Result<ProjectContent, std::string> read_v1_project(const fs::path& folder, project::Project doc) {
  ProjectContent c;
  c.project = std::move(doc);
  auto tasks = read_part<tasks::Doc>(folder, "tasks.json");
  if (!tasks) return std::unexpected(tasks.error());
  c.tasks = std::move(tasks->tasks);
  c.migrated = std::move(tasks->migrated);
  c.next = tasks->next;
  auto edges = read_part<edges::EdgeDoc>(folder, "outline_edges.json");
  if (!edges) return std::unexpected(edges.error());
  c.edges = std::move(*edges);
  auto prd = read_part<layout::PrdDoc>(folder, "prd.json");
  if (!prd) return std::unexpected(prd.error());
  c.prd = std::move(*prd);
  auto scope = read_part<layout::ScopeDoc>(folder, "scope.json");
  if (!scope) return std::unexpected(scope.error());
  c.scope = std::move(*scope);
  auto brainstorm = read_part<layout::BrainstormDoc>(folder, "brainstorm.json");
  if (!brainstorm) return std::unexpected(brainstorm.error());
  c.brainstorm = std::move(*brainstorm);
  auto comments = read_part<layout::CommentsDoc>(folder, "comments.json");
  if (!comments) return std::unexpected(comments.error());
  c.comments = std::move(*comments);
  auto attachments = read_part<layout::AttachmentsDoc>(folder, "attachments.json");
  if (!attachments) return std::unexpected(attachments.error());
  c.attachments = std::move(*attachments);
  auto handoffs = read_v1_handoffs(folder);
  if (!handoffs) return std::unexpected(handoffs.error());
  c.handoffs = std::move(*handoffs);
  auto files = read_v1_files(folder);
  if (!files) return std::unexpected(files.error());
  c.files = std::move(*files);

  std::vector<std::string> collections;
  std::error_code ec;
  // If records cannot be opened, ec is set and the loop body does not run, so a project without
  // that folder has no collections.
  for (fs::directory_iterator it(folder / "records", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (!it->is_regular_file(fe)) continue;
    const std::string name = it->path().filename().string();
    // The ending .json is 5 characters, so "notes.json" gives "notes", and a file named just
    // ".json" is left out.
    if (name.size() > 5 && name.ends_with(".json")) collections.push_back(name.substr(0, name.size() - 5));
  }
  // Directory order is unspecified. Sorting makes the order of the collections, and which bad one
  // is reported first, the same on each run.
  std::sort(collections.begin(), collections.end());
  for (const auto& name : collections) {
    // A bad name stops the read instead of being skipped, so its records are not silently left
    // behind.
    if (!store::is_valid_id(name))
      return std::unexpected("records/" + name + ".json: '" + name +
                             "' is not a collection id this layout can use (lowercase letters, digits, - and _)");
    auto doc = read_part<records::RecordsDoc>(folder, "records/" + name + ".json");
    if (!doc) return std::unexpected(doc.error());
    c.collections.push_back({name, std::move(*doc)});
  }

  auto log = read_bytes(folder / "changelog.jsonl");
  // An absent changelog is fine, but one that exists and cannot be read is an error, or its
  // history would be lost unnoticed.
  if (!log && !is_missing(log.error())) return std::unexpected("read changelog.jsonl: " + log.error().message());
  if (log) {
    std::string_view rest = *log;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      // With no newline left, nl is npos and substr takes the rest, so a last line without a
      // newline is still read.
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) continue;
      // A line that is not a JSON object is counted, not fatal. The lines {"a":1}, [] and { give
      // one entry and a changelog_left_out of 2; blank lines were skipped above and are not
      // counted.
      auto v = json::parse(line);
      if (v && v->is_object())
        c.changelog.push_back(std::move(*v));
      else
        ++c.changelog_left_out;
    }
  }

  std::set<std::string> seen;
  for (const auto& a : c.project.artifacts) {
    // The insert drops repeated paths, so a text is loaded once even if several artifacts share
    // it. Paths that fail is_safe_rel_path are skipped before they are joined to folder.
    if (a.path == "briefing.md" || !seen.insert(a.path).second || !store::is_safe_rel_path(a.path)) continue;
    // A text that cannot be read is left out without an error, and so v1_backup_names, which works
    // from texts, does not list it.
    auto bytes = read_bytes(folder / a.path);
    if (bytes) c.texts.push_back({a.path, std::move(*bytes)});
  }
  return c;
}

// ---- fingerprints ----

void fingerprint_entry(const fs::path& folder, Fingerprints& map, const std::string& name) {
  // stat follows links, so a linked file is measured by its target. A failed stat adds no key,
  // which lets a comparison of two maps show a file that appeared or vanished.
  struct stat st {};
  if (::stat((folder / name).c_str(), &st) != 0) return;
  map[name] = Fingerprint{static_cast<std::uint64_t>(st.st_size), mtime_ns(st)};
}

// ---- the switch ----

Result<json::Value, std::string> meta_to_value(const project::Project& p) {
  // Builds the form in which two projects are compared: as JSON, without meta.code, and
  // normalized. A difference in code alone therefore does not count as a failed write.
  json::Value v = json::to_value(p);
  if (json::Value* meta = v.get_object() ? v.get_object()->find("meta") : nullptr; meta && meta->get_object())
    meta->get_object()->erase("code");
  return normalize_value(v);
}

Result<void, std::string> write_project_json_v2(store::StoreHandle& h, const project::Project& p) {
  // Taken before the write, so the comparison below is against the project the caller passed in.
  auto meant = meta_to_value(p);
  if (!meant) return fail_v1_files(meant.error());
  {
    // The lock is held for the write alone; the inner block releases it before the read back.
    auto lock = store::store_handle::lock_folder(h);
    if (!lock) return fail_v1_files(lock.error());
    if (auto w = v2_project::write_project_json(h, p); !w) return fail_v1_files(w.error().message);
  }
  auto back = v2_project::read_project_json(h);
  if (!back) return fail_v1_files(back.error().message);
  auto got = meta_to_value(*back);
  if (!got) return fail_v1_files(got.error());
  if (*got != *meant) return fail_v1_files("project.json does not read back as the same project after it was written in its v2 form");
  // The layout files come last, so they are not written for a project.json that failed the
  // comparison.
  if (auto m = v2_project::write_layout_files(h); !m) return fail_v1_files(m.error().message);
  return {};
}

Result<void, std::string> carry_machine_keys(const fs::path& root, std::string_view id) {
  if (auto c = project_state::carry_machine_part(root, id); !c) return fail_v1_files(c.error().message);
  return {};
}

// Returns true if state.json was rewritten and false if there was nothing to do, which includes a
// file that is absent, unreadable or not a state document.
Result<bool, std::string> strip_machine_keys(const fs::path& folder, const fs::path& backup) {
  auto text = read_bytes(folder / "state.json");
  if (!text) return false;
  // Only a state.json that reads as the state document is written again; a
  // layout v2 load passes over this machine's keys of any other.
  auto held = json::read<project_state::ProjectState>(*text);
  if (!held || project_state::machine_part(*held).empty()) return false;
  // The backup must come before the rewrite, since the machine's keys are no longer in the file
  // afterwards.
  if (auto b = backup_files(folder, backup, {"state.json"}); !b) return std::unexpected(b.error());
  // A layout v2 save writes state.json without this machine's members.
  auto saved = project_state::update_files(folder.parent_path(), folder.filename().string(),
                                           [](project_state::ProjectState&) { return true; });
  if (!saved) return std::unexpected("rewrite state.json without this machine's keys: " + saved.error().message);
  return true;
}

// ---- undoing an attempt ----

void remove_new_files(const fs::path& folder, const std::vector<std::string>& created, store::StoreHandle& h) {
  // Deletes the created entries, closes the handle, then removes the marker. The marker's own
  // removal comes last so that an undo stopped earlier can still find the list of names in it.
  // Errors are ignored throughout.
  for (const auto& name : created) remove_path(folder / name);
  store::store_handle::close(h);
  std::error_code ec;
  fs::remove(from_pg::marker_path(folder), ec);
}

void undo_new_folder(const fs::path& folder, const std::vector<std::string>& created, store::StoreHandle& h,
                     bool keep_machine, const fs::path& machine_folder) {
  remove_new_files(folder, created, h);
  // With keep_machine set, the machine file stays as it is. Its folder is a separate argument and
  // need not be the project folder.
  if (keep_machine) return;
  std::error_code ec;
  fs::remove(store::layout::machine_json_path(machine_folder), ec);
}

}  // namespace rez::upgrade

REZ_JSON_RECORD(rez::upgrade::UpgradeMarker);

namespace rez::from_pg {

// Backups live under the root, not inside the project folder, and the stamp keeps those of
// different attempts apart.
fs::path backup_dir(const fs::path& root, std::string_view stamp) {
  return root / ".rez" / "v1-backup" / std::string(stamp);
}

fs::path marker_path(const fs::path& folder) { return folder / ".local" / "upgrade.json"; }

// Lists, in sorted order, the folders directly under root that hold a marker file. The marker is
// not parsed, so a listed project may still get nullopt from read_marker.
std::vector<std::string> projects_with_marker(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (fs::is_regular_file(marker_path(it->path()), fe)) out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Entries that do not exist leave no key. A name in extra that was already covered is measured
// again and replaces its own entry.
upgrade::Fingerprints v1_fingerprints(const fs::path& folder, const std::vector<std::string>& extra) {
  upgrade::Fingerprints map;
  for (auto n : upgrade::kV1PartFiles) upgrade::fingerprint_entry(folder, map, std::string(n));
  upgrade::fingerprint_entry(folder, map, "project.json");
  std::error_code ec;
  for (fs::directory_iterator it(folder / "records", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // This takes in any entry ending in .json, without the id check made when reading, so files
    // under unusable names are tracked too.
    if (name.ends_with(".json")) upgrade::fingerprint_entry(folder, map, "records/" + name);
  }
  for (const auto& n : extra) upgrade::fingerprint_entry(folder, map, n);
  return map;
}

namespace {

// The first free place beside a backup that differs: <name>.later, then
// <name>.later.2, ...; or the place already holding these bytes.
fs::path later_place(const fs::path& backup_file, const std::string& bytes, bool& already_held) {
  // If tasks.json.later holds other bytes and tasks.json.later.2 is free, the second is returned
  // with already_held false. If the first holds the same bytes, it is returned with already_held
  // true and no new copy is needed.
  already_held = false;
  for (int n = 1;; ++n) {
    fs::path p = backup_file;
    // The += operator appends to the file name itself, where / would start a new path component.
    p += n == 1 ? ".later" : ".later." + std::to_string(n);
    auto held = upgrade::read_bytes(p);
    if (!held) return p;
    if (*held == bytes) {
      already_held = true;
      return p;
    }
  }
}

}  // namespace

Result<std::vector<std::string>, std::string> retire_v1_files(const fs::path& folder, const fs::path& backup,
                                                              const std::vector<std::string>& names) {
  // On an error this list is not returned, though files handled before it are already gone from
  // the project. A repeat run passes over those, because they are no longer regular files or
  // links.
  std::vector<std::string> moved;
  for (const auto& name : names) {
    // The v2 layout keeps project.json under the same name, so removing it would delete the live
    // project file.
    if (name == "project.json") continue;
    std::error_code ec;
    if (upgrade::behind_a_link(folder, name)) continue;
    if (fs::is_symlink(fs::symlink_status(folder / name, ec))) {
      // A link goes into the backup as a link and leaves; its target is not read.
      if (auto b = upgrade::backup_files(folder, backup, {name}); !b) return std::unexpected(b.error());
      // backup_files leaves an existing entry alone, so the backup may hold something other than a
      // link here. The link then stays in the project, as it has not been saved.
      if (!fs::is_symlink(fs::symlink_status(backup / name, ec))) continue;
      // remove returning false with ec clear means the entry was already gone, which counts as
      // done.
      if (!fs::remove(folder / name, ec) && ec) return std::unexpected("remove " + name + ": " + ec.message());
      moved.push_back(name);
      continue;
    }
    if (!fs::is_regular_file(folder / name, ec)) continue;
    if (auto b = upgrade::backup_files(folder, backup, {name}); !b) return std::unexpected(b.error());
    // The file goes only once a backup is read back holding its bytes.
    auto current = upgrade::read_bytes(folder / name);
    if (!current) return std::unexpected("read " + name + ": " + current.error().message());
    auto kept = upgrade::read_bytes(backup / name);
    if (!kept) return std::unexpected("read the backup of " + name + ": " + kept.error().message());
    // The backup may hold an older copy that backup_files did not replace. The current bytes are
    // then kept beside it under a .later name, so both versions survive.
    if (*kept != *current) {
      bool held = false;
      const fs::path later = later_place(backup / name, *current, held);
      if (!held) {
        if (auto w = upgrade::write_file_v1_files(later, *current); !w)
          return std::unexpected("write " + later.string() + ": " + w.error());
        // The second copy gets the same check as the first: it must read back equal before the
        // original is removed.
        auto check = upgrade::read_bytes(later);
        if (!check || *check != *current)
          return std::unexpected("write " + later.string() + ": the copy does not read back the same");
      }
    }
    if (!fs::remove(folder / name, ec) && ec) return std::unexpected("remove " + name + ": " + ec.message());
    moved.push_back(name);
  }
  return moved;
}

// Hands the error back unchanged, so a caller can undo and report the failure in one expression.
std::string undo_copy(const fs::path& folder, const std::vector<std::string>& created, store::StoreHandle& h,
                      std::string error) {
  upgrade::remove_new_files(folder, created, h);
  return error;
}

}  // namespace rez::from_pg
