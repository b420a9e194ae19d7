/*
 * Describes how the store's structs and enums map to JSON. Each record has one table that ties a
 * key to a member and says what stands in when the key is missing; the same table serves reading
 * and writing. The tables nest, Connection holding Secrets, ForwardSpec, Health and PendingKey,
 * and File holding Connection. The order of the fields is part of the format: it sets the order of
 * the written keys and the positions when a record is read from an array.
 */
#include "ssh/store/record.hpp"

#include "base/json/record.hpp"

namespace rez::ssh_store {

// The unnamed parameter only picks the overload for the enum; its value is not used. The match is
// exact in case: "password" reads and "Password" is refused.
const json::Words<AuthMethod>& json_words(AuthMethod) {
  static const json::Words<AuthMethod> w{
      {"agent", AuthMethod::Agent}, {"key", AuthMethod::Key}, {"password", AuthMethod::Password}};
  return w;
}

const json::Words<ForwardKind>& json_words(ForwardKind) {
  static const json::Words<ForwardKind> w{{"local", ForwardKind::Local}, {"remote", ForwardKind::Remote}};
  return w;
}

// Both members are defaulted, so an empty object reads as neither secret held.
const json::Record<Secrets>& Secrets::json_record() {
  static const auto r = json::record<Secrets>("Secrets", json::field("password", &Secrets::password).defaulted(),
                                              json::field("passphrase", &Secrets::passphrase).defaulted());
  return r;
}

const json::Record<ForwardSpec>& ForwardSpec::json_record() {
  static const auto r = json::record<ForwardSpec>(
      "ForwardSpec", json::field("id", &ForwardSpec::id), json::field("kind", &ForwardSpec::kind),
      json::field("listenHost", &ForwardSpec::listen_host).defaults_to(std::string("127.0.0.1")),
      json::field("listenPort", &ForwardSpec::listen_port).defaulted(),
      json::field("targetHost", &ForwardSpec::target_host), json::field("targetPort", &ForwardSpec::target_port),
      json::field("auto", &ForwardSpec::auto_start).defaults_to(true), json::field("note", &ForwardSpec::note).defaulted());
  return r;
}

// No field here is defaulted, so the array form needs all twelve elements and one of nine is
// refused. A new field without a default would refuse arrays written before it.
const json::Record<Health>& Health::json_record() {
  static const auto r = json::record<Health>(
      "Health", json::field("at", &Health::at), json::field("ok", &Health::ok), json::field("stage", &Health::stage),
      json::field("tcpMs", &Health::tcp_ms), json::field("handshakeMs", &Health::handshake_ms),
      json::field("signInMs", &Health::sign_in_ms), json::field("error", &Health::error),
      json::field("fingerprint", &Health::fingerprint), json::field("lastSeen", &Health::last_seen),
      json::field("probe", &Health::probe), json::field("needs", &Health::needs),
      json::field("keyState", &Health::key_state));
  return r;
}

const json::Record<PendingKey>& PendingKey::json_record() {
  static const auto r = json::record<PendingKey>(
      "PendingKey", json::field("host", &PendingKey::host), json::field("port", &PendingKey::port),
      json::field("algorithm", &PendingKey::algorithm), json::field("fingerprint", &PendingKey::fingerprint),
      json::field("openssh", &PendingKey::openssh), json::field("seenAt", &PendingKey::seen_at),
      json::field("state", &PendingKey::state), json::field("note", &PendingKey::note).defaulted());
  return r;
}

// Only name has no default, so {"name":"box"} is a whole connection. In the array form id comes
// first and name second: ["","box"] reads, while ["x"] ends before the name and is refused. A new
// member should be defaulted, so that files saved without it still read.
const json::Record<Connection>& Connection::json_record() {
  static const auto r = json::record<Connection>(
      "Connection", json::field("id", &Connection::id).defaulted(), json::field("name", &Connection::name),
      json::field("host", &Connection::host).defaulted(), json::field("port", &Connection::port).defaulted(),
      json::field("user", &Connection::user).defaulted(), json::field("alias", &Connection::alias).defaulted(),
      json::field("jumps", &Connection::jumps).defaulted(), json::field("auth", &Connection::auth).defaulted(),
      json::field("keyPath", &Connection::key_path).defaulted(), json::field("secrets", &Connection::secrets).defaulted(),
      json::field("tags", &Connection::tags).defaulted(), json::field("projects", &Connection::projects).defaulted(),
      json::field("notes", &Connection::notes).defaulted(),
      json::field("agentAccess", &Connection::agent_access).defaulted(),
      json::field("monitor", &Connection::monitor).defaulted(), json::field("monitorSecs", &Connection::monitor_secs).defaulted(),
      json::field("forwards", &Connection::forwards).defaulted(), json::field("health", &Connection::health).defaulted(),
      json::field("pendingKey", &Connection::pending_key).defaulted(), json::field("createdAt", &Connection::created_at).defaulted(),
      json::field("updatedAt", &Connection::updated_at).defaulted(),
      json::field("version", &Connection::version).defaulted());
  return r;
}

// A default fills in for a missing key, not for null: {} gives version 0 and no connections, while
// "connections": null is refused.
const json::Record<File>& File::json_record() {
  static const auto r = json::record<File>("File", json::field("version", &File::version).defaulted(),
                                           json::field("connections", &File::connections).defaulted());
  return r;
}

}  // namespace rez::ssh_store

// One line for each record type above, outside the namespace and with the full name; the two enums
// have none.
REZ_JSON_RECORD(rez::ssh_store::Secrets);
REZ_JSON_RECORD(rez::ssh_store::ForwardSpec);
REZ_JSON_RECORD(rez::ssh_store::Health);
REZ_JSON_RECORD(rez::ssh_store::PendingKey);
REZ_JSON_RECORD(rez::ssh_store::Connection);
REZ_JSON_RECORD(rez::ssh_store::File);
