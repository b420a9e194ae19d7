// The start-up carry-over of project overlays to the six sections, over a
// real projects root with a version-21 workspace document, called directly
// and through a real kivd start (twice).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "bin/kivd/fixture.hpp"
#include "project/config/store.hpp"
#include "project/layout/sweep.hpp"
#include "project/project_store/project.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;

// A workspace of the four early sections, before the upgrade that moved
// the coding type to the six.
const char* kEarlyWorkspace = R"({"version":21,"projectTypes":[{"id":"coding","label":"Coding","family":"coding",
  "sections":[{"id":"ai","label":"AI"},{"id":"uiux","label":"UI/UX"},{"id":"planning","label":"Planning"},
              {"id":"tech","label":"Tech"}],
  "views":[{"id":"tasks","label":"Tasks","section":"planning"},{"id":"git","label":"Git","section":"tech"}]}]})";

// Keeps REZ_STORE_FORMAT at "1" while the object lives. The destructor removes the variable and
// does not restore an earlier value, so these objects should not be nested.
struct PlainFormat_sweep {
  PlainFormat_sweep() { rez::env::set_process("REZ_STORE_FORMAT", "1"); }
  ~PlainFormat_sweep() { rez::env::unset_process("REZ_STORE_FORMAT"); }
};

// Saves a project as it would stand before the sweep; a null `overlay` leaves it without a layout.
// `overlay` must be valid JSON, as the parse result is dereferenced directly. The ASSERTs leave
// only this helper, so the calling test runs on after a failure here.
void early_project(const fs::path& root, const std::string& id, const std::string& type, const char* overlay) {
  project::Project p;
  p.meta.id = id;
  p.meta.title = id;
  p.meta.domain = "coding";
  p.meta.project_type = type;
  if (overlay) {
    auto o = json::from_value<layout::LayoutOverlay>(*json::parse(overlay));
    ASSERT_TRUE(o) << o.error().detail();
    p.layout = *o;
  }
  ASSERT_TRUE(project::save(root, p));
}

// Names "planning" twice, as a relabelled section and as the section of an added view, so the
// carry-over has to change both places.
const char* kPlanningOverlay =
    R"({"base":"type","sections":[{"id":"planning","label":"Planning it"}],
        "views":{"add":[{"id":"notes","label":"Notes","section":"planning"}]}})";

// Checks the saved overlay as text and as a record. The search includes the quotes, so it finds
// the old section id but not the label "Planning it".
void expect_carried(const fs::path& root, const std::string& id) {
  auto p = project::get(root, id);
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_TRUE(p->layout);
  const std::string text = json::write(json::to_value(*p->layout));
  EXPECT_EQ(text.find("\"planning\""), std::string::npos) << text;
  ASSERT_EQ(p->layout->views.add.size(), 1u);
  EXPECT_EQ(p->layout->views.add[0].section, std::optional<std::string>("plan"));
}

// Reads the flag back through a store of its own and not the one the sweep obtained from
// store_for. A workspace that fails to load gives false as well.
bool sweep_pending(const fs::path& root) {
  config::WorkspaceStore fresh(root);
  auto w = config::load_workspace(fresh);
  return w && w->layout_sweep_pending;
}

