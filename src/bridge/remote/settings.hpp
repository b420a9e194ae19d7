#pragma once
// remote.json in the per-user configuration folder: this host's identity,
// the second listener's settings, the owner and the access grants. It
// holds token hashes, so it is kept readable by its owner alone: a loose
// file of the user's own is tightened to 0600, a symbolic link or a file of
// another user is not used.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::remote {

// The serve listener binds the loopback address unless the person names
// another: another machine reaches it through an SSH forward.
inline constexpr std::string_view default_bind = "127.0.0.1";

struct ServeSettings {
  bool enabled = false;
  std::uint16_t port = 7422;
  std::string bind = std::string(default_bind);
  std::optional<std::string> advertise;
};

// One access grant given to another device. The token is never kept: its
// SHA-256 is, and (when the vault's key could seal it) its sealed copy, from
// which the grant's link can be shown again.
struct Grant {
  std::string id;          // "g_" and 12 lowercase hex digits
  std::string name;
  std::string token_hash;  // 64 lowercase hex digits
  std::string scope = "full";
  std::uint64_t created_at = 0;
  std::uint64_t last_seen_at = 0;
  std::optional<std::uint64_t> revoked_at;
  std::optional<std::string> token_sealed;  // "v1.<nonce>.<ciphertext>"
  std::optional<std::vector<std::string>> reach;
  bool live() const { return !revoked_at; }
};

// How this workbench reaches a host it knows: with a grant token that host
// gave it, or through the signed-in account.
struct HostAuth {
  std::optional<std::string> token;  // none: the account
};

struct KnownHost {
  std::string id, name, url;
  HostAuth auth;
  std::uint64_t added_at = 0;
  std::uint64_t last_seen_at = 0;
};

struct RemoteFile {
  std::string host_id;
  std::string host_name;
  std::optional<std::string> owner_sub;
  ServeSettings serve;
  std::vector<Grant> grants;
  std::vector<KnownHost> hosts;
};

std::filesystem::path settings_path();

// What reading the file found.
struct ReadOutcome {
  enum class Kind : std::uint8_t { Missing, Refused, Damaged, Ok };
  Kind kind = Kind::Missing;
  RemoteFile file;         // Ok
  std::string error;       // Refused (a sentence naming the file), Damaged
  bool tightened = false;  // the file was readable by others; now 0600
};
ReadOutcome read_settings_file();
Status write_settings_file(const RemoteFile& f);

json::Value to_json(const RemoteFile& f);
// {enabled, port, bind, advertise}, as stored and as the serve state shows it.
json::Value serve_json(const ServeSettings& serve);
// Reads a parsed document; an error text when it is not a RemoteFile.
Result<RemoteFile, std::string> from_json(const json::Value& v);

// The current settings. A missing file is made with fresh defaults; a
// refused file, or one that cannot be read, is used as in-memory defaults
// (serving off) and never rewritten; each says so on standard error.
RemoteFile load_settings();
// The same, shared: a file unchanged since it was last read is not read
// again (the request gate's and hello's path).
std::shared_ptr<const RemoteFile> shared_settings();

// One read-change-write of remote.json under the settings lock: the file
// read afresh (fresh defaults when there is none), `change` applied to the
// copy, the whole record written back when `change` succeeds. A refused file
// answers "remote.json has loose permissions; refusing to use it (chmod
// 600)", one that cannot be read "remote.json cannot be read ({reason}); it
// is left as it is"; neither is touched.
using Change = std::function<Status(RemoteFile&)>;
Result<RemoteFile> edit_settings(const Change& change);

// REZ_REMOTE_PORT when it is a valid port, else the settings' port.
std::uint16_t serve_port(const ServeSettings& s);

// 8 characters of "abcdefghijklmnopqrstuvwxyz234567" from the system's
// random source.
std::string new_host_id();
std::string machine_host_name();

}  // namespace rez::remote
