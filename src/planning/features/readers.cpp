// The feature record readers and the status roll-up.
#include "planning/features/readers.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "base/text/text.hpp"
#include "project/collections/feature_spec.hpp"

namespace rez::features {

// Turns loosely typed feature records into plain values and rolls their statuses up the tree.
// Field readers go through fields_of and field, so a missing or mistyped value ends in a fallback
// instead of an error. The text checks judge a string by its characters alone and do not look at
// the disk. status_index links records to their parents, then derive_readers sums leaf counts
// depth first, with one memo shared across the whole pass.
const json::Object& fields_of(const json::Value& record) {
  // Static, so the reference handed out for a record without fields outlives the call.
  static const json::Object none;
  const json::Value* f = record.find("fields");
  return f && f->is_object() ? f->as_object() : none;
}

const json::Value* field(const json::Value& record, std::string_view name) { return fields_of(record).find(name); }

// The view points into the record, so it must not be kept after the record is changed or
// destroyed.
std::string_view record_id(const json::Value& record) {
  const json::Value* id = record.find("id");
  return id && id->is_string() ? std::string_view(id->as_string()) : std::string_view();
}

// A kind that is_kind does not know reads as "feature", so callers get a known kind even from a
// damaged record.
std::string node_kind(const json::Value& record) {
  const json::Value* k = field(record, "kind");
  if (k && k->is_string() && is_kind(k->as_string())) return k->as_string();
  return "feature";
}

std::string node_status(const json::Value& record) {
  const json::Value* s = field(record, "status");
  if (s && s->is_string() && std::find(STATUSES.begin(), STATUSES.end(), s->as_string()) != STATUSES.end())
    return s->as_string();
  return "planned";
}

std::optional<std::string> node_parent(const json::Value& record) {
  const json::Value* p = field(record, "parent");
  if (p && p->is_string() && !p->as_string().empty()) return p->as_string();
  return std::nullopt;
}

// For c under b under a, b counts 1 and a counts 2, and a has no parent, so c gives 2. An id that
// is not in the map gives 0.
std::uint32_t depth(const std::unordered_map<std::string, const json::Value*>& by_id, const std::string& id) {
  constexpr std::uint32_t kMostSteps = 33;
  auto at = by_id.find(id);
  if (at == by_id.end()) return 0;
  std::uint32_t steps = 0;
  // No visited set is kept: the step cap alone ends a cycle of parents.
  for (std::optional<std::string> parent = node_parent(*at->second); parent && steps < kMostSteps;) {
    ++steps;
    auto up = by_id.find(*parent);
    if (up == by_id.end()) break;
    parent = node_parent(*up->second);
  }
  return steps;
}

// Takes a null pointer so the result of a lookup can be passed straight in. Entries that are not
// text are skipped without an error.
std::vector<std::string> string_list(const json::Value* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const json::Value& e : value->as_array())
    if (e.is_string()) out.push_back(e.as_string());
  return out;
}

std::vector<json::Object> node_parts_of(const json::Value& record, std::string_view group) {
  std::vector<json::Object> out;
  const json::Value* parts = field(record, "parts");
  if (!parts || !parts->is_object()) return out;
  const json::Value* list = parts->find(group);
  if (!list || !list->is_array()) return out;
  for (const json::Value& e : list->as_array())
    if (e.is_object()) out.push_back(e.as_object());
  return out;
}

