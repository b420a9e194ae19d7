// The releases list's order and its download links.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "shipping/releases/list.hpp"

namespace rez::releases {
namespace {

// An empty `created` leaves `createdAt` out of the fields, which makes an undated record; the
// record's own `createdAt` is not written in either case.
json::Value record_at(const std::string& title, const std::string& created) {
  json::Object fields;
  if (!created.empty()) fields.push_back("createdAt", created);
  return json::Object{{"title", title}, {"fields", std::move(fields)}};
}

TEST(ReleasesList, NewestFirstAndUndatedRecordsKeepTheirOrderAtTheEnd) {
  // Covers each source of a time: a text in the fields, none at all, a number (which counts as
  // none), two equal texts, and "stamped", whose time stands on the record itself because its
  // fields are empty.
  json::Array records{record_at("undated-a", ""), record_at("second", "2027-01-02T10:00:00Z"),
                      record_at("undated-b", ""), record_at("tenth", "2027-01-10T09:00:00Z"),
                      json::Object{{"title", "number"}, {"fields", json::Object{{"createdAt", 5}}}},
                      record_at("same-as-second", "2027-01-02T10:00:00Z"),
                      json::Object{{"title", "stamped"}, {"createdAt", "2027-01-05T00:00:00Z"}, {"fields", json::Object{}}}};
  sort_newest_first(records);
  std::string order;
  for (const auto& r : records) order += r.find("title")->as_string() + " ";
  // The 10th, the 5th, then the two of the 2nd in their given order. The three without a usable
  // time follow, also in their given order.
  EXPECT_EQ(order, "tenth stamped second same-as-second undated-a undated-b number ");
}

// The row has an "r2" copy and two "local" ones. The path must come from the first local copy, so
// "/second" may not appear in a link.
TEST(ReleasesList, LinksFollowTheFirstLocalCopysPath) {
  const char* row_text =
      R"({"name":"app.apk","kind":"apk","size":12,"sha256":"ab","hostedAt":[)"
      R"({"channel":"r2","url":"https://r2/app.apk","at":"t"},)"
      R"({"channel":"local","url":"u","path":"/o/r/releases/download/v1/app.apk","at":"t"},)"
      R"({"channel":"local","url":"u","path":"/second","at":"t"}]})";
  auto row = json::read<ArtifactRow>(row_text);
  ASSERT_TRUE(row) << row.error().text();
  // `web` and `lan` hold the expected JSON as written, quotes included, so a null value can't be
  // confused with the text "null".
  struct Case {
    const char* what;
    std::optional<ServerLinks> links;
    const char* web;
    const char* lan;
  };
  const Case cases[] = {
      {"server and LAN", ServerLinks{"http://127.0.0.1:3000", "http://192.168.1.4:3000"},
       R"("http://127.0.0.1:3000/o/r/releases/download/v1/app.apk")",
       R"("http://192.168.1.4:3000/o/r/releases/download/v1/app.apk")"},
      {"no LAN address", ServerLinks{"http://127.0.0.1:3000", std::nullopt},
       R"("http://127.0.0.1:3000/o/r/releases/download/v1/app.apk")", "null"},
      {"no server", std::nullopt, "null", "null"},
  };
  for (const auto& c : cases) {
    const json::Value got = enriched_row(*row, c.links);
    // The member is dereferenced without a test because it is present even when there is no link.
    EXPECT_EQ(json::write(*got.find("webUrl")), c.web) << c.what;
    EXPECT_EQ(json::write(*got.find("lanUrl")), c.lan) << c.what;
    EXPECT_EQ(got.find("name")->as_string(), "app.apk");
    // Three copies before and after: the row is extended, not reduced to the copy that gave the
    // link.
    EXPECT_EQ(got.find("hostedAt")->as_array().size(), 3u);
  }
  auto remote_only = json::read<ArtifactRow>(
      R"({"name":"a","kind":"apk","size":1,"sha256":"ab","hostedAt":[{"channel":"r2","url":"x","at":"t"},)"
      R"({"channel":"github","url":"y","at":"t"}]})");
  ASSERT_TRUE(remote_only);
  // Both addresses are given here, so the missing local copy alone accounts for the nulls.
  const json::Value got = enriched_row(*remote_only, ServerLinks{"http://127.0.0.1:3000", "http://10.0.0.2:3000"});
  EXPECT_TRUE(got.find("webUrl")->is_null());
  EXPECT_TRUE(got.find("lanUrl")->is_null());
}

}  // namespace
}  // namespace rez::releases
