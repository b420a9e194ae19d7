// rezdev roles builtin
//   The ids of the built-in roles, in table order.
#include <cstdio>

#include "seats/agent_roles/agent_roles.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

int run_roles(const rezdev::Args& args) {
  if (args.size() != 1 || args[0] != "builtin") return rezdev::fail("usage: roles builtin");
  rez::json::Array ids;
  for (const auto& r : rez::agent_roles::builtin_roles()) ids.emplace_back(r.id);
  std::printf("%s\n", rez::json::write(rez::json::Value(std::move(ids))).c_str());
  return 0;
}

const rezdev::Family family_roles("roles", "builtin", &run_roles);

}  // namespace
