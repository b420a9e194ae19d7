#pragma once
// The new commits of a ref update, as git arguments: what follows a
// command such as `rev-list --count` or `log`.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.hpp"

namespace rez::git_refs {

// The previous tip and the new one.
struct SimpleRange {
  std::string previous;
  std::string next;
};
// The new tip of `ref`, leaving out what any other ref matching `glob`
// (refs/* by default) and the previous tip reach.
struct FullRange {
  std::string next;
  std::string ref;
  std::string glob = "refs/*";
  std::optional<std::string> previous;
};
using Range = std::variant<SimpleRange, FullRange>;

std::vector<std::string> rev_list_args(const Range& range);

// One ref of a listing of refs: {"ref": its full name, "sha": the commit it
// points at, null when that is not known}.
json::Value ref_entry(std::string_view ref, const std::optional<std::string>& sha);

}  // namespace rez::git_refs
