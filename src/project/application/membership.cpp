/*
 * Answers membership questions over a list of projects by following parent links through an id
 * index. The constructor fills by_id_, find reads it, and is_application and membership both go
 * through find. members starts one walk per entry not yet listed and keeps those whose walk ends
 * at the asked id.
 */
#include "project/application/membership.hpp"

#include <unordered_set>

namespace rez::application {

namespace {
// Steps up the tree a membership walk takes at most.
constexpr int kMaxSteps = 32;
}  // namespace

std::string_view via_word(Via v) {
  switch (v) {
    case Via::Self: return "self";
    case Via::Nesting: return "nesting";
    case Via::Explicit: return "explicit";
  }
  return "self";
}

Table::Table(std::span<const Entry> entries) : entries_(entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) by_id_[entries[i].id] = i;
}

const Entry* Table::find(std::string_view id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &entries_[it->second];
}

bool Table::is_application(std::string_view id) const {
  const Entry* e = find(id);
  return e && e->mark && e->mark->enabled;
}

std::optional<Membership> Table::membership(std::string_view id) const {
  const Entry* p = find(id);
  if (!p) return std::nullopt;
  if (p->mark && p->mark->enabled) return Membership{std::string(p->id), Via::Self, std::nullopt};
  std::unordered_set<std::string_view> seen;
  const Entry* x = p;
  // Step 0 looks at the project itself, so an application 32 parents up is still found and one 33
  // up is not.
  for (int steps = 0; x && steps <= kMaxSteps;) {
    if (!seen.insert(x->id).second) return std::nullopt;
    if (x != p && x->mark && x->mark->enabled) return Membership{std::string(x->id), Via::Nesting, std::string(x->id)};
    if (x->mark) {
      // Read before member_of, so a mark carrying both gives no membership.
      if (x->mark->excluded) return std::nullopt;
      const auto& m = x->mark->member_of;
      // A memberOf naming the entry itself or no application is passed over, and the walk goes on
      // to the parent.
      if (m && *m != x->id && is_application(*m)) return Membership{std::string(*m), Via::Explicit, std::string(x->id)};
    }
    if (!x->parent) return std::nullopt;
    x = find(*x->parent);
    ++steps;
  }
  return std::nullopt;
}

std::vector<std::string> Table::members(std::string_view application_id) const {
  std::vector<std::string> out;
  if (!is_application(application_id)) return out;
  out.emplace_back(application_id);
  std::unordered_set<std::string_view> listed{application_id};
  for (const Entry& e : entries_) {
    if (listed.contains(e.id)) continue;
    auto m = membership(e.id);
    if (m && m->application_id == application_id) {
      listed.insert(e.id);
      out.emplace_back(e.id);
    }
  }
  return out;
}

}  // namespace rez::application
