#pragma once
// The two message families between this machine, as an executor host, and
// the hosted executor hub: one JSON object per WebSocket text frame, tagged
// by its member "type", the variant's members beside it at the top level.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::executor_host {

// ---- host to hub

struct Hello {
  std::string host_id, name, zevireru;
  std::vector<std::string> project_ids;
  static const json::Record<Hello>& json_record();
};
struct NodeRef {
  std::string request_id, workflow_id, node_id;
  static const json::Record<NodeRef>& json_record();
};
struct CompleteMsg {
  std::string request_id, workflow_id, node_id, outcome;
  std::optional<std::string> summary;
  std::optional<json::Value> decisions, artifacts;
  static const json::Record<CompleteMsg>& json_record();
};
struct BlockMsg {
  std::string request_id, workflow_id, node_id, reason;
  static const json::Record<BlockMsg>& json_record();
};

enum class HostKind : std::uint8_t { Hello, Claim, Heartbeat, Complete, Block, Unblock, Release };
std::string_view host_kind_word(HostKind k);

struct HostMessage {
  HostKind kind = HostKind::Heartbeat;
  std::variant<Hello, NodeRef, CompleteMsg, BlockMsg> body;
  static HostMessage hello(Hello h) { return {HostKind::Hello, std::move(h)}; }
  static HostMessage node(HostKind k, NodeRef r) { return {k, std::move(r)}; }
  static HostMessage complete(CompleteMsg m) { return {HostKind::Complete, std::move(m)}; }
  static HostMessage block(BlockMsg m) { return {HostKind::Block, std::move(m)}; }
  // The request id of every kind but hello; empty for a hello.
  std::string request_id() const;
};

// Compact JSON, "type" first, then the record's members in order; absent
// optional members left out.
std::string write_host_message(const HostMessage& m);

// ---- hub to host

struct DispatchMsg {
  std::string workflow_id, node_id;
  std::optional<std::string> project_id;
  json::Value node;
  json::Value context;  // null when absent
  static const json::Record<DispatchMsg>& json_record();
};
struct AbortMsg {
  std::string workflow_id, node_id;
  static const json::Record<AbortMsg>& json_record();
};
struct AckMsg {
  std::string request_id;
  std::optional<std::uint64_t> version;
  static const json::Record<AckMsg>& json_record();
};
struct NackMsg {
  std::string request_id;
  std::optional<std::string> code, message;
  static const json::Record<NackMsg>& json_record();
};
using HubMessage = std::variant<DispatchMsg, AbortMsg, AckMsg, NackMsg>;

// One frame's text: the reader's error text when it is not JSON, has no
// "type" or another "type" than the four (case counts), lacks a required
// member or has one of the wrong type. Unknown members are ignored.
Result<HubMessage> read_hub_message(std::string_view text);

// ---- what the host reads of a dispatch

// `node`."prompt" when a string, else empty.
std::string node_prompt(const DispatchMsg& d);
// `node`."attempts" + 1 when a non-negative integer, else 1.
std::uint32_t dispatch_attempt(const DispatchMsg& d);
// The dispatch's `projectId`, else the string `context`."projectId".
std::optional<std::string> dispatch_zevireru_project(const DispatchMsg& d);

// A fresh request id: 8 random bytes as 16 lower-case hexadecimal digits.
std::string new_request_id();

}  // namespace rez::executor_host
