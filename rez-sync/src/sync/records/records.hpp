#pragma once
// The sync engine's small JSON records: the bundle manifest and its parts,
// the import position of each bundle chain, the signed acknowledgement, the
// integrate journal, the merge tool's conflict lines, the folder target's
// lease and event log. (The guard's allow-list file is the guard's own.)
//
// Every record reads from an object (unknown keys passed over, a repeated
// key refused) or from an array of its values in key order, and writes its
// keys in table order and its maps in ascending key order:
//   json::read<Manifest>(text), json::to_json(rec), json::to_json_pretty(rec).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "sync/merge/conflict.hpp"

namespace rez::sync::records {

struct CreatedBy {
  std::string device;
  std::string name;
  std::string public_key;  // "publicKey"
  bool operator==(const CreatedBy&) const = default;
  static const json::Record<CreatedBy>& json_record();
};

struct Scope {
  std::vector<std::string> projects;
  bool workspace = false;
  bool operator==(const Scope&) const = default;
  static const json::Record<Scope>& json_record();
};

struct ProjectEntry {
  std::optional<std::string> from;  // none: the whole history
  std::string to;
  std::uint64_t commits = 0;
  std::uint64_t blobs = 0;
  std::uint64_t bytes = 0;
  bool operator==(const ProjectEntry&) const = default;
  static const json::Record<ProjectEntry>& json_record();
};

struct Requires {
  std::string rez;
  std::uint32_t layout = 0;
  bool operator==(const Requires&) const = default;
  static const json::Record<Requires>& json_record();
};

struct Manifest {
  std::uint32_t duzozir = 0;  // the bundle format number
  std::string kind;
  std::string bundle_id;  // "bundleId"
  std::uint64_t seq = 0;
  std::string chain;
  std::string created_at;  // "createdAt"
  CreatedBy created_by;    // "createdBy"
  Scope scope;
  std::uint32_t layout = 0;
  std::map<std::string, ProjectEntry> projects;
  Requires requires_;  // "requires"
  bool operator==(const Manifest&) const = default;
  static const json::Record<Manifest>& json_record();
};

struct ImportState {
  std::map<std::string, std::uint64_t> chains;  // "<device>/<chain>" -> highest seq
  bool operator==(const ImportState&) const = default;
  static const json::Record<ImportState>& json_record();
};

struct Ack {
  std::string bundle_id;  // "bundleId"
  std::string chain;
  std::uint64_t seq = 0;
  std::string importer;
  std::string public_key;  // "publicKey"
  std::map<std::string, std::string> heads;
  std::string at;
  std::string sig;
  bool operator==(const Ack&) const = default;
  static const json::Record<Ack>& json_record();
};
// The bytes an Ack's signature covers: the compact object of bundleId,
// chain, seq, importer, heads and at, in that order.
std::string ack_signed_bytes(const Ack& a);

struct JournalFile {
  std::string path;
  std::optional<std::string> old;
  std::optional<std::string> new_;  // "new"
  bool operator==(const JournalFile&) const = default;
  static const json::Record<JournalFile>& json_record();
};

struct Journal {
  std::string ours;
  std::string target;
  std::vector<JournalFile> files;
  bool operator==(const Journal&) const = default;
  static const json::Record<Journal>& json_record();
};

// A conflict line of the merge tool; absent optional keys are left out
// when written.
struct ConflictLine {
  merge::ConflictKind kind = merge::ConflictKind::Field;
  std::string path;
  std::optional<std::string> field;
  merge::Side kept = merge::Side::Ours;
  std::optional<std::string> ours_hlc;
  std::optional<std::string> theirs_hlc;
  std::optional<std::string> discarded;
  std::optional<std::string> live;
  static ConflictLine of(const merge::Conflict& c);
  merge::Conflict to_conflict() const;
  static const json::Record<ConflictLine>& json_record();
};
Result<merge::Conflict, json::ReadError> read_conflict(std::string_view line);
std::string write_conflict(const merge::Conflict& c);

struct LeaseFile {
  std::string nonce;
  std::string by;
  std::int64_t expires_ms = 0;  // "expiresMs"
  std::uint32_t pid = 0;
  bool operator==(const LeaseFile&) const = default;
  static const json::Record<LeaseFile>& json_record();
};

struct FileEvent {
  std::string t;  // "moved"
  std::string project;
  std::string repo;  // "data" or "workspace"
  std::string ref;   // "main"
  std::string sha;
  std::string by;
  std::string at;
  bool operator==(const FileEvent&) const = default;
  static const json::Record<FileEvent>& json_record();
};

}  // namespace rez::sync::records
