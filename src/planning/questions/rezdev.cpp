// rezdev questions kind|delivery
//   kind:     {title, body?} on stdin: {"kind": the kind the words give}.
//   delivery: what is known of an asker on stdin ({agent?, seatState?,
//             terminal?, noSession?, promptHint?, dialogSeen?, activity?,
//             shell?: agent|bare|unknown, foreignTerminal?}): where its
//             answer goes, {"target", "value"?, "state"?, "detail"?}.
#include <cstdio>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "planning/questions/rules.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;
namespace q = rez::questions;

int print_questions(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  std::fflush(stdout);
  return 0;
}

// A member of another type counts as absent: {"title": 5} gives nullopt, and the caller then
// decides whether that is an error.
std::optional<std::string> questions_text(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// The fallback also stands in for a value that is not a boolean, such as the string "true".
bool questions_flag(const json::Value& o, std::string_view key, bool fallback) {
  const json::Value* v = o.find(key);
  return v && v->is_bool() ? v->as_bool() : fallback;
}

int run_questions(const rezdev::Args& a) {
  const std::string usage = "usage: rezdev questions kind|delivery (JSON on stdin)";
  // Checked before stdin is read, so a wrong call fails at once instead of waiting for input.
  if (a.size() != 1 || (a[0] != "kind" && a[0] != "delivery")) return rezdev::fail(usage);
  auto in = json::parse(rezdev::read_stdin());
  if (!in || !in->is_object()) return rezdev::fail("the input is not a JSON object");
  if (a[0] == "kind") {
    auto title = questions_text(*in, "title");
    if (!title) return rezdev::fail("the input needs a title");
    return print_questions(json::Object{{"kind", q::infer_kind(*title, questions_text(*in, "body"))}});
  }
  q::AskerPresence p;
  p.agent = questions_text(*in, "agent");
  p.seat_state = questions_text(*in, "seatState");
  p.terminal = questions_text(*in, "terminal");
  // Unlike the other flags this one defaults to true: input that says nothing of a session
  // describes an asker without one.
  p.no_session = questions_flag(*in, "noSession", true);
  p.prompt_hint = questions_text(*in, "promptHint");
  p.dialog_seen = questions_flag(*in, "dialogSeen", false);
  p.foreign_terminal = questions_flag(*in, "foreignTerminal", false);
  // Only a JSON integer is taken; 2.5 or "3" leaves activity as AskerPresence sets it.
  if (const json::Value* act = in->find("activity"); act && act->kind() == json::Kind::Int) p.activity = static_cast<int>(act->as_int());
  const std::string shell = questions_text(*in, "shell").value_or("unknown");
  // Any other spelling becomes Unknown and is not refused.
  p.shell = shell == "agent" ? q::AskerPresence::Shell::Agent
            : shell == "bare" ? q::AskerPresence::Shell::Bare
                              : q::AskerPresence::Shell::Unknown;
  const q::DeliveryTarget t = q::delivery_target(p);
  // Indexed by the numeric value of t.kind, so the names must keep the order of that enum and grow
  // along with it.
  static const char* kNames[] = {"ToSeat", "TypeAndSend", "TypeOnly", "Busy", "Skip"};
  json::Object out{{"target", kNames[static_cast<int>(t.kind)]}};
  // Empty parts are left out, so a reader must treat value, state and detail as optional.
  if (!t.value.empty()) out.set("value", t.value);
  if (!t.state.empty()) out.set("state", t.state);
  if (!t.detail.empty()) out.set("detail", t.detail);
  return print_questions(json::Value(std::move(out)));
}

// run_questions is called from nowhere in this file; this object ties it to the word "questions"
// when the program starts.
const rezdev::Family family_questions("questions", "kind|delivery", &run_questions);

}  // namespace
