// rezdev install plan NAME | update-plan ID --source S --path P |
//   wsl-line ID DISTRO | tickets: install and update plans on this machine,
// and install tickets driven by stdin lines ("make NAME", "claim [PROFILE]",
// "argv [PROFILE]"; without a profile, the last one made), one JSON answer
// per line, a refusal as {"error": sentence}. Nothing is installed.
#include <cstdio>
#include <sstream>
#include <string>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "files/agent_cli/status.hpp"
#include "terminals/shell_install/shell_install.hpp"
#include "terminals/shell_install/tickets.hpp"

namespace {

namespace json = rez::json;
namespace si = rez::shell_install;
namespace ac = rez::agent_cli;

int print_shell_install(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  return 0;
}

json::Value error(std::string s) { return json::Value(json::Object{{"error", std::move(s)}}); }

json::Value plan(const std::string& name, const si::Probes& p) {
  if (const auto* a = si::acp_adapter(name)) return json::to_value(si::acp_plan(*a, p.os, p));
  if (auto agent = si::parse_agent_profile(name)) {
    const auto& row = *agent->first;
    if (agent->second == "install") {
      auto plan = si::agent_install_plan(row, p.os, p);
      return plan ? json::to_value(*plan) : json::Value();
    }
    auto found = si::found_agent(row);
    if (!found) return error(std::string(row.label) + " is not found on this computer, so there is nothing to update");
    return json::to_value(si::agent_update_plan(row, found->source, found->path, p.os, p));
  }
  if (const auto* t = si::tool_by_id(name)) {
    auto plan = si::tool_plan(*t, p.os, p);
    return plan ? json::to_value(*plan) : json::Value();
  }
  return error("'" + name + "' is not something REZ installs");
}

int tickets(const si::Probes& p) {
  std::istringstream in(rezdev::read_stdin());
  std::string line, last;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string verb, arg;
    words >> verb >> arg;
    if (verb.empty()) continue;
    if (verb == "make") {
      std::optional<si::FoundAgent> found;
      if (auto agent = si::parse_agent_profile(arg); agent && agent->second == "update") found = si::found_agent(*agent->first);
      auto made = si::plan_install(arg, p.os, p, std::nullopt, found);
      if (!made) {
        print_shell_install(error(made.error()));
        continue;
      }
      last = made->find("profile")->as_string();
      print_shell_install(*made);
    } else if (verb == "claim") {
      auto c = si::claim_ticket(arg.empty() ? last : arg);
      if (!c) {
        print_shell_install(error(c.error()));
        continue;
      }
      json::Value log;
      if (*c)
        log = json::Value(json::Object{{"agent", (*c)->agent},
                                       {"kind", (*c)->kind},
                                       {"command", (*c)->command},
                                       {"before", (*c)->before ? json::Value(*(*c)->before) : json::Value()}});
      print_shell_install(json::Value(json::Object{{"ok", true}, {"agentLog", std::move(log)}}));
    } else if (verb == "argv") {
      auto a = si::ticket_argv(arg.empty() ? last : arg);
      if (!a) {
        print_shell_install(error(a.error()));
        continue;
      }
      json::Array arr;
      for (const auto& s : *a) arr.emplace_back(s);
      print_shell_install(json::Value(json::Object{{"argv", json::Value(std::move(arr))}}));
    } else {
      print_shell_install(error("'" + verb + "' is not make, claim or argv"));
    }
  }
  return 0;
}

int run_install(const rezdev::Args& a) {
  const std::string usage =
      "usage: rezdev install plan NAME|update-plan ID --source S --path P|wsl-line ID DISTRO|tickets";
  const si::Probes p = si::real_probes();
  if (a.empty()) return rezdev::fail(usage);
  if (a[0] == "plan" && a.size() == 2) return print_shell_install(plan(a[1], p));
  if (a[0] == "update-plan" && a.size() >= 2) {
    const auto* row = ac::descriptor_by_id(a[1]);
    if (!row) return rezdev::fail("'" + a[1] + "' is not an agent here");
    std::string source = "unknown", path;
    for (std::size_t i = 2; i + 1 < a.size(); i += 2) {
      if (a[i] == "--source") source = a[i + 1];
      else if (a[i] == "--path") path = a[i + 1];
      else return rezdev::fail(usage);
    }
    return print_shell_install(json::to_value(si::agent_update_plan(*row, source, path, p.os, p)));
  }
  if (a[0] == "wsl-line" && a.size() == 3) {
    const auto* row = ac::descriptor_by_id(a[1]);
    if (!row) return rezdev::fail("'" + a[1] + "' is not an agent here");
    auto line = si::wsl_install_line(*row, a[2]);
    return print_shell_install(line ? json::Value(*line) : json::Value());
  }
  if (a[0] == "tickets") return tickets(p);
  return rezdev::fail(usage);
}

}  // namespace

static rezdev::Family install_family("install", "plan|update-plan|wsl-line|tickets", &run_install);
