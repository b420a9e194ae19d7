// rezdev system-check facts: this machine's facts (files read below
// REZ_SYSTEM_CHECK_ROOT when it is set); rezdev system-check rows < FACTS:
// the report's rows judged from facts given as JSON.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "local/system_check/probe.hpp"
#include "local/system_check/rows.hpp"
#include "rezdev/rezdev.hpp"

namespace {

// Each form needs exactly one argument; anything else falls through to the usage error at the end.
int run_system_check_rezdev(const rezdev::Args& args) {
  using namespace rez;
  if (args.size() == 1 && args[0] == "facts") {
    system_check::ProbeContext c;
    // The root moves only the files that are read. The home and projects folders come from the
    // paths helpers, and the tools on PATH still answer for the running machine.
    c.root = system_check::probe_root();
    c.home = paths::home_dir();
    c.projects = paths::rez_data_dir() / "projects";
    std::printf("%s\n", json::write_pretty(json::to_value(system_check::probe_linux(c))).c_str());
    return 0;
  }
  if (args.size() == 1 && args[0] == "rows") {
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto facts = json::read<system_check::MachineFacts>(text);
    // Unreadable facts end the run before any row is judged.
    if (!facts) return rezdev::fail(facts.error().message);
    json::Array rows;
    for (const auto& r : system_check::rows(*facts)) rows.push_back(json::to_value(r));
    std::printf("%s\n", json::write_pretty(json::Value(std::move(rows))).c_str());
    return 0;
  }
  return rezdev::fail("usage: rezdev system-check facts | rows < FACTS");
}

// Constructed during static initialization, which hands over the name, usage text and handler;
// nothing else here refers to it.
const rezdev::Family system_check_family("system-check", "facts | rows < FACTS", &run_system_check_rezdev);

}  // namespace
