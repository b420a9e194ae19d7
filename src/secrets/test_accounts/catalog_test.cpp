// The catalogue's rows and the outside tools' finder.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "secrets/test_accounts/accounts.hpp"
#include "secrets/test_accounts/catalog.hpp"

namespace ta = rez::test_accounts;
namespace fs = std::filesystem;

// Pins the catalogue's size and order, and the rules that tie a row's group, fields and link to
// its position and its way of being made. A row added, moved or given another kind must still meet
// the checks in the loop.
TEST(TestAccountCatalog, ThirtyRowsInTwoGroupsWithValidUniqueIdsAndFields) {
  const auto rows = ta::catalog();
  ASSERT_EQ(rows.size(), 30u);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const std::string id = std::string(r.service) + "/" + std::string(r.name);
    EXPECT_TRUE(ta::is_id_part(r.service) && ta::is_id_part(r.name)) << id;
    // The set turns down an id it already holds, so a repeated service and name pair fails here
    // with the id printed.
    EXPECT_TRUE(ids.insert(id).second) << id;
    // Position alone decides the expected group: rows 0 to 14 are Generated, rows 15 to 29 are
    // Seed.
    EXPECT_EQ(r.group, i < 15 ? ta::TestAccountGroup::Generated : ta::TestAccountGroup::Seed) << id;
    // Both sides are compared as booleans, so the rule holds both ways: People rows have no
    // fields, and a row of another kind has at least one. The link check below works alike for
    // Paste.
    EXPECT_EQ(r.fields.empty(), r.how == ta::TestAccountHow::People) << id;
    EXPECT_EQ(r.link.has_value(), r.how == ta::TestAccountHow::Paste) << id;
    // Comparing addresses shows that the finder returns the catalogue's own element and not a
    // copy.
    EXPECT_EQ(ta::find_spec(r.service, r.name), &r);
  }
  EXPECT_EQ(std::string(rows.front().service), "os");
  EXPECT_EQ(std::string(rows.back().service), "asana");
  EXPECT_EQ(ta::find_spec("Stripe", "keys"), nullptr);
  // The stored name is longer by one letter, so a finder that matched prefixes would fail here.
  EXPECT_EQ(ta::find_spec("stripe", "key"), nullptr);
  const auto* pg = ta::find_spec("postgres", "app_readonly");
  ASSERT_NE(pg, nullptr);
  ASSERT_EQ(pg->fields.size(), 5u);
  EXPECT_EQ(std::string(pg->fields[0].key), "url");
  EXPECT_TRUE(pg->fields[0].secret);
  EXPECT_FALSE(pg->fields[1].secret);
}

TEST(TestAccountCatalog, ToolsComeFromTheirVariableThenPathElseTheInstallSentence) {
  rez::testing::TempDir t;
  const fs::path bin = t.path() / "bin";
  fs::create_directories(bin);
  rez::testing::write_file(bin / "sops", "#!/bin/sh\n");
  const fs::path own = t.path() / "own-sops";
  rez::testing::write_file(own, "#!/bin/sh\n");

  // PATH holds the temporary folder alone, so a tool installed on the machine running the test
  // cannot change the outcome.
  rez::testing::ScopedEnv path("PATH", bin.string());
  {
    rez::testing::ScopedEnv var("REZ_SOPS_BIN", own.string());
    EXPECT_EQ(ta::find_tool("sops", "REZ_SOPS_BIN").value(), own.string());
  }
  {
    // A folder named by the variable is passed over for the PATH search.
    rez::testing::ScopedEnv var("REZ_SOPS_BIN", t.path().string());
    EXPECT_EQ(ta::find_tool("sops", "REZ_SOPS_BIN").value(), (bin / "sops").string());
  }
  // With the variable unset and no age-keygen in the PATH folder, both places come up empty and
  // the error sentence is reached.
  rez::testing::ScopedEnv var("REZ_AGE_KEYGEN_BIN", std::nullopt);
  auto missing = ta::find_tool("age-keygen", "REZ_AGE_KEYGEN_BIN");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("age-keygen is not installed — Tarnwell images ship it; elsewhere "
                                                  "get it from https://"))
      << missing.error().message;
  EXPECT_NE(missing.error().message.find("age"), std::string::npos);
}
