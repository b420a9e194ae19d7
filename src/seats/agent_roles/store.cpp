// The role store: the built-in table, seeding, lookup, saving with its
// checks, and deletion with the `.removed` record. It keeps nothing in
// memory; every operation works on the folder's files.
#include <algorithm>
#include <cstdio>

#include "seats/agent_roles/agent_roles.hpp"
#include "seats/agent_roles/charters.hpp"
#include "project/mcp/mcp.hpp"
#include "governance/toolsets/toolsets.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "project/config/lookups.hpp"
#include "store/digest/digest.hpp"

namespace rez::agent_roles {

namespace {

using List = std::vector<std::string>;

// An unset list and an empty one differ. With `tools` unset, seeding adds no tool sets to older
// files and removes the key when it refreshes an unedited one. The views must point at string
// literals, since the table outlives any local string.
struct BuiltinRow {
  std::string_view id, label;
  bool subagent;
  std::optional<List> skills, mcp, tools;
};

// The table order is the order in which builtin_roles returns the roles. Each id is also a file
// name and the key to its charter, so it must pass check_id, be unique and match the charter's id.
const std::vector<BuiltinRow>& builtin_rows_store() {
  const List rez{"rez"};
  const List kn{"knowledge-navigator", "history-navigator"};
  // Takes the list by value and appends the two navigators, so a role's own skills come first:
  // {"penpot"} becomes penpot, knowledge-navigator, history-navigator.
  auto with_kn = [&](List first) {
    first.insert(first.end(), kn.begin(), kn.end());
    return first;
  };
  const List review{"core", "git", "review", "knowledge", "orchestration"};
  static const std::vector<BuiltinRow> rows = {
      {"planning-scoping", "Scoping agent", false, with_kn({"rez-api", "archify"}), rez,
       List{"core", "planning", "knowledge", "artifacts"}},
      {"planning-brainstorm", "Brainstorm agent", false, with_kn({"rez-brainstorming"}), rez,
       List{"core", "planning", "knowledge", "artifacts"}},
      {"planning-prd", "PRD agent", false, with_kn({"rez-spec-writing"}), rez,
       List{"core", "planning", "planning-prd", "knowledge", "artifacts"}},
      {"planning-technology", "Technology agent", false, kn, rez,
       List{"core", "planning", "technology", "knowledge", "artifacts"}},
      {"planning-tasks", "Tasks agent", false, with_kn({"rez-spec-writing"}), rez,
       List{"core", "planning", "build", "knowledge", "artifacts"}},
      {"planning-review", "Review agent", false, kn, rez, List{"core", "planning", "process", "knowledge", "artifacts"}},
      {"planning-outline", "Outline agent", false, with_kn({"orchestrator-playbook"}), rez,
       List{"core", "planning", "knowledge", "artifacts"}},
      {"ui-ux", "UI/UX agent", false, with_kn({"rez-taste"}), rez,
       List{"core", "design", "browser", "knowledge", "artifacts"}},
      {"design-services", "Design · Services", false, with_kn({"penpot"}), rez,
       List{"core", "services", "knowledge", "artifacts"}},
      {"orchestrator", "Orchestrator", false, std::nullopt, std::nullopt, std::nullopt},
      {"planner", "Planner", false,
       with_kn({"rez-planning", "rez-brainstorming", "rez-taste", "rez-spec-writing"}), rez, std::nullopt},
      {"worker", "Worker", true, std::nullopt, std::nullopt, std::nullopt},
      {"reviewer", "Reviewer", true, with_kn({"code-review"}), rez,
       List{"core", "git", "process", "review", "knowledge", "artifacts", "history", "loop", "orchestration"}},
      {"tester", "Tester", false, with_kn({"rez-app-testing", "verify"}), rez,
       List{"core", "verify", "browser", "run", "knowledge", "artifacts", "loop"}},
      {"releaser", "Releaser", false, with_kn({"release"}), rez,
       List{"core", "git", "release", "process", "knowledge", "artifacts"}},
      {"maintainer", "Maintainer", false, with_kn({"maintain"}), rez,
       List{"core", "health", "git", "knowledge", "artifacts"}},
      {"planning-design", "Planning · Design", false, with_kn({"rez-planning", "rez-spec-writing"}), rez,
       List{"core", "planning", "design", "knowledge", "artifacts"}},
      {"planning-charter", "Planning · Charter", false, with_kn({"rez-planning"}), rez,
       List{"core", "planning", "process", "knowledge", "artifacts"}},
      {"knowledge-guide", "Knowledge guide", false, kn, rez, List{"core", "knowledge", "features", "artifacts"}},
      {"code-cartographer", "Code cartographer", false, List{"knowledge-navigator", "history-navigator", "code-map-navigator"}, rez,
       List{"core", "knowledge", "code-map", "features"}},
      {"canvas-agent", "Canvas agent", false, std::nullopt, rez, List{"core", "canvas"}},
      {"orchestration-agent", "Orchestrator", false, List{"orchestrator-playbook", "knowledge-navigator"}, rez,
       List{"core", "orchestration", "knowledge"}},
      {"function-engineer", "Function engineer", false, List{"cloudflare-functions"}, rez,
       List{"core", "cloud", "sessions", "run"}},
      {"evaluator", "Evaluator", true, List{"verify", "rez-app-testing", "knowledge-navigator"}, rez,
       List{"core", "browser", "run", "verify", "knowledge", "orchestration"}},
      {"silent-failure-hunter", "Silent-failure hunter", true, List{"code-review", "knowledge-navigator"}, rez, review},
      {"comment-analyzer", "Comment analyzer", true, List{"code-review", "knowledge-navigator"}, rez, review},
      {"type-design-analyzer", "Type design analyzer", true, List{"code-review", "knowledge-navigator"}, rez, review},
      {"pr-test-analyzer", "Test coverage analyzer", true, List{"code-review", "knowledge-navigator"}, rez,
       List{"core", "git", "review", "verify", "knowledge", "orchestration"}},
      {"verifier", "Verifier", true, List{"code-review", "knowledge-navigator"}, rez, review},
      {"build-fixer", "Build fixer", true, List{"knowledge-navigator"}, rez,
       List{"core", "git", "verify", "run", "knowledge", "orchestration"}},
      {"refactorer", "Refactorer", true, List{"maintain", "knowledge-navigator"}, rez,
       List{"core", "git", "verify", "health", "knowledge", "orchestration"}},
      {"doc-keeper", "Doc keeper", true, List{"knowledge-navigator"}, rez,
       List{"core", "git", "files", "handbook", "knowledge", "orchestration"}},
      {"release-sanitizer", "Release sanitizer", true, List{"release"}, rez,
       List{"core", "git", "knowledge", "orchestration"}},
  };
  return rows;
}

// Digests of earlier built-in texts written before the seeding record
// existed. Those texts are not in this tree, so none are known: such files
// count as edited.
struct LegacyDigest {
  std::string_view id, digest;
};
constexpr LegacyDigest kLegacyDigests[] = {{"", ""}};

// A match lets the third seeding pass treat a file without a usable record as unedited and replace
// its text. Both id and digest must agree, so one role's old text never vouches for another role.
bool legacy_match_store(std::string_view id, std::string_view digest) {
  for (const auto& l : kLegacyDigests)
    if (!l.id.empty() && l.id == id && l.digest == digest) return true;
  return false;
}

// One MiB, 1,048,576 bytes, is the limit passed for each file that the store reads.
constexpr std::uint64_t kMaxRoleBytesStore = 1 << 20;

// The reason for a failed read is dropped here, so callers can't tell a missing file from one that
// could not be read.
std::optional<std::string> read_small_store(const fs::path& p) {
  auto r = filesys::read_regular(p, kMaxRoleBytesStore, true);
  return r.bytes;
}

// Reads a plain object instead of a Role so that keys unknown to Role survive when seeding
// rewrites the file. Missing files, invalid JSON and JSON that is not an object all give no value.
std::optional<json::Object> read_object_store(const fs::path& p) {
  auto text = read_small_store(p);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

Outcome write_text_store(const fs::path& p, std::string_view bytes) {
  if (auto ok = paths::write_atomic(p, bytes); !ok) return fail(ok.error().message);
  return {};
}

// An unset list becomes JSON null, the same value that seeding uses for a file without a "tools"
// key, so both sides give the same digest.
json::Value tools_value_store(const std::optional<List>& tools) {
  if (!tools) return json::Value(nullptr);
  json::Array a;
  for (const auto& t : *tools) a.emplace_back(t);
  return json::Value(std::move(a));
}

// ---- the deletion record

constexpr std::string_view kRemovedHeader =
    "# Builtins deleted on purpose — seeding skips these.\n# Delete a line to have that one seeded again.\n";

// Returns the ids sorted and without duplicates, which the binary searches in seed, save and
// remove depend on. A missing record means that nothing was deleted. For example, the lines "#
// note", "worker", an empty line and "planner" give planner, worker.
List read_removed_store(const fs::path& root) {
  List out;
  auto text = read_small_store(removed_path(root));
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = text::trim(rest.substr(0, nl));
    if (!line.empty() && line.front() != '#') out.emplace_back(line);
    // The last line may lack a newline. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed from `rest` and the loop would never end.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Replaces the whole file with the fixed header and the given ids, so comments that a person added
// to it are not kept. The folder has to be created first because the record lives inside it.
Outcome write_removed_store(const fs::path& root, const List& ids) {
  std::string text(kRemovedHeader);
  for (const auto& id : ids) text += id + "\n";
  if (auto ec = paths::create_service_dirs(roles_dir(root))) return fail("create " + roles_dir(root).string() + ": " + ec.message());
  return write_text_store(removed_path(root), text);
}

bool is_builtin_id_store(std::string_view id) {
  const auto& rows = builtin_rows_store();
  return std::any_of(rows.begin(), rows.end(), [&](const BuiltinRow& r) { return r.id == id; });
}

std::string role_text_store(const Role& r) { return json::write_pretty(json::to_value(r)); }

std::string object_text_store(const json::Object& o) { return json::write_pretty(json::Value(o)); }

// Allows 1 to 64 characters. Unlike a role id, a profile may start with a digit, '-' or '_'.
bool profile_ok_store(std::string_view p) {
  return !p.empty() && p.size() <= 64 && std::all_of(p.begin(), p.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

// Builds new Role values on each call, so callers may keep or change them. A row whose id has no
// charter keeps the default instructions, so a new row needs a charter with the same id.
std::vector<Role> builtin_roles() {
  std::vector<Role> out;
  const auto texts = charters();
  for (const auto& row : builtin_rows_store()) {
    Role r;
    r.id = std::string(row.id);
    r.label = std::string(row.label);
    r.profile = "claude";
    for (const auto& c : texts)
      if (c.id == row.id) r.instructions = std::string(c.text);
    r.skills = row.skills;
    r.mcp = row.mcp;
    r.subagent = row.subagent;
    r.builtin = true;
    r.tools = row.tools;
    out.push_back(std::move(r));
  }
  return out;
}

// The digest covers only the instructions and the tool sets, so a changed label, profile or skill
// list doesn't count as an edit. The zero byte marks where the text ends and the JSON begins.
// Changing this layout would make the recorded digests stop matching, and unedited files would
// then be taken for edited ones.
std::string content_digest(std::string_view instructions, const json::Value& tools) {
  std::string bytes(instructions);
  bytes.push_back('\0');
  bytes += json::write(tools);
  return store::digest::sha256_hex(bytes);
}

// The id check must come before the path is built. It refuses '/' and a leading dot, so the result
// is always a file directly inside the roles folder.
Result<fs::path> role_path(const fs::path& root, std::string_view id) {
  if (auto bad = check_id(id)) return fail(*bad);
  return roles_dir(root) / (std::string(id) + ".json");
}

fs::path removed_path(const fs::path& root) { return roles_dir(root) / ".removed"; }

// Runs at the start of find, list_roles, save and remove, and changes nothing when the folder is
// up to date. Only failures of the first pass are returned; a failed write in the later passes is
// tried again by the next call. The second pass must precede the third, so that an old file with
// the current charter has its tool sets before its digest is taken.
Outcome seed(const fs::path& root) {
  const auto builtins = builtin_roles();
  const fs::path dir = roles_dir(root);
  std::error_code ec;
  // Pass 1: missing built-in roles, unless deleted on purpose.
  std::vector<const Role*> missing;
  // The link itself is examined, not its target, so a dangling link counts as present and is not
  // replaced.
  for (const auto& r : builtins)
    if (!fs::exists(fs::symlink_status(dir / (r.id + ".json"), ec))) missing.push_back(&r);
  if (!missing.empty()) {
    const List removed = read_removed_store(root);
    if (auto ec = paths::create_service_dirs(dir)) return fail("create " + dir.string() + ": " + ec.message());
    for (const Role* r : missing) {
      // A recorded deletion wins over the missing file; without this test the role would return on
      // the next read.
      if (std::binary_search(removed.begin(), removed.end(), r->id)) continue;
      // Stops at the first failure. Roles already written stay, and the next call continues with
      // those still missing.
      if (auto ok = write_text_store(dir / (r->id + ".json"), role_text_store(*r)); !ok) return ok;
    }
  }
  // Pass 2: older files without tool sets get the built-in ones.
  for (const auto& r : builtins) {
    if (!r.tools) continue;
    const fs::path p = dir / (r.id + ".json");
    auto o = read_object_store(p);
    // The key's presence decides, not its value: a file that says "tools": null is left alone.
    if (!o || o->find("tools")) continue;
    o->push_back("tools", tools_value_store(r.tools));
    (void)write_text_store(p, object_text_store(*o));
  }
  // Pass 3: unedited built-in files follow the built-in text.
  const fs::path seeded_file = dir / ".seeded.json";
  // A missing or unreadable record starts out empty. Files equal to the current built-in text are
  // then recorded again, while files with an older text count as edited and stay as they are.
  json::Object seeded = read_object_store(seeded_file).value_or(json::Object{});
  bool changed = false;
  for (const auto& r : builtins) {
    const fs::path p = dir / (r.id + ".json");
    auto o = read_object_store(p);
    if (!o) continue;
    const json::Value* instr = o->find("instructions");
    if (!instr || !instr->is_string()) continue;
    const json::Value* tools = o->find("tools");
    // A file without "tools" is hashed as if it held null, so a role without tool sets, such as
    // "worker", can still equal its built-in digest.
    const std::string file_digest = content_digest(instr->as_string(), tools ? *tools : json::Value(nullptr));
    const std::string builtin_digest = content_digest(r.instructions, tools_value_store(r.tools));
    const json::Value* recorded = seeded.find(r.id);
    auto recorded_as = [&](std::string_view d) { return recorded && recorded->is_string() && recorded->as_string() == d; };
    // The file is already current. Recording its digest now is what lets a later charter change
    // recognise the file as unedited.
    if (file_digest == builtin_digest) {
      if (!recorded_as(builtin_digest)) {
        seeded.set(r.id, json::Value(builtin_digest));
        changed = true;
      }
      continue;
    }
    // Say the record holds D1 and the built-in text now gives D2. A file that still hashes to D1
    // was never edited, so it is rewritten and recorded as D2. A file that a person changed hashes
    // to D3, matches neither and is left alone.
    if (recorded_as(file_digest) || legacy_match_store(r.id, file_digest)) {
      // Only the fields covered by the digest are replaced. A label, profile, skill list or
      // unknown key that a person changed stays in the object.
      o->set("instructions", json::Value(r.instructions));
      if (r.tools)
        o->set("tools", tools_value_store(r.tools));
      else
        o->erase("tools");
      // The record moves on only after the file was written. If the write fails, the old digest
      // still matches the old file and the next call tries again; recording D2 first would make
      // that file look edited from then on.
      if (write_text_store(p, object_text_store(*o))) {
        seeded.set(r.id, json::Value(builtin_digest));
        changed = true;
      }
    }
  }
  // The record is written only when an entry changed. Sorting by id keeps the file's order
  // independent of the order in which entries were added.
  if (changed) {
    json::Object sorted;
    std::vector<std::pair<std::string, json::Value>> entries(seeded.begin(), seeded.end());
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [k, v] : entries) sorted.push_back(k, std::move(v));
    (void)write_text_store(seeded_file, object_text_store(sorted));
  }
  return {};
}

// Seeding first means that a built-in role is found even in a new folder. A file that can't be
// read is reported as a missing role, while one that can be read but not parsed gives an error
// with its path.
Result<Role> find(const fs::path& root, std::string_view id) {
  if (auto ok = seed(root); !ok) return fail("seed roles: " + ok.error().message);
  auto path = role_path(root, id);
  if (!path) return std::unexpected(path.error());
  auto text = read_small_store(*path);
  if (!text) return fail("no such role: " + std::string(id));
  auto role = json::read<Role>(*text);
  if (!role) return fail("parse " + path->string() + ": " + role.error().text());
  return std::move(*role);
}

Result<std::vector<Role>> list_roles(const fs::path& root) {
  if (auto ok = seed(root); !ok) return fail("seed roles: " + ok.error().message);
  return list(root);
}

// The checks run in a fixed order and the first failure is returned, so a role with several faults
// reports one at a time. Unset lists skip their checks, and empty ones pass.
Outcome check_role(const Role& r) {
  if (auto bad = check_id(r.id)) return fail(*bad);
  if (text::trim(r.label).empty()) return fail(std::string("a role needs a label"));
  if (text::trim(r.instructions).empty())
    return fail(std::string("a role needs instructions — the charter is what makes it a role"));
  if (!profile_ok_store(r.profile))
    return fail("'" + r.profile + "' is not a terminal-profile id — lowercase letters, digits, '-' and '_'");
  if (r.skills)
    for (const auto& s : *r.skills)
      if (auto ok = config::validate_name(s); !ok) return fail(ok.error().message);
  if (r.mcp)
    for (const auto& m : *r.mcp)
      if (auto ok = mcp::validate_server_id(m); !ok) return fail(ok.error().message);
  if (r.tools) {
    // The known sets are loaded only when the role names its own tools, and the refusal lists them
    // so that the caller can pick a valid one.
    const List known = toolsets::parse_builtin_catalogue();
    for (const auto& t : *r.tools)
      if (std::find(known.begin(), known.end(), t) == known.end())
        return fail("'" + t + "' is not a tool set — known sets: " + text::join(known));
  }
  return {};
}

// A recorded deletion is revoked before the role is written. If revoking fails, nothing is
// written. If the write itself fails afterwards, the id is no longer on record and the next
// seeding restores the built-in role when its file is missing.
Outcome save(const fs::path& root, const Role& r) {
  if (auto ok = seed(root); !ok) return fail("seed roles: " + ok.error().message);
  if (auto ok = check_role(r); !ok) return ok;
  if (is_builtin_id_store(r.id)) {
    List removed = read_removed_store(root);
    // lower_bound only gives the place where the id would stand, so the element there must still
    // be compared before it is erased.
    if (auto it = std::lower_bound(removed.begin(), removed.end(), r.id); it != removed.end() && *it == r.id) {
      removed.erase(it);
      if (auto ok = write_removed_store(root, removed); !ok)
        return fail("'" + r.id + "' was not written: its recorded deletion could not be revoked (" +
                    ok.error().message + "), and a stale record would suppress seeding after some later delete");
    }
  }
  if (auto ec = paths::create_service_dirs(roles_dir(root))) return fail("create " + roles_dir(root).string() + ": " + ec.message());
  // Dereferencing the path without a test is valid because check_role has already put this id
  // through check_id, the only check that role_path makes.
  return write_text_store(*role_path(root, r.id), role_text_store(r));
}

// Seeding comes first, so a built-in role can be deleted before anything has listed it. For
// built-in ids the deletion is recorded before the file goes; in the opposite order, a failed
// record would let the next call seed the role again.
Outcome remove(const fs::path& root, std::string_view id) {
  if (auto ok = seed(root); !ok) return fail("seed roles: " + ok.error().message);
  auto path = role_path(root, id);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*path, ec))) return fail("no such role: " + std::string(id));
  if (is_builtin_id_store(id)) {
    List removed = read_removed_store(root);
    // The id can already be on record, for example when an earlier removal failed after recording
    // it or a person put the file back by hand. The record is then left as it is.
    if (!std::binary_search(removed.begin(), removed.end(), id)) {
      // Inserting at the lower bound keeps the list sorted, so the ids are written in order.
      removed.insert(std::lower_bound(removed.begin(), removed.end(), id), std::string(id));
      if (auto ok = write_removed_store(root, removed); !ok)
        return fail("'" + std::string(id) + "' was not deleted: the deletion could not be recorded (" +
                    ok.error().message + "), and a deletion that is not on record would be undone by the next read");
    }
  }
  // fs::remove returns false without an error code when the file is already gone, which is why the
  // message has its own text for that case. It removes a link, not the link's target.
  if (!fs::remove(*path, ec) || ec)
    return fail("remove " + std::string(id) + ": " + (ec ? ec.message() : std::string("not removed")));
  return {};
}

}  // namespace rez::agent_roles
