// rezdev env classify NAME…: whether a terminal's child would lose each
// variable name under this machine's rules.
// rezdev scope settings | wrap PROGRAM ARG… | oom UNIT SINCE: the memory
// settings of terminals, a terminal's command as it would run, and what the
// user journal says of a scope's end.
#include <cstdio>
#include <cstdlib>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "terminals/child_env/env_rules.hpp"
#include "terminals/terminal_scope/scope.hpp"

namespace {

namespace json = rez::json;

int run_env(const rezdev::Args& a) {
  // The word classify and at least one name are required. Names are judged without looking at
  // their values, so a variable need not be set.
  if (a.size() < 2 || a[0] != "classify") return rezdev::fail("usage: rezdev env classify NAME…");
  // Read once, so every name on the line is judged by the same rules.
  const auto rules = rez::terminal_scope::env_rules();
  json::Array out;
  for (std::size_t i = 1; i < a.size(); ++i) {
    json::Object o;
    o.push_back("name", a[i]);
    o.push_back("secret", rez::terminal_scope::is_secret_name(a[i], rules));
    out.push_back(json::Value(std::move(o)));
  }
  std::printf("%s\n", json::write(json::Value(std::move(out))).c_str());
  return 0;
}

int run_scope_terminal_scope(const rezdev::Args& a) {
  namespace ts = rez::terminal_scope;
  constexpr const char* kUsage = "usage: rezdev scope settings | wrap PROGRAM ARG… | oom UNIT SINCE";
  if (a.empty()) return rezdev::fail(kUsage);
  json::Object o;
  // The exact count sends surplus words to the usage error below.
  if (a[0] == "settings" && a.size() == 1) {
    const auto s = ts::terminal_settings();
    o.push_back("high", ts::limit_json("high", s.high));
    o.push_back("max", ts::limit_json("max", s.max));
    o.push_back("swap", ts::limit_json("swap", s.swap));
    o.push_back("scope", s.scope_on ? "auto" : "off");
    o.push_back("scopeSource", ts::source_name(s.scope_source));
    json::Array notes;
    for (const auto& n : s.notes) notes.emplace_back(n);
    o.push_back("notes", json::Value(std::move(notes)));
  } else if (a[0] == "wrap" && a.size() >= 2) {
    // Builds the command without running it. With scopes on, a fresh process has no stored answer
    // yet, so this call first runs a probe scope and can take about 5 s.
    auto c = ts::scoped_terminal_command(a[1], {a.begin() + 2, a.end()}, "REZ terminal rezdev", std::nullopt);
    json::Array args;
    for (const auto& x : c.args) args.emplace_back(x);
    o.push_back("program", c.program);
    o.push_back("args", json::Value(std::move(args)));
    o.push_back("scoped", c.scoped);
  } else if (a[0] == "oom" && a.size() == 3) {
    // Indexed by the number of the OomCause value, so the words must stay in the order of that
    // enum.
    static constexpr const char* kCauses[] = {"oomd", "kernel", "client-request", "none"};
    // atoll turns text that is not a number into 0, which asks for the journal from the epoch on.
    o.push_back("cause", kCauses[static_cast<int>(ts::oom_cause(a[1], std::atoll(a[2].c_str())))]);
  } else {
    return rezdev::fail(kUsage);
  }
  std::printf("%s\n", json::write(json::Value(std::move(o))).c_str());
  return 0;
}

}  // namespace

// These static objects are constructed before main runs, which ties the words scope and env to
// their functions without a call from elsewhere.
static rezdev::Family scope_family_terminal_scope("scope", "settings | wrap PROGRAM ARG… | oom UNIT SINCE", &run_scope_terminal_scope);
static rezdev::Family env_family("env", "classify NAME…", &run_env);
