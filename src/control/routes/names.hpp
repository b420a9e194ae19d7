#pragma once
// Fixed names chosen once for the whole control plane: the prefixes with
// which agent-grant and remote-access tokens begin, and the path segment of
// the retired terminal add-on whose old routes still answer.
#include <string_view>

// The retired terminal add-on's segment, directly under /api/ (its forward)
// and under /api/legacy/ (its tidy-up routes). A macro so the route table
// can splice it into its literals.
#define REZ_RETIRED_TERMINAL "termdock"

namespace rez::routes {

inline constexpr std::string_view kRetiredTerminal = REZ_RETIRED_TERMINAL;
// Five characters ending in an underscore; every token of the kind begins so.
inline constexpr std::string_view kAgentGrantPrefix = "rzag_";
inline constexpr std::string_view kRemoteAccessPrefix = "kivr_";
// The prefix remote-access tokens were minted with before; such a token
// still opens its grant (only its hash is kept), none is minted so.
inline constexpr std::string_view kEarlierRemoteAccessPrefix = "rzra_";

// The remote-access prefix the text begins with, else an empty view.
inline std::string_view remote_access_prefix_of(std::string_view token) {
  if (token.starts_with(kRemoteAccessPrefix)) return kRemoteAccessPrefix;
  if (token.starts_with(kEarlierRemoteAccessPrefix)) return kEarlierRemoteAccessPrefix;
  return {};
}

}  // namespace rez::routes
