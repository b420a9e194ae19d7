/*
 * Serves the test accounts, the seed key, the encrypted bundle and the sign-in from the vault. The
 * handlers are thin: those that are restricted check the caller first, then call the accounts or
 * identity module and turn its result into a JSON value or an error with a status. The only state
 * held here is the generator, which set_generator installs under a mutex and the generate route
 * copies out under the same mutex.
 */
#include "control/test_accounts/routes.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "secrets/test_accounts/api.hpp"
#include "secrets/test_identity/identity.hpp"
#include "secrets/test_identity/sign_in.hpp"

namespace rez::test_accounts {

namespace {

// Both fields go to paste_account as they came; this layer doesn't judge them.
struct PasteBody {
  std::map<std::string, std::string> fields;
  std::optional<std::string> expiresAt;
  static const json::Record<PasteBody>& json_record() {
    static const auto r = json::record<PasteBody>("PasteBody", json::field("fields", &PasteBody::fields).defaulted(),
                                                  json::field("expiresAt", &PasteBody::expiresAt));
    return r;
  }
};

struct IdentityBody {
  // Handed on as an optional, so a missing list stays distinct from an empty one.
  std::optional<std::vector<std::string>> only;
  static const json::Record<IdentityBody>& json_record() {
    static const auto r = json::record<IdentityBody>("IdentityBody", json::field("only", &IdentityBody::only));
    return r;
  }
};

struct EncryptBody {
  std::optional<std::vector<std::string>> extraRecipients;
  static const json::Record<EncryptBody>& json_record() {
    static const auto r =
        json::record<EncryptBody>("EncryptBody", json::field("extraRecipients", &EncryptBody::extraRecipients));
    return r;
  }
};

struct ImportBody {
  std::string content;
  static const json::Record<ImportBody>& json_record() {
    static const auto r = json::record<ImportBody>("ImportBody", json::field("content", &ImportBody::content));
    return r;
  }
};

// Either field may be left out; sign_in_route fills in the defaults.
struct SignInBody {
  std::optional<std::string> service;
  std::optional<std::string> name;
  static const json::Record<SignInBody>& json_record() {
    static const auto r = json::record<SignInBody>("SignInBody", json::field("service", &SignInBody::service).defaulted(),
                                                   json::field("name", &SignInBody::name).defaulted());
    return r;
  }
};

using Reply = Result<json::Value, api::Failure>;

// {"error": sentence} with the status its wording picks.
api::Failure failure(const Error& f) {
  // The status depends on the message text, so rewording an error in the accounts code can change
  // the status a client sees.
  return api::error_body(static_cast<std::uint16_t>(error_status(f.message)), f.message);
}

// Takes the result by value so that the JSON can be moved into the reply instead of copied.
Reply answer(Result<json::Value> r) {
  if (!r) return std::unexpected(failure(r.error()));
  return std::move(*r);
}

// The seed key's secret leaves only to the window itself: the machine
// token's own caller saying it is the window, never the terminal
// credential or a grant that says so.
std::optional<api::Failure> require_ui(std::string_view action) {
  // Nothing returned means the caller may go on; a failure must be returned by the handler at
  // once, before it does any work.
  if (actor::caller_is_window()) return std::nullopt;
  return api::error_body(403, std::string(action) + " is for the person at the Test accounts page (X-REZ-Client: ui)");
}

// Storing or removing a secret: the person's own callers only.
std::optional<api::Failure> require_person(std::string_view action) {
  // Asks whether the caller is a person, where require_ui asks for the window; the two checks
  // aren't interchangeable.
  if (actor::caller_is_person()) return std::nullopt;
  return api::error_body(403, std::string(action) + " is for the person at this machine only");
}

Reply list_route(api::Context&) { return answer(overview()); }

Reply paste_route(api::Context&, const PasteBody& body, const api::Param<"service">& service,
                  const api::Param<"name">& name) {
  // Checked before the accounts module is called, so a refused request stores nothing.
  if (auto refused = require_person("storing a test account")) return std::unexpected(std::move(*refused));
  return answer(paste_account(service.value, name.value, body.fields, body.expiresAt));
}

Reply remove_route(api::Context&, const api::Param<"service">& service, const api::Param<"name">& name) {
  if (auto refused = require_person("removing a test account")) return std::unexpected(std::move(*refused));
  // Success carries no JSON of its own here, so the route answers with a plain ok.
  if (auto ok = remove_account(service.value, name.value); !ok) return std::unexpected(failure(ok.error()));
  return json::Value(json::Object{{"ok", true}});
}

// Guards the pointer below, not the run of the generator it points to.
std::mutex g_generator_mu;
std::shared_ptr<const Generator> g_generator;

Reply generate_route(api::Context&, const api::Param<"service">& service, const api::Param<"name">& name) {
  // Copied under the lock and called outside it. A slow generator then doesn't hold up
  // set_generator, and one that is replaced in the middle of a call stays alive until that call
  // ends.
  std::shared_ptr<const Generator> g;
  {
    std::lock_guard lk(g_generator_mu);
    g = g_generator;
  }
  // Covers both cases: no generator was installed, or the installed one is empty.
  if (!g || !*g) return std::unexpected(api::error_body(501, "making generated test accounts is not served yet"));
  return answer((*g)(service.value, name.value));
}

Reply identity_route(api::Context&, const IdentityBody& body) {
  return answer(test_identity::ensure_identities(body.only));
}

Reply make_seed_route(api::Context&) { return answer(make_seed_key_if_missing()); }

Reply export_seed_route(api::Context&) {
  // The answer carries the key itself, so the window check has to come before the key is read.
  if (auto refused = require_ui("exporting the seed key")) return std::unexpected(std::move(*refused));
  auto key = export_seed_key();
  if (!key) return std::unexpected(failure(key.error()));
  return json::Value(json::Object{{"filename", "rez-seed-key.txt"}, {"key", std::move(*key)}});
}

Reply rotate_seed_route(api::Context&) {
  // Held to the window check like the export, not to the wider person check used for the accounts.
  if (auto refused = require_ui("replacing the seed key")) return std::unexpected(std::move(*refused));
  return answer(rotate_seed_key());
}

Reply bundle_route(api::Context&) {
  auto text = read_bundle_text();
  if (!text) return std::unexpected(failure(text.error()));
  // The file name is only a suggestion in the answer; this route writes no file.
  return json::Value(json::Object{{"filename", "test-accounts.sops.yaml"}, {"content", std::move(*text)}});
}

// Both read or store every account's secrets: the person's own callers only.
Reply encrypt_route(api::Context&, const EncryptBody& body) {
  if (auto refused = require_person("encrypting the test-account bundle")) return std::unexpected(std::move(*refused));
  // A missing list of extra recipients is treated as an empty one.
  return answer(encrypt_bundle(body.extraRecipients.value_or(std::vector<std::string>{})));
}

Reply import_route(api::Context&, const ImportBody& body) {
  if (auto refused = require_person("importing a test-account bundle")) return std::unexpected(std::move(*refused));
  return answer(import_bundle(body.content));
}

// Signs this system in as a vault identity: the person's own window only,
// since the saved session it leaves is theirs.
Reply sign_in_route(api::Context&, const SignInBody& body) {
  if (auto refused = require_ui("signing in from the vault")) return std::unexpected(std::move(*refused));
  // Each default applies by itself: an empty JSON object asks for mossgate and owner, while a body
  // naming only the service still asks for owner.
  auto done = test_identity::sign_in_from_vault(body.service.value_or("mossgate"), body.name.value_or("owner"));
  // Doesn't go through answer(), because sign-in errors have their own mapping from message to
  // status.
  if (!done)
    return std::unexpected(api::error_body(test_identity::sign_in_error_status(done.error().message),
                                           std::move(done.error().message)));
  // Built field by field, so only the email and the two flags reach the client.
  return json::Value(json::Object{{"signedIn", true}, {"email", done->email}, {"already", done->already}});
}

}  // namespace

// No request matches two of these routes: the patterns with :service and :name differ from the
// fixed paths in method or in number of segments. Under POST, the generate route has three
// segments after test-accounts and the fixed paths have at most two. Keep this in mind when adding
// a path.
void router(api::Routes& routes) {
  routes.get("/api/test-accounts", &list_route);
  routes.post("/api/test-accounts/seed-key", &make_seed_route);
  routes.post("/api/test-accounts/seed-key/export", &export_seed_route);
  routes.post("/api/test-accounts/seed-key/rotate", &rotate_seed_route);
  routes.get("/api/test-accounts/bundle", &bundle_route);
  routes.put("/api/test-accounts/:service/:name", &paste_route);
  routes.del("/api/test-accounts/:service/:name", &remove_route);
  routes.post("/api/test-accounts/:service/:name/generate", &generate_route);
  routes.post("/api/test-accounts/identity", &identity_route);
  routes.post("/api/test-accounts/bundle", &encrypt_route);
  routes.post("/api/test-accounts/bundle/import", &import_route);
  routes.post("/api/account/sign-in-from-vault", &sign_in_route);
}

void set_generator(Generator generator) {
  // Built before the lock is taken, so the lock covers only the swap of the pointer. Requests that
  // start later see the new generator, and the old one goes away once no running request holds it.
  auto g = std::make_shared<const Generator>(std::move(generator));
  std::lock_guard lk(g_generator_mu);
  g_generator = std::move(g);
}

}  // namespace rez::test_accounts
