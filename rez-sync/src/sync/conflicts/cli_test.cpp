// rezdev sync conflicts over a real projects root: records written from a
// list on stdin, listed, resolved, and a second resolve refused.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace {

using rez::testing::rezdev;
using rez::testing::TempDir;

// The steps build on each other through the files under the root: the id from the write is listed,
// then resolved, then refused, so their order matters.
TEST(ConflictsCli, WriteListResolve) {
  TempDir root;
  const auto p = root / "p";
  rez::testing::write_file(p / "rez.json", "{\"id\":\"p\"}");
  rez::testing::write_file(p / "tasks/t1.md",
                           "---\nid: t1\nkind: task\ntitle: B title\nhlc: 1735787045000-0009-bbbbbbbb\n---\n");
  const std::string folder = p.string();
  // Their title was kept and matches the task file above. "discarded" is JSON text inside a JSON
  // string, hence the inner escaped quotes around A title.
  const std::string conflict =
      R"({"kind":"field","path":"tasks/t1.md","field":"title","kept":"theirs","ours_hlc":"1735787044000-0002-aaaaaaaa",)"
      R"("theirs_hlc":"1735787045000-0009-bbbbbbbb","discarded":"\"A title\""})";
  auto w = rezdev("sync conflicts write " + folder + " --time 5", "[" + conflict + "]");
  ASSERT_EQ(w.code, 0) << w.err;
  const auto ids = rez::json::parse(w.out)->find("ids")->as_array();
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids[0].as_string();
  // Writing the same conflict again adds no record and gives an empty id list, even without the
  // --time used before.
  EXPECT_EQ(rezdev("sync conflicts write " + folder, "[" + conflict + "]").out, "{\"ids\":[]}\n");

  auto l = rezdev("sync conflicts list " + folder);
  ASSERT_EQ(l.code, 0) << l.err;
  const auto listed = *rez::json::parse(l.out);
  EXPECT_EQ(listed.find("open")->as_uint(), 1u);
  const auto& rec = listed.find("records")->as_array()[0];
  EXPECT_EQ(rec.find("id")->as_string(), id);
  EXPECT_EQ(rec.find("status")->as_string(), "open");

  auto r = rezdev("sync conflicts resolve " + folder + " " + id + " take --device aaaaaaaa --time 1800000000000");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"resolved\":\"" + id + "\",\"open\":0}\n");
  // "take" puts the discarded value into the live task file, replacing B title.
  const auto live = rez::testing::read_file(p / "tasks/t1.md");
  EXPECT_NE(live.find("title: A title"), std::string::npos) << live;
  // The new stamp in the file ends with the id given as --device.
  EXPECT_NE(live.find("-aaaaaaaa"), std::string::npos) << live;

  auto again = rezdev("sync conflicts resolve " + folder + " " + id + " keep");
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "this conflict is already resolved\n");
  EXPECT_EQ(rezdev("sync conflicts resolve " + folder + " cf_none keep").err,
            "there is no conflict cf_none in this project\n");
  // An object where a list is expected is an error, not an empty list.
  EXPECT_EQ(rezdev("sync conflicts write " + folder, "{}").code, 1);
}

}  // namespace
