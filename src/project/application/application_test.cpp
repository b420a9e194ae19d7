// Applications read over project documents: the list, its order and counts,
// and a project's placement.
#include "project/application/application.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

namespace app = rez::application;
namespace json = rez::json;
using rez::project::Meta;

namespace {

// An empty mark string means no mark at all, which differs from a mark that is not enabled. Other
// text must be valid JSON for a mark, because both results are dereferenced unchecked.
Meta meta_application(std::string id, std::string title, std::optional<std::string> parent = std::nullopt,
          std::string_view mark = "") {
  Meta m;
  m.id = std::move(id);
  m.title = std::move(title);
  m.parent_id = std::move(parent);
  if (!mark.empty()) m.application = *json::from_value<rez::project::ApplicationMeta>(*json::parse(mark));
  return m;
}

}  // namespace

TEST(Applications, ListSortsByLowerCasedTitleThenIdAndCountsMembers) {
  // Given out of order on purpose. a1 gains hand through memberOf, b1 gains kid through nesting,
  // and b2 has just itself, which makes the counts 2, 2 and 1. The source is written in its short
  // array form.
  const std::vector<Meta> metas{
      meta_application("b2", "beta", std::nullopt, R"({"enabled":true,"sources":[["s","folder","/x"]]})"),
      meta_application("a1", "Alpha", std::nullopt, R"({"enabled":true,"scan":{"mode":"deterministic"}})"),
      meta_application("b1", "Beta", std::nullopt, R"({"enabled":true})"),
      meta_application("kid", "Kid", "b1"),
      meta_application("hand", "Hand", std::nullopt, R"({"enabled":false,"memberOf":"a1"})"),
      meta_application("feat", "Feature", std::nullopt, R"({"enabled":false,"sources":[["s","folder","/y"]]})"),
  };
  std::string rows;
  for (const auto& s : app::list(metas)) rows += json::write(json::to_value(s)) + "\n";
  // feat has no row although it has a source, because its mark is not enabled. Where the mark sets
  // no scan, the row shows the default mode, light.
  EXPECT_EQ(rows,
            R"({"id":"a1","title":"Alpha","archived":false,"members":2,"sources":0,"scan":{"mode":"deterministic","auto":false}})"
            "\n"
            R"({"id":"b1","title":"Beta","archived":false,"members":2,"sources":0,"scan":{"mode":"light","auto":false}})"
            "\n"
            R"({"id":"b2","title":"beta","archived":false,"members":1,"sources":1,"scan":{"mode":"light","auto":false}})"
            "\n");
  // List order, not title order: a1 is second in the list and hand is fifth.
  auto docs = app::member_projects(metas, "a1");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].id, "a1");
  EXPECT_EQ(docs[1].id, "hand");

  // kid has no mark of its own, so application is null while membership is still found through its
  // parent.
  EXPECT_EQ(json::write(app::placement(metas, "kid")),
            R"({"projectId":"kid","application":null,"membership":{"applicationId":"b1","via":"nesting","viaProject":"b1"},"root":"b1"})");
  // With via self there is no viaProject key.
  EXPECT_EQ(json::write(app::placement(metas, "a1")),
            R"({"projectId":"a1","application":{"enabled":true,"scan":{"mode":"deterministic","auto":false}},"membership":{"applicationId":"a1","via":"self"},"root":"a1"})");
  // Having sources does not make a project an application or a member of one. The short array form
  // comes back as an object with an empty addedAt.
  EXPECT_EQ(json::write(app::placement(metas, "feat")),
            R"({"projectId":"feat","application":{"enabled":false,"sources":[{"id":"s","kind":"folder","path":"/y","addedAt":""}]},"membership":null,"root":null})");
  // An id missing from the list gives nulls, not an error.
  EXPECT_EQ(json::write(app::placement(metas, "nope")),
            R"({"projectId":"nope","application":null,"membership":null,"root":null})");
}
