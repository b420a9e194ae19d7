#pragma once
// The account's status: whether Cloudflare is configured, where the
// credentials came from, which of R2, Workers, D1 and zones the token
// reaches (live probes), the Workers subdomain, the zones and the identity
// database. Kept 60 s per account and token; never a failure.
#include <optional>
#include <string>

#include "base/json/value.hpp"

namespace rez::cloudflare_api {

// The identity database is the D1 database of that name ("identity" when none).
json::Value cloud_status(const std::optional<std::string>& identity_database);

}  // namespace rez::cloudflare_api
