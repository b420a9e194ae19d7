#pragma once
// The service's environment for the publish tests: the Git server at a
// loopback stand-in with its token, and Cloudflare's object API at the
// loopback stub with an account and a token.
#include <cstdint>
#include <map>
#include <string>

namespace rez::releases::testing_env {

inline std::map<std::string, std::string> publish_env(std::uint16_t git_port, const std::string& cloudflare_base) {
  return {{"FORGEJO_URL", "http://127.0.0.1:" + std::to_string(git_port)},
          {"FORGEJO_ACCESS_TOKEN", "forgejo-token"},
          {"REZ_CLOUDFLARE_API_BASE", cloudflare_base},
          {"CLOUDFLARE_API_TOKEN", "secret-token-1"},
          {"CLOUDFLARE_ACCOUNT_ID", "acct1"}};
}

}  // namespace rez::releases::testing_env
