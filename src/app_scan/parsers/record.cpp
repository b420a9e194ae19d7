// The ParsedFile record, its builder and the small text functions every
// structure parser shares.
#include <algorithm>
#include <tuple>

#include "app_scan/parsers/parsers.hpp"
#include "app_scan/yaml/yaml.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"

namespace rez::parsers {

// The static record is built on the first call and lives until the program ends, so the returned
// reference stays valid. The quoted names are the JSON keys, independent of the member names.
const json::Record<StructureItem>& StructureItem::json_record() {
  static const auto r = json::record<StructureItem>(
      "StructureItem", json::field("id", &StructureItem::id), json::field("name", &StructureItem::name),
      json::field("kind", &StructureItem::kind), json::field("lines", &StructureItem::lines),
      json::field("description", &StructureItem::description), json::field("tags", &StructureItem::tags));
  return r;
}

const json::Record<StructureEdge>& StructureEdge::json_record() {
  static const auto r = json::record<StructureEdge>("StructureEdge", json::field("from", &StructureEdge::from),
                                                    json::field("to", &StructureEdge::to),
                                                    json::field("relation", &StructureEdge::relation));
  return r;
}

// The key declaredName differs from its member declared_name, so renaming the member leaves the
// output unchanged.
const json::Record<ParsedFile>& ParsedFile::json_record() {
  static const auto r = json::record<ParsedFile>(
      "ParsedFile", json::field("summary", &ParsedFile::summary), json::field("items", &ParsedFile::items),
      json::field("edges", &ParsedFile::edges), json::field("references", &ParsedFile::references),
      json::field("settings", &ParsedFile::settings), json::field("dependencies", &ParsedFile::dependencies),
      json::field("commands", &ParsedFile::commands), json::field("declaredName", &ParsedFile::declared_name),
      json::field("category", &ParsedFile::category), json::field("parser", &ParsedFile::parser));
  return r;
}

json::Value to_json(const ParsedFile& f) { return json::to_value(f); }

StructureBuilder new_builder(std::string_view category, std::string_view parser) {
  StructureBuilder b;
  b.file.category = std::string(category);
  b.file.parser = std::string(parser);
  return b;
}

// Returns the id actually stored, which may differ from the wished one, so edges should be built
// from the result. At the item limit it returns nothing and marks the record as truncated.
std::optional<std::string> add_item(StructureBuilder& b, std::string_view kind, std::string_view wished_id,
                                    std::string_view name, std::optional<Lines> lines, std::string description,
                                    std::vector<std::string> tags) {
  // Checked before an id is reserved, so a refused item leaves no trace in taken_ids.
  if (b.file.items.size() >= kMaxItems) {
    b.truncated = true;
    return std::nullopt;
  }
  std::string id(wished_id);
  // The suffix is added to the wished id each time, so three items named build become build,
  // build#2 and build#3.
  for (std::size_t n = 2; b.taken_ids.count(id); ++n) id = std::string(wished_id) + "#" + std::to_string(n);
  b.taken_ids.insert(id);
  StructureItem item;
  item.id = id;
  item.name = clip(name, kMaxItemName);
  item.kind = std::string(kind);
  item.lines = lines;
  item.description = std::move(description);
  item.tags = std::move(tags);
  b.file.items.push_back(std::move(item));
  return id;
}

// Keeps the order of first appearance. Duplicates, and entries beyond the limit, are dropped
// without a sign to the caller.
void push_unique(std::vector<std::string>& list, std::string_view text) {
  if (list.size() >= kMaxListEntries) return;
  if (std::find(list.begin(), list.end(), text) != list.end()) return;
  list.emplace_back(text);
}

void add_dependency(StructureBuilder& b, std::string_view name) { push_unique(b.file.dependencies, name); }
void add_command(StructureBuilder& b, std::string_view name) { push_unique(b.file.commands, name); }

// The ends are not checked here because an edge may name an item added later; finish does that.
// Edges it later drops still count towards kMaxEdges.
void add_edge(StructureBuilder& b, std::optional<std::string> from, std::string to, std::string_view relation) {
  if (b.file.edges.size() >= kMaxEdges) return;
  b.file.edges.push_back(StructureEdge{std::move(from), std::move(to), std::string(relation)});
}

// Turns a path as written into one relative to the repository root. With folder guides,
// "../docs/setup.md#linux" loses its fragment, steps out of guides and becomes docs/setup.md.
void add_reference(StructureBuilder& b, std::string_view folder, std::string_view written) {
  std::string_view w = text::trim(written);
  w = w.substr(0, w.find_first_of("#?"));
  // The colon rules out URLs, the dollar sign and brace rule out variables, and the asterisk rules
  // out globs. A text that was only a fragment, such as #intro, is empty by now.
  if (w.empty() || w.size() > 512 || w.find_first_of(":${\\* ") != std::string_view::npos) return;
  std::vector<std::string_view> segs;
  // Without walk the segments are copied as they are; with walk, "." is skipped and ".." removes
  // the segment before it.
  auto split_into = [](std::string_view s, std::vector<std::string_view>& out, bool walk) {
    std::size_t pos = 0;
    while (pos <= s.size()) {
      std::size_t sl = s.find('/', pos);
      std::string_view seg = s.substr(pos, sl == std::string_view::npos ? std::string_view::npos : sl - pos);
      if (!walk) {
        if (!seg.empty()) out.push_back(seg);
      } else if (seg.empty() || seg == ".") {
      } else if (seg == "..") {
        // Climbing above the root discards the whole reference: folder web with "../../x" gives
        // nothing.
        if (out.empty()) return false;
        out.pop_back();
      } else {
        out.push_back(seg);
      }
      if (sl == std::string_view::npos) break;
      pos = sl + 1;
    }
    return true;
  };
  // A leading slash means the repository root, so the folder is left out.
  if (w[0] != '/') split_into(folder, segs, false);
  if (!split_into(w, segs, true) || segs.empty()) return;
  std::string joined;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (i) joined += '/';
    joined += segs[i];
  }
  push_unique(b.file.references, joined);
}

