/*
 * Plain value types that the store keeps in memory and the file holds as JSON. A File owns its
 * Connections, and a Connection owns its forwards, its last health and its pending key, so copying
 * one copies all of it. The store relies on that to edit a copy and put the old value back. The
 * json_record tables name the same members, so a change here needs one there.
 */
#pragma once
// One saved SSH connection and its nested records, in the order of the file
// and of every answer that shows one. No secret is part of them: `secrets`
// only says whether the vault holds one.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "sshlib/probe/probe.hpp"

namespace rez::ssh_store {

// Agent is what a connection has when its JSON names no auth.
enum class AuthMethod { Agent, Key, Password };
enum class ForwardKind { Local, Remote };
const json::Words<AuthMethod>& json_words(AuthMethod);
const json::Words<ForwardKind>& json_words(ForwardKind);

struct Secrets {
  bool password = false;
  bool passphrase = false;
  bool operator==(const Secrets&) const = default;
  static const json::Record<Secrets>& json_record();
};

// The members up to note are in the order that tests use to build one by position; moving a member
// changes what those lists mean.
struct ForwardSpec {
  std::string id;
  ForwardKind kind = ForwardKind::Local;
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 0;
  std::string target_host;
  std::uint16_t target_port = 0;
  bool auto_start = true;
  std::string note;
  bool operator==(const ForwardSpec&) const = default;
  static const json::Record<ForwardSpec>& json_record();
};

struct Health {
  std::uint64_t at = 0;
  bool ok = false;
  std::string stage;  // "tcp", "hostkey", "auth", "network", "ok"
  std::optional<std::uint64_t> tcp_ms;
  std::optional<std::uint64_t> handshake_ms;
  std::optional<std::uint64_t> sign_in_ms;
  std::optional<std::string> error;
  std::optional<std::string> fingerprint;
  // When a failed check is recorded, the store carries this over from the health before it.
  std::optional<std::uint64_t> last_seen;
  // Carried over in the same way whenever the new health has no probe, even if the check went
  // well.
  std::optional<ssh::Probe> probe;
  std::optional<std::string> needs;
  std::optional<std::string> key_state;
  bool operator==(const Health&) const = default;
  static const json::Record<Health>& json_record();
};

struct PendingKey {
  std::string host;
  std::uint16_t port = 0;
  std::string algorithm;
  std::string fingerprint;
  std::string openssh;
  std::uint64_t seen_at = 0;
  std::string state;  // "unknown" or "changed"
  std::string note;
  bool operator==(const PendingKey&) const = default;
  static const json::Record<PendingKey>& json_record();
};

struct Connection {
  std::string id;
  std::string name;
  std::string host;
  // Unset is kept apart from 0 and is written as null.
  std::optional<std::uint16_t> port;
  std::string user;
  std::optional<std::string> alias;
  std::vector<std::string> jumps;
  AuthMethod auth = AuthMethod::Agent;
  std::optional<std::string> key_path;
  Secrets secrets;
  std::vector<std::string> tags;
  std::vector<std::string> projects;
  std::string notes;
  bool agent_access = false;
  bool monitor = false;
  std::optional<std::uint64_t> monitor_secs;
  std::vector<ForwardSpec> forwards;
  std::optional<Health> health;
  std::optional<PendingKey> pending_key;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  // Set to 1 on creation and raised by one with each saved change by the person; the system's
  // records leave it alone.
  std::uint64_t version = 0;
  bool operator==(const Connection&) const = default;
  static const json::Record<Connection>& json_record();
};

// The whole connections.json.
struct File {
  // The version of the file's form, not of its content: save writes 1, and a file without the key
  // reads as 0.
  std::uint32_t version = 0;
  std::vector<Connection> connections;
  bool operator==(const File&) const = default;
  static const json::Record<File>& json_record();
};

}  // namespace rez::ssh_store
