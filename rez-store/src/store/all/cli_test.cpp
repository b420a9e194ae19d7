// The store's rezdev families over real folders, run as a child process:
// a batch that cannot stage its second file, an index opened and refreshed
// twice, large and small files through the blob store.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/testing/testing.hpp"
#include "base/testing/need.hpp"
#include "store/text/rezdev_runner.hpp"

namespace fs = std::filesystem;
using rez::testing::read_file;
using rez::testing::write_file;

namespace {

using rez::store::testing::Outcome;

Outcome rezdev_all_cli(const std::string& args, const std::string& input = "") {
  return rez::store::testing::run_rezdev(args, input);
}

// Keeps a path with blanks together as one argument in the args string. The path must not hold a
// single quote itself.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Searches the whole tree, because a batch may stage files in any of its target folders. Staging
// files are known by ".tmp." in their names.
bool has_staging_file(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(".tmp.") != std::string::npos) return true;
  return false;
}

class StoreCli : public ::testing::Test {
 protected:
  void SetUp() override {
    REZ_NEED(rez::store::testing::rezdev_built(), "rezdev", "the build (scripts/build)");
  }
};

TEST_F(StoreCli, BatchWhoseSecondTargetCannotBeStagedChangesNothing) {
  rez::testing::TempDir t;
  fs::path p = t / "proj";
  write_file(p / "tasks/a.md", "old\n");
  // A plain file named docs makes it impossible to create the folder docs/prd, so the second write
  // of the batch must fail while the first is valid on its own.
  write_file(p / "docs", "a file where a folder is needed");
  Outcome r = rezdev_all_cli("batch " + quoted(p),
                     R"([{"path":"tasks/a.md","text":"new\n"},{"path":"docs/prd/x.md","text":"x"}])");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Not a directory\n");
  // The first write had nothing wrong with it, yet its target keeps the old text: one failing
  // entry holds back the whole batch.
  EXPECT_EQ(read_file(p / "tasks/a.md"), "old\n");
  EXPECT_FALSE(has_staging_file(p));

  // tasks/b.md was never created, so this also shows that removing an absent file does not fail
  // the batch.
  Outcome ok = rezdev_all_cli("batch " + quoted(p), R"([{"path":"tasks/a.md","text":"new\n"},{"path":"tasks/b.md","remove":true}])");
  EXPECT_EQ(ok.code, 0) << ok.err;
  // The stamp differs from run to run, so only the start of the output is compared; rfind with
  // position 0 is a prefix test.
  EXPECT_EQ(ok.out.rfind("{\"outcomes\":[{\"written\":true,\"stamp\":{\"mtime_ns\":", 0), 0u) << ok.out;
  EXPECT_EQ(read_file(p / "tasks/a.md"), "new\n");
  EXPECT_EQ(rezdev_all_cli("batch " + quoted(p), R"([{"path":"../x.md","text":"x"}])").err,
            "'../x.md' is not a safe store path\n");
}

