// rezdev handoff ...: the hand-off texts and checks on their own.
//   handoff text KIND        KIND one of request, drain, continue, branch,
//                            lead-prompt, start-notice, retired-label; stdin
//                            JSON of its inputs (path, percent, project,
//                            threshold, waitSecs, request, seat, label,
//                            successor); prints the text
//   handoff sections         stdin a document; prints {missing, missingLead, written}
//   handoff seat-name BASE LETTER   the fresh seat's name (no seat is live here)
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "orchestration/session_handoff_fresh/keys.hpp"
#include "orchestration/session_handoff_fresh/texts.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace hf = rez::session_handoff_fresh;
namespace json = rez::json;

// Prints one line of JSON, so a plain text comes out quoted and escaped. It returns 0 so that a
// command can pass it straight on as its exit code.
int print_session_handoff_fresh(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  std::fflush(stdout);
  return 0;
}

// Keeps the order of the list; no names give an empty array, not null.
json::Array names(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Holds a reference only, so the parsed value must outlive it.
struct Inputs {
  const json::Value& v;
  // A key that is absent or not a string reads as empty text, so a text can be printed from
  // partial inputs.
  std::string text(std::string_view k) const {
    const json::Value* x = v.find(k);
    return x && x->is_string() ? x->as_string() : std::string();
  }
  // Keeps an absent key apart from an empty string, for the prompts that take an original request
  // which may be unknown.
  std::optional<std::string> opt_text(std::string_view k) const {
    const json::Value* x = v.find(k);
    if (x && x->is_string()) return x->as_string();
    return std::nullopt;
  }
  // The parser keeps signed, unsigned and floating numbers as separate kinds, and each accessor
  // fits its own kind, so the kind is checked before reading.
  std::optional<double> number(std::string_view k) const {
    const json::Value* x = v.find(k);
    if (!x || !x->is_number()) return std::nullopt;
    if (x->is_float()) return x->as_float();
    return x->kind() == json::Kind::Int ? static_cast<double>(x->as_int()) : static_cast<double>(x->as_uint());
  }
};

// Stdin is read and checked before the kind, so an unknown kind is only reported once the input is
// a JSON object.
int run_text_session_handoff_fresh(const std::string& kind) {
  auto v = json::parse(rezdev::read_stdin());
  if (!v || !v->is_object()) return rezdev::fail("handoff text takes a JSON object on stdin");
  const Inputs in{*v};
  if (kind == "request") return print_session_handoff_fresh(hf::handoff_request(in.text("path"), in.number("percent")));
  if (kind == "branch") return print_session_handoff_fresh(hf::branch_request(in.text("path")));
  if (kind == "drain") {
    // The cast below drops a fraction: 61.9 becomes 61. Without this input 900 s are used.
    const auto wait = in.number("waitSecs");
    return print_session_handoff_fresh(hf::lead_drain_request(in.text("path"), in.text("project"), in.number("percent"),
                                        in.number("threshold"), wait ? static_cast<std::uint64_t>(*wait) : 900));
  }
  if (kind == "continue") return print_session_handoff_fresh(hf::continue_prompt(in.opt_text("request"), in.text("path"), in.text("seat")));
  if (kind == "lead-prompt")
    return print_session_handoff_fresh(hf::new_lead_prompt(in.opt_text("request"), in.text("path"), in.text("seat"), in.text("project")));
  if (kind == "start-notice") {
    // The relay point defaults to the one the least growth gives.
    const double t = in.number("threshold").value_or(50);
    // With t = 50 this gives 65; with 80 the sum 95 is cut to 90; with 95 the cut would fall below
    // t, so max brings it back to 95.
    const double relay = in.number("relay").value_or(std::max(t, std::min(t + 15, 90.0)));
    return print_session_handoff_fresh(hf::start_notice_text(in.text("project"), in.number("percent").value_or(0), t, relay));
  }
  if (kind == "retired-label") return print_session_handoff_fresh(hf::retired_label(in.text("label"), in.text("successor")));
  return rezdev::fail("unknown text '" + kind +
                      "': request, drain, continue, branch, lead-prompt, start-notice or retired-label");
}

// Each form is matched on its exact argument count, so a missing or extra argument falls through
// to the usage error.
int run_handoff(const rezdev::Args& a) {
  const char* usage =
      "usage: rezdev handoff text KIND | sections | seat-name BASE LETTER";
  if (a.size() == 2 && a[0] == "text") return run_text_session_handoff_fresh(a[1]);
  if (a.size() == 1 && a[0] == "sections") {
    const std::string doc = rezdev::read_stdin();
    json::Object o;
    // The keys are printed in the order they are pushed, and the command's test compares the whole
    // line.
    o.push_back("missing", names(hf::missing_sections(doc)));
    o.push_back("missingLead", names(hf::missing_lead_sections(doc)));
    o.push_back("written", hf::handoff_is_written(doc));
    return print_session_handoff_fresh(json::Value(std::move(o)));
  }
  // LETTER must be exactly one character because only a[2][0] is handed on.
  if (a.size() == 3 && a[0] == "seat-name" && a[2].size() == 1)
    return print_session_handoff_fresh(hf::fresh_seat_name(a[1], a[2][0], {}));
  return rezdev::fail(usage);
}

}  // namespace

// A static object: its construction at program start hands over the family's name, usage and entry
// function.
static rezdev::Family handoff_family("handoff", "text KIND|sections|seat-name BASE LETTER", &run_handoff);
