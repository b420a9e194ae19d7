#pragma once
// Ranks of ordered lists whose items live in files of their own: every
// item carries a rank that sorts in byte order; a write keeps the ranks of
// the longest run already in order and gives new ranks to the rest.
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.hpp"

namespace rez::order {

// One rank per position, strictly increasing, keeping as many of the
// current ranks as possible; or the rank rule's error text.
Result<std::vector<std::string>, std::string> assign_ranks(const std::vector<std::optional<std::string>>& current);

}  // namespace rez::order
