#pragma once
// Test accounts kept in the vault: credentials a project's tests sign in
// with. On OpenBao each is a record at test/<service>/<name> of the mount
// (the fields as its data, source and expiry in its description); on the
// local file a global entry of service test-<service> whose value is the
// compact JSON {fields, source, expiresAt}. Every call blocks.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::test_accounts {

// 1 to 64 bytes of a-z, 0-9, '-' and '_'.
bool is_id_part(std::string_view part);
// "'<service>/<name>' is not a test-account id (lowercase letters, digits, '-' and '_')".
Status check_id(std::string_view service, std::string_view name);

struct StoredTestAccount {
  std::string source;  // "seeded" when the record names none
  std::string updated_at;
  std::optional<std::string> expires_at;
  std::map<std::string, std::string> fields;
};

// Written unchanged; refused when every field is blank.
Status store_account(const std::string& service, const std::string& name,
                     const std::map<std::string, std::string>& fields, const std::string& source,
                     const std::optional<std::string>& expires_at);
// None when nothing is stored; nothing is remembered or logged.
Result<std::optional<StoredTestAccount>> load_account(const std::string& service, const std::string& name);
// As load_account, every non-blank field value remembered for redaction.
Result<std::optional<StoredTestAccount>> reveal_account(const std::string& service, const std::string& name);
// Expired from its expiry on: both texts compared on their first 19 bytes
// (a date alone thus expires at the start of its day).
bool is_expired(const StoredTestAccount& account, std::string_view now);

// What an agent's environment gets from the stored accounts:
// CLOUDFLARE_API_TOKEN and CLOUDFLARE_ACCOUNT_ID from cloudflare/token,
// GH_TOKEN from github/token; an expired or missing account gives none, an
// unreadable one a warning.
struct AgentEnv {
  std::map<std::string, std::string> vars;
  std::vector<std::string> warnings;
};
AgentEnv agent_env();

}  // namespace rez::test_accounts
