#pragma once
// The account's Secrets Store: one named secret made or replaced there, so
// that Cloudflare's AI gateway can use a key the person brought. No state;
// every call reads its settings afresh. Blocking.
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "providers/cloudflare/client.hpp"

namespace rez::cloudflare::secrets_store {

// CLOUDFLARE_SECRETS_STORE_ID trimmed, else the vault's "cloudflare" entry
// of that name (none when REZ_AI_IGNORE_VAULT is "1"); none when blank.
std::optional<std::string> store_id();

// 412 {error: "The Cloudflare Secrets Store is not configured", hint}.
ErrorAnswer not_configured();

// The secret `name` holds `value` in the store: a secret of exactly that
// name is replaced (PATCH), else one is made (POST). The answer is
// {id, name, comment, created_at} of the stored secret, never its value;
// every failure is 502 {error: sentence}: "could not reach Cloudflare: …"
// or Cloudflare's message with its code in parentheses.
Result<json::Value, ErrorAnswer> put_secret(const Credentials& c, const std::string& store, const std::string& name,
                                            const std::string& value);

// The whole call as the AI gateway's key routes make it: the account's
// credentials (412 `cloudflare::not_configured` without them), the store's
// id (412 `not_configured` without it), then `put_secret`.
Result<json::Value, ErrorAnswer> store_key(const std::string& name, const std::string& value);

}  // namespace rez::cloudflare::secrets_store