// Nanoseconds, so that two writes within the same second can still differ: 5 s and 7 ns give
// 5000000007. A failed stat gives -1.
std::int64_t mtime_ns(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Each project takes another way through the sweep: p1 is rewritten, bare has no overlay,
// elsewhere has an unknown type and broken cannot be parsed.
TEST(LayoutSweep, CarriesOverlaysAndClearsTheFlag) {
  PlainFormat_sweep plain;
  testing::TempDir dir;
  const fs::path root = dir.path();
  testing::write_file(root / "workspace.json", kEarlyWorkspace);
  early_project(root, "p1", "coding", kPlanningOverlay);
  early_project(root, "bare", "coding", nullptr);
  // A type the document lacks: mapped without the type, which leaves this
  // overlay as it is.
  early_project(root, "elsewhere", "gone", kPlanningOverlay);
  fs::create_directories(root / "broken");
  // Must neither fail the sweep nor keep the flag set, which the checks on `n` and on
  // sweep_pending below cover.
  testing::write_file(root / "broken" / "project.json", "{not json");
  const auto bare_before = mtime_ns(root / "bare" / "project.json");
  const std::string elsewhere = testing::read_file(root / "elsewhere" / "project.json");

  auto n = layout::sweep_overlays(root);
  ASSERT_TRUE(n) << n.error().message;
  // Only p1 counts: for bare and elsewhere the edit returns before anything is marked to be saved.
  EXPECT_EQ(*n, 1u);
  expect_carried(root, "p1");
  EXPECT_EQ(testing::read_file(root / "elsewhere" / "project.json"), elsewhere);
  EXPECT_EQ(mtime_ns(root / "bare" / "project.json"), bare_before);
  EXPECT_FALSE(sweep_pending(root));
  const auto after = mtime_ns(root / "p1" / "project.json");
  // With the flag cleared, the sweep returns 0 right after loading the workspace, so p1's file
  // must keep its modification time.
  auto again = layout::sweep_overlays(root);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(mtime_ns(root / "p1" / "project.json"), after);
}

// Covers the leftover path: the mapped copy is dropped when it does not build over its type, and
// the stored overlay is never assigned.
TEST(LayoutSweep, AnOverlayThatWouldNotResolveIsLeftAndTheFlagStays) {
  PlainFormat_sweep plain;
  testing::TempDir dir;
  const fs::path root = dir.path();
  testing::write_file(root / "workspace.json", kEarlyWorkspace);
  // Adds "git", which the type has: the carried overlay does not resolve.
  early_project(root, "p1", "coding",
                R"({"base":"type","sections":[{"id":"planning","label":"P"}],
                    "views":{"add":[{"id":"git","label":"Mine","section":"planning"}]}})");
  const std::string before = testing::read_file(root / "p1" / "project.json");
  auto n = layout::sweep_overlays(root);
  // A leftover is no error: the sweep succeeds with 0 rewritten, and the flag stays set so that
  // the next start tries again.
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(testing::read_file(root / "p1" / "project.json"), before);
  EXPECT_TRUE(sweep_pending(root));
}

// Through the service: the first start carries p1 over, the second writes
// nothing.
TEST(LayoutSweep, RunsAtStartOnce) {
  kivd_fixture::Home home;
  const fs::path root = home.root();
  fs::create_directories(root);
  {
    // Needed only while this process writes the files; the service gets the variable through `env`
    // below.
    PlainFormat_sweep plain;
    testing::write_file(root / "workspace.json", kEarlyWorkspace);
    early_project(root, "p1", "coding", kPlanningOverlay);
  }
  const std::vector<std::string> args{"--data-dir", home.data().string(), "--root", root.string(), "--port", "0"};
  const std::map<std::string, std::string> env{{"MACHINE_TOKEN", kivd_fixture::kToken}, {"REZ_STORE_FORMAT", "1"}};
  auto start = [&] {
    // The second start would otherwise find the first one's kivd.json. On the first start there
    // may be nothing to remove, which is not an error.
    fs::remove(home.data() / "kivd.json");
    kivd_fixture::Child k(home, args, env);
    auto info = kivd_fixture::wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    ASSERT_TRUE(kivd_fixture::wait_healthy(kivd_fixture::port_of(*info))) << k.err();
    kivd_fixture::settle();
    k.signal(SIGINT);
    // Waiting for the exit also means that the checks after `start()` read files this service can
    // no longer be writing.
    EXPECT_EQ(k.wait(), 0) << k.err().substr(0, 2000);
  };
  start();
  expect_carried(root, "p1");
  EXPECT_FALSE(sweep_pending(root));
  // Taken between the two starts, so an unchanged time afterwards shows that the second one did
  // not rewrite p1.
  const auto first = mtime_ns(root / "p1" / "project.json");
  start();
  EXPECT_EQ(mtime_ns(root / "p1" / "project.json"), first);
}

}  // namespace
}  // namespace rez
