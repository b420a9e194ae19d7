/*
 * Maps automation documents to their records and back, with one field table per struct that pairs
 * each JSON member name with a C++ member. The table of Automation is the root and reaches the
 * others through its member types; trigger and action instead name codecs of their own, since
 * `kind` decides how the rest is taken. Tables and word lists are function-local statics, built on
 * the first call and handed out by reference for the rest of the run.
 */
#include "automations/automation_record.hpp"

#include "base/json/record.hpp"

namespace rez::automation_spec {

// The argument's value is ignored; its type alone picks the overload for an enumeration. The order
// of the pairs shows in messages: the unknown word "date" is answered with "expected one of
// `text`, `number`, `bool`, `choice`".
const json::Words<ParamType>& json_words(ParamType) {
  static const json::Words<ParamType> w{
      {"text", ParamType::Text}, {"number", ParamType::Number}, {"bool", ParamType::Bool}, {"choice", ParamType::Choice}};
  return w;
}
const json::Words<Concurrency>& json_words(Concurrency) {
  static const json::Words<Concurrency> w{{"skip", Concurrency::Skip}, {"queue", Concurrency::Queue}};
  return w;
}
const json::Words<Runner>& json_words(Runner) {
  static const json::Words<Runner> w{{"local", Runner::Local}, {"cloud", Runner::Cloud}};
  return w;
}

const json::Record<Scope>& Scope::json_record() {
  static const auto r = json::record<Scope>("Scope", json::field("project", &Scope::project));
  return r;
}

const json::Record<Param>& Param::json_record() {
  // Only name and type have to be present; the other three may be left out.
  static const auto r = json::record<Param>(
      "Param", json::field("name", &Param::name), json::field("type", &Param::type),
      json::field("default", &Param::default_value).defaulted(), json::field("required", &Param::required).defaulted(),
      json::field("options", &Param::options).defaulted());
  return r;
}

const json::Record<Precheck>& Precheck::json_record() {
  static const auto r = json::record<Precheck>("Precheck", json::field("script", &Precheck::script).defaulted(),
                                               json::field("check", &Precheck::check).defaulted());
  return r;
}

const json::Record<ActiveHours>& ActiveHours::json_record() {
  static const auto r =
      json::record<ActiveHours>("ActiveHours", json::field("from", &ActiveHours::from),
                                json::field("to", &ActiveHours::to), json::field("days", &ActiveHours::days).defaulted());
  return r;
}

const json::Record<Guard>& Guard::json_record() {
  // Every field may be missing. max_per_day and failure_streak are optionals, so a limit that was
  // not given stays distinct from a written 0, while cooldown_sec has plain 0 for both.
  static const auto r = json::record<Guard>(
      "Guard", json::field("concurrency", &Guard::concurrency).defaulted(),
      json::field("cooldownSec", &Guard::cooldown_sec).defaulted(),
      json::field("maxPerDay", &Guard::max_per_day).defaulted(), json::field("precheck", &Guard::precheck).defaulted(),
      json::field("activeHours", &Guard::active_hours).defaulted(),
      json::field("autoPause", &Guard::auto_pause).defaulted(),
      json::field("failureStreak", &Guard::failure_streak).defaulted());
  return r;
}

const json::Record<ProposalLink>& ProposalLink::json_record() {
  // The link as a whole is optional in Automation, but once it is there it needs question, answer
  // and answeredAt.
  static const auto r = json::record<ProposalLink>(
      "ProposalLink", json::field("question", &ProposalLink::question), json::field("answer", &ProposalLink::answer),
      json::field("answeredAt", &ProposalLink::answered_at), json::field("answeredBy", &ProposalLink::answered_by).defaulted(),
      json::field("decision", &ProposalLink::decision).defaulted());
  return r;
}

const json::Record<ManualTrigger>& ManualTrigger::json_record() {
  static const auto r = json::record<ManualTrigger>("variant Trigger::Manual");
  return r;
}
const json::Record<ScheduleTrigger>& ScheduleTrigger::json_record() {
  using S = ScheduleTrigger;
  // All members are optional, so a schedule with none of cron, every and at, or with several of
  // them, still reads here.
  static const auto r = json::record<S>(
      "variant Trigger::Schedule", json::field("cron", &S::cron), json::field("every", &S::every),
      json::field("at", &S::at), json::field("timezone", &S::timezone), json::field("activeHours", &S::active_hours),
      json::field("missed", &S::missed), json::field("graceMinutes", &S::grace_minutes));
  return r;
}
const json::Record<GitTrigger>& GitTrigger::json_record() {
  using G = GitTrigger;
  // The two lists need `.defaulted()` to be left out and then read as empty; branch and remote are
  // optionals and may be missing without it.
  static const auto r = json::record<G>("variant Trigger::Git", json::field("events", &G::events).defaulted(),
                                        json::field("branch", &G::branch), json::field("remote", &G::remote),
                                        json::field("paths", &G::paths).defaulted());
  return r;
}
const json::Record<EventTrigger>& EventTrigger::json_record() {
  using E = EventTrigger;
  static const auto r = json::record<E>("variant Trigger::Event", json::field("source", &E::source),
                                        json::field("entity", &E::entity), json::field("filter", &E::filter));
  return r;
}
const json::Record<LogTrigger>& LogTrigger::json_record() {
  using L = LogTrigger;
  static const auto r = json::record<L>("variant Trigger::Log", json::field("source", &L::source),
                                        json::field("level", &L::level), json::field("match", &L::match),
                                        json::field("threshold", &L::threshold),
                                        json::field("cooldownSec", &L::cooldown_sec));
  return r;
}
const json::Record<WebhookTrigger>& WebhookTrigger::json_record() {
  using W = WebhookTrigger;
  static const auto r = json::record<W>("variant Trigger::Webhook", json::field("signature", &W::signature),
                                        json::field("allowRemote", &W::allow_remote));
  return r;
}

std::string_view trigger_kind(const Trigger& t) {
  // decay_t strips the const reference from `k` to reach the static tag of the held type. The
  // returned view points at that constant, not into `t`, so it may outlive the trigger.
  return std::visit([](const auto& k) { return std::decay_t<decltype(k)>::json_tag; }, t);
}

// Relies on settings holding no `kind` of its own, which ActionSpecCodec::read sees to; code that
// fills an ActionSpec by hand has to keep to that as well.
json::Value ActionSpec::object() const {
  json::Object o;
  o.push_back("kind", kind);
  for (const auto& [k, v] : settings) o.push_back(k, v);
  return json::Value(std::move(o));
}

bool ActionSpecCodec::read(json::TextIn& in, ActionSpec& out) {
  // Peeking refuses anything but an object before it is consumed, with a message that names the
  // expected struct.
  if (in.peek_ws() != '{') return in.fail_invalid_type("struct ActionSpec");
  json::Value v;
  if (!in.value(v)) return false;
  // The text is first read into a whole value and then goes through the other overload, so both
  // forms follow the same rules. That overload reports to `vin`, so its message has to be carried
  // over to `in`.
  json::ValueIn vin;
  if (!read(vin, v, out)) return in.fail_data(vin.take_error().message);
  return true;
}

bool ActionSpecCodec::read(json::ValueIn& in, const json::Value& v, ActionSpec& out) {
  const json::Object* o = v.get_object();
  if (!o) return in.fail_type(v, "struct ActionSpec");
  bool seen = false;
  // Filled on the side and moved to `out` only at the end, so a failed read leaves the caller's
  // spec as it was.
  ActionSpec a;
  for (const auto& [k, e] : *o) {
    // `kind` may stand anywhere: {"workflowId":"w1","kind":"n8n","mode":"webhook"} gives the
    // settings workflowId and mode, in that order.
    if (k != "kind") {
      a.settings.push_back(k, e);
      continue;
    }
    // A second `kind` is an error rather than letting the last one win.
    if (seen) return in.fail("duplicate field `kind`");
    const std::string* s = e.get_string();
    if (!s) {
      in.note_key("kind");
      return in.fail_type(e, "a string");
    }
    a.kind = *s;
    seen = true;
  }
  // An empty object ends here. Only presence and JSON type are checked, so an unknown or empty
  // kind passes.
  if (!seen) return in.fail("missing field `kind`");
  out = std::move(a);
  return true;
}

json::Value ActionSpecCodec::write(const ActionSpec& a) { return a.object(); }

namespace {
// Named arrays because a string literal cannot be a template argument.
constexpr char kTriggerName[] = "Trigger";
constexpr char kKindKey[] = "kind";
using TriggerCodec = json::Tagged<kTriggerName, kKindKey, ManualTrigger, ScheduleTrigger, GitTrigger, EventTrigger,
                                  LogTrigger, WebhookTrigger>;
}  // namespace

const json::Record<Automation>& Automation::json_record() {
  using A = Automation;
  // Fields are written in this order, whatever order the document had. An absent `enabled` means
  // true. An empty proposal is left out on writing, while an empty proposed_by still appears as a
  // member.
  static const auto r = json::record<A>(
      "Automation", json::field("version", &A::version), json::field("id", &A::id), json::field("name", &A::name),
      json::field("scope", &A::scope), json::field("enabled", &A::enabled).defaults_to(true),
      json::field<TriggerCodec>("trigger", &A::trigger), json::field("params", &A::params).defaulted(),
      json::field<ActionSpecCodec>("action", &A::action), json::field("guard", &A::guard).defaulted(),
      json::field("runner", &A::runner).defaulted(), json::field("createdBy", &A::created_by),
      json::field("proposedBy", &A::proposed_by), json::field("proposal", &A::proposal).skip_if_empty(),
      json::field("createdAt", &A::created_at), json::field("updatedAt", &A::updated_at));
  return r;
}

}  // namespace rez::automation_spec

REZ_JSON_RECORD(rez::automation_spec::Scope);
REZ_JSON_RECORD(rez::automation_spec::Param);
REZ_JSON_RECORD(rez::automation_spec::Guard);
REZ_JSON_RECORD(rez::automation_spec::ProposalLink);
REZ_JSON_RECORD(rez::automation_spec::Automation);
