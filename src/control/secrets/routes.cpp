/*
 * Lists the machine's credentials and stores one. The handlers keep no state: listing wraps the
 * rows of the secrets module, and storing checks the caller, writes through secrets_json and then
 * reads the result back for its answer. Each body type describes its JSON fields in a record built
 * on first use and shared afterwards.
 */
#include "control/secrets/routes.hpp"

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "secrets/secrets/secrets.hpp"
#include "secrets/secrets_json/secrets_json.hpp"

namespace rez::secrets {

namespace {

struct SecretList {
  std::vector<Row> secrets;
  static const json::Record<SecretList>& json_record() {
    static const auto r = json::record<SecretList>("SecretList", json::field("secrets", &SecretList::secrets));
    return r;
  }
};

struct SecretBody {
  std::string name;
  // Goes to the store only; the answer type has no field for it.
  std::string value;  // the empty text clears the credential
  static const json::Record<SecretBody>& json_record() {
    static const auto r = json::record<SecretBody>("SecretBody", json::field("name", &SecretBody::name),
                                                   json::field("value", &SecretBody::value));
    return r;
  }
};

struct SecretStored {
  bool ok = true;
  std::string name;
  bool set = false;
  // Empty once the credential is cleared, and then written as null.
  std::optional<std::string> fingerprint;
  static const json::Record<SecretStored>& json_record() {
    static const auto r = json::record<SecretStored>(
        "SecretStored", json::field("ok", &SecretStored::ok), json::field("name", &SecretStored::name),
        json::field("set", &SecretStored::set), json::field("fingerprint", &SecretStored::fingerprint));
    return r;
  }
};

SecretList list_route(api::Context&) { return SecretList{rows()}; }

// Storing a credential is the person's act: a tool holding the terminal
// credential or a grant never does it, whatever client it says it is. No
// sentence of this route carries the value.
http::Response set_route(api::Context&, const SecretBody& body) {
  // Comes before the write, so a refused call leaves the stored credential as it was.
  if (!actor::caller_is_person())
    return api::error_response(api::ApiError{
        403,
        "storing a machine credential is a human act — do it from the window, or run the equivalent `rez …` "
        "command at a real terminal"});
  // The store's own sentence becomes the error; an unknown name, for example, answers 400.
  if (auto stored = secrets_json::set(body.name, body.value); !stored)
    return api::error_response(api::from_text(stored.error().message));
  // Asked after the write, so the answer shows the new state: clearing a credential gives set
  // false.
  return http::Response::json_text(
      200, json::to_json(SecretStored{true, body.name, secrets_json::is_set(body.name), fingerprint(body.name)}));
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/secrets", &list_route);
  routes.post("/api/secrets", &set_route);
}

}  // namespace rez::secrets
