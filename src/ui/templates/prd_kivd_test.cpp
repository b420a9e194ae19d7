// The PRD template routes on the real program.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "fixture.hpp"

namespace rez::templates {
namespace {

namespace kf = rez::kivd_fixture;

// Runs in one server session, and the steps depend on their order: the first DELETE has to come
// before the save, while "standard" has no user override yet.
TEST(PrdTemplatesKivd, CatalogueSaveAndRemove) {
  kf::Served s(std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto list = s.call("GET", "/api/prd-templates");
  ASSERT_EQ(list.status, 200u) << list.body;
  std::string ids;
  const json::Value doc = list.json();
  // Builds one string with "*" after each built-in id, so a single comparison checks the ids,
  // their order and the flag.
  for (const auto& t : kf::member(doc, "templates").as_array())
    ids += kf::str(t, "id") + (*t.find("builtin") == json::Value(true) ? "* " : " ");
  EXPECT_EQ(ids, "standard* lean* technical* ");
  EXPECT_EQ(kf::str(doc, "userPath"), (s.home.config() / "rez-zevireru/prd-templates.json").string());
  auto gone = s.call("DELETE", "/api/prd-templates/standard");
  EXPECT_EQ(gone.status, 400u);
  EXPECT_EQ(gone.body,
            R"x({"error":"'standard' comes from the bundled catalogue with no user override — nothing to remove (save a template with this id to override it first)"})x");
  auto saved = s.call("POST", "/api/prd-templates",
                      R"({"id":"standard","name":"Mine","description":"","sections":[{"title":"Only","level":1,"guidance":""}]})");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  // The same DELETE that gave 400 now succeeds, because the save above made an override to remove.
  // An id known nowhere gives 404 instead of 400.
  EXPECT_EQ(s.call("DELETE", "/api/prd-templates/standard").status, 200u);
  EXPECT_EQ(s.call("DELETE", "/api/prd-templates/zzz").status, 404u);
}

}  // namespace
}  // namespace rez::templates
