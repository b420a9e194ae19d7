/*
 * Makes test accounts for a fixed set of services and keeps them through test_accounts. A maker
 * typically loads the stored record, answers "present" if it still holds, and otherwise takes a
 * value from a live service, the vault or a fresh password, stores it and answers "generated". The
 * studio, Supabase and Penpot access functions are installed through setters, and their makers
 * fail with a message while these are unset. generate() picks the maker, and
 * generate_after_service_on() calls it with retries on a background thread, where an account that
 * is already made simply ends as "present".
 */
#include "storedb/test_account_gen/gen.hpp"

#include <sodium.h>

#include <array>
#include <atomic>
#include <thread>
#include <memory>
#include <mutex>

#include "base/random/random.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "service/daemon/http_client.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime_threads/threads.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db_client/jobs.hpp"
#include "secrets/test_accounts/accounts.hpp"
#include "secrets/test_accounts/catalog.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault/vault.hpp"

namespace rez::test_accounts_gen {

namespace {

std::string gen_id(std::string_view service, std::string_view name) {
  return std::string(service) + "/" + std::string(name);
}

// A host containing a colon is an IPv6 address and needs brackets to keep the port apart: "::1"
// with 5432 gives "[::1]:5432", while "localhost" gives "localhost:5432".
std::string gen_server_text(std::string_view host, std::uint16_t port) {
  const std::string h(host);
  return (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + std::to_string(port);
}

// The application database's TCP host and port, its administrator login,
// refused unless it is on this machine.
struct Admin {
  std::string host;
  std::uint16_t port = 5432;
  std::string user;
  std::string password;
};

Result<Admin> gen_local_admin() {
  auto url = db::current_url();
  if (!url) return fail("Rez has no application database connected — set one up first");
  auto opts = db::url_options(*url);
  if (!opts) return fail("Rez's database URL does not parse: " + opts.error().message);
  Admin a;
  // Takes the first TCP host. Empty entries and those starting with '/' or '@', which Postgres
  // uses for Unix sockets, are passed over.
  for (const auto& h : opts->hosts)
    if (!h.empty() && h.front() != '/' && h.front() != '@') {
      a.host = h;
      break;
    }
  if (a.host.empty()) return fail("Rez's database is not on a TCP address");
  a.port = opts->port.value_or(5432);
  if (a.host != "::1" && a.host != "127.0.0.1" && a.host != "localhost")
    return fail("test roles are only made in the LOCAL Postgres — Rez's database (" + gen_server_text(a.host, a.port) +
                ") is not on this machine");
  a.user = opts->user && !opts->user->empty() ? *opts->user : std::string("postgres");
  a.password = opts->password.value_or("");
  return a;
}

// Pause between tries in generate_after_service_on, five seconds by default. Atomic because the
// setter may run while a generating thread reads it.
std::atomic<std::int64_t> g_pause_ms{5000};
// A hook the composition installs: set while readers take copies.
template <class T>
class Installed {
 public:
  void set(T value) {
    // The new object is built before the lock is taken, so readers wait only for the pointer
    // change.
    auto v = std::make_shared<const T>(std::move(value));
    std::lock_guard lk(mu_);
    value_ = std::move(v);
  }
  // The installed value, or an empty one.
  T get() const {
    // Returns a copy, so the installed function is called after the lock is released and may
    // itself take long or call set().
    std::lock_guard lk(mu_);
    return value_ ? *value_ : T{};
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

Installed<StudioAddress> g_studio;
Installed<SupabaseStatus> g_supabase_status;
Installed<PenpotClient> g_penpot;

}  // namespace

void set_studio_address(StudioAddress reader) { g_studio.set(std::move(reader)); }

Result<json::Value> studio_address_account() {
  const StudioAddress reader = g_studio.get();
  // Three states are kept apart: an error, no value for "not installed", and an empty string for
  // "no address reported". Without an installed reader the value stays unset and counts as not
  // installed.
  Result<std::optional<std::string>> address = std::optional<std::string>();
  if (reader) address = reader();
  if (!address) return std::unexpected(address.error());
  if (!*address) return fail("the database studio is not installed — turn it on first");
  if ((*address)->empty()) return fail("the database studio reports no address — turn it on first");
  auto stored = test_accounts::load_account("db-studio", "studio");
  if (!stored) return std::unexpected(stored.error());
  // A record counts as present only while its url matches the reported one; a changed address
  // falls through and is stored anew.
  if (*stored)
    if (auto it = (*stored)->fields.find("url"); it != (*stored)->fields.end() && it->second == **address)
      return present_outcome("db-studio", "studio");
  auto put = test_accounts::store_account(
      "db-studio", "studio", {{"url", **address}, {"note", "the studio has no login or key; it is bound to this machine"}},
      "generated", std::nullopt);
  if (!put) return std::unexpected(put.error());
  return generated_outcome("db-studio", "studio");
}

// Twelve random bytes become 24 hex digits, so the result is 28 characters with 96 random bits.
// Byte 0x3f is written as "3f".
std::string new_password() {
  std::array<std::uint8_t, 12> bytes{};
  // libsodium's generator fills the buffer if the first source reports failure, so the zero bytes
  // are not used as a password.
  if (!random::random_bytes(bytes)) randombytes_buf(bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "Rez-";
  for (const std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  // sodium_memzero is used because a plain clear of a buffer that is not read again may be
  // optimised away.
  sodium_memzero(bytes.data(), bytes.size());
  return out;
}

json::Value generated_outcome(std::string_view service, std::string_view name) {
  return json::Value(json::Object{{"id", gen_id(service, name)}, {"created", true}, {"state", "generated"}});
}

// Tells the caller that the stored record was kept; generated_outcome is the counterpart for a
// record just written.
json::Value present_outcome(std::string_view service, std::string_view name) {
  return json::Value(json::Object{{"id", gen_id(service, name)}, {"created", false}, {"state", "present"}});
}

// User and password are percent-encoded so that a character such as '@' or ':' cannot shift the
// host part: "p@s" becomes "p%40s". make_pg_role also uses this for the administrator, whose host
// gen_local_admin has limited to this machine, where TLS is switched off.
std::string tester_db_url(std::string_view user, std::string_view password, std::string_view host,
                          std::uint16_t port) {
  return "postgres://" + db::percent_encode(user) + ":" + db::percent_encode(password) + "@" +
         gen_server_text(host, port) + "/" + db::kTesterDatabase + "?sslmode=disable";
}

// The account is stored last, after the role and its grants are in place. A failure on the way
// leaves no record, so the next call goes through all steps again with a new password.
Result<json::Value> make_pg_role(const std::string& role) {
  auto stored = test_accounts::load_account("postgres", role);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) return present_outcome("postgres", role);
  // The read-only role needs the tester account first. The nested call passes the tester role, so
  // it does not enter this branch again.
  if (role == db::kReadonlyRole) {
    auto tester = test_accounts::load_account("postgres", db::kTesterRole);
    if (!tester) return std::unexpected(tester.error());
    if (!*tester)
      if (auto made = make_pg_role(db::kTesterRole); !made) return std::unexpected(made.error());
  }
  auto admin = gen_local_admin();
  if (!admin) return std::unexpected(admin.error());
  const std::string server = gen_server_text(admin->host, admin->port);
  // Adds the server to database errors, so the message shows which Postgres refused.
  auto where = [&](const Error& e) { return fail(e.message + " (in the Postgres at " + server + ")"); };
  std::string password = new_password();
  if (auto ok = db::role_access_job(role, password); !ok) return where(ok.error());
  {
    // Schema grants act on the connected database, so the administrator connects to the tester
    // database by name. The block ends the pool's life before the account is stored.
    std::string admin_url = tester_db_url(admin->user, admin->password, admin->host, admin->port);
    auto pool = db::open_pool(admin_url);
    sodium_memzero(admin_url.data(), admin_url.size());
    if (!pool) return where(pool.error());
    if (auto ok = db::schema_grants_job(*pool, db::schema_grants_for(role)); !ok) return where(ok.error());
  }
  std::string url = tester_db_url(role, password, admin->host, admin->port);
  auto put = test_accounts::store_account("postgres", role,
                                          {{"url", url},
                                           {"username", role},
                                           {"password", password},
                                           {"database", db::kTesterDatabase},
                                           {"server", server}},
                                          "generated", std::nullopt);
  // Both secrets are wiped before the store result is checked, so success and failure alike clear
  // them.
  sodium_memzero(url.data(), url.size());
  sodium_memzero(password.data(), password.size());
  if (!put) return std::unexpected(put.error());
  json::Value out = generated_outcome("postgres", role);
  out.as_object().push_back("server", server);
  return out;
}

// Copies a key that a service has put in the vault into a test account. The vault is read on each
// call, so the stored copy is compared with the current key and replaced once the two differ.
Result<json::Value> mirror_vault_key(const std::string& service, const std::string& name,
                                     const std::string& from_service, const std::string& from_name) {
  auto entry = vault::find_entry(std::nullopt, from_service, from_name);
  if (!entry) return fail(from_service + " has not minted its key yet — turn the service on first");
  auto value = vault::reveal_value(*entry);
  if (!value) return std::unexpected(value.error());
  auto stored = test_accounts::load_account(service, name);
  if (!stored) return std::unexpected(stored.error());
  if (*stored)
    if (auto it = (*stored)->fields.find("value"); it != (*stored)->fields.end() && it->second == *value)
      return present_outcome(service, name);
  auto put = test_accounts::store_account(service, name, {{"value", *value}}, "mirrored", std::nullopt);
  sodium_memzero(value->data(), value->size());
  if (!put) return std::unexpected(put.error());
  return generated_outcome(service, name);
}

namespace {

// Missing, non-string and empty values all count as absent, which lets callers fall back to
// another key name with a simple test.
std::optional<std::string> status_text(const json::Value& doc, std::string_view key) {
  const json::Value* v = doc.find(key);
  if (!v || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

// Changes only the bytes 'A' to 'Z', independent of locale; other bytes, including UTF-8
// sequences, pass unchanged.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The stored account kept when its fields are these exactly.
Result<json::Value> store_unless_same(const std::string& service, const std::string& name,
                                      const std::map<std::string, std::string>& fields) {
  auto stored = test_accounts::load_account(service, name);
  if (!stored) return std::unexpected(stored.error());
  // The whole maps are compared, so one changed value, or an added or missing field, leads to a
  // new store.
  if (*stored && (*stored)->fields == fields) return present_outcome(service, name);
  if (auto put = test_accounts::store_account(service, name, fields, "generated", std::nullopt); !put)
    return std::unexpected(put.error());
  return generated_outcome(service, name);
}

// Both strings are non-empty when stack_keys succeeds, because status_text rejects empty ones.
struct StackKeys {
  std::string api_url;
  std::string service_key;
};
Result<StackKeys> stack_keys(const json::Value& doc) {
  auto api = status_text(doc, "API_URL");
  if (!api) return fail("the local Supabase stack reports no API URL");
  auto key = service_key(doc);
  if (!key) return fail("the local Supabase stack reports no service key");
  return StackKeys{*api, *key};
}

// Creates the user through the Auth admin API, or resets its password if the email is already
// taken. The stored record is checked first, so a finished account is returned without a running
// stack.
Result<json::Value> supabase_auth_user() {
  auto stored = test_accounts::load_account("supabase", "auth-user");
  if (!stored) return std::unexpected(stored.error());
  if (*stored) return present_outcome("supabase", "auth-user");
  auto doc = running_supabase_status();
  if (!doc) return std::unexpected(doc.error());
  auto keys = stack_keys(*doc);
  if (!keys) return std::unexpected(keys.error());
  std::string password = new_password();
  const auto wipe = [&password] { sodium_memzero(password.data(), password.size()); };
  // Wipes the password after storing it, so this has to be the last step that uses it. Paths that
  // fail earlier call wipe() themselves.
  const auto store = [&]() -> Result<json::Value> {
    auto put = test_accounts::store_account("supabase", "auth-user",
                                            {{"email", kTestEmail}, {"password", password}, {"url", keys->api_url}},
                                            "generated", std::nullopt);
    wipe();
    if (!put) return std::unexpected(put.error());
    return generated_outcome("supabase", "auth-user");
  };
  // email_confirm marks the address as confirmed, so the user can sign in without following a
  // mailed link.
  json::Object body{{"email", kTestEmail},
                    {"password", password},
                    {"email_confirm", true},
                    {"user_metadata", json::Object{{"test_account", true}}}};
  auto made = auth_admin_request(keys->api_url, keys->service_key, "POST", "/users", json::Value(std::move(body)));
  if (!made) {
    wipe();
    return std::unexpected(made.error());
  }
  if (made->status >= 200 && made->status <= 299) return store();
  // Only a duplicate goes on to the lookup below; other refusals end here with the status and,
  // when given, the error code, as in "(422, weak_password)".
  if (!is_auth_user_duplicate(made->status, made->body)) {
    wipe();
    std::string why = std::to_string(made->status);
    if (auto code = made->body.find("error_code"); code && code->is_string()) why += ", " + code->as_string();
    return fail(std::string("Supabase Auth refused to create ") + kTestEmail + " (" + why + ")");
  }
  // The user is there from an earlier run: find it and give it the new password.
  auto listed = auth_admin_request(keys->api_url, keys->service_key, "GET", "/users?per_page=1000", std::nullopt);
  if (!listed) {
    wipe();
    return std::unexpected(listed.error());
  }
  // Stays empty if the list holds no matching user or the match has no string id; both end in the
  // failure below.
  std::optional<std::string> id;
  if (const json::Value* users = listed->body.find("users"); users && users->is_array())
    for (const auto& u : users->as_array()) {
      if (!u.is_object()) continue;
      const json::Value* email = u.find("email");
      if (!email || !email->is_string() || email->as_string() != kTestEmail) continue;
      if (const json::Value* uid = u.find("id"); uid && uid->is_string()) id = uid->as_string();
      break;
    }
  if (!id) {
    wipe();
    return fail(std::string(kTestEmail) + " exists in Supabase Auth but could not be found to reset");
  }
  // The earlier password is not on record, so the new one replaces it in Auth before it is stored
  // here.
  auto reset = auth_admin_request(keys->api_url, keys->service_key, "PUT", "/users/" + *id,
                                  json::Value(json::Object{{"password", password}, {"email_confirm", true}}));
  if (!reset) {
    wipe();
    return std::unexpected(reset.error());
  }
  if (reset->status >= 200 && reset->status <= 299) return store();
  wipe();
  return fail(std::string("Supabase Auth refused to reset ") + kTestEmail + " (" + std::to_string(reset->status) + ")");
}

}  // namespace

// SERVICE_ROLE_KEY wins when both are reported; SECRET_KEY is used when the first is missing,
// empty or not a string.
std::optional<std::string> service_key(const json::Value& report) {
  if (auto key = status_text(report, "SERVICE_ROLE_KEY")) return key;
  return status_text(report, "SECRET_KEY");
}

void set_supabase_status(SupabaseStatus reader) { g_supabase_status.set(std::move(reader)); }

Result<json::Value> running_supabase_status() {
  const SupabaseStatus reader = g_supabase_status.get();
  // Remains unset both when no reader is installed and when the reader finds no running stack, so
  // the two give the same message.
  std::optional<json::Value> doc;
  if (reader) {
    auto got = reader();
    if (!got) return std::unexpected(got.error());
    doc = std::move(*got);
  }
  if (!doc) return fail("the local Supabase stack is not running — turn it on first");
  return std::move(*doc);
}

// A string error_code decides alone, whatever the status. Without one, a 422 whose text has both
// "already" and "registered" in any case counts, such as "User already registered"; a 422 about a
// short password does not.
bool is_auth_user_duplicate(long status, const json::Value& body) {
  if (const json::Value* code = body.find("error_code"); code && code->is_string())
    return code->as_string() == "email_exists";
  if (status != 422) return false;
  const json::Value* m = body.find("msg");
  if (!m) m = body.find("message");
  const std::string text = lower_ascii(m && m->is_string() ? m->as_string() : std::string());
  return text.find("already") != std::string::npos && text.find("registered") != std::string::npos;
}

// An HTTP refusal is returned as a value with its status, so callers must check that themselves.
// Errors are left for a refused URL, client setup and a failed exchange.
Result<AuthAnswer> auth_admin_request(const std::string& api_url, const std::string& service_key,
                                      const std::string& method, const std::string& path,
                                      const std::optional<json::Value>& body) {
  std::string base = api_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The service key opens every row of the stack: never over plain http to
  // another machine.
  if (!base.starts_with("https://") && !(base.starts_with("http://") && daemon::is_loopback_url(base)))
    return fail("the local Supabase stack's API URL " + base +
                " is not https, and plain http is only for this machine");
  auto client = daemon::HttpClient::make(std::chrono::seconds(15), std::chrono::seconds(15), 4 << 20,
                                         daemon::TlsSettings{});
  if (!client) return fail("could not set up the HTTP client");
  daemon::HttpExchange x;
  x.method = method;
  x.url = base + "/auth/v1/admin" + path;
  // The key is sent twice because Supabase's gateway reads the apikey header and Auth reads the
  // bearer token.
  x.headers = {{"apikey", service_key}, {"Authorization", "Bearer " + service_key}};
  if (body) {
    x.headers.emplace_back("Content-Type", "application/json");
    x.body = json::write(*body);
  }
  auto got = client->send(x);
  // The body can hold a password and the headers hold the service key, so both are wiped before
  // the result is looked at, also when sending failed.
  if (x.body) sodium_memzero(x.body->data(), x.body->size());
  for (auto& [k, v] : x.headers) sodium_memzero(v.data(), v.size());
  if (!got) return fail("Supabase Auth is unreachable: " + got.error().text);
  AuthAnswer a;
  a.status = got->status;
  auto parsed = json::parse(got->body);
  // A body that is not JSON does not fail the call; the status is kept with a default value as the
  // body.
  a.body = parsed ? std::move(*parsed) : json::Value();
  return a;
}

// Names other than "auth-user" and "studio" are handled as "keys", so callers must pass a known
// name, as generate() does.
Result<json::Value> supabase_account(const std::string& name) {
  // Handled before the status is read, since a stored user needs no running stack. The other two
  // always compare with the live report.
  if (name == "auth-user") return supabase_auth_user();
  auto doc = running_supabase_status();
  if (!doc) return std::unexpected(doc.error());
  if (name == "studio") {
    auto url = status_text(*doc, "STUDIO_URL");
    if (!url) return fail("the local Supabase stack reports no Studio URL");
    auto stored = test_accounts::load_account("supabase", "studio");
    if (!stored) return std::unexpected(stored.error());
    if (*stored)
      if (auto it = (*stored)->fields.find("url"); it != (*stored)->fields.end() && it->second == *url)
        return present_outcome("supabase", "studio");
    if (auto put = test_accounts::store_account("supabase", "studio",
                                                {{"url", *url}, {"note", "the local Studio has no sign-in"}},
                                                "generated", std::nullopt);
        !put)
      return std::unexpected(put.error());
    return generated_outcome("supabase", "studio");
  }
  auto api = status_text(*doc, "API_URL");
  if (!api) return fail("the local Supabase stack reports no API URL");
  // The same kind of fallback as in service_key: PUBLISHABLE_KEY is used when ANON_KEY is absent.
  auto anon = status_text(*doc, "ANON_KEY");
  if (!anon) anon = status_text(*doc, "PUBLISHABLE_KEY");
  if (!anon) return fail("the local Supabase stack reports no anon key");
  auto keys = stack_keys(*doc);
  if (!keys) return std::unexpected(keys.error());
  return store_unless_same("supabase", "keys",
                           {{"api_url", *api}, {"anon_key", *anon}, {"service_role_key", keys->service_key}});
}

void set_penpot_client(PenpotClient client) { g_penpot.set(std::move(client)); }

// Works in stages that a later call can resume: a record with a token is finished, one with only
// email and password needs a login, and without these a profile is registered first.
Result<json::Value> penpot_tester_account() {
  const PenpotClient c = g_penpot.get();
  // A client that was never installed is default-made with empty functions, so all three are
  // tested before the first is called.
  if (!c.base_url || !c.login_token || !c.register_profile)
    return fail("penpot/tester is made from the running penpot service, which this machine does not run through Rez yet");
  const std::string url = c.base_url();
  auto stored = test_accounts::load_account("penpot", "tester");
  if (!stored) return std::unexpected(stored.error());
  // Gives an empty string for both a missing record and a missing field, so the stages below need
  // one test only.
  auto field = [&](const char* name) -> std::string {
    if (!*stored) return {};
    auto it = (*stored)->fields.find(name);
    return it == (*stored)->fields.end() ? std::string() : it->second;
  };
  const std::string kept_token = field("token");
  // A token of nothing but blanks counts as missing and is fetched again.
  if (kept_token.find_first_not_of(" \t\r\n") != std::string::npos) return present_outcome("penpot", "tester");
  const auto store = [&](const std::string& email, const std::string& password,
                         const std::optional<std::string>& token) -> Status {
    std::map<std::string, std::string> fields{{"email", email}, {"password", password}, {"url", url}};
    // The field is left out, not stored empty, while there is no token yet.
    if (token) fields["token"] = *token;
    return test_accounts::store_account("penpot", "tester", fields, "generated", std::nullopt);
  };
  std::string email = field("email"), password = field("password");
  const auto wipe = [&] { sodium_memzero(password.data(), password.size()); };
  // Resumes a record left without a token: the profile is not registered again, only logged in,
  // and the record is stored with its token.
  if (!email.empty() && !password.empty()) {
    auto token = c.login_token(email, password);
    if (!token) {
      wipe();
      return std::unexpected(token.error());
    }
    auto put = store(email, password, *token);
    wipe();
    sodium_memzero(token->data(), token->size());
    if (!put) return std::unexpected(put.error());
    return generated_outcome("penpot", "tester");
  }
  email = kTestEmail;
  password = new_password();
  if (auto made = c.register_profile(email, password, "Rez Tester"); !made) {
    wipe();
    const std::string& why = made.error().message;
    // Nothing is stored when registration fails. A taken email gets its own message, because a
    // password that is not on record cannot be recovered here and a person has to act.
    if (why.find("email-already-exists") != std::string::npos || why.find("already exists") != std::string::npos)
      return fail("Penpot already has a " + email +
                  " profile but its password is not on record — delete that profile in Penpot, or paste the password");
    return std::unexpected(made.error());
  }
  // Stored before the login on purpose: if the login fails, the next call finds email and password
  // and resumes above. Without this step it would register again and be told the profile already
  // exists.
  if (auto put = store(email, password, std::nullopt); !put) {
    wipe();
    return std::unexpected(put.error());
  }
  auto token = c.login_token(email, password);
  if (!token) {
    wipe();
    return std::unexpected(token.error());
  }
  auto put = store(email, password, *token);
  wipe();
  sodium_memzero(token->data(), token->size());
  if (!put) return std::unexpected(put.error());
  return generated_outcome("penpot", "tester");
}

// Each known pair goes to its maker. What is left is a failure, and the catalog is read only to
// choose the message: unknown account, made by the operating system setup, or not generated.
Result<json::Value> generate(const std::string& service, const std::string& name) {
  if (service == "dodezidov" && name == "key") return mirror_vault_key(service, name, "dodezidov", "tenant_api_key");
  if (service == "convex" && name == "admin-key") return mirror_vault_key(service, name, "convex", "admin_key");
  if (service == "db-studio" && name == "studio") return studio_address_account();
  if (service == "supabase" && (name == "studio" || name == "keys" || name == "auth-user"))
    return supabase_account(name);
  if (service == "penpot" && name == "tester") return penpot_tester_account();
  if (service == "postgres" && (name == db::kTesterRole || name == db::kReadonlyRole)) return make_pg_role(name);
  const std::string id = gen_id(service, name);
  const auto* row = test_accounts::find_spec(service, name);
  if (!row) return fail(id + " is not a test account in the catalog");
  if (row->how == test_accounts::TestAccountHow::Os) return fail(id + " is made by Tarnwell setup, not by Rez Zevireru");
  return fail(id + " is not a generated account");
}

// The order counts, as the pairs are made one after another: app_tester stands before
// app_readonly, which depends on it. An unknown service gives an empty list.
std::vector<std::pair<std::string, std::string>> pairs_after_service_on(std::string_view id) {
  if (id == "postgres") return {{"postgres", "app_tester"}, {"postgres", "app_readonly"}};
  if (id == "db-studio") return {{"db-studio", "studio"}};
  if (id == "convex") return {{"convex", "admin-key"}};
  if (id == "dodezidov") return {{"dodezidov", "key"}};
  if (id == "supabase") return {{"supabase", "studio"}, {"supabase", "keys"}, {"supabase", "auth-user"}};
  if (id == "penpot") return {{"penpot", "tester"}};
  return {};
}

// Reaches a run already under way, since the pause is loaded again before each sleep.
void set_retry_pause(std::chrono::milliseconds pause) { g_pause_ms.store(pause.count()); }

// Returns at once and does the work on its own thread, so failures show up in the log and not at
// the caller.
void generate_after_service_on(const std::string& service_id) {
  auto pairs = pairs_after_service_on(service_id);
  if (pairs.empty()) return;
  runtime_threads::start_thread("test-accounts", [pairs = std::move(pairs)] {
    const auto backend = vault::current_backend();
    // An unavailable vault ends the run with one warning instead of a full round of retries for
    // each account.
    if (auto reason = backend->unavailable_reason()) {
      logs::warn("test-accounts", "not making the test accounts after turning the service on: " + *reason);
      return;
    }
    // On the local file the person makes them from the Test accounts page.
    if (!backend->as_openbao()) return;
    // Gives a service that was just turned on time to come up: 24 tries have 23 pauses, so 115
    // seconds per account at the default, plus the calls themselves.
    constexpr int kTries = 24;
    for (const auto& [service, name] : pairs) {
      std::string last;
      for (int attempt = 1; attempt <= kTries; ++attempt) {
        auto made = generate(service, name);
        if (made) break;
        last = made.error().message;
        // The last try logs and leaves without another pause, and the loop moves on to the next
        // account.
        if (attempt == kTries) {
          logs::warn("test-accounts", "could not make " + service + "/" + name + " after turning the service on: " + last);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(g_pause_ms.load()));
      }
    }
  });
}

}  // namespace rez::test_accounts_gen
