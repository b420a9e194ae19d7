#pragma once
// The OpenBao server the vault may live on: its contract file (where the
// server is and how the service logs in), and the client that talks to it
// over OpenBao's HTTP API: health, the AppRole login and its renewal, and
// the agent token calls. Every call blocks; run it on the blocking pool.
// Each request goes out on a short-lived thread of its own ("bao-http")
// while the caller waits for its answer at most a little past the HTTP
// client's 10 seconds, so a server that hangs never holds a caller longer.
// Every failure is a sentence that begins "vault backend unavailable" (the
// server cannot be used now) or "vault backend error" (it refused or failed
// the request).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::daemon {
class HttpClient;
}

namespace rez::openbao {

inline constexpr std::string_view kUnavailable = "vault backend unavailable";
inline constexpr std::string_view kBackendError = "vault backend error";
// The AppRole the service logs in as.
inline constexpr std::string_view kAppRole = "rez-platform";

struct AppRole {
  std::string role_id;
  std::string secret_id_file;
};

struct Contract {
  std::string mode;
  std::string addr;
  std::optional<std::string> ca_file;
  std::string mount = "rez";
  std::map<std::string, AppRole> approles;
};

// The contract file: the configuration folder of the host system beside
// the program's own ($XDG_CONFIG_HOME, else ~/.config, then
// tarnwell/openbao.json).
std::filesystem::path contract_path();

// None when there is no contract file; the refusal of a contract that
// cannot be used.
Result<std::optional<Contract>> read_contract();
// The checks of a contract's text (path names the file in the sentences).
Result<Contract> parse_contract(std::string_view text, const std::filesystem::path& path);

// An answer: its status and its body as JSON (null when empty or not JSON).
struct OpenBaoAnswer {
  long status = 0;
  json::Value body;
};

// A vault entry kept on the server, as the vault shows it (no value).
struct EntryMeta {
  std::string id, name, service;
  std::optional<std::string> project;  // none: global
  std::vector<std::string> tags;
  std::string created_at, updated_at;
  std::string sync = "local";
};

class OpenBaoClient;
// Builds the client, checks the server's health and logs in once.
Result<std::shared_ptr<OpenBaoClient>> connect(Contract contract);

// One client per opened contract, shared by every caller; its service token
// is kept in memory only.
class OpenBaoClient {
 public:
  friend Result<std::shared_ptr<OpenBaoClient>> connect(Contract contract);

  const Contract& contract() const { return contract_; }
  // The contract's address without trailing '/'.
  std::string addr() const;
  // The contract's caFile when set and not blank.
  std::optional<std::string> ca_file() const;

  // GET v1/sys/health (no token): the body of a 200 or 429 answer.
  Result<json::Value> health() const;
  // One request with the service token to the segments below the address;
  // a 403 whose token turns out bad is tried once more after a fresh login.
  Result<OpenBaoAnswer> send_authed(std::string_view method, const std::vector<std::string>& segments,
                             const std::optional<json::Value>& body) const;
  // The body of a 2xx answer, else the sentence naming `what`.
  Result<json::Value> check_status(std::string_view what, const OpenBaoAnswer& a) const;

  // The listing cache: a list kept under a filter key while younger than
  // 2 seconds; emptied by invalidate().
  std::optional<std::vector<EntryMeta>> cached_listing(const std::string& key) const;
  void store_listing(const std::string& key, std::vector<EntryMeta> list) const;
  void clear_listings() const;
  // The import report slot, shown as `import` in the status (null at first).
  void set_import_report(json::Value report) const;
  json::Value import_report() const;

  ~OpenBaoClient();

 private:
  struct ServiceToken {
    std::string token;
    std::chrono::steady_clock::time_point refresh, expiry;
    bool renewable = false;
  };
  explicit OpenBaoClient(Contract c);
  Result<std::string> token() const;
  Result<OpenBaoAnswer> send(std::string_view method, const std::vector<std::string>& segments,
                      const std::optional<std::string>& token, const std::optional<json::Value>& body,
                      std::string_view query = {}) const;
  std::string sealed() const;

