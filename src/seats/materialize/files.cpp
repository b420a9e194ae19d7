// The careful writes of a materialization: every file recorded with the
// digest of what was written, a file replaced only while it still holds
// that, the Claude Code settings merged, and files no longer produced
// removed only while untouched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "terminals/hook_channel/small_file.hpp"
#include "seats/materialize/parts.hpp"
#include "base/json/parse.hpp"
#include "base/paths/paths.hpp"
#include "project/skills/skills.hpp"

namespace rez::materialize {

namespace {

// The path's own text is the key in the record. A file is recognised in a later run only if its
// path is spelled the same way.
std::string key_of(const fs::path& p) { return p.string(); }

std::string slashed(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::symlink;
}

// Compares path text only and resolves no links, hence the separate link checks. The folder itself
// counts as under itself, since its relative path is ".".
bool under(const fs::path& p, const fs::path& folder) {
  auto rel = p.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != ".." && rel.is_relative();
}

// The whole file when, following links, it is a regular file; none
// otherwise. Never blocks on a FIFO.
std::optional<std::string> read_following(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  if (ec || st.type() != fs::file_type::regular) return std::nullopt;
  // Reads without the kPlainFileCap limit that read_existing applies, so that a larger regular
  // file can still be compared by digest.
  auto r = jsonfile::read_regular(p, UINT64_MAX, false);
  return r.bytes;
}

// True only if each entry in each group carries a boolean _rezManaged of true; one entry without
// it makes the whole block count as someone else's. An event with an empty list passes, but a
// group with an empty or absent "hooks" list does not.
bool hook_groups_are_ours(const json::Value& hooks) {
  const json::Object* o = hooks.get_object();
  if (!o) return false;
  for (const auto& [event, groups] : *o) {
    const json::Array* a = groups.get_array();
    if (!a) return false;
    for (const auto& g : *a) {
      const json::Value* inner = g.find("hooks");
      const json::Array* entries = inner ? inner->get_array() : nullptr;
      if (!entries || entries->empty()) return false;
      for (const auto& e : *entries) {
        const json::Value* m = e.find("_rezManaged");
        if (!e.is_object() || !m || !m->is_bool() || !m->as_bool()) return false;
      }
    }
  }
  return true;
}

// Only a JSON boolean counts: the string "true" or the number 1 gives false.
bool holds_true(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->is_bool() && v->as_bool();
}

// A file below the project goes through write_beneath: a link that showed
// up on the way since the check is refused, never followed.
Result<bool, std::string> write_target(const FileEntry& e, const WriteContext& cx) {
  // Three outcomes: true means written, false means refused because of a link, and an error means
  // the write failed. Callers record the digest only on true and turn false into a warning.
  if (!under(e.path, cx.project)) {
    if (auto st = write_file(e.path, e.content); !st) return std::unexpected(st.error());
    return true;
  }
  const int err = write_beneath(cx.project, e.path, e.content);
  // These two codes say that a component of the path was a link or not a folder. They are reported
  // as a refusal so that one such path does not end the whole run.
  if (err == ELOOP || err == ENOTDIR) return false;
  if (err != 0) return std::unexpected("write " + e.path.string() + ": " + std::strerror(err));
  return true;
}

std::string link_warning(const FileEntry& e, const WriteContext& cx) {
  return e.path.lexically_relative(cx.project).string() +
         " is a link or behind one (a repository can track a link out of the project) — REZ did not write it";
}

// The settings merge: the only file merged rather than replaced.
Result<void, std::string> merge_settings(const fs::path& path, const std::string& found, const WriteContext& cx,
                                         MaterializedRecord& record, std::vector<std::string>& warnings) {
  constexpr std::string_view kKey = "enableAllProjectMcpServers";
  const std::string key = key_of(path);
  auto v = json::parse(found);
  if (!v || !v->is_object()) {
    warnings.push_back(path.string() + " was edited by hand (or predates REZ) — left alone");
    return {};
  }
  json::Object& o = v->as_object();
  const bool already = holds_true(o, kKey);
  bool ours = true;
  // One foreign key is enough to make the file the user's. The switch counts as the system's only
  // when true, so a file holding it as false is left alone too.
  for (const auto& [k, val] : o) {
    if (k == kKey && val.is_bool() && val.as_bool()) continue;
    if (k == "hooks" && hook_groups_are_ours(val)) continue;
    ours = false;
  }
  if (!ours) {
    // No warning when the switch is wanted and already on, because the user's file then does what
    // is needed. It is still not recorded, so it is not claimed as written by this system.
    if (!(cx.enable_project_servers && already))
      warnings.push_back(path.string() + " was edited by hand (or predates REZ) — left alone");
    return {};
  }
  if (!cx.enable_project_servers) {
    // The project's servers are not all approved: a file of the system's
    // shape loses the switch.
    if (!o.contains(kKey)) {
      // Nothing to take out, so the bytes found are recorded as they are and the file is not
      // rewritten.
      record[key] = skills::sha256_hex(found);
      return {};
    }
    // Only the switch goes; managed hooks in the file stay. The text is built once so that the
    // recorded digest matches the written bytes exactly.
    o.erase(kKey);
    const std::string text = pretty_json(*v);
    auto wrote = write_target({path, text}, cx);
    if (!wrote) return std::unexpected(wrote.error());
    if (*wrote) record[key] = skills::sha256_hex(text);
    else warnings.push_back(link_warning({path, text}, cx));
    return {};
  }
  if (already) {
    record[key] = skills::sha256_hex(found);
    return {};
  }
  // Adds the switch beside whatever managed hooks the file already has, rather than replacing the
  // file with the entry's content.
  o.set(std::string(kKey), true);
  const std::string text = pretty_json(*v);
  auto wrote = write_target({path, text}, cx);
  if (!wrote) return std::unexpected(wrote.error());
  if (*wrote) record[key] = skills::sha256_hex(text);
  else warnings.push_back(link_warning({path, text}, cx));
  return {};
}

// Expects a project-relative path with forward slashes and takes the skill's name from the folder:
// ".claude/skills/foo/SKILL.md" asks about "foo". A file directly in the skills folder belongs to
// no skill and gives false.
bool skill_wanted(const std::string& rel, const WriteContext& cx) {
  constexpr std::string_view kSkills = ".claude/skills/";
  if (rel.rfind(kSkills, 0) != 0) return false;
  const auto rest = rel.substr(kSkills.size());
  const auto slash = rest.find('/');
  if (slash == std::string::npos || slash == 0) return false;
  const std::string name = rest.substr(0, slash);
  // This skill is decided by the two markdown flags, not by the enabled list: it stops being
  // wanted only when both are set.
  if (name == "rez-mdx") return !cx.project_markdown || !cx.seat_markdown;
  return std::find(cx.enabled_skills.begin(), cx.enabled_skills.end(), name) != cx.enabled_skills.end();
}

// A file that is already gone is no error, since fs::remove reports that case without setting the
// code.
Result<void, std::string> remove_file(const std::string& key) {
  std::error_code ec;
  fs::remove(key, ec);
  if (ec) return std::unexpected("remove " + key + ": " + ec.message());
  return {};
}

}  // namespace

// Sorts a path into absent, plain bytes or not plain, without following a link at the path itself.
// A file that cannot be read counts as not plain, so callers leave it alone instead of taking it
// for missing.
ExistingFile read_existing(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) return {};
  if (st.type() != fs::file_type::regular) return {ExistingFile::NotPlain, {}};
  auto r = jsonfile::read_regular(path, kPlainFileCap, true);
  // ENOENT here means the file vanished after the status call, which is the same as never having
  // been there.
  if (!r.bytes) return {r.error == ENOENT ? ExistingFile::Absent : ExistingFile::NotPlain, {}};
  return {ExistingFile::Bytes, std::move(*r.bytes)};
}

