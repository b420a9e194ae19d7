/*
 * Checks the tag from two sides: against a hasher fed by hand, which pins the order and number of
 * the hashed fields, and by changing one thing at a time and comparing the tags before and after.
 * Each test makes its own hub, so the revision counters start fresh, but the database switch is
 * set through a free function and has to be put back.
 */
#include "control/etag/etag.hpp"

#include <gtest/gtest.h>

#include "base/clock/clock.hpp"
#include "base/hash/hash.hpp"
#include "control/change_tracker/change_tracker.hpp"
#include "service/bus/bus.hpp"

namespace rez::etag {
namespace {

EtagInput tasks_of(std::string project) {
  return EtagInput{"c/tasks?", std::move(project), {"tasks", "state"}, {"projects"}, {"tasks.json"}};
}

// The bytes hashed, against a hasher fed by hand.
TEST(Etag, HashesTheInputsInOrder) {
  auto hub = bus::create(64);
  hub->publish(std::string("p1"), "tasks", std::nullopt, std::nullopt, {}, "t");
  hub->publish(std::string("p1"), "tasks", std::nullopt, std::nullopt, {}, "t");
  hub->publish(std::string("p1"), "*", std::nullopt, std::nullopt, {}, "t");
  hub->publish(std::nullopt, "projects", std::nullopt, std::nullopt, {}, "t");
  hash::Hasher h;
  h.write_str("c/tasks?");
  h.write_str(hub->epoch());
  h.write_u64(7);
  h.write_u64(3);  // two "tasks" and the project's own "*"
  h.write_u64(1);
  h.write_u64(0xabcdef);
  const auto tag = compute(*hub, 7, 0xabcdef, tasks_of("p1"));
  EXPECT_EQ(tag, weak_form(h.finish()));
  // Three characters of opening, 16 digits and the closing quote: 3 + 16 + 1 = 20.
  ASSERT_EQ(tag.size(), 20u);
  EXPECT_TRUE(tag.starts_with("W/\"") && tag.ends_with("\"")) << tag;
  for (char c : tag.substr(3, 16)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << tag;
  EXPECT_EQ(weak_form(0xab), "W/\"00000000000000ab\"");

  // Without a project neither the project's counters nor a fingerprint count.
  EtagInput global{"projects", std::nullopt, {"tasks"}, {"projects"}, {"tasks.json"}};
  // The zeros hold the places of the project revision and the fingerprint, although this input
  // lists a project topic and the call passes 0xabcdef.
  hash::Hasher g;
  g.write_str("projects");
  g.write_str(hub->epoch());
  g.write_u64(7);
  g.write_u64(0);
  g.write_u64(1);
  g.write_u64(0);
  EXPECT_EQ(compute(*hub, 7, 0xabcdef, global), weak_form(g.finish()));
}

TEST(Etag, MovesWithWhatTheListReadsOnly) {
  auto hub = bus::create(64);
  auto tag = [&](std::uint64_t generation = 0, std::uint64_t files = 1) {
    return compute(*hub, generation, files, tasks_of("p1"));
  };
  const struct {
    const char* what;
    std::optional<std::string> project;  // of the notice
    const char* entity;
    bool moves;
  } notices[] = {
      {"a listed topic of the project", "p1", "tasks", true},
      {"the same topic of another project", "p2", "tasks", false},
      {"a topic the list does not read", "p1", "outline", false},
      {"the project as a whole", "p1", "*", true},
      {"another project as a whole", "p2", "*", false},
      {"a listed global topic", std::nullopt, "projects", true},
      {"another global topic", std::nullopt, "workspace", false},
      {"everything", std::nullopt, "*", true},
  };
  // The tag is read again before each notice because the hub keeps the earlier ones; a row tests
  // its own step, not the running total.
  for (const auto& n : notices) {
    const auto before = tag();
    hub->publish(n.project, n.entity, std::nullopt, std::nullopt, {}, "t");
    EXPECT_EQ(tag() != before, n.moves) << n.what;
  }
  const auto now = tag();
  EXPECT_EQ(tag(), now);
  EXPECT_NE(tag(1), now) << "the store generation";
  EXPECT_NE(tag(0, 2), now) << "the files fingerprint";
  // Only the key makes the difference here: compute never reads the list of files, so leaving it
  // empty has no effect.
  EXPECT_NE(compute(*hub, 0, 1, EtagInput{"c/tasks?x=1", "p1", {"tasks", "state"}, {"projects"}, {}}), now)
      << "the key";
  // Another run of the service (another hub) never answers an old tag.
  auto other = bus::create(64);
  // Both hubs are new and their counters agree, so the epoch alone has to tell the tags apart.
  EXPECT_NE(compute(*other, 0, 1, tasks_of("p1")), compute(*bus::create(64), 0, 1, tasks_of("p1")));
}

TEST(Etag, WithTheDatabaseInUseATagLivesOneThirtySecondPeriod) {
  auto hub = bus::create(8);
  clock::ManualClock clk(1'700'000'020'000);  // 10 s into a period
  change_tracker::set_database_pool_configured(true);
  const auto a = compute(*hub, 0, 0, tasks_of("p1"));
  // Stops one millisecond before 1700000040 s, the next multiple of 30.
  clk.advance(19'999);
  EXPECT_EQ(compute(*hub, 0, 0, tasks_of("p1")), a);
  clk.advance(1);  // the next period
  const auto b = compute(*hub, 0, 0, tasks_of("p1"));
  EXPECT_NE(b, a);
  // With the switch off the time is no longer hashed, so the tag differs from b and then stays put
  // for a whole minute.
  change_tracker::set_database_pool_configured(false);
  const auto files = compute(*hub, 0, 0, tasks_of("p1"));
  EXPECT_NE(files, b);
  clk.advance(60'000);
  EXPECT_EQ(compute(*hub, 0, 0, tasks_of("p1")), files);
}

}  // namespace
}  // namespace rez::etag
