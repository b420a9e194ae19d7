#pragma once
// The bodies and queries of the remote routes as the router reads them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::remote {

// POST /api/remote/grants.
struct GrantBody {
  std::string name;
  // The addresses the grant's link carries, each one of this host's.
  std::optional<std::vector<std::string>> urls;
  static const json::Record<GrantBody>& json_record();
};

// POST /api/remote/hosts: a pairing code, or a host's address reached
// through the account.
struct HostBody {
  std::optional<std::string> code;
  std::optional<std::string> url;
  std::optional<std::string> name;
  std::optional<std::string> auth;
  static const json::Record<HostBody>& json_record();
};

// PUT /api/remote/hosts/:id.
struct HostPatch {
  std::optional<std::string> name;
  std::optional<std::string> url;
  static const json::Record<HostPatch>& json_record();
};

// GET /api/remote/sign.
struct SignQuery {
  std::string path;
  std::uint64_t exp = 0;
  static constexpr bool kQuery = true;
  static const json::Record<SignQuery>& json_record();
};

}  // namespace rez::remote