// Tests each folder between root and the file, neither end included: for root /p and /p/a/b/f it
// looks at /p/a and /p/a/b. Callers check the file itself with is_link. A path outside root gives
// false.
bool is_behind_link(const fs::path& root, const fs::path& path) {
  const fs::path rel = path.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return false;
  fs::path at = root;
  auto it = rel.begin();
  auto last = rel.end();
  if (it == last) return false;
  --last;  // the file itself is not a folder between them
  for (; it != last; ++it) {
    at /= *it;
    if (is_link(at)) return true;
  }
  return false;
}

// A missing, unreadable or malformed record reads as empty. Existing files then no longer count as
// written by an earlier run, so those that differ are kept with a warning instead of replaced.
MaterializedRecord read_record(const fs::path& record_path) {
  MaterializedRecord out;
  auto r = jsonfile::read_regular(record_path, kPlainFileCap, true);
  if (!r.bytes) return out;
  auto v = json::parse(*r.bytes);
  if (!v || !v->is_object()) return out;
  for (const auto& [k, d] : v->as_object())
    if (d.is_string()) out[k] = d.as_string();
  return out;
}

Result<void, std::string> write_file(const fs::path& path, std::string_view text) {
  if (auto st = paths::create_dirs(path.parent_path()); !st) return std::unexpected(st.error().message);
  if (auto st = paths::write_atomic(path, text); !st) return std::unexpected(st.error().message);
  return {};
}

