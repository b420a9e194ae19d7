// rezdev loops ...: the loop rules on their own.
//   loops validate          a template on stdin -> {"problems": [...]}
//   loops agent-name KEY PART   the seat agent's name of a loop stage
//   loops fence             text on stdin -> the fenced block
#include <cstdio>
#include <string>

#include "agents/loop_templates/loop_templates.hpp"
#include "agents/task_loop/task_loop.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;

int run_loops(const rezdev::Args& a) {
  const char* usage = "usage: rezdev loops validate | agent-name KEY PART | fence";
  const std::string what = a.empty() ? "" : a[0];
  if (what == "validate" && a.size() == 1) {
    auto t = json::read<rez::loop_templates::Template>(rezdev::read_stdin());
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
  return rezdev::fail(usage);
}

}  // namespace

static rezdev::Family loops_family("loops", "validate|agent-name KEY PART|fence", &run_loops);
