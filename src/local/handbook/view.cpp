// Reading the handbook without changing it: the index, the search and the
// images beside its pages.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "local/handbook/handbook.hpp"
#include "local/handbook/internal.hpp"
#include "local/handbook/shipped.hpp"

namespace rez::handbook {

namespace {

// Answers the read-only questions about the handbook: the tree of groups with their entries, a
// text search, and single images. The tree and the search both walk list_entries and leave out
// pages that do not read, decode or parse, instead of failing the call. The tree lays its rows
// into the groups and subgroups declared in handbook.json and then appends the undeclared ones;
// the search sorts its hits by title and cuts them to the limit. Images take another path: the
// name is checked piece by piece, then looked up in the folder and after that among the shipped
// files.
constexpr std::uint64_t kMaxImageBytes = 32 * 1024 * 1024;

// One shape serves groups and subgroups. Parsing goes one level down, so the subgroups list of a
// subgroup stays empty, and an order that is absent or null stays 0.
struct Declared {
  std::string id, title, description;
  std::int64_t order = 0;
  std::vector<Declared> subgroups;
};

// The groups file's groups; none when it does not read whole.
std::vector<Declared> declared_groups(const fs::path& folder) {
  auto r = read_bytes(folder / "handbook.json");
  if (!r.bytes || !text::valid_utf8(*r.bytes)) return {};
  auto v = json::parse(*r.bytes);
  if (!v || !v->get_object()) return {};
  const json::Value* groups = v->find("groups");
  if (!groups || !groups->get_array()) return {};
  // Returning false rejects the whole file, not just this item: a missing or non-string id or
  // title does so, and so does a non-null order that get_i64 refuses. A description of another
  // type is only ignored.
  auto read_one = [](const json::Value& g, Declared& out) {
    const json::Value* id = g.find("id");
    const json::Value* title = g.find("title");
    if (!g.get_object() || !id || !id->get_string() || !title || !title->get_string()) return false;
    out.id = id->as_string();
    out.title = title->as_string();
    if (const json::Value* o = g.find("order"); o && !o->is_null() && !o->get_i64(out.order)) return false;
    if (const json::Value* d = g.find("description"); d && d->get_string()) out.description = d->as_string();
    return true;
  };
  std::vector<Declared> out;
  for (const json::Value& g : groups->as_array()) {
    Declared d;
    if (!read_one(g, d)) return {};
    if (const json::Value* subs = g.find("subgroups"); subs && subs->get_array())
      for (const json::Value& s : subs->as_array()) {
        Declared sd;
        if (!read_one(s, sd)) return {};
        // subgroup_view writes no description, so one given in the file is dropped here.
        sd.description.clear();
        d.subgroups.push_back(std::move(sd));
      }
    out.push_back(std::move(d));
  }
  return out;
}

// The title is kept beside the finished row so that sorting needs no lookup inside the JSON.
struct Summary {
  std::string title;
  json::Value row;
};

json::Value subgroup_view(const std::string& id, const std::string& title, std::int64_t order,
                          std::vector<Summary> entries) {
  // Titles compare by bytes, so "Zebra" sorts before "apple"; equal titles keep the order in which
  // list_entries gave them.
  std::stable_sort(entries.begin(), entries.end(), [](const Summary& a, const Summary& b) { return a.title < b.title; });
  json::Array list;
  for (auto& e : entries) list.push_back(std::move(e.row));
  json::Object o;
  o.push_back("id", id);
  o.push_back("title", title);
  o.push_back("order", order);
  o.push_back("entries", std::move(list));
  return o;
}

json::Value group_view(const std::string& id, const std::string& title, std::int64_t order,
                       const std::string& description, json::Array subgroups) {
  json::Object o;
  o.push_back("id", id);
  o.push_back("title", title);
  o.push_back("order", order);
  o.push_back("description", description);
  o.push_back("subgroups", std::move(subgroups));
  return o;
}

// Accepts one path piece of ASCII letters, digits, '-', '_' and '.'. Refusing a leading dot rules
// out "." and "..", so a piece cannot name a parent folder; "a..png" still passes.
bool image_piece(std::string_view p) {
  if (p.empty() || p.front() == '.') return false;
  return std::all_of(p.begin(), p.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// UTF-8 continuation bytes are 0x80 to 0xBF. In "é" (C3 A9) the second byte gives A9 & C0 = 80 and
// matches, while C3 & C0 = C0 does not. A position at the end counts as a boundary.
bool is_continuation(std::string_view s, std::size_t at) {
  return at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
}

}  // namespace

json::Value index(const fs::path& folder, const std::optional<std::string>& status) {
  auto declared = declared_groups(folder);
  const json::Object record = load_seed_record(folder);
  std::int64_t counts[std::size(kStatuses)] = {};
  // Rows by group, then by subgroup. Whatever the declared groups do not take out of this map is
  // listed at the end as undeclared.
  std::map<std::string, std::map<std::string, std::vector<Summary>>> found;
  for (const auto& [id, path] : list_entries(folder)) {
    auto r = read_bytes(path);
    if (!r.bytes || !text::valid_utf8(*r.bytes)) continue;
    auto parsed = parse_entry(*r.bytes);
    if (!parsed) continue;
    // Counting comes before the status filter, so the counts cover the parsed entries of all known
    // statuses even when only one status is listed.
    for (std::size_t i = 0; i < std::size(kStatuses); ++i)
      if (parsed->status == kStatuses[i]) ++counts[i];
    if (status && parsed->status != *status) continue;
    // The hash covers the file's raw bytes, not the parsed entry, so a change in whitespace alone
    // changes it too.
    const Flags flags = entry_flags(record, id, sha256_hex(*r.bytes), shipped_hash(id));
    json::Object row;
    row.push_back("id", id);
    if (is_mdx(path)) row.push_back("format", "mdx");
    row.push_back("title", parsed->title);
    row.push_back("status", parsed->status);
    row.push_back("tags", strings(parsed->tags));
    row.push_back("tools", strings(parsed->tools));
    row.push_back("updated", parsed->updated);
    row.push_back("edited", flags.edited);
    row.push_back("divergent", flags.divergent);
    // The indexing below relies on list_entries giving ids with at least a group and a subgroup.
    const auto pieces = split_slash(id);
    found[std::string(pieces[0])][std::string(pieces[1])].push_back({parsed->title, json::Value(std::move(row))});
  }
  auto by_order = [](const Declared& a, const Declared& b) { return a.order < b.order; };
  std::stable_sort(declared.begin(), declared.end(), by_order);
  json::Array groups;
  for (Declared& g : declared) {
    std::stable_sort(g.subgroups.begin(), g.subgroups.end(), by_order);
    json::Array subs;
    // operator[] adds an empty group when no entry was found for it, so the steps below treat both
    // cases alike.
    auto& mine = found[g.id];
    for (const Declared& s : g.subgroups) {
      std::vector<Summary> entries;
      // Taking the entries out of the map leaves only undeclared subgroups in it. A declared
      // subgroup without entries still appears, with an empty list.
      if (auto it = mine.find(s.id); it != mine.end()) {
        entries = std::move(it->second);
        mine.erase(it);
      }
      subs.push_back(subgroup_view(s.id, s.title, s.order, std::move(entries)));
    }
    // Undeclared subgroups follow the declared ones in name order. Their 999 is only reported, not
    // sorted on: a declared subgroup with order 2000 still comes before them.
    for (auto& [name, entries] : mine) subs.push_back(subgroup_view(name, name, 999, std::move(entries)));
    // Without this, a group with undeclared subgroups would be listed a second time by the loop
    // over the leftovers.
    found.erase(g.id);
    groups.push_back(group_view(g.id, g.title, g.order, g.description, std::move(subs)));
  }
  for (auto& [name, subgroups] : found) {
    if (subgroups.empty()) continue;
    json::Array subs;
    for (auto& [sub, entries] : subgroups) subs.push_back(subgroup_view(sub, sub, 999, std::move(entries)));
    groups.push_back(group_view(name, name, 999, "", std::move(subs)));
  }
  json::Object c;
  for (std::size_t i = 0; i < std::size(kStatuses); ++i) c.push_back(kStatuses[i], counts[i]);
  json::Object o;
  o.push_back("groups", std::move(groups));
  o.push_back("counts", std::move(c));
  o.push_back("dir", text::lossy_utf8(folder.native()));
  return o;
}

// Cuts out the first match with up to about 80 bytes on each side. Only the field is lowered here,
// so the query must arrive in lower case. An empty field, an empty query or no match gives none.
std::optional<std::string> snippet(std::string_view field, std::string_view query) {
  if (field.empty() || query.empty()) return std::nullopt;
  const std::string lower = text::to_lower(field);
  const std::size_t m = lower.find(query);
  if (m == std::string::npos) return std::nullopt;
  // With a 5-byte query found at byte 100 of a 300-byte field, start is 20 and end is 185; found
  // at byte 30, start is 0 and end is 115.
  std::size_t start = m > 80 ? m - 80 : 0;
  // The match offset belongs to the lowered copy, whose length need not equal the field's. Both
  // ends are therefore held within the field; substr would throw on a start past its end.
  if (start > field.size()) start = field.size();
  while (start > 0 && is_continuation(field, start)) --start;
  // As start moved back, end moves forward to a character boundary, so that valid UTF-8 is not cut
  // inside a character.
  std::size_t end = std::min(m + 80 + query.size(), field.size());
  while (end < field.size() && is_continuation(field, end)) ++end;
  return std::string(text::trim(field.substr(start, end - start)));
}

// The limit applies only after sorting, so the result is the first hits by title and a small limit
// does not shorten the reading.
json::Array search(const fs::path& folder, std::string_view query, const std::optional<std::string>& status,
                   const std::optional<std::string>& group, std::size_t limit) {
  struct Hit {
    std::string title;
    json::Value row;
  };
  std::vector<Hit> hits;
  for (const auto& [id, path] : list_entries(folder)) {
    const std::size_t first = id.find('/');
    // For the id "a/b/c" the group is "a" and the subgroup "b". An id without a slash is all
    // group, with an empty subgroup.
    const std::string g = id.substr(0, first);
    std::string sub;
    if (first != std::string::npos) {
      const std::size_t second = id.find('/', first + 1);
      sub = id.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    }
    // Tested before the file is read, so entries of other groups cost no reading.
    if (group && *group != g) continue;
    auto r = read_bytes(path);
    if (!r.bytes || !text::valid_utf8(*r.bytes)) continue;
    auto parsed = parse_entry(*r.bytes);
    if (!parsed) continue;
    if (status && *status != parsed->status) continue;
    const std::string tags = text::join(parsed->tags, ", "), tools = text::join(parsed->tools, ", ");
    std::optional<std::string> found;
    // The fields are tried in this order and the first match supplies the snippet, so an entry
    // gives one hit at most. The casts give the list a single element type, because parsed is not
    // const while tags and tools are.
    for (const std::string* f : {static_cast<const std::string*>(&parsed->title), &tags, &tools,
                                 static_cast<const std::string*>(&parsed->body)})
      if ((found = snippet(*f, query))) break;
    if (!found) continue;
    json::Object row;
    row.push_back("id", id);
    row.push_back("title", parsed->title);
    row.push_back("status", parsed->status);
    row.push_back("group", g);
    row.push_back("subgroup", sub);
    row.push_back("snippet", *found);
    hits.push_back({parsed->title, json::Value(std::move(row))});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.title < b.title; });
  json::Array out;
  for (std::size_t i = 0; i < hits.size() && i < limit; ++i) out.push_back(std::move(hits[i].row));
  return out;
}

// Judged by the name alone, from what follows the last dot and without regard to ASCII case:
// "map.PNG" gives image/png.
std::optional<std::string> image_type(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string ext = text::ascii_lower(name.substr(dot + 1));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"png", "image/png"}, {"webp", "image/webp"}, {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"}, {"gif", "image/gif"},  {"svg", "image/svg+xml"}};
  for (const auto& [e, type] : kTypes)
    if (ext == e) return std::string(type);
  return std::nullopt;
}

// A file in the folder wins over a shipped one of the same path. A missing file, or a link at one
// of the three levels, falls through to the shipped files and then to 404.
Answer<Asset> read_asset(const fs::path& folder, std::string_view path) {
  const std::string shown(path);
  const auto pieces = split_slash(path);
  if (pieces.size() != 3 || !std::all_of(pieces.begin(), pieces.end(), image_piece))
    return std::unexpected(
        error_of(400, "'" + shown + "' is not an image beside a handbook page (group/subgroup/file.png)"));
  auto type = image_type(pieces[2]);
  if (!type) return std::unexpected(error_of(400, "'" + shown + "' is not an image (png, webp, jpg, gif or svg)"));
  // Only a regular file below the folder is served: neither the group nor
  // the subgroup folder nor the file may be a link.
  const fs::path group = folder / std::string(pieces[0]);
  const fs::path sub = group / std::string(pieces[1]);
  const fs::path file = sub / std::string(pieces[2]);
  // Each look has its own error code, because a later call that succeeds would clear an earlier
  // failure.
  std::error_code e1, e2, e3;
  // symlink_status describes a link itself, whereas status would describe what the link points to.
  const bool real_folders = fs::symlink_status(group, e1).type() == fs::file_type::directory &&
                            fs::symlink_status(sub, e2).type() == fs::file_type::directory;
  if (real_folders && !e1 && !e2 && fs::symlink_status(file, e3).type() == fs::file_type::regular && !e3) {
    auto r = filesys::read_regular(file, kMaxImageBytes, true);
    if (r.bytes) return Asset{std::move(*r.bytes), *type};
    // Replaced by something else since the look: not served from here.
    if (r.error != EINVAL && r.error != ELOOP)
      return std::unexpected(error_of(500, "reading " + shown + ": " + std::strerror(r.error)));
  }
  if (auto shipped = shipped_file(path)) return Asset{std::string(*shipped), *type};
  return std::unexpected(error_of(404, "there is no image '" + shown + "' in the handbook"));
}

}  // namespace rez::handbook
