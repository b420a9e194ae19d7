// rezdev launch plan PROGRAM ARGS...: what the launcher would start for a
// program and its arguments with this process's PATH.
#include <cstdlib>
#include <cstdio>

#include "base/env/env.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "proc/launch/launch.hpp"
#include "rezdev/rezdev.hpp"

namespace {

// These words are the values of the kind key in the JSON output. The return after the switch
// covers a value outside the enumerators, which C++ permits.
const char* kind_name(rez::launch::Invocation::Kind k) {
  switch (k) {
    case rez::launch::Invocation::Kind::Direct: return "Direct";
    case rez::launch::Invocation::Kind::CommandLine: return "CommandLine";
    case rez::launch::Invocation::Kind::Refused: return "Refused";
  }
  return "Refused";
}

int run_launch(const rezdev::Args& args) {
  if (args.size() < 2 || args[0] != "plan") return rezdev::fail("usage: rezdev launch plan PROGRAM [ARGS...]");
  // The check above guarantees two arguments, so begin() + 2 is valid; with exactly two the list
  // is empty.
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  const auto inv = rez::launch::resolve_invocation(args[1], rest, rez::env::raw("PATH").value_or(""));

  rez::json::Object out;
  out.push_back("kind", kind_name(inv.kind));
  out.push_back("windows", rez::launch::kWindows);
  // A refused plan has no program, so the key is left out instead of being written empty.
  if (inv.kind != rez::launch::Invocation::Kind::Refused) out.push_back("program", inv.program);
  if (inv.kind == rez::launch::Invocation::Kind::Direct) {
    rez::json::Array a;
    for (const auto& s : inv.args) a.emplace_back(s);
    out.push_back("args", std::move(a));
  }
  if (inv.kind == rez::launch::Invocation::Kind::CommandLine) out.push_back("commandLine", inv.command_line);
  if (inv.kind == rez::launch::Invocation::Kind::Refused) out.push_back("message", inv.message);
  std::printf("%s\n", rez::json::write_pretty(rez::json::Value(std::move(out))).c_str());
  // A refusal is printed as JSON like any other plan, and only then ends the run through fail.
  if (inv.kind == rez::launch::Invocation::Kind::Refused) return rezdev::fail(inv.message);
  return 0;
}

// Constructing this object during static initialisation passes on the address of run_launch;
// nothing here calls it directly.
const rezdev::Family family("launch", "plan PROGRAM [ARGS...]", &run_launch);

}  // namespace
