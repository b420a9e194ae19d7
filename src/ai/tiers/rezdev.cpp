// rezdev tiers flags AGENT TIER: what the agent program gets of a default
// tier ({tier, agent, args, model?, effort?, unsupported?}); an unknown
// tier fails with the tier sentence.
#include <cstdio>

#include "ai/tiers/tiers.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

int run_tiers(const rezdev::Args& a) {
  if (a.size() != 3 || a[0] != "flags") return rezdev::fail("usage: rezdev tiers flags AGENT TIER");
  const auto table = rez::tiers::default_tiers();
  const auto it = table.find(a[2]);
  if (it == table.end())
    return rezdev::fail("tier '" + a[2] + "' is not in ai.tiers (" + rez::tiers::names_of(table) + ")");
  std::printf("%s\n", rez::json::write(rez::json::to_value(rez::tiers::flags_for(a[1], a[2], it->second))).c_str());
  return 0;
}

}  // namespace

static rezdev::Family tiers_family("tiers", "flags AGENT TIER", &run_tiers);
