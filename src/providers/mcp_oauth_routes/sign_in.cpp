/*
 * Turns the browser's return from a provider into a stored sign-in. The state from the query is
 * matched to a pending entry, the code is exchanged at the token endpoint, the refresh token goes
 * to the secret store and the connection is marked as signed in. The first failing step ends the
 * run with a page whose ok is false, so the steps after it do not happen.
 */
#include "providers/mcp_oauth_routes/sign_in.hpp"

#include <sstream>

#include "providers/mcp_oauth/connections.hpp"
#include "providers/mcp_oauth/flow.hpp"
#include "providers/mcp_oauth/providers.hpp"
#include "service/logs/logs.hpp"

namespace rez::mcp_oauth {

namespace {

CallbackPage refused(std::string sentence) { return {false, "The sign-in did not finish", std::move(sentence)}; }

// Splits at white space, so "a  b" gives two words and no empty one; a missing text gives an empty
// list.
std::vector<std::string> words(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

CallbackPage finish_sign_in(const CallbackQuery& q) {
  const std::string state = q.state.value_or("");
  // The error comes first because an answer that carries one need not have a code.
  if (q.error) {
    // The provider's words are shown only for a sign-in this service started.
    const std::string reason = take_pending(state) ? q.error_description.value_or(*q.error) : "an unknown sign-in";
    return refused("The provider said: " + reason + ". Go back to Rez and try again.");
  }
  if (!q.code || q.code->empty())
    return {false, "Nothing to finish",
            "This address is where a provider sends you after you sign in; it came without a code."};
  // The pending entry supplies what the query lacks: the provider, the redirect address and the
  // verifier.
  auto pending = claim_pending(state);
  if (!pending)
    return refused("this sign-in is unknown, already used, or older than ten minutes: start it again from Rez");
  const McpOauthProvider* p = find_provider(pending->provider);
  if (!p) return refused("unknown provider");
  auto c = find_connection(pending->provider);
  if (!c) return refused("the connection was removed while you signed in");
  const ProviderEndpoints e = endpoints(*p, *c);
  auto secret = secret_get(p->id, SecretKind::ClientSecret);
  if (!secret) return refused(secret.error().message);
  Form form = client_form(*c, *secret);
  form.emplace_back("grant_type", "authorization_code");
  form.emplace_back("code", *q.code);
  // OAuth wants the same redirect address here as when the sign-in began, and the verifier that
  // belongs to its challenge.
  form.emplace_back("redirect_uri", pending->redirect_uri);
  form.emplace_back("code_verifier", pending->verifier);
  auto answer = token_request(e.token, form);
  if (!answer) return refused(std::string(p->label) + " refused the sign-in: " + answer.error().sentence);
  if (!answer->access_token) return refused("the provider sent no access token");
  // Checked before anything is stored, so this refusal leaves the secrets as they were.
  if (!answer->refresh_token)
    return refused(std::string(p->label) +
                   " sent no refresh token: Rez could not stay signed in. For Google the sign-in must ask for offline "
                   "access and consent (Rez does); remove Rez's earlier grant at " +
                   std::string(kGoogleAppsPage) + " and sign in again");
  if (auto kept = secret_put(p->id, SecretKind::RefreshToken, *answer->refresh_token); !kept)
    return refused(kept.error().message);
  // Must come before the store below, or the new token could be forgotten with the old ones.
  forget_access_tokens(p->id);
  if (!p->token_per_resource) store_access_token(std::string(p->id), *answer->access_token, answer->expires_in);
  const std::optional<std::string> account =
      answer->id_token ? identity_from_id_token(*answer->id_token) : std::nullopt;
  auto done = complete_sign_in(c->id, words(answer->scope), account, *p);
  if (!done) return refused(done.error().message);
  logs::info_with_details("mcp-oauth", c->id + " signed in");
  return {true, "Signed in", "Rez has what it needs. You can close this tab and go back to Rez."};
}

}  // namespace rez::mcp_oauth
