#pragma once
// The artifacts host's git remotes: how an address is told to be one, when
// two addresses name the same repository, the environment that hands git a
// bearer token for one address only, and the expiry times tokens carry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "repo/git/run.hpp"

namespace rez::git_credentials {

// The domain the artifacts host serves its remotes under: a remote's host is
// an account label followed by it.
inline constexpr std::string_view kArtifactsHostSuffix = ".artifacts.cloudflare.net";

struct ArtifactsRemote {
  std::string host;  // lower case
  std::string ns;
  std::string repo;  // without a trailing ".git"
  // https://<host>/git/<ns>/<repo>
  std::string canonical() const;
};
// https://<label><suffix>/git/<namespace>/<repo>[.git], trimmed; no user,
// no port, no trailing '/'; the names of ASCII letters, digits, '-', '.',
// '_'. Anything else is no artifacts remote.
std::optional<ArtifactsRemote> parse_artifacts_remote(std::string_view url);
// Both parse and their canonical addresses are equal.
bool same_artifacts_remote(std::string_view a, std::string_view b);
// Artifacts remotes as above; any other two compare trimmed, without their
// trailing '/' and then their trailing ".git" endings.
bool same_remote(std::string_view a, std::string_view b);
// GIT_CONFIG_COUNT=1, GIT_CONFIG_KEY_0=http.<url>.extraheader,
// GIT_CONFIG_VALUE_0="Authorization: Bearer <token>": the header goes to
// that address only, and the token never reaches git's arguments.
git::EnvPairs bearer_env(std::string_view url, std::string_view token);
// YYYY-MM-DDTHH:MM:SS followed by "Z" or "+00:00" as Unix seconds; any
// other form, or a time before 1970, gives none.
std::optional<std::int64_t> parse_expiry(std::string_view text);

}  // namespace rez::git_credentials
