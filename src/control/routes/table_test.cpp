/*
 * Walks the route table as plain data, with no server running. Several owners may share a path as
 * long as their methods don't overlap, so duplicates are tracked both by owner and path and by
 * path alone.
 */
#include "control/routes/table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "control/routes/names.hpp"

namespace rez::routes {
namespace {

TEST(RouteTable, NoDuplicateMethodOnAPath) {
  std::set<std::pair<std::string, std::string>> registrations;  // (owner, path)
  std::map<std::string, std::uint8_t> taken;                    // path -> methods registered
  for (const Row& r : all()) {
    EXPECT_TRUE(registrations.emplace(std::string(r.owner), std::string(r.path)).second)
        << r.path << " has two rows of " << r.owner;
    auto& mask = taken[std::string(r.path)];
    // Tries the bits 1 to 32; the next shift gives 64 and ends the loop.
    for (std::uint8_t bit = M_GET; bit <= M_ANY; bit <<= 1) {
      if (!(r.methods & bit)) continue;
      EXPECT_FALSE(mask & bit) << method_name(bit) << " " << r.path << " registered twice";
    }
    // An any-method route shares its path with nothing else.
    EXPECT_FALSE((mask & M_ANY) && (mask | r.methods) != M_ANY) << r.path;
    // Merged only after the checks, so a row is compared with the earlier rows and not with
    // itself.
    mask |= r.methods;
  }
  // An empty table would pass the loop without checking anything.
  EXPECT_FALSE(registrations.empty());
}

TEST(RouteTable, PathsAreWellFormed) {
  for (const Row& r : all()) {
    // Stops the test on failure, because the star lookup below reads the character before it.
    ASSERT_TRUE(r.path.starts_with("/api")) << r.path;
    auto star = r.path.find('*');
    if (star != std::string_view::npos) {
      EXPECT_EQ(r.path[star - 1], '/') << r.path;
      EXPECT_EQ(r.path.find('/', star), std::string_view::npos) << "catch-all not last: " << r.path;
    }
    EXPECT_FALSE(r.owner.empty());
  }
}

TEST(RouteTable, RetiredTerminalRoutesUseTheOneName) {
  std::string base = "/api/" + std::string(kRetiredTerminal);
  int seen = 0;
  for (const Row& r : all()) {
    if (r.path == base || r.path == base + "/*rest") {
      EXPECT_EQ(r.methods, M_ANY);
      ++seen;
    }
    if (r.path.starts_with("/api/legacy/")) {
      EXPECT_TRUE(r.path == "/api/legacy/" + std::string(kRetiredTerminal) ||
                  r.path == "/api/legacy/" + std::string(kRetiredTerminal) + "/tidy");
      ++seen;
    }
  }
  // Two forwarding paths and two under legacy; without the count a missing row would go unnoticed.
  EXPECT_EQ(seen, 4);
  EXPECT_EQ(kAgentGrantPrefix.size(), 5u);
  EXPECT_EQ(kRemoteAccessPrefix.size(), 5u);
  EXPECT_NE(kAgentGrantPrefix, kRemoteAccessPrefix);
}

}  // namespace
}  // namespace rez::routes
