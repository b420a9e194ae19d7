/*
 * Finds the MCP servers that a folder's `.mcp.json` files define and compares each entry's digest
 * with the one recorded in a per-user JSON store. `walk` gathers the files, `rows` turns them into
 * servers with a state, and `answer` finds one such row again and passes the decision to `record`
 * or `forget`. Every store access goes through one mutex, and both writers hold it from the read
 * to the save. Store keys come from `canonical_file`, so different spellings of a path meet at one
 * record.
 */
#include "seats/mcp_approvals/mcp_approvals.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include "terminals/hook_channel/small_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "files/config_path/config_path.hpp"
#include "project/skills/skills.hpp"

namespace rez::mcp_approvals {

namespace {

constexpr std::uint64_t kMcpFileCap = 1'048'576;
constexpr int kWalkFolders = 8;

// Not recursive: `find`, `rows`, `record` and `forget` each take it themselves, so none of them
// may be called while it is held. `load_store` and `save_store` take no lock and rely on the
// caller.
std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

// Makes the digest independent of key order: {"b":1,"a":2} and {"a":2,"b":1} serialize alike.
// Arrays keep their order, since moving an argument changes a command line. Changing this ordering
// would change digests, and recorded entries would then read as Changed.
json::Value sorted(const json::Value& v) {
  if (const json::Object* o = v.get_object()) {
    std::vector<const json::Member*> members;
    members.reserve(o->size());
    for (const auto& m : *o) members.push_back(&m);
    // Sorts pointers to the members, so values are not copied until the recursion rebuilds them.
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member* a, const json::Member* b) { return a->first < b->first; });
    json::Object out;
    for (const json::Member* m : members) out.set(m->first, sorted(m->second));
    return out;
  }
  if (const json::Array* a = v.get_array()) {
    json::Array out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(sorted(e));
    return out;
  }
  return v;
}

// The store as read: none for a missing file; its sentence when it cannot
// be used (a link, another owner's, not JSON, not an object).
Result<json::Object> load_store() {
  const fs::path path = store_path();
  auto file = paths::read_private_file(path);
  if (!file) return std::unexpected(file.error());
  if (!file->bytes) return json::Object{};
  auto v = json::parse(*file->bytes);
  // An error instead of an empty object, because `record` would otherwise save its one entry over
  // the unusable file.
  if (!v || !v->is_object())
    return fail(path.string() + " is not a JSON object of approvals — fix or move the file; it is not overwritten");
  return std::move(v->as_object());
}

Status save_store(const json::Object& store) {
  const fs::path path = store_path();
  if (auto ec = paths::create_private_dirs(path.parent_path()))
    return fail("create " + path.parent_path().string() + ": " + ec.message());
  return paths::write_atomic(path, json::write_pretty(json::Value(store)) + "\n", 0600);
}

// Unreadable, oversized, malformed and non-object files all give the same empty result, so `walk`
// passes over them without an error.
std::optional<json::Object> read_mcp_object(const fs::path& path) {
  const auto read = jsonfile::read_regular(path, kMcpFileCap, true);
  if (!read.bytes) return std::nullopt;
  auto v = json::parse(*read.bytes);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

}  // namespace

fs::path store_path() { return config::json_file_path("mcp-approvals.json"); }

std::string digest(const json::Value& entry) { return skills::sha256_hex(json::write(sorted(entry))); }

std::string canonical_file(const fs::path& file) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(fs::absolute(file, ec), ec);
  // If the links cannot be resolved, the key falls back to the absolute path with "." and ".."
  // removed by text alone.
  if (ec) c = fs::absolute(file, ec).lexically_normal();
  return c.string();
}

std::optional<Approval> find(const fs::path& file, std::string_view name) {
  // The lock covers only the read; the lookups below work on this call's own copy.
  auto store = [&] {
    std::lock_guard lk(store_mutex());
    return load_store();
  }();
  if (!store) return std::nullopt;
  const json::Value* f = store->find(canonical_file(file));
  const json::Value* n = f ? f->find(name) : nullptr;
  const json::Value* d = n ? n->find("digest") : nullptr;
  if (!d || !d->is_string()) return std::nullopt;
  const json::Value* by = n->find("by");
  // A record without a text "by" counts as the person's.
  return Approval{d->as_string(), by && by->is_string() ? by->as_string() : std::string("person")};
}

std::string_view state_word(State s) {
  switch (s) {
    case State::Approved: return "approved";
    case State::Changed: return "changed";
    case State::New: break;
  }
  return "new";
}

State state_of(const fs::path& file, std::string_view name, const json::Value& entry) {
  const auto a = find(file, name);
  if (!a) return State::New;
  return a->digest == digest(entry) ? State::Approved : State::Changed;
}

bool is_approved(const fs::path& file, std::string_view name, const json::Value& entry) {
  return state_of(file, name, entry) == State::Approved;
}

