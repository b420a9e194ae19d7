// A workspace document of 2,000 project types, 200 terminal looks and 500
// model tiers, read through its records (each section in its own form, the
// looks and tiers through the engines' readers the service sets) and
// written back, beside the floor of parsing the same text into a JSON value
// and writing that value, in turns in the same run. Aim: at most 2x.
#include <cstdio>
#include <string>

#include "app/control_plane/control_plane.hpp"
#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"
#include "project/config/workspace.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace {

std::string document() {
  std::string d = R"({"version":33,"brand":{"eyebrow":"REZ Zevireru","title":"Workbench"},"terminal":{"tabs":[)"
                  R"({"title":"claude","profile":"claude-interactive"}],"looks":[)";
  for (int i = 0; i < 200; ++i)
    d += (i ? "," : "") + std::string(R"({"id":"look)") + std::to_string(i) +
         R"(","name":"Look","theme":"orca","fontFamily":"Mono","fontSize":13,"cursorStyle":"bar","cursorBlink":true})";
  d += R"(]},"projectTypes":[)";
  for (int i = 0; i < 2000; ++i)
    d += (i ? "," : "") + std::string(R"({"id":"type)") + std::to_string(i) +
         R"(","label":"Type","icon":"x","description":"A project type","views":[{"id":"overview","label":"Overview",)"
         R"("icon":"gauge","section":"overview","widgets":[{"id":"w","component":"overview"}]}],)"
         R"("sections":[{"id":"overview","label":"Overview","icon":"gauge"}],"layout":"terminal","family":"coding"})";
  d += R"(],"ai":{"tiers":{)";
  for (int i = 0; i < 500; ++i)
    d += (i ? "," : "") + std::string(R"("tier)") + std::to_string(1000 + i) +
         R"(":{"model":"claude-opus","effort":"high","perAgent":{"codex":{"model":"gpt","effort":"xhigh"}}})";
  d += "}}}";
  return d;
}

}  // namespace

int main() {
  rez::control_plane::install_workspace_checks();
  const std::string text = document();
  std::size_t sink = 0;
  const auto floor = [&] {
    auto v = rez::json::parse(text);
    sink += v ? rez::json::write(*v).size() : 0;
  };
  const auto code = [&] {
    auto w = rez::json::read<rez::config::Workspace>(text);
    sink += w ? rez::json::to_json(*w).size() : 0;
  };
  {
    auto w = rez::json::read<rez::config::Workspace>(text);
    if (!w || w->project_types.size() != 2000 || w->terminal.looks.size() != 200) {
      std::fprintf(stderr, "the document does not read: %s\n", w ? "counts differ" : w.error().text().c_str());
      return 1;
    }
  }
  const auto t = rez::bench::turns(15, floor, code);
  std::printf("workspace document (%zu bytes): records %.2f ms, value %.2f ms  (%.2fx median, %.2fx best; aim <= 2x)\n",
              text.size(), t.code_median(), t.floor_median(), t.ratio(), t.best_ratio());
  std::fprintf(stderr, "%zu\n", sink);
  rez::bench::Aims aims;
  aims.at_most("workspace document through its records / as a value", t.ratio(), 2.0);
  return aims.exit_code();
}