// Climbs from the removed file and deletes folders as long as they are empty; rmdir refuses one
// with content, which ends the climb. The stop folder stays even when empty.
void prune_empty_parents(const fs::path& removed, const fs::path& stop) {
  fs::path at = removed;
  while (at.has_parent_path() && at.parent_path() != at) {
    at = at.parent_path();
    // The equality test is needed because under() also holds for the stop folder itself.
    if (at == stop || !under(at, stop)) return;
    if (::rmdir(at.c_str()) != 0) return;
  }
}

// True when a recorded path has the file name ".mcp.json" or lies below a "/.rez/agents/" folder.
// Only the record is consulted, not whether those files still exist.
bool record_names_mcp_config(const fs::path& record_path) {
  auto r = jsonfile::read_regular(record_path, kPlainFileCap, true);
  if (!r.bytes) return false;
  auto v = json::parse(*r.bytes);
  if (!v || !v->is_object()) return false;
  for (const auto& [k, d] : v->as_object()) {
    const std::string s = slashed(k);
    const auto slash = s.rfind('/');
    // Compares the full last component, so "my.mcp.json" does not match. A key without a slash is
    // taken whole.
    if (s.substr(slash == std::string::npos ? 0 : slash + 1) == ".mcp.json") return true;
    if (s.find("/.rez/agents/") != std::string::npos) return true;
  }
  return false;
}

