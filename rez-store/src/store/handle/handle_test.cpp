/*
 * Exercises handles against real temporary roots: how stamps are seeded and bounded, how an index
 * that fails to open recovers, which folders count as projects, and what remains after a root is
 * forgotten. Registries live for the whole process, so the tests use a new temporary root each and
 * do not meet each other's handles. Time comes from a manual clock where stamps are compared, and
 * environment switches are unset again after use.
 */
#include "base/env/env.hpp"
#include "store/handle/handle.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/clock/clock.hpp"
#include "base/testing/testing.hpp"

using namespace rez::store;
namespace fs = std::filesystem;
using rez::testing::write_file;

namespace {
std::string stamp_at(std::uint64_t wall, int counter = 0) { return hlc::format(wall, counter, "abcd1234"); }
}  // namespace

TEST(StoreHandle, StampsSeedFromTheIndexAndIgnoreFarFutureStamps) {
  rez::testing::TempDir t;
  const std::uint64_t now = 1'800'000'000'000;
  // Time stands still unless the test moves it, so the wall times below can be compared exactly.
  rez::clock::ManualClock clock(static_cast<std::int64_t>(now));
  auto h = projects::open_store(t.path(), "p1");
  ASSERT_TRUE(h) << h.error();
  auto idx = store_handle::shared_index(**h);
  ASSERT_TRUE(idx) << idx.error();
  index::IndexUpsert u;
  u.row.id = "a";
  // The indexed stamp is 5 seconds ahead of the clock, with counter 7. It has to be in the index
  // before the first next_stamp, which is when seeding happens.
  u.row.hlc = stamp_at(now + 5000, 7);
  ASSERT_TRUE(index::apply(**idx, "tasks", {u}, {}));

  auto first = store_handle::next_stamp(**h);
  auto parsed = hlc::parse(first);
  ASSERT_TRUE(parsed);
  // The clock's own time is behind the seed, so the wall part stays at the seed's and the counter
  // goes from 7 to 8.
  EXPECT_EQ(parsed->wall, now + 5000);
  EXPECT_EQ(parsed->counter, 8);
  EXPECT_EQ(parsed->device, (*h)->registry->device_id);

  // The limit is one day, 86,400,000 ms. One millisecond more is ignored and the wall time stays
  // at now + 5000; exactly one day is taken over.
  store_handle::observe_stamp(**h, stamp_at(now + 86'400'001));
  EXPECT_EQ(hlc::parse(store_handle::next_stamp(**h))->wall, now + 5000);
  store_handle::observe_stamp(**h, stamp_at(now + 86'400'000));
  EXPECT_EQ(hlc::parse(store_handle::next_stamp(**h))->wall, now + 86'400'000);

  auto other = store_handle::stamp_for_project(std::string("p1"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->second, (*h)->registry->device_id);
  // An id that no registry holds gives nullopt and is not opened on the way.
  EXPECT_EQ(store_handle::stamp_for_project(std::string("nope")), std::nullopt);
  EXPECT_EQ(store_handle::stamp_for_project(std::nullopt), std::nullopt);

  // Same registry and handle on the next lookup; close drops the index only.
  auto again = projects::open_store(t.path(), "p1");
  EXPECT_EQ(again->get(), h->get());
  store_handle::close(**h);
  EXPECT_FALSE((*h)->index);
  EXPECT_TRUE(store_handle::shared_index(**h));
}

TEST(StoreHandle, IndexOpenFailureIsReportedAndRetried) {
  rez::testing::TempDir t;
  auto h = projects::open_store(t.path(), "p2");
  ASSERT_TRUE(h) << h.error();
  // The index needs a folder at this path, so a plain file there makes the opening fail.
  write_file(t / ".rez/index", "a file in the way");
  auto bad = store_handle::shared_index(**h);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("open the index of p2: ", 0), 0u) << bad.error();
  fs::remove(t / ".rez/index");
  // The same handle succeeds once the file is gone, which shows that the failure was not cached.
  EXPECT_TRUE(store_handle::shared_index(**h));

  // Refused for its capital letter; the lowercase "rez" would be refused as a reserved name.
  auto refused = projects::open_store(t.path(), "Rez");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "project id 'Rez' may only contain lowercase letters, digits, '-' and '_', and not be one of workspace, "
            "session, rez (the projects folder keeps those)");
  auto lock = store_handle::lock_folder(**h);
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_TRUE(fs::exists(t / "p2/.local/lock"));
}

