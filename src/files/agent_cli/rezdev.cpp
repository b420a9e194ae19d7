// rezdev agents catalogue | args NAME [--model M] [--effort E] |
//   check-model TEXT | overrides | find PROGRAM | source PATH... |
//   status [--quick] | latest | profile-for-tab:
// the agent programs' catalogue, their launch arguments, the override file,
// the program search, their status and newest versions, as JSON.
#include <cstdio>
#include <string>

#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "files/agent_cli/records.hpp"
#include "files/agent_cli/status.hpp"
#include "files/agent_launch/agent_launch.hpp"

namespace {

namespace json = rez::json;
namespace ac = rez::agent_cli;

json::Value strings_agent_cli(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

// Missing text becomes a default-constructed Value and not an empty string, so a reader of the
// output can tell "no answer" from "empty answer".
json::Value opt_agent_cli(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// The subcommands end here on success: one JSON value followed by a newline, and the 0 that
// run_agents passes up as its own result.
int print_agent_cli(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  return 0;
}

// Lists the rows in the order of descriptors(). The object is put together by hand from row fields
// and two records, so its keys are not those of AgentEntry: the variants stand under "presets"
// here.
int catalogue() {
  json::Array out;
  for (const auto& d : ac::descriptors()) {
    json::Object o;
    o.push_back("id", d.id);
    o.push_back("label", d.label);
    o.push_back("program", d.program);
    o.push_back("manual", d.manual);
    o.push_back("tooltip", d.tooltip);
    json::Array presets;
    for (const auto& v : ac::variants_of(d, "")) presets.push_back(json::to_value(v));
    o.push_back("presets", json::Value(std::move(presets)));
    o.push_back("catalogue", json::to_value(ac::catalogue_info(d)));
    out.emplace_back(std::move(o));
  }
  return print_agent_cli(json::Value(std::move(out)));
}

int args_agent_cli(const rezdev::Args& a) {
  if (a.size() < 2) return rezdev::fail("usage: rezdev agents args NAME [--model M] [--effort E]");
  std::optional<std::string> model, effort;
  // a[0] is the subcommand and a[1] the agent's name, so option and value pairs start at index 2.
  // With "args NAME --model M" the loop runs once, at i = 2. An option given twice keeps its last
  // value.
  for (std::size_t i = 2; i + 1 < a.size(); i += 2) {
    if (a[i] == "--model") model = a[i + 1];
    else if (a[i] == "--effort") effort = a[i + 1];
    else return rezdev::fail("unknown option " + a[i]);
  }
  return print_agent_cli(strings_agent_cli(ac::launch_args(a[1], model, effort)));
}

int overrides() {
  const auto o = ac::load_terminal_agents();
  // This local hides the function args_agent_cli for the rest of the body.
  json::Object args_agent_cli;
  for (const auto& [id, list] : o.args) args_agent_cli.push_back(id, strings_agent_cli(list));
  return print_agent_cli(json::Value(json::Object{{"path", ac::terminal_agents_path()},
                                        {"args", json::Value(std::move(args_agent_cli))},
                                        {"warning", opt_agent_cli(o.warning)}}));
}

// Prints the whole search result and not just the path, so that a failed search still shows which
// names were tried and where.
int find(const rezdev::Args& a) {
  if (a.size() < 2) return rezdev::fail("usage: rezdev agents find PROGRAM");
  const auto r = ac::find_program(a[1]);
  return print_agent_cli(json::Value(json::Object{{"path", opt_agent_cli(r.path)},
                                        {"extra", r.extra},
                                        {"tried", strings_agent_cli(r.tried)},
                                        {"searched", strings_agent_cli(r.searched)}}));
}

// stdin: {"requested": P?, "default": P?, "agents": {"permission": W, "perAgent": {...}}}
int profile_for_tab() {
  auto doc = json::parse(rezdev::read_stdin());
  if (!doc || !doc->is_object()) return rezdev::fail("profile-for-tab reads a JSON object on stdin");
  // Takes a missing key and a value that is not a string alike, as not given. A request with a
  // number under "default" is therefore handled as one without a default.
  auto text_of = [&](const json::Value* v) -> std::optional<std::string> {
    if (v && v->is_string()) return v->as_string();
    return std::nullopt;
  };
  const auto requested = text_of(doc->find("requested"));
  const auto dflt = text_of(doc->find("default"));
  // Used when the input has no permission text. per_agent likewise stays empty without a
  // "perAgent" object, and entries in it that are not strings are dropped one by one while the
  // others are kept.
  std::string permission = "skip";
  std::map<std::string, std::string> per_agent;
  if (const json::Value* agents = doc->find("agents")) {
    if (auto p = text_of(agents->find("permission"))) permission = *p;
    if (const json::Value* pa = agents->find("perAgent"); pa && pa->is_object())
      for (const auto& [k, v] : pa->as_object())
        if (v.is_string()) per_agent[k] = v.as_string();
  }
  // The settings argument holds only a pointer to per_agent, so the map has to outlive this call,
  // as the local does.
  const auto r = rez::agent_launch::profile_for_tab(requested, dflt, {.permission = permission, .per_agent = &per_agent});
  return print_agent_cli(json::Value(json::Object{{"profile", opt_agent_cli(r)}}));
}

// Picks the subcommand by a[0] and hands on the whole list, which is why the handlers look for
// their first operand at a[1]. No arguments or an unknown word both end in the usage text.
int run_agents(const rezdev::Args& a) {
  const std::string usage =
      "usage: rezdev agents catalogue|args NAME [--model M] [--effort E]|check-model TEXT|overrides|find "
      "PROGRAM|source PATH...|status [--quick]|latest|profile-for-tab";
  if (a.empty()) return rezdev::fail(usage);
  if (a[0] == "catalogue") return catalogue();
  if (a[0] == "args") return args_agent_cli(a);
  if (a[0] == "check-model") {
    if (a.size() < 2) return rezdev::fail("usage: rezdev agents check-model TEXT");
    return print_agent_cli(opt_agent_cli(ac::check_model(a[1])));
  }
  if (a[0] == "overrides") return overrides();
  if (a[0] == "find") return find(a);
  if (a[0] == "profile-for-tab") return profile_for_tab();
  if (a[0] == "source") {
    json::Array out;
    // One answer per path, in the order given, so the output can be matched to the arguments by
    // position.
    for (std::size_t i = 1; i < a.size(); ++i) out.emplace_back(ac::install_source(a[i]));
    return print_agent_cli(json::Value(std::move(out)));
  }
  if (a[0] == "status") {
    const bool quick = a.size() > 1 && a[1] == "--quick";
    json::Array out;
    // The full form passes true and so drops cached answers before it checks. The quick form runs
    // no program for its answer: in a new process the version cache is empty, so a program that
    // was found comes out with versionPending set and no version.
    for (const auto& s : quick ? ac::quick_statuses() : ac::statuses(true)) out.push_back(json::to_value(s));
    return print_agent_cli(json::Value(std::move(out)));
  }
  if (a[0] == "latest") {
    // Maps agent id to installed version for the comparison in latest_items. Agents whose version
    // is not known are left out, and their updateAvailable then stays false.
    std::map<std::string, std::string> installed;
    for (const auto& s : ac::statuses(false))
      if (s.version) installed[s.id] = *s.version;
    json::Array out;
    for (const auto& l : ac::latest_versions(&ac::fetch_latest, installed)) out.push_back(json::to_value(l));
    return print_agent_cli(json::Value(std::move(out)));
  }
  return rezdev::fail(usage);
}

}  // namespace

// run_agents is reached only through the pointer given here. A new subcommand has to be added to
// this list, to the usage text and to the chain of tests in run_agents.
static rezdev::Family agents_family("agents", "catalogue|args|check-model|overrides|find|source|status|latest|profile-for-tab", &run_agents);
