// rezdev guards ...:
//   guards read                 {command} on stdin -> {segments: [{words, targets, inputRedirected, head: {assignments, program}}]}
//   guards readonly             {command, cwd, root, roots?} on stdin -> the reason, or null
//   guards check                {payload, seat?, readOnly?, cwd, root, roots?} on stdin -> {guard, message}, or null
// The checkout is the root, the folders `roots` names (a project's folder)
// and the repository's other worktrees as git lists them.
#include <algorithm>
#include <cstdio>
#include <string>

#include "ai/guards/before_tool.hpp"
#include "ai/guards/engine.hpp"
#include "ai/guards/shell.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;
namespace g = rez::guards;

// Returns 0 so a mode can end with it. A null answer also exits with 0, so a caller tells a
// refusal from the output, not from the exit code.
int print_guards(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  std::fflush(stdout);
  return 0;
}

json::Value guards_texts(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}

// Expects one mode word and one JSON object on stdin. The read mode answers from the command
// alone; readonly and check first gather the folders that count as the checkout.
int run_guards(const rezdev::Args& a) {
  const std::string usage = "guards read|readonly|check";
  if (a.size() != 1) return rezdev::fail(usage);
  auto in = json::parse(rezdev::read_stdin());
  if (!in || !in->is_object()) return rezdev::fail("guards " + a[0] + " takes a JSON object on stdin");
  // A missing key and a value that is not a string both read as empty text, so a request without a
  // command is judged as an empty command.
  auto text = [&](const char* k) {
    const auto* v = in->find(k);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  if (a[0] == "read") {
    json::Array segs;
    for (const auto& s : g::split_command(text("command"))) {
      const auto head = g::command_head(s.words);
      json::Array assigns;
      for (const auto& [k, v] : head.assignments) assigns.push_back(json::Array{json::Value(k), json::Value(v)});
      json::Object h;
      h.push_back("assignments", json::Value(std::move(assigns)));
      // A segment such as `FOO=1` has nothing left after its assignments, so rest[0] would be out
      // of range; the program is null then.
      h.push_back("program", head.rest.empty() ? json::Value(nullptr) : json::Value(g::program_name(head.rest[0])));
      json::Object o;
      o.push_back("words", guards_texts(s.words));
      o.push_back("targets", guards_texts(s.targets));
      o.push_back("inputRedirected", s.input_redirected);
      o.push_back("head", json::Value(std::move(h)));
      segs.push_back(json::Value(std::move(o)));
    }
    return print_guards(json::Value(json::Object{{"segments", json::Value(std::move(segs))}}));
  }
  // The order matters within this declaration: root falls back to cwd, which must already be set.
  const std::filesystem::path cwd = text("cwd"), root = text("root").empty() ? cwd : std::filesystem::path(text("root"));
  std::vector<std::filesystem::path> roots{root};
  // Entries that are not strings, or are empty, are skipped instead of failing the request.
  if (const auto* given = in->find("roots"); given && given->is_array())
    for (const auto& r : given->as_array())
      if (r.is_string() && !r.as_string().empty())
        for (auto& extra : g::extra_roots(root, std::filesystem::path(r.as_string()), false)) roots.push_back(extra);
  // This pass adds the repository's other worktrees, leaving out a folder that an earlier step
  // already listed.
  for (auto& extra : g::extra_roots(root, std::nullopt, true))
    if (std::find(roots.begin(), roots.end(), extra) == roots.end()) roots.push_back(std::move(extra));
  if (a[0] == "readonly") {
    auto r = g::read_only_reason(text("command"), cwd, roots);
    return print_guards(r ? json::Value(*r) : json::Value(nullptr));
  }
  // An unknown mode is refused only here, so input that is not a JSON object is reported before a
  // wrong mode.
  if (a[0] != "check") return rezdev::fail(usage);
  const json::Value* payload = in->find("payload");
  if (!payload) return rezdev::fail("guards check needs a payload");
  g::HookCaller caller;
  if (auto seat = text("seat"); !seat.empty()) caller.seat = seat;
  // Only a JSON boolean counts; a text such as "true" leaves the caller's default in place.
  if (const auto* ro = in->find("readOnly"); ro && ro->is_bool()) caller.read_only = ro->as_bool();
  // The callback answers true for whatever text it is given, so it cannot make the verdict differ
  // between runs.
  auto r = g::check_before_tool(*payload, caller, cwd, root, roots, [](std::string_view) { return true; });
  if (!r) return print_guards(json::Value(nullptr));
  return print_guards(json::Value(json::Object{{"guard", json::Value(r->guard)}, {"message", json::Value(r->message)}}));
}

}  // namespace

static rezdev::Family guards_family("guards", "read|readonly|check", &run_guards);
