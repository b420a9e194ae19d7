// A PRD change applied through the real control plane in this process: the
// sections it adds and modifies, the advice for an unapproved change, the
// refusal to apply it twice, and a bad delta that writes nothing.
#include <gtest/gtest.h>

#include "app/control_plane/in_process.hpp"
#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/project/record_test_json.hpp"
#include "project/project_store/project.hpp"

namespace rez::project {
namespace {

using Plane = control_plane::InProcess;
using testing_json::at;
using testing_json::text;

// One in-process plane carries a single ordered story: archiving is 404 while the project has no
// changes collection, then the collection is declared by saving the project, then two sections, a
// bad change and a good one are posted and archived. Later steps rest on what earlier ones stored,
// above all s1, the section id that both deltas point at. The sections are listed again after the
// bad and the good archive, so the checks cover stored records as well as answers.
FieldSpec field_archive_test(std::string name, FieldType type) {
  FieldSpec f;
  f.name = std::move(name);
  f.type = type;
  return f;
}

TEST(ChangeArchive, AppliesTheDeltaOnceAndAdvises) {
  // Set before the plane is constructed, and process-wide, so the last line of the test removes it
  // again.
  rez::env::set_process("REZ_STORE_IDS", "counter");
  Plane plane;
  ASSERT_EQ(plane.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})").status, 200u);
  EXPECT_EQ(plane.call("POST", "/api/projects/p1/changes/c1/archive").status, 404u) << "no changes collection";
  auto p = get(plane.root(), "p1");
  ASSERT_TRUE(p);
  CollectionSpec changes;
  changes.id = "changes";
  changes.label = "Changes";
  changes.item = "change";
  changes.fields = {field_archive_test("status", FieldType::String), field_archive_test("delta", FieldType::Json),
                    field_archive_test("result", FieldType::Json)};
  p->collections = {changes};
  ASSERT_TRUE(save(plane.root(), *p));

  auto first = plane.call("POST", "/api/projects/p1/c/prd", R"({"title":"Overview","fields":{"level":1}})");
  ASSERT_EQ(first.status, 200u) << first.body;
  const std::string s1 = text(at(first.json(), {"record", "id"}));
  ASSERT_EQ(plane.call("POST", "/api/projects/p1/c/prd", R"({"title":"Last","fields":{"level":1}})").status, 200u);

  // Entries 0 and 1 are well formed and the fault sits in entry 2, so a check made while writing
  // would already have stored "A".
  auto bad = plane.call("POST", "/api/projects/p1/c/changes",
                        R"({"title":"Bad","fields":{"delta":[{"op":"add","title":"A"},{"op":"modify","sectionId":")" +
                            s1 + R"(","title":"x"},{"op":"add","title":"B","level":3}]}})");
  ASSERT_EQ(bad.status, 200u) << bad.body;
  const std::string bad_id = text(at(bad.json(), {"record", "id"}));
  auto refused = plane.call("POST", "/api/projects/p1/changes/" + bad_id + "/archive");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_NE(refused.body.find("delta[2].level must be 1 or 2, got 3"), std::string::npos) << refused.body;
  // Still the two sections posted above; three would mean entry 0 was written before entry 2 was
  // refused.
  EXPECT_EQ(at(plane.call("GET", "/api/projects/p1/c/prd").json(), {"records"}).as_array().size(), 2u);

  // The title has spaces around it and no level is given, so the result below also shows the
  // trimming and the default.
  auto good = plane.call("POST", "/api/projects/p1/c/changes",
                         R"({"title":"Good","fields":{"delta":[{"op":"add","title":" Goals ","after":")" + s1 +
                             R"("},{"op":"modify","sectionId":")" + s1 + R"(","body":"New body"}]}})");
  const std::string cid = text(at(good.json(), {"record", "id"}));
  auto done = plane.call("POST", "/api/projects/p1/changes/" + cid + "/archive");
  ASSERT_EQ(done.status, 200u) << done.body;
  // The change was posted without a status and is still applied: the advice comes with a 200 and
  // does not block.
  EXPECT_NE(text(at(done.json(), {"gateAdvice"})).find("is draft"), std::string::npos);
  EXPECT_EQ(text(at(done.json(), {"record", "fields", "status"})), "archived");
  auto sections = at(plane.call("GET", "/api/projects/p1/c/prd").json(), {"records"}).as_array();
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(text(at(sections[1], {"title"})), "Goals") << "placed after the first section";
  // The new section gets the default 2, not the 1 of the section it was placed after.
  EXPECT_EQ(json::write(at(sections[1], {"fields", "level"})), "2");

  auto again = plane.call("POST", "/api/projects/p1/changes/" + cid + "/archive");
  EXPECT_EQ(again.status, 409u);
  // One added plus one modified section make the 2, so a modification counts as applied too.
  EXPECT_NE(again.body.find("already lists 2 applied section(s)"), std::string::npos) << again.body;
  rez::env::unset_process("REZ_STORE_IDS");
}

}  // namespace
}  // namespace rez::project
