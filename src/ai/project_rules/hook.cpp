/*
 * Judges one agent hook event against a project's rules and builds the answer. The event is first
 * reduced to named text fields, a main field and a kind; events of other types end there, before
 * the folder is read. Each rule that is on and fits the kind is then matched and timed, and the
 * timing feeds the strikes that can rest a warning rule. Matches are gathered into blocking and
 * warning lists, which become journal lines and at most one of a refusal or an answer document.
 */
#include "ai/project_rules/hook.hpp"

#include <chrono>
#include <map>

#include "base/clock/clock.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/text/text.hpp"

namespace rez::project_rules {

namespace {

using Fields = std::map<std::string, std::string>;

// A missing value and one that is not a string both read as empty text, so odd input does not
// raise an error.
std::string hook_text(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

json::Value hook_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

// A character boundary at or before `at`.
std::size_t hook_back(std::string_view s, std::size_t at) {
  while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the loop has stepped back to the
  // byte that starts it. An index at the end of the text is returned as it came.
  return at;
}
// The counterpart for the start of a tail: it skips the rest of a character that was cut through.
std::size_t hook_forward(std::string_view s, std::size_t at) {
  while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  return at;
}

// The texts of the last assistant entry of a JSON-lines transcript's tail.
std::string hook_transcript_message(const std::string& path) {
  if (std::filesystem::path(path).extension() != ".jsonl") return std::string();
  auto file = filesys::RegularFile::open(path, false);
  if (!file) return std::string();
  const std::uint64_t size = file->size();
  // For a file of 5,000,000 bytes the read starts at 805,696. That may fall inside a line or even
  // a character, hence the lossy conversion below and the skipping of lines that do not parse.
  const std::uint64_t from = size > kTranscriptTailBytes ? size - kTranscriptTailBytes : 0;
  auto bytes = file->read_at(from, size - from);
  if (!bytes) return std::string();
  const std::string text = text::lossy_utf8(*bytes);
  std::string_view rest = text;
  // Walks the lines from the end, so the first assistant entry met is the latest one. The empty
  // piece after a final line feed fails to parse and is passed over.
  while (!rest.empty()) {
    const auto nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto v = json::parse(line);
    if (!v || !v->is_object()) continue;
    const json::Value* type = v->find("type");
    if (!type || !type->is_string() || type->as_string() != "assistant") continue;
    std::string out;
    const json::Value* message = v->find("message");
    const json::Value* content = message && message->is_object() ? message->find("content") : nullptr;
    if (content && content->is_array())
      for (const auto& part : content->as_array())
        if (const json::Value* t = part.is_object() ? part.find("text") : nullptr; t && t->is_string())
          out += (out.empty() ? "" : "\n") + t->as_string();
    // The search ends here even when the entry holds no text, in which case the result is empty
    // and older entries are not tried.
    return out;
  }
  return std::string();
}

// A field that is absent differs from one that is empty: a condition on an absent field does not
// hold, while an empty one is still tested.
struct Judged {
  Fields fields;
  std::string main;
  RuleEvent kind;  // the rules of this event, and `all`
};

// Returns nothing for events other than the three handled here, and the caller then gives an empty
// outcome.
std::optional<Judged> hook_fields(const json::Value& ev, const std::string& event) {
  Judged j;
  if (event == "PreToolUse") {
    const std::string name = hook_text(ev.find("tool_name"));
    const auto at = name.rfind("__");
    // Keeps what follows the last double underscore, so `mcp__rez__rez_repo_write` becomes
    // `rez_repo_write`. The built-in tools below are compared by full name, so a prefixed Bash is
    // not taken for the shell.
    const std::string tool = at == std::string::npos ? name : name.substr(at + 2);
    // Static, so the reference below stays valid when the event has no tool_input object.
    static const json::Value kEmpty(json::Object{});
    const json::Value* ti = ev.find("tool_input");
    const json::Value& in = ti && ti->is_object() ? *ti : kEmpty;
    j.fields["tool"] = tool;
    if (name == "Bash") {
      j.kind = RuleEvent::Bash;
      j.fields["command"] = cap_text(hook_text(in.find("command")));
      j.main = "command";
    } else if (name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit") {
      j.kind = RuleEvent::File;
      const json::Value* fp = in.find("file_path");
      j.fields["file_path"] = hook_text(fp ? fp : in.find("notebook_path"));
      std::string fresh;
      if (const json::Value* edits = in.find("edits"); edits && edits->is_array()) {
        // A flag and not a test for empty text, so that an empty first string still gets its
        // separator: an empty string and then b give a line feed and b.
        bool first = true;
        for (const auto& e : edits->as_array())
          if (const json::Value* ns = e.is_object() ? e.find("new_string") : nullptr; ns && ns->is_string()) {
            fresh += (first ? "" : "\n") + ns->as_string();
            first = false;
          }
      } else {
        for (const char* k : {"new_string", "content", "new_source"})
          if (const json::Value* v = in.find(k)) {
            fresh = hook_text(v);
            // The first key present decides, even if its value is not a string and so reads as
            // empty.
            break;
          }
      }
      j.fields["new_text"] = cap_text(fresh);
      j.fields["old_text"] = cap_text(hook_text(in.find("old_string")));
      j.main = "new_text";
    } else if (tool == "rez_repo_write") {
      j.kind = RuleEvent::File;
      j.fields["file_path"] = hook_text(in.find("path"));
      j.fields["new_text"] = cap_text(hook_text(in.find("content")));
      j.main = "new_text";
    } else {
      // For other tools only rules written for all events are considered, and their default field
      // is the tool's name.
      j.kind = RuleEvent::All;
      j.main = "tool";
    }
    return j;
  }
  if (event == "UserPromptSubmit") {
    j.kind = RuleEvent::Prompt;
    j.fields["prompt"] = cap_text(hook_text(ev.find("prompt")));
    j.main = "prompt";
    return j;
  }
  if (event == "Stop") {
    j.kind = RuleEvent::Stop;
    const json::Value* last = ev.find("last_assistant_message");
    std::string message;
    if (last && last->is_string())
      message = last->as_string();
    else if (const json::Value* tp = ev.find("transcript_path"); tp && tp->is_string())
      message = hook_transcript_message(tp->as_string());
    j.fields["message"] = cap_text(message);
    j.main = "message";
    return j;
  }
  return std::nullopt;
}

// Conditions are joined by and. One that names no field is tested against the event's main field.
bool hook_matches(const ProjectRule& r, const Judged& j) {
  for (const auto& c : r.conditions) {
    const auto f = j.fields.find(c.field.value_or(j.main));
    if (f == j.fields.end() || !condition_holds(c, f->second)) return false;
  }
  return true;
}

json::Object hook_entry(const std::string& action, const std::string& project, const SeatContext& seat) {
  json::Object o;
  o.push_back("at", clock::now_unix_ms());
  o.push_back("guard", "project-rules");
  o.push_back("action", action);
  o.push_back("project", project);
  o.push_back("seat", hook_or_null(seat.seat));
  return o;
}

std::string hook_joined(const std::vector<const ProjectRule*>& rules) {
  std::string out;
  for (const auto* r : rules) out += (out.empty() ? "" : "\n") + reason_text(*r);
  return out;
}

}  // namespace

// Both cuts move towards the ends of the text, so neither half exceeds 524,288 bytes. If a
// two-byte character straddles that offset, the head ends at 524,287.
std::string cap_text(std::string_view t) {
  if (t.size() <= kCapBytes) return std::string(t);
  const std::size_t half = kCapBytes / 2;
  const std::size_t head = hook_back(t, half);
  const std::size_t tail = hook_forward(t, t.size() - half);
  return std::string(t.substr(0, head)) + "\n" + std::string(t.substr(tail));
}

bool stop_hook_active(const json::Value& ev) {
  const json::Value* e = ev.find("hook_event_name");
  const json::Value* a = ev.find("stop_hook_active");
  return e && e->is_string() && e->as_string() == "Stop" && a && a->is_bool() && a->as_bool();
}

std::string reason_text(const ProjectRule& r) {
  return "rule `" + r.name + "` (.rez/rules/" + r.file + "): " + std::string(text::truncate_chars(r.message, 1000));
}

HookOutcome evaluate_hook(const std::string& project, const std::filesystem::path& root,
                          const project::guards::Settings& settings, const json::Value& ev, const SeatContext& seat) {
  HookOutcome out;
  if (!ev.is_object()) return out;
  const json::Value* en = ev.find("hook_event_name");
  if (!en || !en->is_string()) return out;
  const std::string event = en->as_string();
  const auto judged = hook_fields(ev, event);
  if (!judged) return out;
  const Rules rules = load(root);
  if (rules->empty()) return out;
  // These point into the list that `rules` holds, which stays alive until the function returns
  // even if another thread replaces the cached one.
  std::vector<const ProjectRule*> blocking, warning, suspended;
  for (const auto& r : *rules) {
    if (r.event != RuleEvent::All && r.event != judged->kind) continue;
    // Resting warnings have the state slow and are dropped here, so they cost no matching time and
    // their strikes are not cleared.
    if (rule_state(r, settings).state != "on") continue;
    const auto started = std::chrono::steady_clock::now();
    const bool match = hook_matches(r, *judged);
    if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(kSlowMs)) {
      // Tested for equality, so the journal gets one line when the third strike falls. A blocking
      // rule that goes on being slow reaches 4 and 5 without adding more.
      if (record_strike(r.hash) == kStrikesToRest) suspended.push_back(&r);
    } else {
      // One quick evaluation wipes the count, which is what makes the strikes count in a row.
      clear_strikes(r.hash);
    }
    // A slow match still takes effect on this event; resting begins with the next.
    if (match) (r.action == RuleAction::Block ? blocking : warning).push_back(&r);
  }
  for (const auto* r : suspended) {
    json::Object e = hook_entry("suspended", project, seat);
    const std::string head = "rule `" + r->name + "` took over " + std::to_string(kSlowMs) + " ms on " +
                             std::to_string(kStrikesToRest) + " events in a row";
    e.push_back("reason", r->action == RuleAction::Block
                              ? head + "; it blocks, so it keeps running: its pattern needs a look"
                              : head + " and rests for " + std::to_string(kRest.count() / 60) + " minutes");
    out.journal.push_back(json::Value(std::move(e)));
  }
  // A stop that reports an already active stop hook is not blocked again, since a rule that keeps
  // matching could otherwise hold the agent forever. Its matches are journalled as let through.
  const bool let_through = stop_hook_active(ev);
  auto entry = [&](const std::string& action, const ProjectRule& r) {
    json::Object e = hook_entry(action, project, seat);
    e.push_back("orch", hook_or_null(seat.orch));
    e.push_back("node", hook_or_null(seat.node));
    const json::Value* tn = ev.find("tool_name");
    e.push_back("tool", tn ? *tn : json::Value(nullptr));
    e.push_back("rule", r.name);
    e.push_back("file", r.file);
    e.push_back("reason", reason_text(r));
    out.journal.push_back(json::Value(std::move(e)));
  };
  for (const auto* r : blocking) entry(let_through ? "let through" : "refused", *r);
  for (const auto* r : warning) entry("warned", *r);
  // A block outranks warnings: these are in the journal by now but are left out of the answer.
  // When blocks are let through, the warnings are answered as usual.
  if (!blocking.empty() && !let_through) {
    if (event == "PreToolUse") {
      // A refused tool call is handed back as a reason for the caller, with no answer document;
      // prompts and stops get a block decision in the output.
      out.deny = hook_joined(blocking);
    } else {
      json::Object o;
      o.push_back("decision", "block");
      o.push_back("reason", "REZ project-rules: " + hook_joined(blocking));
      out.output = json::Value(std::move(o));
    }
  } else if (!warning.empty()) {
    const std::string text = "REZ project-rules: " + hook_joined(warning);
    json::Object o;
    if (event == "Stop") {
      // At a stop the warning goes out as a system message, while for a tool call or prompt it is
      // added to the agent's context.
      o.push_back("systemMessage", text);
    } else {
      json::Object inner;
      inner.push_back("hookEventName", event);
      inner.push_back("additionalContext", text);
      o.push_back("hookSpecificOutput", json::Value(std::move(inner)));
    }
    out.output = json::Value(std::move(o));
  }
  return out;
}

}  // namespace rez::project_rules