  Contract contract_;
  AppRole role_;
  // Shared with the request threads, which may outlive the client.
  std::shared_ptr<const daemon::HttpClient> http_;
  mutable std::mutex token_mu_;
  mutable std::optional<ServiceToken> token_;
  mutable std::mutex import_mu_;
  mutable json::Value import_;
  mutable std::mutex list_mu_;
  mutable std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::vector<EntryMeta>>> listings_;
};

// What a sign-in or renewal answer gives: the token, when to renew it (two
// thirds into its lease) and when it runs out; a lease of 0 or none counts
// as one second.
struct OpenBaoAuth {
  std::string token;
  std::chrono::steady_clock::time_point renew_at, expires_at;
  bool renewable = false;
};
// `operation` ("login" or "renew") names the answer in the refusals: "vault
// backend error: OpenBao's <operation> answer had no auth block" or "…had no
// client_token".
Result<OpenBaoAuth> parse_auth(const json::Value& answer, std::string_view operation,
                                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// A state file of the back end: the value pretty-printed, written whole
// (a temporary sibling, then a rename), readable by its owner only.
Status write_json_file(const std::filesystem::path& path, const json::Value& value);

// The URL of the segments below addr (each percent-encoded as one path
// segment), or the sentence why addr cannot carry them.
Result<std::string> build_url(std::string_view addr, const std::vector<std::string>& segments);

// The policy of a project's agents: "agent-project-" + the id, for ids of
// 1 to 64 bytes of a-z, 0-9, '-', '_' and '.', not beginning with '.'.
Result<std::string> policy_name(std::string_view project);

struct AgentToken {
  std::string client_token;
  std::string accessor;
  std::uint64_t lease_duration = 0;
};
// A token of the role "agent": the base agent policy and, with a project,
// the project's policy (written first when the server lacks it).
Result<AgentToken> create_agent_token(const OpenBaoClient& c, std::string_view agent, const std::optional<std::string>& project);
// Revokes a token by its accessor; one the server does not know counts as done.
Status revoke_agent_token(const OpenBaoClient& c, std::string_view accessor);

// ---- the vault's entries on the KV version 2 mount ------------------------------
// An entry's path below the mount: "global/<service>/<name>" or
// "projects/<project>/<service>/<name>"; each piece not empty, not "." or
// "..", without '/' or control characters.
bool valid_path_part(std::string_view piece);
Result<std::string> entry_path(const std::optional<std::string>& project, std::string_view service,
                               std::string_view name);
struct KvPath {
  std::optional<std::string> project;
  std::string service, name;
};
std::optional<KvPath> parse_kv_path(std::string_view path);
// "o-" and the path in unpadded URL-safe Base64; back again, none when the
// id names no entry path.
std::string entry_id(std::string_view path);
std::optional<std::string> path_of_id(std::string_view id);
// "never" when observed, "shared" when shared, else "local".
std::string sync_from_metadata(const json::Value* custom);
// The custom metadata of an entry: service, name, tags (compact JSON, 500
// bytes at most), share, createdBy, observed (only for "never").
Result<json::Value> custom_metadata(std::string_view service, std::string_view name,
                                    const std::vector<std::string>& tags, std::string_view sync,
                                    std::string_view created_by);
std::optional<EntryMeta> entry_from_metadata(std::string_view path, const json::Value& data);

// The key-value operations (path below the mount). Reading or listing what
// is not there gives nothing or an empty list; deleting it succeeds.
Status write_value(const OpenBaoClient& c, std::string_view path, std::string_view value, const json::Value& custom);
// The description alone (no new version of the value).
Status write_metadata(const OpenBaoClient& c, std::string_view path, const json::Value& custom);
Status delete_entry(const OpenBaoClient& c, std::string_view path);
Result<std::optional<json::Value>> read_metadata(const OpenBaoClient& c, std::string_view path);
Result<std::vector<std::string>> list_keys(const OpenBaoClient& c, std::string_view folder);
Status list_entries(const OpenBaoClient& c, std::string_view prefix, std::vector<EntryMeta>& out);
// The entries directly in one service folder ("global/<service>" or
// "projects/<id>/<service>"), uncached, in the server's order.
Status list_folder_entries(const OpenBaoClient& c, std::string_view folder, std::vector<EntryMeta>& out);
Result<std::optional<EntryMeta>> read_entry(const OpenBaoClient& c, std::string_view path);
// One member of a path's data (a field with '/' names a member of a
// member): none on 404 or when missing or null; a text as it is, anything
// else as its JSON text.
Result<std::optional<std::string>> read_field(const OpenBaoClient& c, std::string_view path, std::string_view field);
// The whole data object at a path (its current version); none on 404.
Result<std::optional<json::Value>> read_data(const OpenBaoClient& c, std::string_view path);

// The whole secret at a path with what its data answer tells of it: the
// data object ({} when none), the text members of its custom metadata, its
// creation time ("" when none); none on 404.
struct KvEntry {
  json::Value data;
  std::map<std::string, std::string> custom_metadata;
  std::string created_time;
};
Result<std::optional<KvEntry>> read_kv_entry(const OpenBaoClient& c, std::string_view path);

// Which entries a listing asks for: every one, the global ones, or one
// project's.
struct ListFilter {
  bool all = true;
  std::optional<std::string> project;  // with !all: none is the global scope
};
// Through the listing cache (2 seconds), in the server's order.
Result<std::vector<EntryMeta>> list_vault_entries(const OpenBaoClient& c, const ListFilter& filter);
// Empties the listing cache and counts a change of the vault.
void invalidate(const OpenBaoClient& c);
// Changes of the vault made through any client of this process.
std::uint64_t change_count();
// The back end's status object: backend, state (ready, sealed, unreachable
// or unavailable), addr, mode, mount, version, error, import (the slot).
json::Value status_json(const OpenBaoClient& c);

// A structured record at a path (the seed key's), with its description.
Status write_data(const OpenBaoClient& c, std::string_view path, const json::Value& record, const json::Value& custom);

// A local entry, decrypted, as the import copies it.
struct PlainEntry {
  std::optional<std::string> project;
  std::string service, name;
  std::vector<std::string> tags;
  std::string sync;
  std::string value;
};
inline constexpr std::string_view kSeedKeyPath = "machine/seed/age-key";
inline constexpr std::string_view kImportNote =
    "vault.json is kept as a backup. The age seed key went to machine/seed/age-key, where agents cannot read it";
// Copies the entries that the server does not hold yet (never overwriting);
// the seed key goes to machine/seed/age-key. A failure of the server or
// the transport stops it; an entry's own failure is listed in `failed`.
// The report: imported, skipped, failed, from, at, addr, note.
Result<json::Value> import_entries(const OpenBaoClient& c, const std::vector<PlainEntry>& entries);

}  // namespace rez::openbao
