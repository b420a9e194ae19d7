// The acceptance checklist of a project with 1,000 task blocks in its
// outline and 1,000 acceptance criteria in its PRD (a temporary folder), in
// rounds of the code and its floor taken in turn: deriving the checklist
// with its counts, beside reading the three records it comes from (the
// project document, its state and its PRD; aim: at most 2x), the answer
// written as the route sends it. Prints the
// medians and the rounds' median ratio; exits 1 when the aim is missed.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "planning/acceptance/acceptance.hpp"
#include "project/collections/documents.hpp"
#include "project/collections/load.hpp"
#include "project/project_state/state_doc.hpp"
#include "project/project_store/project.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kTasks = 1'000;
constexpr int kSections = 50;
constexpr int kCriteria = 20;  // per section
constexpr int kReads = 20;
constexpr int kRounds = 9;

}  // namespace

int main() {
  char tmpl[] = "/tmp/rez-bench-acceptance-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) return 1;
  const fs::path root = dir;
  rez::bench::Aims aims;

  rez::project::Project p;
  p.meta.id = "p1";
  p.meta.title = "P1";
  for (int s = 0; s < 20; ++s) {
    rez::project::Step step;
    step.id = "stp_" + std::to_string(s);
    step.title = "Step " + std::to_string(s);
    for (int t = 0; t < kTasks / 20; ++t) {
      rez::project::Block b;
      b.id = "blk_" + std::to_string(s) + "_" + std::to_string(t);
      b.type = "task";
      b.rest.push_back("text", "Task " + std::to_string(t) + " of step " + std::to_string(s));
      step.blocks.push_back(std::move(b));
    }
    p.steps.push_back(std::move(step));
  }
  aims.holds("the project saves", static_cast<bool>(rez::project::save(root, p)));
  for (int s = 0; s < kSections; ++s) {
    std::string criteria;
    for (int c = 0; c < kCriteria; ++c)
      criteria += std::string(c ? "," : "") + R"({"text":"criterion )" + std::to_string(c) + R"(","kind":"e2e"})";
    auto made = rez::collections::prd_create(
        root, "p1",
        *rez::json::parse(R"({"title":"Section )" + std::to_string(s) + R"(","fields":{"level":2,"acceptance":[)" +
                          criteria + "]}}"));
    aims.holds("a PRD section is made", static_cast<bool>(made));
  }
  rez::project_state::ProjectState st;
  for (int i = 0; i < kTasks; i += 3) st.acceptance["blk_0_" + std::to_string(i % 50)] = {"pass", std::nullopt, "t"};
  aims.holds("the state saves", static_cast<bool>(rez::project_state::save(root, "p1", st)));

  auto first = rez::acceptance::derive_checklist(root, "p1");
  aims.holds("the checklist holds every task and criterion",
             first && first->size() == static_cast<std::size_t>(kTasks + kSections * kCriteria));

  std::size_t sink = 0;
  const auto runs = rez::bench::turns(
      kRounds,
      [&] {
        for (int i = 0; i < kReads; ++i) {
          auto doc = rez::project::get(root, "p1");
          auto state = rez::project_state::load(root, "p1");
          auto prd = rez::collections::load_prd(root, "p1");
          sink += (doc ? doc->steps.size() : 0) + state.acceptance.size() + (prd ? prd->doc.sections.size() : 0);
        }
      },
      [&] {
        for (int i = 0; i < kReads; ++i) {
          auto items = rez::acceptance::derive_checklist(root, "p1");
          if (!items) continue;
          rez::acceptance::Checklist answer;
          answer.summary = rez::acceptance::summary(*items);
          answer.items = std::move(*items);
          sink += rez::acceptance::checklist_json(answer).size();
        }
      });
  std::printf("acceptance checklist of %d items: %.3f ms  against reading the project, its state and its PRD %.3f ms  "
              "(%.2fx; aim <= 2x)\n",
              kTasks + kSections * kCriteria, runs.code_median() / kReads, runs.floor_median() / kReads, runs.ratio());
  std::fprintf(stderr, "%zu\n", sink);
  fs::remove_all(root);
  aims.at_most("acceptance checklist / reading its records", runs.ratio(), 2.0);
  return aims.exit_code();
}
