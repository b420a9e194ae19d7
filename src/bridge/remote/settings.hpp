#pragma once
// remote.json in the per-user configuration folder: this host's identity,
// the second listener's settings, the owner and the access grants. It
// holds token hashes, so it is kept readable by its owner alone: a loose
// file of the user's own is tightened to 0600, a symbolic link or a file of
// another user is not used.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::remote {

struct ServeSettings {
  bool enabled = false;
  std::uint16_t port = 7422;
  std::string bind = "0.0.0.0";
  std::optional<std::string> advertise;
};

struct RemoteFile {
  std::string host_id;
  std::string host_name;
  std::optional<std::string> owner_sub;
  ServeSettings serve;
  json::Array grants;  // kept as read; their owners read and change them
  json::Array hosts;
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
// Reads a parsed document; an error text when it is not a RemoteFile.
Result<RemoteFile, std::string> from_json(const json::Value& v);

// The current settings. A missing file is made with fresh defaults; a
// refused file, or one that cannot be read, is used as in-memory defaults
// (serving off) and never rewritten; each says so on standard error.
RemoteFile load_settings();

// REZ_REMOTE_PORT when it is a valid port, else the settings' port.
std::uint16_t serve_port(const ServeSettings& s);

// 8 characters of "abcdefghijklmnopqrstuvwxyz234567" from the system's
// random source.
std::string new_host_id();
std::string machine_host_name();

}  // namespace rez::remote
