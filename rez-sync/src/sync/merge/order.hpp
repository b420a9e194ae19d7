#pragma once
// The order of a merged list (object keys, array ids, scalar texts) from its
// base, ours and theirs versions. Which items survive is the caller's
// decision (`keep`); this only decides where each survivor goes.
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace rez::order {

using Item = std::string_view;
using KeepSet = std::unordered_set<std::string_view>;

// No input list may hold an item twice. The result holds each kept item
// that one of the lists has, once; the views point into the inputs.
std::vector<Item> merge_order(std::span<const Item> base, std::span<const Item> ours,
                              std::span<const Item> theirs, const KeepSet& keep,
                              bool prefer_theirs);

}  // namespace rez::order
