// What a workspace holds: its entries resolved over the project tree, its
// pins on this machine, the selection, and the list answer.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/json/record.hpp"
#include "project/spaces/records.hpp"
#include "project/spaces/rows.hpp"

namespace rez::spaces {

namespace {

// Caps how far below an entry's project a subtree is followed: projects up to 32 parent steps down
// are found, deeper ones are not.
constexpr int kMostLevels = 32;

// Both maps hold views into the nodes, and by_id points at them, so the nodes must outlive the
// tree and stay unchanged. On a duplicate id, emplace keeps the first node.
struct Tree {
  std::unordered_map<std::string_view, const ProjectNode*> by_id;
  std::unordered_map<std::string_view, std::vector<std::string_view>> children;
  explicit Tree(std::span<const ProjectNode> nodes) {
    by_id.reserve(nodes.size());
    for (const auto& n : nodes) by_id.emplace(n.id, &n);
    for (const auto& n : nodes)
      if (n.parent_id) children[*n.parent_id].push_back(n.id);
  }
  bool has(std::string_view id) const { return by_id.contains(id); }
  // P first, then level by level, leaving out X and what lies beneath it.
  std::vector<std::string_view> subtree(std::string_view p, const std::vector<std::string>& leave_out) const {
    // The start goes in without a look at leave_out, so an entry's own project stays in even if
    // its exclude list names it.
    std::vector<std::string_view> out{p};
    // Keeps a project from being listed twice and ends the walk when parent links form a loop.
    std::unordered_set<std::string_view> seen{p};
    std::vector<std::string_view> level{p};
    for (int depth = 0; depth < kMostLevels && !level.empty(); ++depth) {
      std::vector<std::string_view> next;
      for (std::string_view q : level) {
        auto it = children.find(q);
        if (it == children.end()) continue;
        for (std::string_view c : it->second) {
          // A skipped child does not go into next, so nothing beneath it is visited. With a > b >
          // c and b left out, the walk from a gives a alone.
          if (seen.contains(c) || std::find(leave_out.begin(), leave_out.end(), c) != leave_out.end()) continue;
          seen.insert(c);
          out.push_back(c);
          next.push_back(c);
        }
      }
      level = std::move(next);
    }
    return out;
  }
};

std::string space_name(const SpacesDoc& doc, std::string_view id) {
  if (const Space* s = find_space(doc, id)) return s->name;
  return "All";
}

}  // namespace

namespace {
// Members come out in entry order, and a project reached by several entries keeps its first place.
// Excludes act inside their own entry: with a > b > c, an entry for a excluding b and then one for
// c give a, c. Archived projects stay in the result.
Resolution resolve_over(const std::vector<SpaceMember>& entries, const Tree& tree) {
  Resolution r;
  std::unordered_set<std::string_view> seen;
  for (const auto& e : entries) {
    // An entry for a project not in the tree is no error. Its id is reported once in dangling and
    // adds no members.
    if (!tree.has(e.project_id)) {
      if (std::find(r.dangling.begin(), r.dangling.end(), e.project_id) == r.dangling.end())
        r.dangling.push_back(e.project_id);
      continue;
    }
    const std::string_view own = tree.by_id.find(e.project_id)->first;
    if (!e.include_descendants) {
      if (seen.insert(own).second) r.member_ids.emplace_back(own);
      continue;
    }
    for (std::string_view id : tree.subtree(own, e.exclude))
      if (seen.insert(id).second) r.member_ids.emplace_back(id);
  }
  return r;
}
}  // namespace

Resolution resolve_members(const std::vector<SpaceMember>& entries, std::span<const ProjectNode> nodes) {
  return resolve_over(entries, Tree(nodes));
}

// None means that no such space exists, which differs from an empty set. visible_pins and
// prune_pins turn none into a null pointer, and visible_of then applies no membership limit.
std::optional<std::set<std::string>> member_set(const SpacesDoc& doc, std::string_view id,
                                                std::span<const ProjectNode> nodes) {
  const Space* s = find_space(doc, id);
  if (!s) return std::nullopt;
  auto r = resolve_members(s->members, nodes);
  return std::set<std::string>(r.member_ids.begin(), r.member_ids.end());
}

std::optional<std::string> validate_entries(const std::vector<SpaceMember>& entries, std::span<const ProjectNode> nodes) {
  if (entries.size() > kMostEntries)
    return "A workspace holds at most 200 projects entries; this has " + std::to_string(entries.size()) + ".";
  const Tree tree(nodes);
  std::unordered_set<std::string_view> earlier;
  for (const auto& e : entries) {
    if (auto bad = check_member_entry(e)) return bad;
    if (!earlier.insert(e.project_id).second)
      return "'" + e.project_id + "' is listed twice; one entry holds a project.";
    // An entry for an unknown project is accepted, since it can be stored as dangling; without a
    // node there is no subtree to check its excludes against.
    if (!tree.has(e.project_id) || e.exclude.empty()) continue;
    // Built with no exclusions so that excluding both b and c from a > b > c passes; leaving b out
    // first would hide c.
    const auto under = tree.subtree(e.project_id, {});
    std::string outside;
    for (const auto& x : e.exclude)
      if (std::find(under.begin(), under.end(), std::string_view(x)) == under.end())
        outside += (outside.empty() ? "" : ", ") + x;
    if (!outside.empty()) return "exclude must be sub-projects of " + e.project_id + ": " + outside;
  }
  return std::nullopt;
}

// Replaces the whole list; replace_members, upsert_entries and remove_entry all end here. Entries
// are validated before the space is looked up and before anything is written, so a refusal leaves
// the entries and pins as they were.
SpacesResult<Space> set_members(SpacesDoc& doc, std::string_view id, std::vector<SpaceMember> entries,
                                std::span<const ProjectNode> nodes, const std::string& now) {
  if (auto bad = validate_entries(entries, nodes)) return std::unexpected(refuse(400, *bad));
  auto s = space_mut(doc, id);
  if (!s) return std::unexpected(s.error());
  (*s)->members = std::move(entries);
  (*s)->updated_at = now;
  const Space changed = **s;
  // Pins of projects the new list no longer reaches are dropped. store_pins comes after the loop
  // because, when none are kept, it may erase the very map entry being read.
  if (auto it = doc.pins.find(std::string(id)); it != doc.pins.end()) {
    const auto members = resolve_members(changed.members, nodes).member_ids;
    std::vector<std::string> kept;
    for (const auto& p : it->second)
      if (std::find(members.begin(), members.end(), p) != members.end()) kept.push_back(p);
    store_pins(doc, id, std::move(kept));
  }
  return changed;
}

SpacesResult<Space> replace_members(SpacesDoc& doc, std::string_view id, std::vector<SpaceMember> entries,
                                    std::span<const ProjectNode> nodes, const std::string& now) {
  // Looked up here first so that an unknown workspace is answered before faults in the entries;
  // set_members alone would report the entries first.
  if (auto s = space_mut(doc, id); !s) return std::unexpected(s.error());
  return set_members(doc, id, std::move(entries), nodes, now);
}

SpacesResult<Space> upsert_entries(SpacesDoc& doc, std::string_view id, const std::vector<SpaceMember>& entries,
                                   std::span<const ProjectNode> nodes, const std::string& now) {
  auto s = space_mut(doc, id);
  if (!s) return std::unexpected(s.error());
  // Works on a copy so that a refused merge leaves the stored list alone. An entry for a project
  // already listed is replaced whole, excludes included, and keeps its place; others go to the
  // end. If the input names a project twice, its last entry wins.
  std::vector<SpaceMember> merged = (*s)->members;
  for (const auto& e : entries) {
    auto it = std::find_if(merged.begin(), merged.end(), [&](const SpaceMember& m) { return m.project_id == e.project_id; });
    if (it != merged.end()) *it = e;
    else merged.push_back(e);
  }
  return set_members(doc, id, std::move(merged), nodes, now);
}

SpacesResult<Space> remove_entry(SpacesDoc& doc, std::string_view id, std::string_view project_id,
                                 std::span<const ProjectNode> nodes, const std::string& now) {
  auto s = space_mut(doc, id);
  if (!s) return std::unexpected(s.error());
  std::vector<SpaceMember> rest;
  for (const SpaceMember& m : (*s)->members)
    if (is_other_entry(m.project_id, project_id)) rest.push_back(m);
  // An equal size means nothing was dropped. That can also happen for a project that is a member
  // through its parent's entry, which is why the message points to exclude.
  if (rest.size() == (*s)->members.size())
    return std::unexpected(refuse(404, "no such entry '" + std::string(project_id) + "' in workspace “" + (*s)->name +
                                           "”; a project that comes from its parent's entry is left out with that "
                                           "entry's exclude."));
  return set_members(doc, id, std::move(rest), nodes, now);
}

// A stored selection whose space is gone reads as "all" without changing the document;
// repair_selection is what writes that.
std::string effective_selected_id(const SpacesDoc& doc) {
  if (doc.selected_space_id && find_space(doc, *doc.selected_space_id)) return *doc.selected_space_id;
  return "all";
}

SpacesResult<void> select(SpacesDoc& doc, std::string_view id) {
  if (auto ok = require_space(doc, id); !ok) return ok;
  doc.selected_space_id = std::string(id);
  return {};
}

std::optional<std::string> pinned_project_id(const SpacesDoc& doc) {
  auto it = doc.pins.find(effective_selected_id(doc));
  if (it == doc.pins.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

namespace {
// Keeps the stored order and drops ids starting with "r:", projects missing from by_id, archived
// ones and, when members is given, those outside it. The stored list itself is not touched.
std::vector<std::string> visible_of(const std::vector<std::string>& stored, const std::set<std::string>* members,
                                    const std::unordered_map<std::string_view, const ProjectNode*>& by_id) {
  std::vector<std::string> out;
  for (const auto& p : stored) {
    if (p.starts_with("r:")) continue;
    auto it = by_id.find(p);
    if (it == by_id.end() || it->second->archived) continue;
    if (members && !members->contains(p)) continue;
    out.push_back(p);
  }
  return out;
}

std::unordered_map<std::string_view, const ProjectNode*> index_nodes(std::span<const ProjectNode> nodes) {
  std::unordered_map<std::string_view, const ProjectNode*> by_id;
  by_id.reserve(nodes.size());
  for (const auto& n : nodes) by_id.emplace(n.id, &n);
  return by_id;
}
}  // namespace

std::vector<std::string> visible_pins(const SpacesDoc& doc, std::string_view id, std::span<const ProjectNode> nodes) {
  auto it = doc.pins.find(std::string(id));
  if (it == doc.pins.end()) return {};
  const auto members = member_set(doc, id, nodes);
  return visible_of(it->second, members ? &*members : nullptr, index_nodes(nodes));
}

// The tests run from the form of the id to existence, archive state and membership, so the message
// names the first obstacle. When id is no stored space, the membership test is skipped.
SpacesResult<void> check_pinnable(const SpacesDoc& doc, std::string_view id, std::string_view project_id,
                                  std::span<const ProjectNode> nodes) {
  if (auto bad = check_project_ref(project_id)) return std::unexpected(refuse(400, *bad));
  const ProjectNode* node = nullptr;
  for (const auto& n : nodes)
    if (n.id == project_id) node = &n;
  const std::string pid(project_id);
  if (!node) return std::unexpected(refuse(400, "'" + pid + "' is not a project of this machine."));
  if (node->archived)
    return std::unexpected(refuse(400, "'" + pid + "' is removed from the list; bring it back before pinning it."));
  if (const Space* s = find_space(doc, id)) {
    const auto members = member_set(doc, id, nodes);
    if (members && !members->contains(pid))
      return std::unexpected(
          refuse(400, "'" + pid + "' is not in workspace “" + s->name + "”; add it to the workspace first."));
  }
  return {};
}

SpacesResult<std::vector<std::string>> pin(SpacesDoc& doc, std::string_view id, std::string_view project_id,
                                           std::optional<std::size_t> index, std::span<const ProjectNode> nodes) {
  if (auto ok = require_space(doc, id); !ok) return std::unexpected(ok.error());
  if (auto ok = check_pinnable(doc, id, project_id, nodes); !ok) return std::unexpected(ok.error());
  std::vector<std::string> pins;
  if (auto it = doc.pins.find(std::string(id)); it != doc.pins.end()) pins = it->second;
  // Taking the old pin out first turns pinning again into a move, which is allowed even when the
  // list is full.
  if (auto at = std::find(pins.begin(), pins.end(), project_id); at != pins.end()) {
    pins.erase(at);
  } else if (pins.size() >= kMostPins) {
    return std::unexpected(
        refuse(400, "Workspace “" + space_name(doc, id) + "” already has 8 pins; unpin one first."));
  }
  // The index counts after that removal: with pins x, y, z, pinning x at 2 first leaves y, z and
  // then gives y, z, x. A missing index or one past the end appends.
  if (index && *index <= pins.size()) pins.insert(pins.begin() + static_cast<std::ptrdiff_t>(*index), std::string(project_id));
  else pins.emplace_back(project_id);
  store_pins(doc, id, pins);
  return pins;
}

SpacesResult<std::vector<std::string>> set_pins(SpacesDoc& doc, std::string_view id,
                                                const std::vector<std::string>& pins,
                                                std::span<const ProjectNode> nodes) {
  if (auto ok = require_space(doc, id); !ok) return std::unexpected(ok.error());
  if (pins.size() > kMostPins) return std::unexpected(refuse(400, "A workspace holds at most 8 pins; unpin one first."));
  for (std::size_t i = 0; i < pins.size(); ++i) {
    // Looks just at the pins before i, so the second of a pair is the one reported. Storing waits
    // until the whole list has passed.
    if (std::find(pins.begin(), pins.begin() + static_cast<std::ptrdiff_t>(i), pins[i]) != pins.begin() + static_cast<std::ptrdiff_t>(i))
      return std::unexpected(refuse(400, "'" + pins[i] + "' is pinned twice."));
    if (auto ok = check_pinnable(doc, id, pins[i], nodes); !ok) return std::unexpected(ok.error());
  }
  store_pins(doc, id, pins);
  return pins;
}

SpacesResult<std::vector<std::string>> unpin(SpacesDoc& doc, std::string_view id, std::string_view project_id) {
  if (auto ok = require_space(doc, id); !ok) return std::unexpected(ok.error());
  std::vector<std::string> pins;
  if (auto it = doc.pins.find(std::string(id)); it != doc.pins.end()) pins = it->second;
  // An id that is not pinned is no error, and check_pinnable is not asked, so pins of archived or
  // unknown projects can still be taken off.
  std::erase(pins, std::string(project_id));
  store_pins(doc, id, pins);
  return pins;
}

// A space with no pins has no key at all, while "all" may keep an empty list. prune_pins follows
// the same rule; an empty list stored for a space would make needs_healing report a change.
void store_pins(SpacesDoc& doc, std::string_view id, std::vector<std::string> pins) {
  if (pins.empty() && id != "all") doc.pins.erase(std::string(id));
  else doc.pins[std::string(id)] = std::move(pins);
}

bool prune_pins(SpacesDoc& doc, std::span<const ProjectNode> nodes) {
  // The old map is copied to loop over and to compare at the end, since doc.pins is replaced.
  // Unlike visible_pins, this drops hidden pins from the document, so a project archived now and
  // restored later is no longer pinned.
  const auto before = doc.pins;
  const auto by_id = index_nodes(nodes);
  std::map<std::string, std::vector<std::string>> kept;
  for (const auto& [key, stored] : before) {
    if (key != "all" && !find_space(doc, key)) continue;
    const auto members = member_set(doc, key, nodes);
    auto visible = visible_of(stored, members ? &*members : nullptr, by_id);
    if (!visible.empty() || key == "all") kept[key] = std::move(visible);
  }
  doc.pins = std::move(kept);
  return doc.pins != before;
}

bool needs_healing(const SpacesDoc& doc, std::span<const ProjectNode> nodes) {
  // The same condition as in repair_selection, so the two must change together.
  if (doc.selected_space_id && *doc.selected_space_id != "all" && !find_space(doc, *doc.selected_space_id)) return true;
  SpacesDoc copy = doc;
  return prune_pins(copy, nodes);
}

void repair_selection(SpacesDoc& doc) {
  if (doc.selected_space_id && *doc.selected_space_id != "all" && !find_space(doc, *doc.selected_space_id))
    doc.selected_space_id = "all";
}

namespace {
json::Value text_list(const std::vector<std::string>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const auto& i : items) a.emplace_back(i);
  return json::Value(std::move(a));
}
}  // namespace

json::Value list_answer(const SpacesDoc& doc, std::span<const ProjectNode> nodes, std::uint64_t revision) {
  // One tree serves all rows; resolve_members would build a new one for each space.
  const Tree tree(nodes);
  const auto& by_id = tree.by_id;
  std::size_t listed = 0;
  for (const auto& n : nodes)
    if (!n.archived) ++listed;
  json::Array rows;
  rows.reserve(doc.spaces.size() + 1);
  {
    auto it = doc.pins.find("all");
    const auto pins = it == doc.pins.end() ? std::vector<std::string>{} : visible_of(it->second, nullptr, by_id);
    // The built-in row comes first. Its memberIds is null, not empty, as no entries limit it, and
    // its count covers the projects that are not archived.
    rows.emplace_back(json::Object{{"id", "all"}, {"name", "All"}, {"icon", kDefaultIcon}, {"builtin", true},
                                   {"typeId", nullptr}, {"templateId", nullptr}, {"members", json::Array{}},
                                   {"overrides", json::Object{}}, {"pins", text_list(pins)}, {"memberIds", nullptr},
                                   {"dangling", json::Array{}},
                                   {"projectCount", json::Value(static_cast<std::uint64_t>(listed))}});
  }
  for (const Space& s : doc.spaces) {
    const Resolution r = resolve_over(s.members, tree);
    const std::set<std::string> members(r.member_ids.begin(), r.member_ids.end());
    // memberIds keeps archived projects but the count does not: members a and b with b archived
    // give two ids and a projectCount of 1.
    std::size_t count = 0;
    for (const auto& m : r.member_ids)
      if (auto it = by_id.find(m); it != by_id.end() && !it->second->archived) ++count;
    json::Array entries;
    for (const auto& m : s.members) entries.push_back(json::to_value(m));
    auto it = doc.pins.find(s.id);
    const auto pins = it == doc.pins.end() ? std::vector<std::string>{} : visible_of(it->second, &members, by_id);
    json::Object row{{"id", s.id}, {"name", s.name}, {"icon", s.icon},
                     {"typeId", s.type_id ? json::Value(*s.type_id) : json::Value(nullptr)},
                     {"templateId", s.template_id ? json::Value(*s.template_id) : json::Value(nullptr)},
                     {"members", json::Value(std::move(entries))}, {"overrides", s.overrides}, {"pins", text_list(pins)},
                     {"memberIds", text_list(r.member_ids)}, {"dangling", text_list(r.dangling)},
                     {"projectCount", json::Value(static_cast<std::uint64_t>(count))}};
    rows.emplace_back(std::move(row));
  }
  json::Object o;
  o.push_back("selectedId", effective_selected_id(doc));
  o.push_back("revision", json::Value(static_cast<std::uint64_t>(revision)));
  o.push_back("spaces", json::Value(std::move(rows)));
  // selectedId already reads "all" when the selected space is missing, so the lost id is sent
  // separately, and just in that case.
  if (doc.selected_space_id && *doc.selected_space_id != "all" && !find_space(doc, *doc.selected_space_id))
    o.push_back("staleSelectedId", *doc.selected_space_id);
  return json::Value(std::move(o));
}

}  // namespace rez::spaces
