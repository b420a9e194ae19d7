#include <gtest/gtest.h>

#include "automations/refs.hpp"
#include "automations/registry.hpp"
#include "base/json/write.hpp"

namespace rez {
namespace {

TEST(CommitJson, MergeKeyOnlyForMerges) {
  refs::Commit c{"abc", "Ann <a@x>", "2026-01-01T00:00:00Z", "Fix \"it\"", true};
  EXPECT_EQ(json::write(refs::commit_json(c)),
            R"({"sha":"abc","author":"Ann <a@x>","when":"2026-01-01T00:00:00Z","subject":"Fix \"it\"","merge":true})");
  c.merge = false;
  EXPECT_EQ(json::write(refs::commits_json({c})),
            R"([{"sha":"abc","author":"Ann <a@x>","when":"2026-01-01T00:00:00Z","subject":"Fix \"it\""}])");
}

struct Part : automations::Named {
  Part(std::string n, int v) : n_(std::move(n)), v(v) {}
  std::string name() const override { return n_; }
  std::string n_;
  int v;
};

TEST(AutomationRegistry, ASecondRegistrationReplacesAndReleasesTheFirst) {
  auto a = std::make_shared<Part>("git-refs", 1);
  std::weak_ptr<Part> weak = a;
  automations::register_first(std::move(a));
  automations::register_first(std::make_shared<Part>("git-refs", 2));
  EXPECT_TRUE(weak.expired());
  auto got = std::dynamic_pointer_cast<Part>(automations::find_first("git-refs"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->v, 2);
  EXPECT_FALSE(automations::find_second("git-refs"));  // the tables are apart

  automations::register_named("limit", 3);
  automations::register_named("limit", 4);
  EXPECT_EQ(std::any_cast<int>(automations::find_named("limit")), 4);
}

}  // namespace
}  // namespace rez
