#pragma once
// The secrets vault: which store is active (the local vault file, or the
// OpenBao server its contract file names), and the values it has handed
// out, which the service log hides wherever they appear. Every call blocks;
// asynchronous callers run it on the blocking pool.
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "secrets/vault/local_file.hpp"
#include "service/known_values/known_values.hpp"

namespace rez::openbao {
class OpenBaoClient;
}

namespace rez::vault {

using known_values::forget_all_known_values;
using known_values::forget_known_value;
using known_values::holds_known_values;
using known_values::note_known_value;
using known_values::redact_known_values;

// A value the vault handed out, hidden from what is logged or shown.
inline void remember_secret_value(std::string value) { note_known_value(std::move(value)); }

// The active store: the local vault file, the OpenBao server of the
// contract file, or an OpenBao that cannot be used (every operation then
// fails with its reason). Shared: a replaced back end lives on while a
// caller still holds it. Every failure is a sentence whose opening words
// classify it (see error_response). An entry is answered with its metadata
// (on the local file also its sealed value, which answers leave out).
class VaultBackend {
 public:
  virtual ~VaultBackend() = default;
  // "local" or "openbao" (also for an OpenBao that cannot be used).
  virtual std::string name() const = 0;
  // Every entry (no filter), or exactly one scope's.
  virtual Result<std::vector<VaultEntry>> list(const std::optional<ScopeFilter>& filter) const = 0;
  virtual Result<std::optional<VaultEntry>> get(const std::string& id) const = 0;
  // One service's entries in one scope (none: the global one).
  virtual Result<std::vector<VaultEntry>> list_service(const std::optional<std::string>& project,
                                                       const std::string& service) const = 0;
  virtual Result<std::optional<VaultEntry>> find(const std::optional<std::string>& project, const std::string& service,
                                                 const std::string& name) const = 0;
  // The value, remembered for redaction and the reveal logged; an unknown
  // id is "no such vault entry: '<id>'", the age seed key is refused.
  virtual Result<std::string> reveal(const std::string& id) const = 0;
  // The value as it is (none for an unknown id): nothing remembered or logged.
  virtual Result<std::optional<std::string>> value(const std::string& id) const = 0;
  virtual Result<VaultEntry> store(const StoreRequest& request) const = 0;
  // An unknown id removes nothing and succeeds.
  virtual Status remove(const std::string& id) const = 0;
  virtual Result<VaultEntry> set_shared(const std::string& id, bool shared) const = 0;
  // A value another local service holds, mirrored in state never.
  virtual Status upsert_observed(const std::optional<std::string>& project, const std::string& service,
                                 const std::string& name, const std::string& value) const = 0;
  // What the settings screen shows of it: {"backend", "state", ...}. Never
  // fails; an OpenBao's is asked of its server (blocks).
  virtual json::Value status() const = 0;
  // The OpenBao client behind the back end, when it is a usable OpenBao.
  virtual std::shared_ptr<const openbao::OpenBaoClient> as_openbao() const = 0;
  // Why the configured OpenBao cannot be used, when it cannot.
  virtual std::optional<std::string> unavailable_reason() const = 0;
};

// The active back end; never fails: a contract file that cannot be used,
// or a server that cannot be reached, gives the unavailable back end (never
// the local file). Opened on the first call, again when the contract file
// changed (looked at once the back end is 5 seconds old) and, for an
// unavailable one, at most every 5 seconds.
std::shared_ptr<const VaultBackend> current_backend();
// Opens the back end again at once.
std::shared_ptr<const VaultBackend> reopen_backend();
// Opens the back end before the first request needs it.
void open_backend();

// The vault went back to the local file after OpenBao (the contract file
// is gone): since when, the server it left, and that back end while this
// run still holds it (none when only vault-backend.json remembers it). An
// open of OpenBao clears it; each open writes vault-backend.json for it.
struct SwitchedBack {
  std::string since;
  std::optional<std::string> addr;
  std::shared_ptr<const VaultBackend> backend;
  json::Value copied;  // the last copy-back's result; null before one
};
std::optional<SwitchedBack> switched_back();

// The active back end's status, with `switchedBack` while the vault is back
// on the local file after OpenBao.
json::Value switched_back_status();
// The last copy-back's result kept in this folder's notice, while there is one.
void record_copy_back(json::Value result);
// Forgets the notice, here and in vault-backend.json.
void dismiss_switched_back();

// The first of `names` the item's fields hold: its value, none when that
// value is empty (later names are not looked at) or no name is held. A
// token is looked for as {"token", "value"}.
std::optional<std::string> first_field(const std::map<std::string, std::string>& fields,
                                       std::initializer_list<std::string_view> names);

// The services whose secrets an agent's grant never reaches: SSH
// connections' and connected accounts'.
bool withheld_from_agents(std::string_view service);
inline constexpr std::string_view kWithheldSentence =
    "the SSH connections' and connected accounts' secrets are not for an agent's grant";

// The HTTP status a vault failure is answered with, by the sentence's
// opening words: "no such vault entry" 404, "vault backend unavailable"
// 503, "vault backend error" 502, "cannot share" 409, anything else 400.
unsigned error_status(std::string_view sentence);
// The whole answer: that status and the body {"error": sentence}.
struct ErrorResponse {
  unsigned status = 400;
  json::Object body;
};
ErrorResponse error_response(std::string_view sentence);

}  // namespace rez::vault
