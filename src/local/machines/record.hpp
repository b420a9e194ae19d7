#pragma once
// The machine record: its states, kinds and the operations each state
// allows, as the journal keeps it and the machines routes show it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"

namespace rez::machines {

enum class State : std::uint8_t {
  Creating,
  Stopped,
  Starting,
  Running,
  Stopping,
  Snapshotting,
  Restoring,
  Deleting,
  Deleted,
  Failed,
  Missing
};
const json::Words<State>& json_words(State);
enum class Kind : std::uint8_t { Container, Vm, Remote };
const json::Words<Kind>& json_words(Kind);
enum class Lifetime : std::uint8_t { Keep, Stop, Delete };
const json::Words<Lifetime>& json_words(Lifetime);
enum class Egress : std::uint8_t { Deny, Allow };
const json::Words<Egress>& json_words(Egress);

std::string_view state_text(State s);
bool is_busy(State s);
// Starting, running, stopping, snapshotting or restoring: what the gate counts.
bool counts_running(State s);

enum class Op : std::uint8_t { Start, Stop, Restart, Snapshot, Restore, Clone, Exec, Edit, Delete, DeleteSnapshot };
std::string_view op_name(Op op);
bool allows(Op op, State s);

struct Limits {
  std::uint32_t cpus = 2;
  std::uint64_t memoryMiB = 2048;
  std::uint64_t diskGiB = 20;
  std::uint32_t processes = 2048;
  bool operator==(const Limits&) const = default;
  static const json::Record<Limits>& json_record();
};

struct NetworkPolicy {
  Egress egress = Egress::Deny;
  std::vector<std::string> allow;
  bool operator==(const NetworkPolicy&) const = default;
  static const json::Record<NetworkPolicy>& json_record();
};

struct Snapshot {
  std::string name;
  std::string createdAt;
  std::optional<std::string> by;
  static const json::Record<Snapshot>& json_record();
};

struct Machine {
  std::string id;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> project;
  std::string owner = "local";
  Kind kind = Kind::Vm;
  std::string backend;
  std::string image;
  State state = State::Creating;
  Limits limits;
  NetworkPolicy network;
  Lifetime lifetime = Lifetime::Keep;
  std::map<std::string, std::string> labels;
  std::string createdBy;
  std::string createdAt;
  std::string updatedAt;
  std::vector<Snapshot> snapshots;
  std::optional<std::string> socket;
  std::optional<std::string> error;
  std::uint64_t version = 0;
  static const json::Record<Machine>& json_record();
};

// "mch_" and 12 lowercase hex digits from 6 random bytes.
std::string new_machine_id();

// The instance's name on its backend: "rez-", the project's slug (lowercase
// letters and digits, other runs one '-', at most 40) or "none", '-', the
// id's 12 hex digits.
std::string instance_name(const std::optional<std::string>& project, std::string_view id);

}  // namespace rez::machines
