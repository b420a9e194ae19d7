/*
 * Builds the settings rows by walking the catalogue and asking secrets_json about each name.
 * Values are looked up and hashed here but do not go into a row. The lookups for one row are
 * separate calls, so a file that changes in between can give a row of mixed state.
 */
#include "secrets/secrets/secrets.hpp"

#include "base/json/record.hpp"
#include "base/hash/hash.hpp"
#include "secrets/secrets_json/secrets_json.hpp"

namespace rez::secrets {

std::string fingerprint_of(std::string_view value) {
  char hex[17];
  // Sixteen digits are written and the first eight kept, which are the upper half. The copy is
  // made while the local buffer still exists.
  return std::string(hash::to_hex16(hash::fnv1a64(value), hex).substr(0, 8));
}

std::optional<std::string> fingerprint(std::string_view name) {
  auto value = secrets_json::lookup(name);
  if (!value) return std::nullopt;
  return fingerprint_of(*value);
}

const json::Record<Row>& Row::json_record() {
  static const auto r =
      json::record<Row>("SecretRow", json::field("name", &Row::name), json::field("description", &Row::description),
                        json::field("set", &Row::set), json::field("fingerprint", &Row::fingerprint),
                        json::field("fromEnvironment", &Row::fromEnvironment));
  return r;
}

std::vector<Row> rows() {
  std::vector<Row> out;
  for (const auto& c : secrets_json::catalogue())
    out.push_back({std::string(c.name), std::string(c.help), secrets_json::is_set(c.name), fingerprint(c.name),
                   secrets_json::env_value(c.name).has_value()});
  return out;
}

}  // namespace rez::secrets
