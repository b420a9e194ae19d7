#pragma once
// Test accounts this machine makes itself: Postgres login roles in the local
// application database (app_tester owning a `tester` database, app_readonly
// reading it) and copies of the keys local services minted. Each call
// blocks (database work) and answers {id, created, state} or a sentence.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::test_accounts_gen {

// "Rez-" and 24 lower-case hex digits of 12 random bytes.
std::string new_password();
// {id, created: true, state: "generated"} and {id, created: false, state: "present"}.
json::Value generated_outcome(std::string_view service, std::string_view name);
json::Value present_outcome(std::string_view service, std::string_view name);
// postgres://<user>:<password>@<host>:<port>/tester?sslmode=disable, user and
// password percent-encoded, a host with ':' in brackets.
std::string tester_db_url(std::string_view user, std::string_view password, std::string_view host,
                          std::uint16_t port);

// One role's account: kept when stored; app_readonly makes app_tester first.
// Only in a Postgres on this machine.
Result<json::Value> make_pg_role(const std::string& role);
// The key a service keeps in the vault, copied into its test account.
Result<json::Value> mirror_vault_key(const std::string& service, const std::string& name,
                                     const std::string& from_service, const std::string& from_name);
// The database studio's address as its service reports it: none when it is
// not installed, an empty text when it gives none. The studio stands on a
// higher floor, so the composition installs the reader; until then the
// studio counts as not installed.
using StudioAddress = std::function<Result<std::optional<std::string>>()>;
void set_studio_address(StudioAddress reader);
// db-studio/studio: {url, note} kept while the address is the same.
Result<json::Value> studio_address_account();

// The running local Supabase stack's status document (its `status -o json`),
// none while it is not running. The stack's driver stands on a higher
// floor, so the composition installs the reader; until then the stack
// counts as not running.
using SupabaseStatus = std::function<Result<std::optional<json::Value>>()>;
void set_supabase_status(SupabaseStatus reader);
// The reader's document; "the local Supabase stack is not running — turn
// it on first" without one.
Result<json::Value> running_supabase_status();
// The stack's service key in its status report: SERVICE_ROLE_KEY, else
// SECRET_KEY, each only as a text that is not empty.
std::optional<std::string> service_key(const json::Value& report);
// The test user's address in the local stack's Auth (and in Penpot).
inline constexpr const char* kTestEmail = "tester@rez-zevireru.test";
// Supabase Auth's refusal of a user that already exists.
bool is_auth_user_duplicate(long status, const json::Value& body);
// One request to the stack's Auth admin API (<api>/auth/v1/admin<path>)
// with the service key: the status and the body as JSON (null when it is
// none), or "Supabase Auth is unreachable: <why>". The key goes only to
// https or to an address of this machine.
struct AuthAnswer {
  long status = 0;
  json::Value body;
};
Result<AuthAnswer> auth_admin_request(const std::string& api_url, const std::string& service_key,
                                      const std::string& method, const std::string& path,
                                      const std::optional<json::Value>& body);
// supabase/studio, supabase/keys and supabase/auth-user from the running stack.
Result<json::Value> supabase_account(const std::string& name);

// The design tool's client, which stands on a higher floor: its address,
// a login that gives a long-lived token, and a profile's registration. The
// composition installs it; until then penpot/tester cannot be made.
struct PenpotClient {
  std::function<std::string()> base_url;
  std::function<Result<std::string>(const std::string& email, const std::string& password)> login_token;
  std::function<Status(const std::string& email, const std::string& password, const std::string& fullname)>
      register_profile;
};
void set_penpot_client(PenpotClient client);
// penpot/tester: the test profile made (or signed in again) and its token kept.
Result<json::Value> penpot_tester_account();

// The account of one catalogue row whose secret comes about here.
Result<json::Value> generate(const std::string& service, const std::string& name);

// The accounts a service's start makes, in order: postgres, db-studio,
// convex, dodezidov, supabase and penpot have some; any other id none.
std::vector<std::pair<std::string, std::string>> pairs_after_service_on(std::string_view service_id);
// Makes those accounts on a thread of its own, each tried up to 24 times
// while the service is still starting (the pause apart), then a warning.
// Only when the vault lives on OpenBao; an unusable vault is a warning.
void generate_after_service_on(const std::string& service_id);
// The pause between two tries (5 s).
void set_retry_pause(std::chrono::milliseconds pause);

}  // namespace rez::test_accounts_gen
