// The whole-collection writes on a plain project's records file.
#include "project/collections/transactions.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/collections/declared.hpp"
#include "project/collections/load.hpp"
#include "v2/project_records/records.hpp"

namespace fs = std::filesystem;
namespace json = rez::json;
namespace records = rez::records;
namespace collections = rez::collections;

namespace {

// A minimal stored record with an empty "fields" object, so a test sets only the id it cares
// about.
json::Value rec_transactions(std::string id) {
  return json::Value(json::Object{{"id", id}, {"title", "t"}, {"fields", json::Value(json::Object{})}});
}

TEST(RecordTransactions, ReplaceAllCountsOnFromTheHighestNumber) {
  rez::testing::TempDir dir;
  fs::create_directories(dir.path() / "p" / "records");
  struct Case {
    std::vector<std::string> ids;
    std::uint64_t next;
  } cases[] = {{{"plan_007", "x"}, 7}, {{"a", "b", "c"}, 3}, {{"plan_+12", "plan_2"}, 12}, {{}, 0}};
  // The cases share one project and collection, so each replaces what the one before it stored.
  // The last, empty case therefore also shows that next falls back to 0 and is not kept from the
  // 12 before it. In the first, 7 beats the count of 2; in the second no id has a number and the
  // count of 3 decides; in the third the '+' is accepted and 12 beats 2.
  for (const auto& c : cases) {
    std::vector<json::Value> given;
    for (const auto& id : c.ids) given.push_back(rec_transactions(id));
    ASSERT_TRUE(records::replace_records(dir.path(), "p", "plan_items", given));
    auto loaded = collections::load_records(dir.path(), "p", "plan_items");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->doc.next, c.next);
    ASSERT_EQ(loaded->doc.records.size(), c.ids.size());
    // The stored order must be the given order, not one sorted by id.
    for (std::size_t i = 0; i < c.ids.size(); ++i)
      EXPECT_EQ(loaded->doc.records[i].find("id")->as_string(), c.ids[i]);
  }
}

TEST(RecordTransactions, OwnersOfFeatures) {
  rez::testing::TempDir dir;
  fs::create_directories(dir.path() / "p" / "records");
  ASSERT_TRUE(records::replace_records(dir.path(), "p", "features", {rec_transactions("f_1"), rec_transactions("f_2")}));
  // "nope" matches no record, and the call still succeeds; f_1 is not named and keeps its empty
  // fields until the next call.
  ASSERT_TRUE(records::set_owners_all(dir.path(), "p", {{"f_2", json::Value("ann")}, {"nope", json::Value("x")}}));
  ASSERT_TRUE(records::set_owners(dir.path(), "p", "f_1", json::Value(json::Array{json::Value("bo")})));
  ASSERT_TRUE(records::set_owners(dir.path(), "p", "missing", json::Value("zed")));
  auto loaded = collections::load_records(dir.path(), "p", "features");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->doc.records.size(), 2u);
  // Owners are stored in the shape they were given: an array here, a plain text for f_2.
  EXPECT_EQ(json::write(*loaded->doc.records[0].find("fields")), R"({"owners":["bo"]})");
  EXPECT_EQ(json::write(*loaded->doc.records[1].find("fields")), R"({"owners":"ann"})");
}

}  // namespace

namespace {

// The stored next is 1 and bugs_001 is live, so counting on gives 2; but bugs_002 is a tombstone,
// and the new record has to become bugs_003, with next following to 3.
TEST(RecordTransactions, ANewIdNeverTakesADeletedOne) {
  rez::testing::TempDir dir;
  rez::testing::write_file(dir.path() / "p" / "records" / "bugs.json",
                           R"({"next":1,"records":[{"id":"bugs_001","title":"a","fields":{}}],"tombstones":["bugs_002"]})");
  rez::project::CollectionSpec spec;
  spec.id = "bugs";
  spec.label = "Bugs";
  spec.item = "bug";
  (void)records::create_record(dir.path(), "p", spec, std::string("b"), std::nullopt, json::Object{});
  // The create's result was dropped, so the stored document is what proves it worked: a failed
  // create would leave one record here.
  auto loaded = collections::load_records(dir.path(), "p", "bugs");
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->doc.records.size(), 2u);
  EXPECT_EQ(loaded->doc.records[1].find("id")->as_string(), "bugs_003");
  EXPECT_EQ(loaded->doc.next, 3u);
}

}  // namespace
