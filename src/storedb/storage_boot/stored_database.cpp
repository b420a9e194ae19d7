// The one place the start-up decision reaches into the database layer.
#include "secrets/secrets_json/secrets_json.hpp"
#include "storedb/storage_boot/storage_boot.hpp"

namespace rez::storage_boot {

namespace {
// The stored URL without its password, the only form that is shown.
std::string without_password(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto start = scheme + 3;
  const auto slash = url.find('/', start);
  const auto at = url.rfind('@', slash == std::string::npos ? std::string::npos : slash);
  if (at == std::string::npos || at < start) return url;
  const auto colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon) + url.substr(at);
}
}  // namespace

DatabaseOutcome connect_stored_database() {
  DatabaseOutcome out;
  auto url = secrets_json::lookup("DATABASE_URL");
  if (!url) return out;
  // This build has no Postgres client yet: a stored database never answers.
  out.kind = DatabaseOutcome::Kind::NotAnswering;
  out.display_url = without_password(*url);
  out.error = "this build has no Postgres client";
  return out;
}

}  // namespace rez::storage_boot