// Writes the wanted files, then deals with those of the earlier run, then saves the new record.
// Files left alone give warnings, while a failed write or removal returns at once; the record on
// disk is then still the old one, though some files may have changed.
Result<MaterializedRecord, std::string> write_entries(const std::vector<FileEntry>& entries, const WriteContext& cx,
                                                      std::vector<std::string>& warnings) {
  // Starts empty: a file missing from it at the end is forgotten, and a later run will not replace
  // or remove it on the strength of this record.
  MaterializedRecord record;
  std::set<std::string> produced;
  auto write_own = [&](const FileEntry& e, const std::string& digest) -> Result<void, std::string> {
    auto wrote = write_target(e, cx);
    if (!wrote) return std::unexpected(wrote.error());
    if (*wrote)
      record[key_of(e.path)] = digest;
    else
      warnings.push_back(link_warning(e, cx));
    return {};
  };
  for (const FileEntry& e : entries) {
    const std::string key = key_of(e.path);
    // Marked before any check, so that an entry skipped with a warning is not taken for a stale
    // file and removed further down.
    produced.insert(key);
    const std::string digest = skills::sha256_hex(e.content);
    // Checked before the file is read, so nothing below the project is read or compared through a
    // link. Outside the project this test does not apply.
    if (under(e.path, cx.project) && (is_behind_link(cx.project, e.path) || is_link(e.path))) {
      warnings.push_back(link_warning(e, cx));
      continue;
    }
    ExistingFile found = read_existing(e.path);
    // Gives a regular file that read_existing turned down, such as one above its size cap, a
    // second chance. A link stays not plain and is left alone.
    if (found.kind == ExistingFile::NotPlain && !is_link(e.path))
      if (auto whole = read_following(e.path)) found = {ExistingFile::Bytes, std::move(*whole)};
    if (found.kind == ExistingFile::NotPlain) {
      warnings.push_back(e.path.string() + " is not a plain file REZ wrote — left alone");
      continue;
    }
    if (found.kind == ExistingFile::Absent) {
      if (auto st = write_own(e, digest); !st) return std::unexpected(st.error());
      continue;
    }
    const std::string had = skills::sha256_hex(found.bytes);
    // Equal bytes are taken into the record whoever wrote them, without a write. This is how files
    // regain their place after a lost record.
    if (had == digest) {
      // Also when the settings' switch must go: bytes equal to what this run
      // writes already are what it wants.
      record[key] = digest;
      continue;
    }
    // Comes before the test against the earlier digest, so differing settings are merged even if
    // the last run wrote them.
    if (e.path == cx.settings) {
      if (auto st = merge_settings(e.path, found.bytes, cx, record, warnings); !st) return std::unexpected(st.error());
      continue;
    }
    // Replacement needs the file to be exactly as last written. If the record says A and the file
    // holds A, new content B is written; if the file holds C, it stays, gets a warning and drops
    // out of the record.
    auto prev = cx.previous.find(key);
    if (prev != cx.previous.end() && prev->second == had) {
      if (auto st = write_own(e, digest); !st) return std::unexpected(st.error());
      continue;
    }
    warnings.push_back(e.path.string() + " was edited by hand (or predates REZ) — left alone");
  }

  // The stale pass: what an earlier run wrote and this one no longer makes.
  for (const auto& [key, recorded] : cx.previous) {
    if (produced.count(key)) continue;
    const fs::path p(key);
    // Handled ahead of the rule for cx.system, which would otherwise keep this file if it lies
    // there. Its parents are pruned only up to cx.system.
    if (cx.seat_mcp_file && *cx.seat_mcp_file == p) {
      auto bytes = read_existing(p);
      if (bytes.kind != ExistingFile::Bytes) continue;
      if (skills::sha256_hex(bytes.bytes) != recorded) {
        warnings.push_back(key + " was edited by hand — left in place");
        continue;
      }
      if (auto st = remove_file(key); !st) return std::unexpected(st.error());
      prune_empty_parents(p, cx.system);
      continue;
    }
    std::error_code ec;
    // Does not follow links, so a link whose target is gone still counts as existing.
    const bool exists = fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
    // Files below the system folder are not removed here; they stay recorded while they exist.
    if (under(p, cx.system)) {
      if (exists) record[key] = recorded;
      continue;
    }
    // Outside both folders the file is neither touched nor recorded any longer, and no warning is
    // given.
    if (!under(p, cx.project)) continue;
    if (under(p, cx.project / ".agents")) {
      if (exists) record[key] = recorded;
      continue;
    }
    const std::string rel = slashed(p.lexically_relative(cx.project).string());
    // A skill that is still wanted but was not produced this time keeps its files and their
    // digests, so a later run can still replace or remove them.
    if (skill_wanted(rel, cx)) {
      record[key] = recorded;
      continue;
    }
    // A lean run does not clean up skills and agents: their absence from the entries is not taken
    // as a reason to delete them.
    if (cx.lean && (under(p, cx.project / ".claude" / "skills") || under(p, cx.project / ".claude" / "agents"))) {
      if (exists) record[key] = recorded;
      continue;
    }
    // Must come before the removal: through a linked folder, the delete would hit a file somewhere
    // else.
    if (is_behind_link(cx.project, p) || is_link(p)) {
      warnings.push_back(key + " is a link or behind one — left in place");
      continue;
    }
    if (!exists) continue;
    auto bytes = read_existing(p);
    // Deleted only while the bytes still match the recorded digest; an edited file stays, with a
    // warning. Folders left empty go too, up to but not including the project.
    if (bytes.kind == ExistingFile::Bytes && skills::sha256_hex(bytes.bytes) == recorded) {
      if (auto st = remove_file(key); !st) return std::unexpected(st.error());
      prune_empty_parents(p, cx.project);
      continue;
    }
    warnings.push_back(key + " was edited by hand — left in place");
  }

  if (auto st = paths::create_dirs(cx.system); !st) return std::unexpected(st.error().message);
  json::Object o;
  // The record is a map in key order, so the same set of files gives the same text, which the
  // comparison with the saved record depends on.
  for (const auto& [k, d] : record) o.push_back(k, d);
  const std::string text = pretty_json(json::Value(std::move(o)));
  // An unchanged record is left as it is, its time included.
  const fs::path record_path = cx.system / "materialized.json";
  if (auto had = read_existing(record_path); had.kind == ExistingFile::Bytes && had.bytes == text) return record;
  // Saved last, so the record on disk only names digests of files that have already been dealt
  // with.
  if (auto st = paths::write_atomic(record_path, text); !st) return std::unexpected(st.error().message);
  return record;
}

}  // namespace rez::materialize
