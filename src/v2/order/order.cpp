#include "v2/order/order.hpp"

#include <algorithm>

#include "store/text/rank.hpp"

namespace rez::order {

Result<std::vector<std::string>, std::string> assign_ranks(const std::vector<std::optional<std::string>>& current) {
  const std::size_t n = current.size();
  // Longest strictly increasing run by the patience method.
  std::vector<std::size_t> tails;
  std::vector<std::optional<std::size_t>> pred(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!current[i]) continue;
    const std::string& r = *current[i];
    auto at = std::partition_point(tails.begin(), tails.end(), [&](std::size_t t) { return *current[t] < r; });
    const std::size_t k = static_cast<std::size_t>(at - tails.begin());
    if (k > 0) pred[i] = tails[k - 1];
    if (k == tails.size())
      tails.push_back(i);
    else
      tails[k] = i;
  }
  std::vector<bool> kept(n, false);
  if (!tails.empty())
    for (std::optional<std::size_t> at = tails.back(); at; at = pred[*at]) kept[*at] = true;

  std::vector<std::string> out(n);
  std::size_t i = 0;
  while (i < n) {
    if (kept[i]) {
      out[i] = *current[i];
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && !kept[j]) ++j;
    std::optional<std::string_view> lower, upper;
    if (i > 0) lower = out[i - 1];
    if (j < n) upper = *current[j];
    auto fresh = store::rank::n_keys_between(lower, upper, j - i);
    if (!fresh) return std::unexpected(fresh.error().message);
    for (std::size_t k = i; k < j; ++k) out[k] = std::move((*fresh)[k - i]);
    i = j;
  }
  return out;
}

}  // namespace rez::order
