// rezdev env classify NAME…: whether a terminal's child would lose each
// variable name under this machine's rules.
#include <cstdio>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "terminals/terminal_scope/env_rules.hpp"

namespace {

namespace json = rez::json;

int run_env(const rezdev::Args& a) {
  if (a.size() < 2 || a[0] != "classify") return rezdev::fail("usage: rezdev env classify NAME…");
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

}  // namespace

static rezdev::Family env_family("env", "classify NAME…", &run_env);