namespace {

// The record's own list comes first, then ids found only in its parts, in PART_GROUPS order. Only
// the ids from parts are filtered: own ["a", "b"] and a part with ["b", "c"] give a, b, c.
std::vector<std::string> linked_ids_readers(const json::Value& record, std::string_view key) {
  std::vector<std::string> out = string_list(field(record, key));
  std::unordered_set<std::string> seen(out.begin(), out.end());
  for (std::string_view group : PART_GROUPS)
    for (const json::Object& entry : node_parts_of(record, group))
      for (std::string& id : string_list(entry.find(key)))
        if (seen.insert(id).second) out.push_back(std::move(id));
  return out;
}

bool is_hex_readers(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::vector<std::string> node_tasks(const json::Value& record) { return linked_ids_readers(record, "tasks"); }
std::vector<std::string> node_prd(const json::Value& record) { return linked_ids_readers(record, "prd"); }

// Keeps the first of equal ids and the order of the rest.
std::vector<std::string> dedupe_ids(std::vector<std::string> ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string& id : ids)
    if (seen.insert(id).second) out.push_back(std::move(id));
  return out;
}

// Accepts 7 to 40 hex digits after trimming and lowers them, so " ABCDEF1 " gives "abcdef1" and
// two spellings of one sha compare equal. A short and a full form of the same sha stay different
// texts.
std::optional<std::string> normalize_commit(std::string_view text) {
  std::string t(text::trim(text));
  if (t.size() < 7 || t.size() > 40) return std::nullopt;
  if (!std::all_of(t.begin(), t.end(), is_hex_readers)) return std::nullopt;
  for (char& c : t)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return t;
}

// The limit of 200 counts bytes, not characters. "Store::load" passes, while "load()" fails on the
// bracket.
bool is_symbol_name(std::string_view text) {
  if (text.empty() || text.size() > 200) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    // The cast matters: std::isalnum is undefined for a negative char.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (!(std::isalnum(c) || c == '_' || c == '$' || c == '.' || c == ':' || c == '-')) return false;
      ++i;
      continue;
    }
    const text::Decoded d = text::decode_step(text.substr(i));
    if (!d.valid || !(text::is_alphabetic(d.cp) || text::is_numeric(d.cp))) return false;
    i += d.len;
  }
  return true;
}

// Splits at the first "#" and checks both halves: "src/a.cpp#run" gives the path "src/a.cpp" and
// the symbol "run". "src/a.cpp#" is refused, since its symbol is there but empty.
bool is_code_ref(std::string_view text) {
  auto [path, symbol] = split_hash(text);
  if (path.empty() || path.size() > 400 || path.front() == '/') return false;
  if (path.find('\\') != std::string::npos || path.find("://") != std::string::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part =
        std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // An empty part comes from "a//b" or a trailing slash, and ".." would climb out of the
    // repository. ".git" must match whole, so ".gitignore" passes, but ".env" is a prefix and also
    // refuses ".env.local".
    if (part.empty() || part == "." || part == ".." || part == ".git" || part == ".ssh" || part.starts_with(".env"))
      return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::size_t i = 0;
  while (i < path.size()) {
    const text::Decoded d = text::decode_step(std::string_view(path).substr(i));
    if (d.cp < 32 || (d.cp >= 127 && d.cp <= 159)) return false;
    // A decode of length 0 still moves one byte on, so the loop ends.
    i += d.len == 0 ? 1 : d.len;
  }
  return !symbol || is_symbol_name(*symbol);
}

std::string child_relation(std::string_view kind) {
  if (kind == "page") return "has_page";
  if (kind == "tab") return "has_tab";
  if (kind == "section") return "has_section";
  if (kind == "feature") return "has_feature";
  return "contains";
}

std::pair<std::string, std::optional<std::string>> split_hash(std::string_view ref) {
  const std::size_t hash = ref.find('#');
  if (hash == std::string_view::npos) return {std::string(ref), std::nullopt};
  return {std::string(ref.substr(0, hash)), std::string(ref.substr(hash + 1))};
}

namespace {

using Children = std::unordered_map<std::string, std::vector<const json::Value*>>;

// Works out the children first, then adds up their counts. Children that are done, building and
// planned give total 3, done 1, started 2, so the parent is "building".
DerivedStatus derive_readers(const json::Value& record, const Children& children,
                             std::unordered_map<std::string, DerivedStatus>& memo,
                             std::unordered_set<std::string>& path) {
  const std::string id(record_id(record));
  if (auto it = memo.find(id); it != memo.end()) return it->second;
  const std::string stored = node_status(record);
  if (path.contains(id)) return DerivedStatus{stored, 0, 0, 0, false};
  DerivedStatus out{stored, 0, 0, 0, false};
  // A retired record keeps its status and counts nothing, whatever lies beneath it.
  if (stored == "retired") {
    memo.emplace(id, out);
    return out;
  }
  path.insert(id);
  bool counted = false;
  if (auto it = children.find(id); it != children.end()) {
    for (const json::Value* child : it->second) {
      // A retired child leaves counted false, so a record whose children are all retired is
      // treated as a leaf.
      if (node_status(*child) == "retired") {
        derive_readers(*child, children, memo, path);
        continue;
      }
      const DerivedStatus c = derive_readers(*child, children, memo, path);
      out.total += c.total;
      out.done += c.done;
      out.started += c.started;
      counted = true;
    }
  }
  path.erase(id);
  // A leaf counts itself: done gives 1/1/1 for total, done and started, building 1/0/1, planned
  // 1/0/0.
  if (!counted) {
    out = DerivedStatus{stored, 1, stored == "done" ? 1u : 0u, (stored == "done" || stored == "building") ? 1u : 0u,
                        false};
  } else {
    out.derived = true;
    // The test for total above 0 matters in a cycle, where 0 == 0 would otherwise read as "done".
    out.status = (out.total > 0 && out.done == out.total) ? "done" : out.started > 0 ? "building" : "planned";
  }
  memo.emplace(id, out);
  return out;
}

}  // namespace

// A parent that is not among the records makes no link, so that record acts as a root. The child
// pointers refer into records, which must stay unchanged during the call.
std::unordered_map<std::string, DerivedStatus> status_index(const std::vector<json::Value>& records) {
  std::unordered_set<std::string> ids;
  for (const json::Value& r : records) ids.insert(std::string(record_id(r)));
  Children children;
  for (const json::Value& r : records)
    if (auto p = node_parent(r); p && ids.contains(*p)) children[*p].push_back(&r);
  std::unordered_map<std::string, DerivedStatus> memo;
  std::unordered_set<std::string> path;
  for (const json::Value& r : records) derive_readers(r, children, memo, path);
  return memo;
}

}  // namespace rez::features

