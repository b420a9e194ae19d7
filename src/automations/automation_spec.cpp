#include "automations/automation_spec.hpp"

#include <span>
#include <string_view>

#include "base/json/write.hpp"

namespace rez::automation_spec {

namespace {

// The forms a member may take.
enum class Form { Text, TextOrNull, Bool, Unsigned, Integer, Object, Array, TextList, Any };

struct FieldRule {
  std::string_view name;
  Form form;
  bool required = false;
  std::span<const std::string_view> words = {};  // a text member: one of these
};

constexpr std::string_view kRunners[] = {"local", "cloud"};
constexpr std::string_view kMissed[] = {"run_once", "skip"};
constexpr std::string_view kEventSources[] = {"bus", "artifacts", "n8n", "pipeline", "deploy"};
constexpr std::string_view kSignatures[] = {"hmac", "none"};
constexpr std::string_view kVia[] = {"new", "tab", "zuzaro", "none"};
constexpr std::string_view kN8nModes[] = {"editor", "webhook", "activate", "deactivate"};
constexpr std::string_view kConcurrency[] = {"skip", "queue"};
constexpr std::string_view kParamTypes[] = {"text", "number", "bool", "choice"};

constexpr FieldRule kDocument[] = {
    {"version", Form::Unsigned},      {"id", Form::Text, true},          {"name", Form::Text, true},
    {"scope", Form::Object, true},    {"enabled", Form::Bool},           {"trigger", Form::Object, true},
    {"params", Form::Array},          {"action", Form::Object, true},    {"guard", Form::Object},
    {"runner", Form::Text, false, kRunners}, {"createdBy", Form::Text, true}, {"proposedBy", Form::TextOrNull},
    {"proposal", Form::Object},       {"createdAt", Form::Text, true},   {"updatedAt", Form::Text, true},
};
constexpr FieldRule kScope[] = {{"project", Form::TextOrNull, true}};

constexpr FieldRule kManual[] = {{"kind", Form::Text, true}};
constexpr FieldRule kSchedule[] = {{"kind", Form::Text, true},         {"cron", Form::Text},
                                   {"every", Form::Text},              {"at", Form::Text},
                                   {"timezone", Form::Text},           {"activeHours", Form::Object},
                                   {"missed", Form::Text, false, kMissed}, {"graceMinutes", Form::Integer}};
constexpr FieldRule kGit[] = {{"kind", Form::Text, true},
                              {"events", Form::TextList},
                              {"branch", Form::Text},
                              {"remote", Form::Text},
                              {"paths", Form::TextList}};
constexpr FieldRule kEvent[] = {{"kind", Form::Text, true},
                                {"source", Form::Text, false, kEventSources},
                                {"entity", Form::Text},
                                {"filter", Form::Text}};
constexpr FieldRule kLog[] = {{"kind", Form::Text, true}, {"source", Form::Object},   {"level", Form::Text},
                              {"match", Form::Text},      {"threshold", Form::Object}, {"cooldownSec", Form::Unsigned}};
constexpr FieldRule kWebhook[] = {
    {"kind", Form::Text, true}, {"signature", Form::Text, false, kSignatures}, {"allowRemote", Form::Bool}};

constexpr FieldRule kAgent[] = {{"kind", Form::Text, true}, {"role", Form::Text},  {"profile", Form::Text},
                                {"prompt", Form::Text},     {"worktree", Form::Any}, {"via", Form::Text, false, kVia},
                                {"agent", Form::Text},      {"schedule", Form::Text}};
constexpr FieldRule kLoop[] = {
    {"kind", Form::Text, true}, {"template", Form::Text, true}, {"task", Form::Text}, {"fromPayload", Form::Bool}};
constexpr FieldRule kScript[] = {{"kind", Form::Text, true}, {"script", Form::Text}, {"check", Form::Text}};
constexpr FieldRule kWorkflow[] = {
    {"kind", Form::Text, true}, {"template", Form::Text}, {"goal", Form::Text}, {"workflowId", Form::Text}};
constexpr FieldRule kN8n[] = {{"kind", Form::Text, true},
                              {"workflowId", Form::Text, true},
                              {"mode", Form::Text, false, kN8nModes},
                              {"body", Form::Any}};

constexpr FieldRule kGuard[] = {{"concurrency", Form::Text, false, kConcurrency},
                                {"cooldownSec", Form::Unsigned},
                                {"maxPerDay", Form::Unsigned},
                                {"precheck", Form::Object},
                                {"activeHours", Form::Object},
                                {"autoPause", Form::Bool},
                                {"failureStreak", Form::Unsigned}};
constexpr FieldRule kPrecheck[] = {{"script", Form::Text}, {"check", Form::Text}};
constexpr FieldRule kParam[] = {{"name", Form::Text, true},
                                {"type", Form::Text, true, kParamTypes},
                                {"default", Form::Any},
                                {"required", Form::Bool},
                                {"options", Form::TextList}};

std::string spec_join(std::span<const std::string_view> words) {
  std::string out;
  for (auto w : words) out += (out.empty() ? "" : ", ") + std::string(w);
  return out;
}

std::string spec_path(std::string_view at, std::string_view name) {
  return at.empty() ? std::string(name) : std::string(at) + "." + std::string(name);
}

// The kind of a JSON value, as the record readers name it.
std::string spec_got(const json::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_bool()) return "boolean `" + json::write(v) + "`";
  if (v.is_string()) return "string " + json::write(v);
  if (v.is_array()) return "a sequence";
  if (v.is_object()) return "a map";
  return "number " + json::write(v);
}

std::string_view spec_expected(Form f) {
  switch (f) {
    case Form::Text: return "a string";
    case Form::TextOrNull: return "a string or null";
    case Form::Bool: return "a boolean";
    case Form::Unsigned: return "a non-negative integer";
    case Form::Integer: return "an integer";
    case Form::Object: return "a map";
    case Form::Array: return "a sequence";
    case Form::TextList: return "a sequence of strings";
    case Form::Any: return "any value";
  }
  return "";
}

bool spec_fits(const json::Value& v, Form f) {
  switch (f) {
    case Form::Text: return v.is_string();
    case Form::TextOrNull: return v.is_string() || v.is_null();
    case Form::Bool: return v.is_bool();
    case Form::Unsigned: return v.kind() == json::Kind::Uint || (v.kind() == json::Kind::Int && v.as_int() >= 0);
    case Form::Integer: return v.is_integer();
    case Form::Object: return v.is_object();
    case Form::Array: return v.is_array();
    case Form::TextList:
      if (!v.is_array()) return false;
      for (const auto& e : v.as_array())
        if (!e.is_string()) return false;
      return true;
    case Form::Any: return true;
  }
  return false;
}

// The members of one object against its table; problems appended.
void spec_check(const json::Value& obj, std::span<const FieldRule> rules, std::string_view at, Problems& out) {
  for (const auto& r : rules) {
    const json::Value* v = obj.find(r.name);
    if (!v) {
      if (r.required) out.push_back({std::string(at), "missing field `" + std::string(r.name) + "`"});
      continue;
    }
    const std::string path = spec_path(at, r.name);
    if (!spec_fits(*v, r.form)) {
      out.push_back({path, "invalid type: " + spec_got(*v) + ", expected " + std::string(spec_expected(r.form))});
      continue;
    }
    if (!r.words.empty() && v->is_string()) {
      bool known = false;
      for (auto w : r.words) known = known || v->as_string() == w;
      if (!known)
        out.push_back({path, "unknown variant `" + v->as_string() + "`, expected one of " + spec_join(r.words)});
    }
  }
}

// A member tagged by `kind`: the kind's own table, or the kind refused.
void spec_tagged(const json::Value& obj, std::string_view at,
                 std::span<const std::pair<std::string_view, std::span<const FieldRule>>> kinds, Problems& out) {
  const json::Value* k = obj.find("kind");
  if (!k) {
    out.push_back({std::string(at), "missing field `kind`"});
    return;
  }
  const std::string path = spec_path(at, "kind");
  if (!k->is_string()) {
    out.push_back({path, "invalid type: " + spec_got(*k) + ", expected a string"});
    return;
  }
  for (const auto& [name, rules] : kinds)
    if (k->as_string() == name) return spec_check(obj, rules, at, out);
  std::string names;
  for (const auto& [name, _] : kinds) names += (names.empty() ? "" : ", ") + std::string(name);
  out.push_back({path, "unknown variant `" + k->as_string() + "`, expected one of " + names});
}

const std::pair<std::string_view, std::span<const FieldRule>> kTriggers[] = {
    {"manual", kManual}, {"schedule", kSchedule}, {"git", kGit},
    {"event", kEvent},   {"log", kLog},           {"webhook", kWebhook}};
const std::pair<std::string_view, std::span<const FieldRule>> kActions[] = {
    {"agent", kAgent}, {"loop", kLoop}, {"script", kScript}, {"workflow", kWorkflow}, {"n8n", kN8n}};

std::string spec_text(const json::Value& doc, std::string_view key) {
  const json::Value* v = doc.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

std::string problem_text(const Problem& p) { return p.path.empty() ? p.message : p.path + ": " + p.message; }

Result<Automation, Problems> parse(const json::Value& doc) {
  Problems out;
  if (!doc.is_object()) return std::unexpected(Problems{{"", "invalid type: " + spec_got(doc) + ", expected a map"}});
  spec_check(doc, kDocument, "", out);
  if (const json::Value* v = doc.find("version"); v && spec_fits(*v, Form::Unsigned))
    if (json::write(*v) != "1") out.push_back({"version", "this build reads version 1, got " + json::write(*v)});
  if (const json::Value* s = doc.find("scope"); s && s->is_object()) spec_check(*s, kScope, "scope", out);
  if (const json::Value* t = doc.find("trigger"); t && t->is_object()) spec_tagged(*t, "trigger", kTriggers, out);
  if (const json::Value* a = doc.find("action"); a && a->is_object()) spec_tagged(*a, "action", kActions, out);
  if (const json::Value* g = doc.find("guard"); g && g->is_object()) {
    spec_check(*g, kGuard, "guard", out);
    if (const json::Value* p = g->find("precheck"); p && p->is_object()) spec_check(*p, kPrecheck, "guard.precheck", out);
  }
  if (const json::Value* ps = doc.find("params"); ps && ps->is_array())
    for (std::size_t i = 0; i < ps->as_array().size(); ++i) {
      const json::Value& p = ps->as_array()[i];
      const std::string at = "params[" + std::to_string(i) + "]";
      if (!p.is_object()) out.push_back({at, "invalid type: " + spec_got(p) + ", expected a map"});
      else spec_check(p, kParam, at, out);
    }
  if (!out.empty()) return std::unexpected(std::move(out));
  Automation a;
  a.id = spec_text(doc, "id");
  a.name = spec_text(doc, "name");
  if (const json::Value* p = doc.find("scope")->find("project"); p->is_string()) a.project = p->as_string();
  if (const json::Value* e = doc.find("enabled")) a.enabled = e->as_bool();
  a.trigger_kind = spec_text(*doc.find("trigger"), "kind");
  a.action_kind = spec_text(*doc.find("action"), "kind");
  if (doc.find("runner")) a.runner = spec_text(doc, "runner");
  a.created_by = spec_text(doc, "createdBy");
  a.created_at = spec_text(doc, "createdAt");
  a.updated_at = spec_text(doc, "updatedAt");
  a.document = doc;
  return a;
}

}  // namespace rez::automation_spec
