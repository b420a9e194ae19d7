/*
 * Pins the folding of paths, the class of chosen requests, and the agreement between the class map
 * and the route table. The first two tests use fixed examples; the last two walk the whole table
 * and count, so they notice a route added, removed or classed differently. The counts have to be
 * changed together with the table.
 */
#include "control/policy/policy.hpp"

#include <gtest/gtest.h>

#include "control/routes/names.hpp"
#include "control/routes/table.hpp"

namespace rez::policy {
namespace {

// Folding leaves letter case, inner double slashes and "*ref" segments alone. The root path loses
// its only slash and ends up the same as an empty one.
TEST(Policy, NormalizeRoute) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/memory/:id/?x=1", "/api/memory/:x"},
      {"/api/memory/:id//", "/api/memory/:x"},
      {"/", ""},
      {"", ""},
      {"/api//health", "/api//health"},
      {"/api/history/node/*ref", "/api/history/node/*ref"},
      {"/API/Health", "/API/Health"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(normalize_route(in), out) << in;
}

TEST(Policy, ClassOf) {
  using P = PolicyClass;
  // A want of nullopt means that no class is found, which is a different answer from Public.
  // Several rows come in pairs that differ in one thing: ":p1" folds to ":x" and is found, while a
  // plain "p1" is not; "/api/builder/admin/x" has a class for GET but none for OPTIONS; and an
  // empty automation id loses the hook rule.
  struct Case {
    const char* method;
    const char* path;
    std::optional<P> want;
  } cases[] = {
      {"GET", "/api/health", P::Public},
      {"GET", "/api/health///", P::Public},
      {"GET", "/api/health?x=1", P::Public},
      {"HEAD", "/api/health", std::nullopt},
      {"get", "/api/health", std::nullopt},
      {"GET", "/API/health", std::nullopt},
      {"GET", "/api/whoami", P::User},
      {"PUT", "/api/editor", P::Staff},
      {"GET", "/api/editor", P::LocalTool},
      {"POST", "/api/automations/abc/hook", P::Public},
      {"POST", "/api/automations/:x/hook", P::Public},
      {"POST", "/api/automations/abc/hook/", P::Public},
      {"POST", "/api/automations//hook", std::nullopt},
      {"GET", "/api/automations/abc/hook", std::nullopt},
      {"POST", "/api/automations/abc/hook/x", std::nullopt},
      {"GET", "/api/builder/admin/templates", P::SuperAdmin},
      {"DELETE", "/api/builder/admin/x/y/z", P::SuperAdmin},
      {"GET", "/api/builder/admin", std::nullopt},
      {"GET", "/api/builder/admin/", std::nullopt},
      {"OPTIONS", "/api/builder/admin/x", std::nullopt},
      {"POST", "/api/projects/:x/publish", P::Staff},
      {"POST", "/api/projects/:p1/publish", P::Staff},
      {"POST", "/api/projects/p1/publish", std::nullopt},
      {"OPTIONS", "/api/api/*rest", P::LocalTool},
      {"get", "/api/api/*rest", P::LocalTool},
      {"GET", "/api//health", std::nullopt},
      {"GET", "/", std::nullopt},
      {"GET", "", std::nullopt},
      {"GET", "/api/logs", P::LocalTool},
      {"POST", "/api/machine/roror/update", P::Staff},
      {"DELETE", "/api/logs", P::Staff},
      {"POST", "/api/ssh/connections", P::Staff},
      {"GET", "/api/ssh/connections", P::LocalTool},
      {"GET", "/api/agent-grants/self", P::LocalTool},
      {"GET", "/api/agent-grants", P::Staff},
      {"PUT", "/api/tab-ui/:tab", P::LocalTool},
      {"POST", "/api/tab-ui/:tab/width", P::Staff},
      {"PUT", "/api/tab-ui/:tab/width", std::nullopt},
      {"GET", "/api/public/ask/:sid/:job", P::Public},
      {"GET", "/api/legacy/" REZ_RETIRED_TERMINAL, P::Staff},
      {"PATCH", "/api/" REZ_RETIRED_TERMINAL "/*rest", P::LocalTool},
      {"PATCH", "/api/" REZ_RETIRED_TERMINAL "/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(class_of(c.method, c.path), c.want) << c.method << " " << c.path;
}

TEST(Policy, ListSizeAndCoverageOfTheRouteTable) {
  // The four counts below add up to this one, 11 + 21 + 277 + 1015 = 1324, so no exact entry is
  // SuperAdmin; that class comes from the path prefix rule.
  EXPECT_EQ(exact_entry_count(), 1324u);  // no route key twice
  EXPECT_EQ(exact_entry_count(PolicyClass::Public), 11u);
  EXPECT_EQ(exact_entry_count(PolicyClass::User), 21u);
  EXPECT_EQ(exact_entry_count(PolicyClass::Staff), 277u);
  EXPECT_EQ(exact_entry_count(PolicyClass::LocalTool), 1015u);
  // Nearly every registered method entry has a class; the few that have none
  // are treated like LocalTool by the gate. Public ones are exactly the known.
  int classified = 0, total = 0;
  for (const auto& r : routes::all()) {
    // Moves through the method bits one at a time. The shift has to pass M_DELETE within eight
    // bits for the loop to end.
    for (std::uint8_t bit = routes::M_GET; bit <= routes::M_DELETE; bit <<= 1) {
      if (!(r.methods & bit)) continue;
      ++total;
      // The class may come from a path rule as well as from the map, so this counts more than the
      // exact entries.
      if (class_of(routes::method_name(bit), r.path)) ++classified;
    }
  }
  // Integer arithmetic: with a total of 1000, at least 901 methods must have a class.
  EXPECT_GT(classified, total * 9 / 10);
}

TEST(Policy, TheRouteTableCarriesTheClasses) {
  // A classed method of the table is what the gate gets for its pattern; the
  // methods without a class of their own get one from the path rules or none,
  // and every any-method route gets one from the rules.
  int classed = 0;
  for (const auto& r : routes::all()) {
    for (const auto& mc : r.classes) {
      // A zero method marks an unused slot in the row.
      if (!mc.method) continue;
      if (mc.method == routes::M_ANY) {
        EXPECT_FALSE(mc.cls) << r.path;
        // PATCH serves as a sample method here, since the rules for these paths do not look at the
        // method.
        EXPECT_TRUE(class_of("PATCH", r.path)) << r.path;
        continue;
      }
      if (!mc.cls) continue;
      ++classed;
      // Looking up the row's own template also proves that no earlier path rule overrides the
      // class written in the table.
      EXPECT_EQ(class_of(routes::method_name(mc.method), r.path), mc.cls) << routes::method_name(mc.method) << " " << r.path;
    }
  }
  // The rest of the list: classes of paths no route serves here.
  for (const auto& c : routes::classes_without_route()) {
    EXPECT_EQ(class_of(routes::method_name(c.method), c.path), c.cls) << c.path;
    ++classed;
  }
  // Two entries with the same folded key would be counted twice here but stored once in the map,
  // so equality also shows that the keys are unique.
  EXPECT_EQ(static_cast<std::size_t>(classed), exact_entry_count());
}

}  // namespace
}  // namespace rez::policy