namespace rez::features {

// The order of the tests decides: "src/db/pool.rs" is "data" because the folder is tested before
// the extension, and "src/jobs/sync.py" is "jobs" for the same reason.
std::string file_layer(std::string_view path_in) {
  std::string p(path_in);
  for (char& c : p)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view trimmed = p;
  if (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  const std::size_t dot = trimmed.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? trimmed : trimmed.substr(dot + 1);
  auto has = [&](std::string_view s) { return p.find(s) != std::string::npos; };
  if (ext == "sql" || has("migrations/") || has("/schema.") || p.starts_with("schema.") || has("/db/") || has("drizzle") ||
      has("prisma") || has("/models/"))
    return "data";
  if (has("/jobs/") || has("cron") || has("queue") || has("/scheduled") || has("/workflows/")) return "jobs";
  for (std::string_view e : {"java", "rs", "go", "py", "rb", "kt"})
    if (ext == e) return "backend";
  // "/api/" needs a slash in front, so a path that begins with "api/" has its own test.
  if (has("src-tauri/") || has("/api/") || p.starts_with("api/") || has("server/") || has("/worker/") || has("functions/") ||
      p.ends_with("/route.ts") || p.ends_with("/route.js"))
    return "backend";
  if (has(".server.")) return "backend";
  return "frontend";
}

}  // namespace rez::features

#include "base/json/parse.hpp"

namespace rez::features {

std::optional<std::string> node_key(const json::Value& record) {
  const json::Value* k = field(record, "key");
  if (k && k->is_string()) return k->as_string();
  return std::nullopt;
}

bool is_locked(const json::Value& record) {
  const json::Value* l = field(record, "locked");
  return l && l->is_bool() && l->as_bool();
}

bool is_person_made(const json::Value& record) {
  const json::Value* s = field(record, "source");
  return s && s->is_string() && s->as_string() != "scan";
}

// "  Sign   In " gives "sign in".
std::string normal_title(std::string_view title) {
  std::string out;
  bool gap = false;
  for (std::size_t at = 0; at < title.size();) {
    const text::Decoded d = text::decode_step(title.substr(at));
    const std::string_view ch = title.substr(at, d.len);
    at += d.len;
    if (text::is_whitespace(d.cp)) {
      // White space is only remembered here and written before the next character, so leading and
      // trailing runs leave nothing.
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += ch;
  }
  return text::to_lower(out);
}

Result<json::Object, api::ApiError> json_object_body(std::string_view body) {
  // Empty text is not valid JSON, so a blank body has to be caught before the parse.
  if (body.find_first_not_of(" \t\n\r") == std::string_view::npos) return json::Object{};
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(api::bad_request("the body: " + parsed.error().text()));
  if (!parsed->is_object()) return std::unexpected(api::bad_request("the body is a JSON object"));
  return std::move(parsed->as_object());
}

}  // namespace rez::features
