#include "sync/merge/order.hpp"

#include <algorithm>
#include <list>
#include <unordered_map>

namespace rez::order {
namespace {

using Set = std::unordered_set<std::string_view>;

Set set_of(std::span<const Item> items) { return Set(items.begin(), items.end()); }

std::vector<Item> filter(std::span<const Item> items, const Set& in) {
  std::vector<Item> out;
  for (auto i : items)
    if (in.contains(i)) out.push_back(i);
  return out;
}

struct InsertionRun {
  std::size_t anchor = 0;  // 0: before the first spine item; k: after the k-th
  std::vector<Item> items;
};

}  // namespace

std::vector<Item> merge_order(std::span<const Item> base, std::span<const Item> ours,
                              std::span<const Item> theirs, const KeepSet& keep,
                              bool prefer_theirs) {
  // Surviving base, and what each side did to its order.
  std::vector<Item> surviving;
  for (auto i : base)
    if (keep.contains(i)) surviving.push_back(i);
  const Set surviving_set = set_of(surviving);
  const auto ours_common = filter(ours, surviving_set);
  const auto theirs_common = filter(theirs, surviving_set);
  const auto base_of_ours = filter(surviving, set_of(ours));
  const auto base_of_theirs = filter(surviving, set_of(theirs));
  const bool ours_kept = ours_common == base_of_ours;
  const bool theirs_kept = theirs_common == base_of_theirs;

  // The spine: the adopted order of the surviving base items.
  std::vector<Item> spine;
  if (ours_kept && theirs_kept) {
    spine = surviving;
  } else {
    const bool from_theirs = ours_kept || (!theirs_kept && prefer_theirs);
    std::list<Item> chain;
    std::unordered_map<Item, std::list<Item>::iterator> where;
    for (auto i : from_theirs ? theirs_common : ours_common) where[i] = chain.insert(chain.end(), i);
    // Put back the survivors the chosen side no longer lists: each goes right
    // after its predecessor in the surviving base, which by then is always
    // in the chain (it was there or was put back just before).
    for (std::size_t k = 0; k < surviving.size(); ++k) {
      const Item i = surviving[k];
      if (where.contains(i)) continue;
      auto at = k == 0 ? chain.begin() : std::next(where[surviving[k - 1]]);
      where[i] = chain.insert(at, i);
    }
    spine.assign(chain.begin(), chain.end());
  }

  std::unordered_map<Item, std::size_t> position;
  for (std::size_t k = 0; k < spine.size(); ++k) position[spine[k]] = k + 1;

  // Insertion runs of both sides.
  std::vector<InsertionRun> runs;
  for (auto side : {ours, theirs}) {
    std::size_t anchor = 0;
    bool open = false;
    for (auto i : side) {
      if (auto p = position.find(i); p != position.end()) {
        open = false;
        anchor = p->second;
      } else if (keep.contains(i)) {
        if (!open) runs.push_back({anchor, {}});
        open = true;
        runs.back().items.push_back(i);
      } else {
        open = false;
      }
    }
  }
  std::stable_sort(runs.begin(), runs.end(), [](const InsertionRun& a, const InsertionRun& b) {
    if (a.anchor != b.anchor) return a.anchor < b.anchor;
    return std::lexicographical_compare(a.items.begin(), a.items.end(), b.items.begin(),
                                        b.items.end());
  });

  std::vector<Item> out;
  out.reserve(keep.size());
  Set emitted;
  auto emit = [&](Item i) {
    if (emitted.insert(i).second) out.push_back(i);
  };
  std::size_t r = 0;
  for (; r < runs.size() && runs[r].anchor == 0; ++r)
    for (auto i : runs[r].items) emit(i);
  for (std::size_t k = 0; k < spine.size(); ++k) {
    emit(spine[k]);
    for (; r < runs.size() && runs[r].anchor == k + 1; ++r)
      for (auto i : runs[r].items) emit(i);
  }
  return out;
}

}  // namespace rez::order
