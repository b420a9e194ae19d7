#pragma once
// The typed form of an automation document and of the records nested in
// it: where it belongs, its parameters, its limits, the link to the Inbox
// question of a proposal, its trigger (chosen by `kind`) and its action
// (`kind` and the kind's own settings, kept unread). The readers check
// JSON types and the words of the enumerations only; what the members must
// hold is the validation's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::automation_spec {

struct Scope {
  std::optional<std::string> project;  // none: machine-wide
  static const json::Record<Scope>& json_record();
};

enum class ParamType { Text, Number, Bool, Choice };
const json::Words<ParamType>& json_words(ParamType);

struct Param {
  std::string name;
  ParamType type = ParamType::Text;
  std::optional<json::Value> default_value;  // kept as written, not held to the type
  bool required = false;
  std::vector<std::string> options;
  static const json::Record<Param>& json_record();
};

struct Precheck {
  std::optional<std::string> script;
  std::optional<std::string> check;
  static const json::Record<Precheck>& json_record();
};

struct ActiveHours {
  std::string from, to;
  std::vector<json::Value> days;  // day names or numbers, as written
  static const json::Record<ActiveHours>& json_record();
};

enum class Concurrency { Skip, Queue };
const json::Words<Concurrency>& json_words(Concurrency);

struct Guard {
  Concurrency concurrency = Concurrency::Skip;
  std::uint32_t cooldown_sec = 0;
  std::optional<std::uint32_t> max_per_day;
  std::optional<Precheck> precheck;
  std::optional<ActiveHours> active_hours;
  bool auto_pause = false;
  std::optional<std::uint32_t> failure_streak;
  static const json::Record<Guard>& json_record();
};

struct ProposalLink {
  std::string question, answer, answered_at;
  std::optional<std::string> answered_by;
  std::optional<std::string> decision;
  static const json::Record<ProposalLink>& json_record();
};

// ---- triggers, one record a kind

struct ManualTrigger {
  static constexpr std::string_view json_tag = "manual";
  static const json::Record<ManualTrigger>& json_record();
};
struct ScheduleTrigger {
  static constexpr std::string_view json_tag = "schedule";
  std::optional<std::string> cron, every, at, timezone;
  std::optional<ActiveHours> active_hours;
  std::optional<std::string> missed;
  std::optional<std::int64_t> grace_minutes;
  static const json::Record<ScheduleTrigger>& json_record();
};
struct GitTrigger {
  static constexpr std::string_view json_tag = "git";
  std::vector<std::string> events;
  std::optional<std::string> branch, remote;
  std::vector<std::string> paths;
  static const json::Record<GitTrigger>& json_record();
};
struct EventTrigger {
  static constexpr std::string_view json_tag = "event";
  std::optional<std::string> source, entity, filter;
  static const json::Record<EventTrigger>& json_record();
};
struct LogTrigger {
  static constexpr std::string_view json_tag = "log";
  std::optional<json::Value> source;
  std::optional<std::string> level, match;
  std::optional<json::Value> threshold;
  std::optional<std::uint32_t> cooldown_sec;
  static const json::Record<LogTrigger>& json_record();
};
struct WebhookTrigger {
  static constexpr std::string_view json_tag = "webhook";
  std::optional<std::string> signature;
  std::optional<bool> allow_remote;
  static const json::Record<WebhookTrigger>& json_record();
};
using Trigger = std::variant<ManualTrigger, ScheduleTrigger, GitTrigger, EventTrigger, LogTrigger, WebhookTrigger>;
// "manual", "schedule", …
std::string_view trigger_kind(const Trigger& t);

// ---- the action

// `kind` and every other member of the action object in its order, unread:
// the kind's own reader takes them from the object built again.
struct ActionSpec {
  std::string kind;
  json::Object settings;
  // `kind` first, then the settings in their order.
  json::Value object() const;
};
struct ActionSpecCodec {
  static bool read(json::TextIn& in, ActionSpec& out);
  static bool read(json::ValueIn& in, const json::Value& v, ActionSpec& out);
  static json::Value write(const ActionSpec& a);
};

enum class Runner { Local, Cloud };
const json::Words<Runner>& json_words(Runner);

// One automation document.
struct Automation {
  std::uint32_t version = 1;
  std::string id;
  std::string name;
  Scope scope;
  bool enabled = true;
  Trigger trigger;
  std::vector<Param> params;
  ActionSpec action;
  Guard guard;
  Runner runner = Runner::Local;
  std::string created_by;
  std::optional<std::string> proposed_by;
  std::optional<ProposalLink> proposal;
  std::string created_at;
  std::string updated_at;
  static const json::Record<Automation>& json_record();
};

}  // namespace rez::automation_spec
