// rezdev loadouts ...:
//   loadouts builtin                   the seven built-in loadouts
//   loadouts effective                 {loadouts} on stdin: the built-ins with the person's over them
//   loadouts apply                     {agent, loadout, seat?, projectFolder?, handoffPercent?, hookCommand?,
//                                      systemBank?, projectBank?, args?, folder?} on stdin ->
//                                      {args, settings, env: [[name, value]], applied, notes, leftOut, pluginDir, reply}
#include <cstdio>
#include <string>

#include "seats/loadouts/apply.hpp"
#include "seats/loadout_table/loadouts.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;
namespace lo = rez::loadouts;
namespace fs = std::filesystem;

// Prints one line of JSON and returns 0, so a successful branch can return this call directly.
int print_loadouts(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  std::fflush(stdout);
  return 0;
}

json::Value texts_loadouts(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}

// Each loadout becomes a member under its id, in the map's own order.
json::Value map_json(const lo::LoadoutMap& m) {
  json::Object o;
  for (const auto& [k, v] : m) o.push_back(k, json::to_value(v));
  return json::Value(std::move(o));
}

// Each branch ends in one printed JSON value or a rezdev::fail; builtin is answered before stdin
// is read, so it needs no input.
int run_loadouts(const rezdev::Args& a) {
  const std::string usage = "loadouts builtin|effective|apply";
  if (a.size() != 1) return rezdev::fail(usage);
  if (a[0] == "builtin") return print_loadouts(map_json(lo::builtin()));
  auto in = json::parse(rezdev::read_stdin());
  if (!in || !in->is_object()) return rezdev::fail("loadouts " + a[0] + " takes a JSON object on stdin");
  // An absent member and one of the wrong type both give nullopt, so a seat sent as the number 7
  // falls back to "w1".
  auto text = [&](const char* k) -> std::optional<std::string> {
    const auto* v = in->find(k);
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
  };
  if (a[0] == "effective") {
    std::map<std::string, json::Value> configured;
    // A missing or non-object loadouts member leaves the map empty.
    if (const auto* l = in->find("loadouts"); l && l->is_object())
      for (const auto& [k, v] : l->as_object()) configured[k] = v;
    return print_loadouts(map_json(lo::effective(configured)));
  }
  if (a[0] != "apply") return rezdev::fail(usage);
  const auto* lv = in->find("loadout");
  if (!lv) return rezdev::fail("loadouts apply needs a loadout");
  lo::Loadout l;
  // A string is looked up by id with no configured loadouts passed; anything else is read as a
  // loadout written out in the input.
  if (lv->is_string()) {
    std::string error;
    auto found = lo::find({}, lv->as_string(), error);
    if (!found) return rezdev::fail(error);
    l = *found;
  } else {
    auto read = json::from_value<lo::Loadout>(*lv);
    if (!read) return rezdev::fail(read.error().text());
    l = *read;
  }
  const std::string agent = text("agent").value_or("claude");
  lo::AppliedLoadout applied;
  std::vector<std::string> args;
  // The caller's arguments go first and the loadout's are appended after them; entries that are
  // not strings are dropped.
  if (const auto* v = in->find("args"); v && v->is_array())
    for (const auto& s : v->as_array())
      if (s.is_string()) args.push_back(s.as_string());
  if (agent == "claude") {
    lo::LoadoutContext cx;
    if (auto b = text("systemBank")) cx.system_bank = *b;
    if (auto b = text("projectBank")) cx.project_bank = *b;
    // 50 applies when handoffPercent is absent. The cap is taken on 64 bits before narrowing, so
    // 300 becomes 255 and a huge number cannot wrap to a small one.
    std::uint64_t percent = 50;
    if (const auto* p = in->find("handoffPercent")) (void)p->get_u64(percent);
    applied = lo::apply_claude(text("projectFolder").value_or("."), text("seat").value_or("w1"), l, cx,
                               text("hookCommand").value_or("node \"rez-claude-hook.mjs\""),
                               static_cast<unsigned>(std::min<std::uint64_t>(percent, 255)));
    args.insert(args.end(), applied.args.begin(), applied.args.end());
    std::optional<fs::path> folder;
    if (auto f = text("folder")) folder = *f;
    // Runs after the append, so it is given the caller's arguments and the loadout's together; a
    // failure ends the command before anything is printed.
    if (auto m = lo::merge_claude_settings(args, applied, folder); !m) return rezdev::fail(m.error());
  } else if (agent == "codex") {
    applied = lo::apply_codex(l, {});
    args.insert(args.end(), applied.args.begin(), applied.args.end());
  } else if (agent == "gemini") {
    applied = lo::apply_gemini(l, {});
    args.insert(args.end(), applied.args.begin(), applied.args.end());
  } else {
    return rezdev::fail("agent '" + agent + "' is not claude, codex or gemini");
  }
  json::Array env;
  // Name and value pairs in an array keep the order of applied.env, with the values included.
  for (const auto& [k, v] : applied.env) env.push_back(json::Array{json::Value(k), json::Value(v)});
  lo::LaunchPlan plan;
  // A loadout given inline has no id, so the plan's id stays empty.
  plan.id = lv->is_string() ? std::optional<std::string>(lv->as_string()) : std::nullopt;
  plan.loadout = l;
  plan.outcome = applied;
  return print_loadouts(json::Value(json::Object{
      {"args", texts_loadouts(args)},
      {"settings", json::Value(applied.settings)},
      {"env", json::Value(std::move(env))},
      {"applied", texts_loadouts(applied.applied)},
      {"notes", texts_loadouts(applied.notes)},
      {"leftOut", texts_loadouts(applied.left_out)},
      {"pluginDir", applied.plugin_dir ? json::Value(*applied.plugin_dir) : json::Value(nullptr)},
      {"reply", lo::outcome_json(plan, agent)}}));
}

}  // namespace

// Built during static initialisation with the family's name, usage and handler, so nothing in this
// code calls run_loadouts directly.
static rezdev::Family loadouts_family("loadouts", "builtin|effective|apply", &run_loadouts);
