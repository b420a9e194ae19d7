/*
 * Stores and loads test accounts in the current vault backend, and turns a fixed set of them into
 * environment variables for an agent. store_account() and load_account() check the id and the
 * backend first, then branch: OpenBao gets the fields as data and the source and expiry as custom
 * metadata, while the local vault gets one JSON text under the service "test-<service>". Both
 * loaders fill the same StoredTestAccount, so a caller need not know which backend answered.
 * agent_env() reads through reveal_account(), which notes the values in known_values before they
 * are handed on.
 */
#include "secrets/test_accounts/accounts.hpp"
#include "secrets/test_accounts/local_record.hpp"

#include <sodium.h>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "secrets/openbao/openbao.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault/vault.hpp"
#include "service/known_values/known_values.hpp"

namespace rez::test_accounts {

namespace {

// Both callers run check_id() first, so neither part can hold '/' or '.' and the path keeps
// exactly three segments.
std::string accounts_path(const std::string& service, const std::string& name) {
  return "test/" + service + "/" + name;
}

std::optional<std::string> accounts_text(const json::Value* o, std::string_view key) { return record_text(o, key); }

void accounts_fields_from(const json::Value* o, std::map<std::string, std::string>& into) {
  // Nothing is added for null or a non-object, so a record without fields loads as an account with
  // an empty map.
  if (!o || !o->is_object())
    return;
  // A field that is not text reads as its compact JSON (3 as "3").
  for (const auto& m : o->as_object()) into[m.first] = m.second.is_string() ? m.second.as_string() : json::write(m.second);
}

Result<std::optional<StoredTestAccount>> accounts_load_openbao(const openbao::OpenBaoClient& c, const std::string& path) {
  auto meta = openbao::read_metadata(c, path);
  if (!meta) return std::unexpected(meta.error());
  auto data = openbao::read_data(c, path);
  if (!data) return std::unexpected(data.error());
  // The data decides whether the account exists; metadata without it still means none.
  if (!*data) return std::optional<StoredTestAccount>();
  StoredTestAccount a;
  accounts_fields_from(&**data, a.fields);
  // Without metadata the null pointer passes through record_text(), giving the source "seeded", no
  // expiry and an empty update time.
  const json::Value* custom = *meta ? (*meta)->find("custom_metadata") : nullptr;
  a.source = accounts_text(custom, "source").value_or("seeded");
  a.expires_at = accounts_text(custom, "expiresAt");
  a.updated_at = accounts_text(*meta ? &**meta : nullptr, "updated_time").value_or("");
  return std::optional<StoredTestAccount>(std::move(a));
}

Result<std::optional<StoredTestAccount>> accounts_load_local(const std::string& service, const std::string& name) {
  // The "test-" prefix must stay the same as in store_account(), or stored accounts are no longer
  // found. The last argument only names the account in a parse error.
  auto record = read_local_record("test-" + service, name, "test account " + service + "/" + name);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::optional<StoredTestAccount>();
  const json::Value& v = (*record)->value;
  StoredTestAccount a;
  accounts_fields_from(v.is_object() ? v.find("fields") : nullptr, a.fields);
  a.source = accounts_text(&v, "source").value_or("seeded");
  // store_account() writes a missing expiry as JSON null, which is not text and so reads back as
  // none.
  a.expires_at = accounts_text(&v, "expiresAt");
  a.updated_at = std::move((*record)->updated_at);
  return std::optional<StoredTestAccount>(std::move(a));
}

// The first 19 bytes when the text is that long and its 20th byte begins
// a character (so a time's zone or fraction is left out).
std::string_view accounts_cut(std::string_view t) {
  if (t.size() == 19) return t;
  // "2027-01-02T10:00:00Z" has 20 bytes and is cut before the "Z". A 20th byte of the form
  // 10xxxxxx continues a UTF-8 character, and cutting there would split it, so such a text stays
  // whole.
  if (t.size() > 19 && (static_cast<unsigned char>(t[19]) & 0xC0) != 0x80) return t.substr(0, 19);
  return t;
}

// The first named field's value trimmed; none when it is blank or none is held.
std::optional<std::string> accounts_first(const StoredTestAccount& a, std::initializer_list<std::string_view> keys) {
  // The field is chosen before its text is judged, so a held but blank first field gives none and
  // the next key is not tried.
  auto v = vault::first_field(a.fields, keys);
  if (!v) return std::nullopt;
  const std::string_view t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<std::string> record_text(const json::Value* o, std::string_view key) {
  // A null pointer, a non-object, a missing key and a value that is not text all end as none, so
  // callers can pass an optional parent straight in.
  const json::Value* v = o && o->is_object() ? o->find(key) : nullptr;
  return v && v->is_string() ? std::optional<std::string>(v->as_string()) : std::nullopt;
}

Result<std::optional<LocalRecord>> read_local_record(const std::string& service, const std::string& name,
                                                     const std::string& what) {
  auto entry = vault::find_entry(std::nullopt, service, name);
  // No entry is an ordinary answer, given before the master key is asked for.
  if (!entry) return std::optional<LocalRecord>();
  auto key = vault::master_key();
  if (!key) return std::unexpected(key.error());
  auto text = vault::decrypt_value(*key, entry->ciphertext, entry->nonce);
  // The key is wiped before the result is checked, so the failure path leaves no copy in this
  // buffer either.
  sodium_memzero(key->data(), key->size());
  if (!text) return std::unexpected(text.error());
  auto parsed = json::parse(*text);
  // Wiped once parsed and before the early return, so text that is not JSON is cleared as well.
  sodium_memzero(text->data(), text->size());
  if (!parsed) return fail(what + ": " + parsed.error().text());
  return std::optional<LocalRecord>(LocalRecord{std::move(*parsed), entry->updated_at});
}

bool is_id_part(std::string_view part) {
  if (part.empty() || part.size() > 64) return false;
  for (const char ch : part)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_')) return false;
  return true;
}

Status check_id(std::string_view service, std::string_view name) {
  if (is_id_part(service) && is_id_part(name)) return {};
  return fail("'" + std::string(service) + "/" + std::string(name) +
              "' is not a test-account id (lowercase letters, digits, '-' and '_')");
}

Status store_account(const std::string& service, const std::string& name,
                     const std::map<std::string, std::string>& fields, const std::string& source,
                     const std::optional<std::string>& expires_at) {
  if (auto ok = check_id(service, name); !ok) return ok;
  bool any = false;
  // One field with text is enough, and blank fields beside it are then stored too: {"token": "x",
  // "note": " "} keeps both.
  for (const auto& [k, v] : fields) any = any || !text::trim(v).empty();
  if (!any) return fail(service + "/" + name + ": nothing to store — every field is empty");
  const auto backend = vault::current_backend();
  // Returned before the branch below, so nothing is written to either store when the backend
  // reports a reason.
  if (auto reason = backend->unavailable_reason()) return fail(*reason);
  json::Object data;
  for (const auto& [k, v] : fields) data.push_back(k, v);
  if (auto client = backend->as_openbao()) {
    json::Object custom;
    custom.push_back("source", source);
    custom.push_back("createdBy", std::string(openbao::kAppRole));
    if (expires_at) custom.push_back("expiresAt", *expires_at);
    return openbao::write_data(*client, accounts_path(service, name), json::Value(std::move(data)),
                               json::Value(std::move(custom)));
  }
  json::Object record;
  record.push_back("fields", json::Value(std::move(data)));
  record.push_back("source", source);
  record.push_back("expiresAt", expires_at ? json::Value(*expires_at) : json::Value());
  std::string text = json::write(json::Value(std::move(record)));
  auto put = vault::put_secret(std::nullopt, "test-" + service, name, text);
  // This text holds every field in the clear. The status waits in `put` so that the wipe happens
  // whether the store worked or not.
  sodium_memzero(text.data(), text.size());
  return put;
}

Result<std::optional<StoredTestAccount>> load_account(const std::string& service, const std::string& name) {
  if (auto ok = check_id(service, name); !ok) return std::unexpected(ok.error());
  const auto backend = vault::current_backend();
  if (auto reason = backend->unavailable_reason()) return fail(*reason);
  if (auto client = backend->as_openbao()) return accounts_load_openbao(*client, accounts_path(service, name));
  return accounts_load_local(service, name);
}

Result<std::optional<StoredTestAccount>> reveal_account(const std::string& service, const std::string& name) {
  auto a = load_account(service, name);
  // An error or a missing account skips the loop and is returned unchanged.
  if (a && *a)
    for (const auto& [k, v] : (*a)->fields)
      if (const std::string_view t = text::trim(v); !t.empty()) {
        // The trimmed form is what an agent's environment gets.
        known_values::note_known_value(v);
        // A stored " abc " is noted twice, as it is and as "abc"; equal sizes mean the trim
        // removed nothing.
        if (t.size() != v.size()) known_values::note_known_value(std::string(t));
      }
  return a;
}

bool is_expired(const StoredTestAccount& account, std::string_view now) {
  if (!account.expires_at) return false;
  // Byte order equals time order only when both texts have the form YYYY-MM-DDTHH:MM:SS and the
  // same zone. An expiry in the current second already counts as expired, since equal texts pass
  // the comparison.
  return accounts_cut(*account.expires_at) <= accounts_cut(now);
}

AgentEnv agent_env() {
  AgentEnv out;
  struct Var {
    const char* name;
    const char* key;
    const char* or_key;  // looked at when `key` is not held at all
  };
  struct Account {
    const char* service;
    const char* name;
    std::vector<Var> vars;
  };
  const std::vector<Account> accounts = {
      {"cloudflare", "token", {{"CLOUDFLARE_API_TOKEN", "token", "value"}, {"CLOUDFLARE_ACCOUNT_ID", "account_id", nullptr}}},
      {"github", "token", {{"GH_TOKEN", "token", "value"}}},
  };
  // Taken once, so all accounts are judged against the same moment.
  const std::string now = time::now_rfc3339();
  for (const auto& acc : accounts) {
    auto a = reveal_account(acc.service, acc.name);
    // A failure becomes a warning and the loop goes on, so one unreadable account does not
    // withhold the variables of the other.
    if (!a) {
      out.warnings.push_back(std::string(acc.service) + "/" + acc.name +
                             " could not be read for this agent: " + a.error().message);
      continue;
    }
    // A missing or expired account gives neither a variable nor a warning. Expiry is checked after
    // reveal_account(), so expired values have been noted too.
    if (!*a || is_expired(**a, now)) continue;
    for (const auto& v : acc.vars)
      if (auto value = v.or_key ? accounts_first(**a, {v.key, v.or_key}) : accounts_first(**a, {v.key}))
        out.vars[v.name] = std::move(*value);
  }
  return out;
}

}  // namespace rez::test_accounts