TEST(StoreHandle, ProjectFolderProbesAndSwitches) {
  rez::testing::TempDir t;
  // Has a rez.json but a reserved name, so it is still no project.
  write_file(t / "workspace/rez.json", "{}");
  // A folder named rez.json must not pass for the file.
  fs::create_directories(t / "dirjson/rez.json");
  write_file(t / "app/rez.json", "{}");
  EXPECT_FALSE(projects::has_project_file(t.path(), "workspace"));
  EXPECT_FALSE(projects::has_project_file(t.path(), "dirjson"));
  EXPECT_TRUE(projects::has_project_file(t.path(), "app"));
  EXPECT_EQ(*projects::open_project_at(t.path(), "dirjson"), std::nullopt);
  EXPECT_TRUE(projects::open_project_at(t.path(), "app")->has_value());

  EXPECT_TRUE(projects::in_project_folder(t / "app/1/2/3/4/5/f.md"));      // sixth ancestor is the project
  EXPECT_FALSE(projects::in_project_folder(t / "app/1/2/3/4/5/6/f.md"));  // seventh
  auto w = projects::write_in_project(t / "app/docs/a.md", "x");
  ASSERT_TRUE(w);
  EXPECT_TRUE(*w);
  // A path outside a project is a successful result holding false, with nothing written; an error
  // would mean that a write was tried and failed.
  auto outside = projects::write_in_project(t / "loose/a.md", "x");
  ASSERT_TRUE(outside);
  EXPECT_FALSE(*outside);
  EXPECT_FALSE(fs::exists(t / "loose/a.md"));

  // The match is exact: neither a capital nor a trailing space is forgiven.
  for (auto [value, want] : {std::pair{"counter", true}, {"Counter", false}, {"counter ", false}}) {
    rez::env::set_process("REZ_STORE_IDS", value);
    EXPECT_EQ(is_counter_ids(), want) << value;
  }
  rez::env::unset_process("REZ_STORE_IDS");
  EXPECT_FALSE(is_counter_ids());

  // With neither variable nor file, the newer layout is the default.
  EXPECT_TRUE(store_format(t.path()));
  write_file(t / ".rez/format", "1\n");
  // "3" is not a value the switch knows, so the file's "1" decides and the result is false. The
  // "2" that follows does override the file.
  rez::env::set_process("REZ_STORE_FORMAT", "3");
  EXPECT_FALSE(store_format(t.path()));
  rez::env::set_process("REZ_STORE_FORMAT", "2");
  EXPECT_TRUE(store_format(t.path()));
  rez::env::unset_process("REZ_STORE_FORMAT");
}

// A root made for the while is let go whole: its stores closed, its
// registry dropped, so the next open of that folder starts afresh.
TEST(StoreHandle, AForgottenRootKeepsNoRegistryNorOpenStore) {
  rez::testing::TempDir t;
  write_file(t / "app/rez.json", "{}");
  auto opened = projects::open_project_at(t.path(), "app");
  ASSERT_TRUE(opened && *opened);
  const HandlePtr h = **opened;
  // Holding the old registry keeps its memory in use, so the new one cannot get the same address
  // and the pointer comparison further down means something.
  auto before = open_cached(t.path());
  ASSERT_TRUE(before);
  EXPECT_EQ(open_projects(*before).size(), 1u);
  forget_root(t.path() / "");  // another spelling of the same root
  EXPECT_TRUE(open_projects(*before).empty());
  auto after = open_cached(t.path());
  ASSERT_TRUE(after);
  EXPECT_NE(after->get(), before->get());
  EXPECT_TRUE(open_projects(*after).empty());
  forget_root(t / "never-opened");  // nothing to let go
}
