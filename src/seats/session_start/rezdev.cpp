// rezdev session-start ... and rezdev trust ...: the start's preparation on
// its own, on real folders and files.
//   session-start prepare     {program, kindHint?, env?, roots?, folder?, workspaceFolder?,
//                             args?, approved? [names], hookCommand?} -> {args, summary}
//   session-start merge       {args, settings, folder?} -> {args, keptKeys, json, valueIndex, fromFile}
//   session-start refusal FOLDER ROOT...   the refusal's reason, or null
//   trust claude|codex|agy FOLDER          the outcome; Claude's key tail from ANTHROPIC_API_KEY
#include <cstdio>
#include <string>

#include "seats/agent_trust/agent_trust.hpp"
#include "seats/session_start/session_start.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;
namespace ss = rez::session_start;
namespace fs = std::filesystem;

// Prints one value, flushes and returns 0, so a command can end by returning this call and any
// printed answer, even null, exits as success.
int print_session_start(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  std::fflush(stdout);
  return 0;
}

// A missing key and a value of another type both give none, so {"program":5} is read like an input
// without a program.
std::optional<std::string> text_of_session_start(const json::Value& o, const char* key) {
  const auto* v = o.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// Elements that are not strings are dropped rather than refused: ["a",1,"b"] gives a and b. A
// missing key gives an empty list.
std::vector<std::string> texts_of_session_start(const json::Value& o, const char* key) {
  std::vector<std::string> out;
  if (const auto* v = o.find(key); v && v->is_array())
    for (const auto& s : v->as_array())
      if (s.is_string()) out.push_back(s.as_string());
  return out;
}

json::Value texts_session_start(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}

// Picks the subcommand from the first word. A refusal is answered before stdin is read because its
// input is wholly in the arguments; prepare and merge need a JSON object there.
int run_session_start(const rezdev::Args& a) {
  const std::string usage = "session-start prepare|merge|refusal FOLDER ROOT...";
  if (a.empty()) return rezdev::fail(usage);
  if (a[0] == "refusal" && a.size() >= 2) {
    // The folder is a[1] and the roots start at index 2. With exactly two words begin() + 2 equals
    // end(), which gives no roots; the size check above keeps that step in range.
    std::vector<fs::path> roots(a.begin() + 2, a.end());
    const auto why = ss::folder_refusal(a[1], roots);
    return print_session_start(why ? json::Value(*why) : json::Value(nullptr));
  }
  auto in = json::parse(rezdev::read_stdin());
  if (!in || !in->is_object()) return rezdev::fail("session-start " + a[0] + " takes a JSON object on stdin");
  if (a[0] == "prepare") {
    ss::SessionStartSpec spec;
    spec.program = text_of_session_start(*in, "program").value_or("");
    spec.kind_hint = text_of_session_start(*in, "kindHint");
    if (const auto* env = in->find("env"); env && env->is_object())
      for (const auto& [k, v] : env->as_object())
        if (v.is_string()) spec.env[k] = v.as_string();
    for (const auto& r : texts_of_session_start(*in, "roots")) spec.roots.emplace_back(r);
    if (auto f = text_of_session_start(*in, "folder")) spec.folder = *f;
    if (auto w = text_of_session_start(*in, "workspaceFolder")) spec.workspace_folder = *w;
    spec.hook_command = text_of_session_start(*in, "hookCommand");
    const auto approved = texts_of_session_start(*in, "approved");
    // Approval goes by name alone here; the file and the entry are ignored. The check is set even
    // when the input has no "approved", so an empty list approves nothing instead of leaving the
    // field unset, which would mean the person's stored approvals.
    spec.approved = [approved](const fs::path&, const std::string& name, const json::Value&) {
      return std::find(approved.begin(), approved.end(), name) != approved.end();
    };
    // prepare edits this vector in place, so the answer below must be built after the call to show
    // the arguments the program would start with.
    auto args = texts_of_session_start(*in, "args");
    const auto r = ss::prepare(spec, args);
    return print_session_start(json::Value(json::Object{{"args", texts_session_start(args)}, {"summary", ss::summary_json(r)}}));
  }
  if (a[0] == "merge") {
    auto args = texts_of_session_start(*in, "args");
    const auto* settings = in->find("settings");
    if (!settings || !settings->is_object()) return rezdev::fail("session-start merge takes {args, settings, folder?}");
    // Left empty when the input names no folder. A relative --settings path then ends in an error,
    // since there is nothing to resolve it against.
    std::optional<fs::path> folder;
    if (auto f = text_of_session_start(*in, "folder")) folder = *f;
    auto m = ss::merge_settings_args(args, settings->as_object(), folder);
    if (!m) return rezdev::fail(m.error());
    // valueIndex counts within the args printed beside it: for ["--settings","{...}"] it is 1.
    return print_session_start(json::Value(json::Object{{"args", texts_session_start(args)},
                                          {"keptKeys", texts_session_start(m->kept_keys)},
                                          {"json", m->json},
                                          {"valueIndex", json::Value(static_cast<std::uint64_t>(m->value_index))},
                                          {"fromFile", m->from_file}}));
  }
  return rezdev::fail(usage);
}

int run_trust(const rezdev::Args& a) {
  if (a.size() != 2 || (a[0] != "claude" && a[0] != "codex" && a[0] != "agy"))
    return rezdev::fail("trust claude|codex|agy FOLDER");
  std::optional<std::string> tail;
  // The tail stays none for codex and agy, and for claude when the variable is unset.
  if (a[0] == "claude")
    if (auto key = rez::paths::env_raw("ANTHROPIC_API_KEY")) tail = rez::agent_trust::key_tail(*key);
  const auto o = rez::agent_trust::grant(a[0], rez::agent_trust::config_paths(), a[1], tail);
  // Any outcome is an answer with exit code 0, so a caller has to read the text: "no-config-file"
  // exits just like "granted".
  return print_session_start(json::Value(json::Object{{"trust", std::string(rez::agent_trust::outcome_text(o))}}));
}

}  // namespace

// run_session_start is local to this source, and this object is what carries its address out;
// without it the command could not be reached.
static rezdev::Family session_start_family("session-start", "prepare|merge|refusal FOLDER ROOT...", &run_session_start);
static rezdev::Family trust_family("trust", "claude|codex|agy FOLDER", &run_trust);