// Accepts ASCII identifiers of up to 100 bytes that do not start with a digit. Anything else is
// ignored, so a value or a stray phrase does not end up as a name.
void add_setting(StructureBuilder& b, std::string_view raw) {
  std::string_view t = text::trim(raw);
  if (t.empty() || t.size() > 100) return;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!(t[0] == '_' || letter(t[0]))) return;
  for (char c : t)
    if (!(c == '_' || letter(c) || (c >= '0' && c <= '9'))) return;
  push_unique(b.file.settings, t);
}

// Must come last, since only now are all item ids known. It filters the edges, completes the
// summary and moves the record out of the builder.
ParsedFile finish(StructureBuilder b, std::string summary) {
  std::set<std::string> ids;
  for (const auto& it : b.file.items) ids.insert(it.id);
  std::vector<StructureEdge> kept;
  std::set<std::tuple<std::optional<std::string>, std::string, std::string>> seen;
  for (auto& e : b.file.edges) {
    if (!ids.count(e.to)) continue;
    // An edge without a source belongs to the file itself and is kept. Otherwise the source must
    // be an item other than the target.
    if (e.from && (!ids.count(*e.from) || *e.from == e.to)) continue;
    // The strings are copied into seen here, so this must happen before the edge is moved on the
    // next line.
    if (!seen.insert({e.from, e.to, e.relation}).second) continue;
    kept.push_back(std::move(e));
  }
  b.file.edges = std::move(kept);
  if (b.truncated) summary += " Stopped after " + std::to_string(kMaxItems) + " nodes; the rest of the file is not listed.";
  b.file.summary = std::move(summary);
  // The explicit move is needed because a member of a parameter would otherwise be copied.
  return std::move(b.file);
}

// The reason is a clause without a full stop, which is added here. Items and lists stay empty.
ParsedFile failure_record(std::string_view category, std::string_view parser, std::string_view label,
                          std::string_view reason) {
  ParsedFile f;
  f.summary = "The " + std::string(label) + " could not be read: " + std::string(reason) + ".";
  f.category = std::string(category);
  f.parser = std::string(parser);
  return f;
}

// The limit counts characters, not bytes, and the three dots come on top of it.
std::string clip(std::string_view t, std::size_t n) {
  if (text::char_count(t) <= n) return std::string(t);
  return std::string(text::truncate_chars(t, n)) + "...";
}

std::string counted(std::size_t n, std::string_view singular, std::string_view plural) {
  return std::to_string(n) + " " + std::string(n == 1 ? singular : plural);
}

std::string count_phrase(std::size_t n) { return counted(n, "item", "items"); }

// Brings differently quoted spellings to one form: "Public"."Users" followed by a comma becomes
// public.users.
std::string sql_name(std::string_view t) {
  std::string s;
  for (char c : t)
    if (c != '`' && c != '"' && c != '[' && c != ']') s += c;
  while (!s.empty() && (s.back() == ',' || s.back() == ';')) s.pop_back();
  return text::to_lower(s);
}

// With k = 2, the list a, b, c gives "a, b and 1 more".
std::string join_limited(const std::vector<std::string>& list, std::size_t k) {
  std::string out;
  for (std::size_t i = 0; i < list.size() && i < k; ++i) {
    if (i) out += ", ";
    out += list[i];
  }
  if (list.size() > k) out += " and " + std::to_string(list.size() - k) + " more";
  return out;
}

std::string before_last_slash(std::string_view path) {
  std::size_t sl = path.rfind('/');
  return sl == std::string_view::npos ? std::string() : std::string(path.substr(0, sl));
}

// Only folders are tested, since the loop ends at the last slash: db/migrations/1.sql matches, but
// a file simply named migrations does not.
bool has_migration_dir(std::string_view p) {
  std::size_t pos = 0;
  while (true) {
    std::size_t sl = p.find('/', pos);
    if (sl == std::string_view::npos) return false;
    std::string_view seg = p.substr(pos, sl - pos);
    if (seg == "migrate" || seg == "migration" || seg == "migrations") return true;
    pos = sl + 1;
  }
}

// The words are views into s, so s must outlive them. Unicode whitespace separates words, and
// invalid bytes count as part of a word.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    text::Decoded d = text::decode_step(s.substr(i));
    bool ws = d.valid && text::is_whitespace(d.cp);
    if (ws) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    // Moves on by at least one byte, so a decode of length zero cannot stall the loop.
    i += d.len ? d.len : 1;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string> object_keys_sorted(const json::Value* v) {
  std::vector<std::string> keys;
  if (!v || !v->is_object()) return keys;
  for (const auto& [k, _] : v->as_object()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Lets callers treat a single object as a list of one. Array elements are not filtered and may be
// of any type.
std::vector<json::Value> object_list(const json::Value* v) {
  if (!v) return {};
  if (v->is_array()) return v->as_array();
  if (v->is_object()) return {*v};
  return {};
}

std::optional<std::string> json_str_field(const json::Value* v, std::string_view key) {
  if (!v) return std::nullopt;
  const json::Value* f = v->find(key);
  if (!f || !f->is_string()) return std::nullopt;
  return f->as_string();
}

// The index counts from 0, unlike the item ranges, which count from 1.
std::optional<std::size_t> find_line_from(const std::vector<std::string>& lines, std::size_t start,
                                          std::string_view needle) {
  for (std::size_t i = start; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) return i;
  return std::nullopt;
}

}  // namespace rez::parsers
