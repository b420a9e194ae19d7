// The scaffolder listing on the real program: every row's keys in the
// listing's one order, the user's own entries beside the bundled ones.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::scaffold {
namespace {

namespace kf = rez::kivd_fixture;

// The user's file gives one entry with the optional tags and typeId left out, and a command that
// should not exist on the machine, so its row shows both the defaults and the missing text.
TEST(ScaffoldKivd, ListingRowsKeepTheirKeyOrder) {
  rez::testing::TempDir d;
  const auto user = d / "scaffolders.json";
  rez::testing::write_file(user, R"([{"id":"mine","label":"Mine","summary":"s","runIn":"project",)"
                                 R"("command":["rez-no-such-generator","{name}"],"flags":[{"id":"f","label":"F","default":true}]}])");
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"REZ_SCAFFOLDERS", user.string()}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  const auto listed = s.call("GET", "/api/scaffolders");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const json::Value v = listed.json();
  // No warning key means that no entry of either catalogue was dropped.
  EXPECT_EQ(v.find("warning"), nullptr) << listed.body;
  const auto& rows = kf::member(v, "scaffolders").as_array();
  // Ten bundled entries and the user's one; adding a bundled scaffolder changes this number.
  ASSERT_EQ(rows.size(), 11u) << listed.body;
  for (const auto& row : rows) {
    std::string keys;
    for (const auto& [k, _] : row.as_object()) keys += k + ",";
    // Which bundled rows are available depends on the machine, so the missing key is expected only
    // where the row has it.
    const std::string missing = row.find("missing") ? "missing," : "";
    EXPECT_EQ(keys, "id,label,summary,tags,typeId,runIn,packageManagers,flags,available," + missing + "preview,builtin,")
        << json::write(row);
  }
  // User entries are appended after the bundled ones, which makes this row the last.
  EXPECT_EQ(json::write(rows.back()),
            R"({"id":"mine","label":"Mine","summary":"s","tags":[],"typeId":"coding","runIn":"project",)"
            R"("packageManagers":[],"flags":[{"id":"f","label":"F","default":true}],"available":false,)"
            R"("missing":"needs rez-no-such-generator on PATH","preview":["rez-no-such-generator","my-app"],"builtin":false})");
}

}  // namespace
}  // namespace rez::scaffold