Status record(const fs::path& file, std::string_view name, std::string_view digest_text, std::string_view by) {
  // Held across read, change and save, so two threads recording different servers cannot lose each
  // other's entry.
  std::lock_guard lk(store_mutex());
  auto store = load_store();
  if (!store) return std::unexpected(store.error());
  const std::string key = canonical_file(file);
  json::Value* f = store->find(key);
  // A missing or non-object value for this file is replaced by an empty object, which the
  // `as_object` calls below need.
  if (!f || !f->is_object()) f = &store->set(key, json::Object{});
  json::Object entry{{"digest", std::string(digest_text)}, {"by", std::string(by)}};
  // An identical record skips the write. "by" is compared too, so the same digest from another
  // approver is saved.
  if (const json::Value* now = f->as_object().find(name); now && *now == json::Value(entry)) return {};
  f->as_object().set(std::string(name), std::move(entry));
  return save_store(*store);
}

Status forget(const fs::path& file, std::string_view name) {
  std::lock_guard lk(store_mutex());
  auto store = load_store();
  if (!store) return std::unexpected(store.error());
  const std::string key = canonical_file(file);
  json::Value* f = store->find(key);
  // Nothing to drop is a success and leaves the store file untouched.
  if (!f || !f->is_object() || !f->as_object().erase(name)) return {};
  // The file's key goes with its last server, so no empty objects pile up.
  if (f->as_object().empty()) store->erase(key);
  return save_store(*store);
}

std::optional<fs::path> repository_root(const fs::path& folder) {
  fs::path at = folder;
  for (int i = 0; i < kWalkFolders; ++i) {
    std::error_code ec;
    // Any kind of entry counts, a plain file or a link as well as a directory. The `ec` test is
    // needed because a failed lookup gives a type other than `not_found` and would otherwise pass
    // as a root.
    if (fs::symlink_status(at / ".git", ec).type() != fs::file_type::not_found && !ec) return at;
    if (!at.has_parent_path() || at.parent_path() == at) break;
    at = at.parent_path();
  }
  return std::nullopt;
}

std::vector<McpFile> walk(const fs::path& folder) {
  std::vector<McpFile> out;
  const auto root = repository_root(folder);
  fs::path at = folder;
  for (int i = 0; i < kWalkFolders; ++i) {
    const fs::path file = at / ".mcp.json";
    if (auto doc = read_mcp_object(file)) {
      json::Object servers;
      // A file without a usable `mcpServers` is still listed, with no servers, and the walk goes
      // on above it.
      if (const json::Value* s = doc->find("mcpServers"); s && s->is_object()) servers = s->as_object();
      out.push_back({file, std::move(servers)});
    }
    // Tested after the file is read, so the root's own file is included. With `.git` in /r and a
    // start in /r/a/b, the files of b, a and r are read in that order.
    if (!root || at == *root || !at.has_parent_path() || at.parent_path() == at) break;
    at = at.parent_path();
  }
  return out;
}

std::vector<ServerRow> rows(const std::vector<fs::path>& folders) {
  std::vector<ServerRow> out;
  std::set<std::string> seen;
  // One read serves all the rows, where `state_of` would load the store again for each entry. If
  // it fails, every row stays New.
  auto store = [&] {
    std::lock_guard lk(store_mutex());
    return load_store();
  }();
  for (const auto& folder : folders)
    for (const McpFile& f : walk(folder)) {
      const std::string file = canonical_file(f.path);
      // Folders of one repository share ancestors: /r/a and /r/b both reach /r/.mcp.json, which is
      // listed only at the first meeting.
      if (!seen.insert(file).second) continue;
      const json::Value* recorded = store ? store->find(file) : nullptr;
      for (const auto& [name, entry] : f.servers) {
        ServerRow r{file, name, digest(entry), State::New};
        const json::Value* n = recorded ? recorded->find(name) : nullptr;
        const json::Value* d = n ? n->find("digest") : nullptr;
        if (d && d->is_string()) r.state = d->as_string() == r.digest ? State::Approved : State::Changed;
        out.push_back(std::move(r));
      }
    }
  return out;
}

json::Value row_json(const ServerRow& r) {
  return json::Object{
      {"file", r.file}, {"name", r.name}, {"digest", r.digest}, {"state", std::string(state_word(r.state))}};
}

json::Value rows_json(const std::vector<ServerRow>& rows) {
  json::Array list;
  for (const auto& r : rows) list.push_back(row_json(r));
  return json::Object{{"servers", std::move(list)}};
}

Result<ServerRow, Answer> answer(const std::vector<fs::path>& folders, std::string_view file, std::string_view name,
                                 std::string_view digest_text, bool approved) {
  const std::string wanted = canonical_file(fs::path(std::string(file)));
  // The rows are built afresh from disk, so the digest test below compares the text shown to the
  // person with the text there now. It applies to withdrawing an approval as well as giving one.
  for (ServerRow& r : rows(folders)) {
    if (r.file != wanted || r.name != name) continue;
    if (r.digest != digest_text)
      return std::unexpected(
          Answer{409, std::string(file) + ": '" + std::string(name) + "' changed since it was shown; look at it again"});
    Status st = approved ? record(r.file, r.name, r.digest, "person") : forget(r.file, r.name);
    if (!st) return std::unexpected(Answer{500, st.error().message});
    // The returned row is updated by hand, as its state was read before the store changed.
    r.state = approved ? State::Approved : State::New;
    return std::move(r);
  }
  return std::unexpected(
      Answer{404, std::string(file) + ": no MCP server '" + std::string(name) + "' in this project's files"});
}

}  // namespace rez::mcp_approvals
