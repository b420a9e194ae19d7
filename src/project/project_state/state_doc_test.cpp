#include "project/project_state/state_doc.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "control/state/state.hpp"

namespace rez::project_state {
namespace {

TEST(ProjectState, LoadsMissingAsEmptyAndRefusesBadInput) {
  testing::TempDir t;
  auto st = state::make(t.path());
  auto missing = load(*st, "p1");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  testing::write_file(t / "p1/state.json", R"({"currentStep":2,"verify":{"a11y":null}})");
  auto doc = load(*st, "p1");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->size(), 2u);
  EXPECT_TRUE(doc->find("verify")->is_object());

  testing::write_file(t / "p2/state.json", "[1]");
  EXPECT_FALSE(load(*st, "p2"));
  testing::write_file(t / "p3/state.json", "{");
  EXPECT_FALSE(load(*st, "p3"));
  testing::write_file(t / "state.json", "{}");
  for (auto bad : {"", "..", "../p1", "P1", "a/b"}) EXPECT_FALSE(load(*st, bad)) << bad;
}

// The checks and verdicts of removed blocks go; look-alike keys stay.
TEST(ProjectState, ForgetBlocksDropsTheirChecksAndVerdicts) {
  testing::TempDir t;
  testing::write_file(t / "p1/state.json",
                      R"({"currentStep":1,"checks":{"b1":true,"b2":true,"b1:item-3":true,"b10":true,"b1x:y":true},)"
                      R"("verdicts":{"b1":"pass","b2:z":"fail","b10":"pass"}})");
  const std::vector<std::string> gone = {"b1", "b2"};
  ASSERT_TRUE(forget_blocks(t.path(), "p1", gone));
  auto doc = load_at(t.path(), "p1");
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::write(json::Value(*doc)),
            R"({"currentStep":1,"checks":{"b10":true,"b1x:y":true},"verdicts":{"b2:z":"fail","b10":"pass"}})");

  // Nothing to forget: no document is written.
  ASSERT_TRUE(forget_blocks(t.path(), "p2", gone));
  EXPECT_FALSE(std::filesystem::exists(t / "p2/state.json"));
  testing::write_file(t / "p3/state.json", "{");
  EXPECT_FALSE(forget_blocks(t.path(), "p3", gone)) << "a damaged document is not overwritten";
  EXPECT_EQ(testing::read_file(t / "p3/state.json"), "{");
  EXPECT_FALSE(forget_blocks(t.path(), "../p1", gone));
}

}  // namespace
}  // namespace rez::project_state
