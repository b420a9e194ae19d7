// rezdev loops ...: the loop rules on their own.
//   loops validate          a template on stdin -> {"problems": [...]}
//   loops agent-name KEY PART   the seat agent's name of a loop stage
//   loops fence             text on stdin -> the fenced block
//   loops subflow           a template on stdin -> {"nodes", "warnings"}
//   loops verdict-notice NAME   a verdict event on stdin -> the notice
//   loops ticket-body       a finding on stdin -> the new ticket's body
#include <cstdio>
#include <string>

#include "planning/loop_templates/loop_templates.hpp"
#include "orchestration/orch_exec/subflow.hpp"
#include "orchestration/task_loop/stages.hpp"
#include "orchestration/task_loop/task_loop.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;

int run_loops(const rezdev::Args& a) {
  const char* usage =
      "usage: rezdev loops validate | agent-name KEY PART | fence | subflow | verdict-notice NAME | ticket-body";
  const std::string what = a.empty() ? "" : a[0];
  if (what == "validate" && a.size() == 1) {
    const std::string text = rezdev::read_stdin();
    if (auto f = json::read<rez::loop_templates::File>(text); !f)
      return rezdev::fail("not a template: " + f.error().text());
    auto t = json::read<rez::loop_templates::Template>(text);
    if (!t) return rezdev::fail("not a template: " + t.error().text());
    json::Array problems;
    for (auto& p : rez::loop_templates::validate(*t)) problems.push_back(json::Value(p));
    std::printf("%s\n", json::write(json::Value(json::Object{{"problems", json::Value(std::move(problems))}})).c_str());
    return 0;
  }
  if (what == "agent-name" && a.size() == 3) {
    std::printf("%s\n", rez::task_loop::agent_base_name(a[1], a[2]).c_str());
    return 0;
  }
  if (what == "fence" && a.size() == 1) {
    std::printf("%s\n", rez::task_loop::fence_block(rezdev::read_stdin(), "").c_str());
    return 0;
  }
  if (what == "subflow" && a.size() == 1) {
    auto t = json::read<rez::loop_templates::Template>(rezdev::read_stdin());
    if (!t) return rezdev::fail("not a template: " + t.error().text());
    auto w = rez::orch_exec::subflow_nodes(*t, json::Value(json::Object{}));
    if (!w) return rezdev::fail(w.error().message);
    json::Array warnings;
    for (auto& x : w->warnings) warnings.push_back(json::Value(x));
    std::printf("%s\n", json::write(json::Value(json::Object{{"nodes", json::Value(std::move(w->nodes))},
                                                              {"warnings", json::Value(std::move(warnings))}}))
                            .c_str());
    return 0;
  }
  if (what == "verdict-notice" && a.size() == 2) {
    auto e = json::parse(rezdev::read_stdin());
    if (!e) return rezdev::fail("not JSON: " + e.error().text());
    std::printf("%s\n", rez::orch_exec::verdict_notice(a[1], *e).c_str());
    return 0;
  }
  if (what == "ticket-body" && a.size() == 1) {
    auto f = json::read<rez::task_loop::Finding>(rezdev::read_stdin());
    if (!f) return rezdev::fail("not a finding: " + f.error().text());
    std::printf("%s", rez::task_loop::ticket_body(*f, "", {}).c_str());
    return 0;
  }
  return rezdev::fail(usage);
}

}  // namespace

static rezdev::Family loops_family("loops", "validate|agent-name KEY PART|fence|subflow|verdict-notice NAME|ticket-body", &run_loops);