TEST_F(StoreCli, IndexRefreshQuarantinesAndThenFindsEverythingUnchanged) {
  rez::testing::TempDir t;
  fs::path tasks = t / "proj/tasks";
  for (int i = 1; i <= 3; ++i)
    write_file(tasks / ("t" + std::to_string(i) + ".md"),
               "---\nid: t" + std::to_string(i) + "\nkind: task\ntitle: T\nrank: a" + std::to_string(i) + "\n---\n");
  // The byte 0xff never occurs in UTF-8. It stands on the third line of the file, which is the
  // line number expected in the quarantine entry.
  write_file(tasks / "bad.md", "---\nid: bad\ntitle: \xff\n---\n");
  // Written well before the refreshes, so that matching stamps are trusted.
  const auto past = fs::file_time_type::clock::now() - std::chrono::seconds(30);
  for (const auto& e : fs::directory_iterator(tasks)) fs::last_write_time(e.path(), past);

  Outcome opened = rezdev_all_cli("index open " + quoted(t.path()) + " proj");
  EXPECT_EQ(opened.out, "{\"path\":\"" + (t / ".rez/index/proj/index.sqlite").string() +
                            "\",\"user_version\":1,\"journal_mode\":\"wal\"}\n");

  // Shared by both refreshes, since a quarantined file must be reported again even when nothing
  // has changed.
  const std::string quarantined = "\"quarantined\":[{\"id\":\"bad\",\"path\":\"" + (tasks / "bad.md").string() +
                                  "\",\"line\":3,\"message\":\"the file is not valid UTF-8\"}]";
  Outcome first = rezdev_all_cli("index refresh " + quoted(t.path()) + " proj");
  EXPECT_EQ(first.code, 0) << first.err;
  // The count of 4 includes the quarantined file along with the three good records.
  EXPECT_NE(first.out.find("\"removed\":[]," + quarantined + ",\"files\":4,"), std::string::npos) << first.out;
  for (const char* id : {"\"t1\"", "\"t2\"", "\"t3\""}) EXPECT_NE(first.out.find(id), std::string::npos) << id;

  // The whole output is compared this time: the three good records count as unchanged, and the bad
  // one shows only under quarantined and in the file count.
  Outcome second = rezdev_all_cli("index refresh " + quoted(t.path()) + " proj");
  EXPECT_EQ(second.out, "{\"added\":[],\"updated\":[],\"removed\":[]," + quarantined +
                            ",\"files\":4,\"failed\":[],\"busy_new\":[],\"duplicates\":[],\"touched\":0,\"unchanged\":3}\n");

  EXPECT_EQ(rezdev_all_cli("index open " + quoted(t.path()) + " Proj").err, "'Proj' is not a project id\n");
}

TEST_F(StoreCli, LargeImagesBecomeBlobsAndSmallOnesStayInPlace) {
  rez::testing::TempDir t;
  // 0x89 cannot start a UTF-8 character, so `blob read` leaves out its text field for this
  // content. The edge size is exactly 256 * 1024 bytes.
  const std::string big(300000, '\x89'), edge(262144, '\x89');
  Outcome put = rezdev_all_cli("blob put " + quoted(t.path()) + " proj/assets/cover.png", big);
  ASSERT_EQ(put.code, 0) << put.err;
  // The opening `{"blob":"` is 9 characters long, and a SHA-256 digest in hex takes the next 64.
  const std::string digest = put.out.substr(9, 64);
  EXPECT_EQ(put.out, "{\"blob\":\"" + digest + "\"}\n");
  EXPECT_FALSE(fs::exists(t / "proj/assets/cover.png"));
  // Blobs are filed in a subfolder named after the first two digits of their digest.
  EXPECT_EQ(read_file(t / ".rez/blobs" / digest.substr(0, 2) / digest), big);
  EXPECT_EQ(read_file(t / "proj/assets/cover.png.ptr.json"),
            "{\n  \"rezBlob\": 1,\n  \"sha256\": \"" + digest +
                "\",\n  \"size\": 300000,\n  \"mime\": \"image/png\",\n  \"name\": \"cover.png\"\n}\n");
  EXPECT_EQ(rezdev_all_cli("blob read " + quoted(t.path()) + " proj/assets/cover.png").out,
            "{\"size\":300000,\"sha256\":\"" + digest + "\"}\n");

  // Content of exactly 262144 bytes still stays in place and gets no pointer file, which pins the
  // limit from below.
  EXPECT_EQ(rezdev_all_cli("blob put " + quoted(t.path()) + " proj/assets/edge.png", edge).out, "{\"blob\":null}\n");
  EXPECT_EQ(read_file(t / "proj/assets/edge.png"), edge);
  EXPECT_FALSE(fs::exists(t / "proj/assets/edge.png.ptr.json"));

  // Removing the blobs but not the pointer file gives the state of a machine that knows of the
  // image without having its content.
  fs::remove_all(t / ".rez/blobs");
  Outcome missing = rezdev_all_cli("blob read " + quoted(t.path()) + " proj/assets/cover.png");
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "cover.png is a large file this machine has not fetched yet (blob " + digest +
                             "); it arrives with sync\n");
}

}  // namespace
