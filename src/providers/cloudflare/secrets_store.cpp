/*
 * Writes one named secret into a Cloudflare Secrets Store and reports what was stored without its
 * value. `store_key` gathers the credentials and then the store's id, stopping at the first that
 * is missing, and hands both to `put_secret`. That searches the store for the name, replaces the
 * match or makes a new secret, and reshapes the reply. Failures of either request pass through one
 * helper that folds message and code into a single sentence.
 */
#include "providers/cloudflare/secrets_store.hpp"

#include "ai/acp_gateway/keys.hpp"
#include "base/env/env.hpp"
#include "base/text/percent.hpp"
#include "secrets/vault/local_file.hpp"

namespace rez::cloudflare::secrets_store {

namespace {

// A refusal of the client as the store's one sentence: Cloudflare's message
// and its code in parentheses; an unreachable peer keeps its own sentence.
ErrorAnswer store_refusal(ErrorAnswer e) {
  const json::Value* code = e.body.find("code");
  const json::Value* error = e.body.find("error");
  // Only a 502 with both members as text is rewritten, e.g. "store is full" and "1001" become
  // "store is full (1001)"; anything else goes back unchanged. The rebuilt answer carries the
  // error sentence alone.
  if (e.status != 502 || !code || !code->is_string() || !error || !error->is_string()) return e;
  return json_error(502, error->as_string() + " (" + code->as_string() + ")");
}

}  // namespace

// The environment wins over the vault, and the ignore switch is looked at only once the
// environment had nothing; just the exact text "1" turns the vault off.
std::optional<std::string> store_id() {
  if (auto v = acp_gateway::env_nonempty("CLOUDFLARE_SECRETS_STORE_ID")) return v;
  if (auto ignore = env::raw("REZ_AI_IGNORE_VAULT"); ignore && *ignore == "1") return std::nullopt;
  return vault::setting_value("cloudflare", "CLOUDFLARE_SECRETS_STORE_ID");
}

ErrorAnswer not_configured() {
  return ErrorAnswer{412, json::Object{{"error", "The Cloudflare Secrets Store is not configured"},
                                       {"hint",
                                        "Add CLOUDFLARE_SECRETS_STORE_ID in Settings → Secrets (vault, service "
                                        "\"cloudflare\"), or set it as an environment variable for a headless seat."}}};
}

Result<json::Value, ErrorAnswer> put_secret(const Credentials& c, const std::string& store, const std::string& name,
                                            const std::string& value) {
  auto client = Client::make(c);
  if (!client) return std::unexpected(std::move(client.error()));
  // Both ids are percent-encoded, so a slash or space in one cannot change the shape of the path.
  const std::string collection = client->base() + "/accounts/" + text::percent_encode(c.account_id) +
                                 "/secrets_store/stores/" + text::percent_encode(store) + "/secrets";

  // A secret of exactly that name is replaced, not made twice; the search
  // stops at the first element of that name.
  auto found = client->call("GET", collection, {{"search", name}});
  if (!found) return std::unexpected(store_refusal(std::move(found.error())));
  std::optional<std::string> existing;
  // A result that is no list counts as nothing found, which leads to a new secret.
  if (found->result.is_array())
    for (const json::Value& s : found->result.as_array()) {
      // The search may bring back other names, so each is compared in full; a hit on "other" must
      // not be overwritten when "K" was asked for.
      const json::Value* n = s.is_object() ? s.find("name") : nullptr;
      if (!n || !n->is_string() || n->as_string() != name) continue;
      if (const json::Value* id = s.find("id"); id && id->is_string()) existing = id->as_string();
      break;
    }

  json::Object secret;
  // The name is sent only for a new secret; a replacement is already addressed by its id.
  if (!existing) secret.push_back("name", name);
  secret.push_back("value", value);
  secret.push_back("scopes", json::Value(json::Array{json::Value("ai_gateway")}));
  secret.push_back("comment", "mossgate-ai BYOK — " + name);
  // The two requests differ in shape: PATCH sends the bare object to the secret's own path (id "a
  // b" becomes `/a%20b`), POST sends a list holding one object to the collection.
  auto written = existing ? client->call("PATCH", collection + "/" + text::percent_encode(*existing), {},
                                         json::Value(std::move(secret)))
                          : client->call("POST", collection, {}, json::Value(json::Array{json::Value(std::move(secret))}));
  if (!written) return std::unexpected(store_refusal(std::move(written.error())));

  // The description of what was stored, never its value.
  const json::Value null_value(nullptr);
  // Points into `written` or at the local null, so both must stay alive until the members are
  // copied out. An empty list takes the null, since `front()` on it would be undefined.
  const json::Value* result = &written->result;
  if (result->is_array()) result = result->as_array().empty() ? &null_value : &result->as_array().front();
  json::Object out;
  static constexpr std::pair<const char*, const char*> kMembers[] = {
      {"id", "id"}, {"name", "name"}, {"comment", "comment"}, {"created_at", "created"}};
  // Each pair is the answer's name, then Cloudflare's: `created` goes out as `created_at`. A
  // missing member becomes null, so all four are present.
  for (const auto& [key, from] : kMembers) {
    const json::Value* v = result->is_object() ? result->find(from) : nullptr;
    out.push_back(key, v ? *v : json::Value(nullptr));
  }
  return json::Value(std::move(out));
}

// The two refusals share a name: the qualified one speaks of the account's credentials, the
// unqualified one of the store's id.
Result<json::Value, ErrorAnswer> store_key(const std::string& name, const std::string& value) {
  const auto cred = credentials();
  if (!cred) return std::unexpected(cloudflare::not_configured());
  const auto store = store_id();
  if (!store) return std::unexpected(not_configured());
  return put_secret(*cred, *store, name, value);
}

}  // namespace rez::cloudflare::secrets_store
