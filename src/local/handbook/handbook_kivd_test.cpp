// The handbook through the real kivd: seeding at start, the index, a page
// created, read, patched with ifHash and kept across a restart, a shipped
// page deleted (still gone after a restart) and reset, and images served
// only from regular files with their headers.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;
using rez::testing::read_file;
using rez::testing::write_file;

// Joins status and error text, so that one comparison checks both and a failure prints both.
std::string status_and_error(const Answer& a) { return std::to_string(a.status) + " " + str(a.json(), "error"); }

// Follows one handbook folder through two server runs: the first seeds it, edits a new page and
// deletes a shipped one, and the second must find both changes still in force before the reset
// brings the shipped page back.
TEST(HandbookOverHttp, SeededEditedDeletedResetAndKeptAcrossARestart) {
  rez::testing::TempDir shared;
  // The folder belongs to `shared`, which outlives both servers, so the second run starts from
  // what the first one left on disk.
  const auto folder = shared / "handbook";
  const std::map<std::string, std::string> env = {{"REZ_HANDBOOK_DIR", folder.string()}};
  std::string first_id;
  std::string entry_hash;
  {
    Served svc(env);
    ASSERT_TRUE(svc.healthy) << svc.k.err();
    EXPECT_TRUE(std::filesystem::exists(folder / "handbook.json"));
    EXPECT_TRUE(std::filesystem::exists(folder / ".seed.json"));
    Answer idx = svc.call("GET", "/api/handbook");
    ASSERT_EQ(idx.status, 200u) << idx.body;
    const json::Value index = idx.json();
    const auto& groups = member(index, "groups").as_array();
    ASSERT_GE(groups.size(), 2u) << idx.body;
    EXPECT_EQ(str(groups[0], "id"), "getting-started");
    EXPECT_EQ(str(groups[1], "id"), "projects");
    // The id is picked before the test creates a page of its own, so it names a seeded one. The
    // deletion mark and the reset further down need a page that ships with the program.
    for (const auto& g : groups)
      for (const auto& s : member(g, "subgroups").as_array())
        if (first_id.empty() && !member(s, "entries").as_array().empty())
          first_id = str(member(s, "entries").as_array()[0], "id");
    ASSERT_FALSE(first_id.empty());

    const std::string note =
        R"({"id":"platform/handbook/bar-note","title":"Bar note","status":"built","body":"alpha beta"})";
    EXPECT_EQ(svc.call("POST", "/api/handbook/entry", note).status, 201u);
    // The same body sent twice must not overwrite the page: the first request creates it, the
    // second gets a conflict.
    EXPECT_EQ(status_and_error(svc.call("POST", "/api/handbook/entry", note)), "409 exists");
    Answer got = svc.call("GET", "/api/handbook/entry?id=platform/handbook/bar-note");
    ASSERT_EQ(got.status, 200u) << got.body;
    const auto file = folder / "platform/handbook/bar-note.md";
    // The hash is checked against an independent tool, which shows that it is the SHA-256 of the
    // file's bytes on disk. The first 64 characters of the output are the hex digest; the file
    // name follows.
    EXPECT_EQ(str(got.json(), "hash"), rez::testing::run_shell("sha256sum '" + file.string() + "'").out.substr(0, 64));
    const std::string put = R"({"id":"platform/handbook/bar-note","title":"Bar note 2","ifHash":")" +
                            str(got.json(), "hash") + "\"}";
    Answer updated = svc.call("PUT", "/api/handbook/entry", put);
    ASSERT_EQ(updated.status, 200u) << updated.body;
    // Repeats the request with the hash from before the first update. That update changed the
    // file, so the hash is stale, and the refusal must carry the current one for the caller to go
    // on from.
    Answer stale = svc.call("PUT", "/api/handbook/entry", put);
    EXPECT_EQ(stale.status, 409u);
    EXPECT_EQ(json::write(stale.json()),
              R"({"error":"hash mismatch","hash":")" + str(updated.json(), "hash") + "\"}");

    // The query decodes to `BAR Note`, which differs from the stored title in case only.
    Answer hits = svc.call("GET", "/api/handbook/search?q=BAR%20Note");
    ASSERT_EQ(hits.status, 200u) << hits.body;
    const json::Value found = hits.json();
    ASSERT_FALSE(member(found, "hits").as_array().empty()) << hits.body;
    // Two encoded spaces count as no query at all.
    EXPECT_EQ(status_and_error(svc.call("GET", "/api/handbook/search?q=%20%20")), "400 q is required");
    EXPECT_EQ(status_and_error(svc.call("GET", "/api/handbook/entry")), "400 id is required");

    Answer del = svc.call("DELETE", "/api/handbook/entry?id=" + first_id);
    ASSERT_EQ(del.status, 200u) << del.body;
    EXPECT_EQ(json::write(del.json()), R"({"ok":true})");
    // Reads the record from disk, not through the server: the mark `deleted` is what later starts
    // have to go by to leave the page out.
    auto record = json::parse(read_file(folder / ".seed.json"));
    ASSERT_TRUE(record);
    EXPECT_EQ(str(*record, first_id), "deleted");
  }
  // The second start seeds the same folder again. The edited title must survive it, and the
  // deleted page must stay away until it is reset.
  Served again(env);
  ASSERT_TRUE(again.healthy) << again.k.err();
  EXPECT_EQ(str(again.call("GET", "/api/handbook/entry?id=platform/handbook/bar-note").json(), "title"), "Bar note 2");
  EXPECT_EQ(again.call("GET", "/api/handbook/entry?id=" + first_id).status, 404u);
  Answer reset = again.call("POST", "/api/handbook/reset", R"({"id":")" + first_id + "\"}");
  ASSERT_EQ(reset.status, 200u) << reset.body;
  EXPECT_EQ(member(reset.json(), "bundled"), json::Value(true));
  EXPECT_EQ(again.call("GET", "/api/handbook/entry?id=" + first_id).status, 200u);
}

TEST(HandbookOverHttp, ImagesOnlyFromRegularFilesWithTheirHeaders) {
  rez::testing::TempDir shared;
  const auto folder = shared / "handbook";
  Served svc({{"REZ_HANDBOOK_DIR", folder.string()}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  // No such files exist, yet the expected answer is 400 and not 404: the path itself is refused,
  // first for its `..` and then for its extension.
  EXPECT_EQ(status_and_error(svc.call("GET", "/api/handbook/asset?path=a/b/../c.png")),
            "400 'a/b/../c.png' is not an image beside a handbook page (group/subgroup/file.png)");
  EXPECT_EQ(status_and_error(svc.call("GET", "/api/handbook/asset?path=a/b/c.txt")),
            "400 'a/b/c.txt' is not an image (png, webp, jpg, gif or svg)");
  EXPECT_EQ(status_and_error(svc.call("GET", "/api/handbook/asset")), "400 path is required");
  // The lengths are given because the second part begins with zero bytes; built as a plain C
  // string it would be empty. The 16 bytes are only the start of a PNG, enough to compare what is
  // served.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8);
  write_file(folder / "platform/handbook/x.png", png);
  Answer a = svc.call("GET", "/api/handbook/asset?path=platform/handbook/x.png");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.body, png);
  EXPECT_EQ(a.header("content-type").value_or(""), "image/png");
  // nosniff stops a browser from guessing another type, and the sandbox policy keeps scripts in an
  // image such as an SVG from running when it is opened directly.
  EXPECT_EQ(a.header("x-content-type-options").value_or(""), "nosniff");
  EXPECT_EQ(a.header("content-security-policy").value_or(""), "sandbox; default-src 'none'; style-src 'unsafe-inline'");
  // The same name as a link to another file is not served from the link.
  write_file(shared / "elsewhere.png", "not the handbook's");
  // The regular file has to go first, since create_symlink fails when the name is taken.
  std::filesystem::remove(folder / "platform/handbook/x.png");
  std::filesystem::create_symlink(shared / "elsewhere.png", folder / "platform/handbook/x.png");
  Answer linked = svc.call("GET", "/api/handbook/asset?path=platform/handbook/x.png");
  EXPECT_EQ(linked.status, 404u) << linked.body;
  // Beyond the status, the answer must not carry the link target's content.
  EXPECT_EQ(linked.body.find("not the handbook's"), std::string::npos);
}

// kivd killed at any moment of its start's seed: the next start seeds what
// is missing again and leaves the person's edit as it is; the record always
// parses.
TEST(HandbookOverHttp, AStartKilledWhileSeedingIsSeededAgainAndKeepsAnEdit) {
  rez::testing::TempDir shared;
  const auto folder = shared / "handbook";
  const std::map<std::string, std::string> env = {{"REZ_HANDBOOK_DIR", folder.string()}};
  std::vector<std::string> ids;
  {
    Served svc(env);
    ASSERT_TRUE(svc.healthy) << svc.k.err();
    Answer idx = svc.call("GET", "/api/handbook");
    ASSERT_EQ(idx.status, 200u) << idx.body;
    for (const auto& g : member(idx.json(), "groups").as_array())
      for (const auto& sub : member(g, "subgroups").as_array())
        for (const auto& e : member(sub, "entries").as_array()) ids.push_back(str(e, "id"));
    // With three or more ids, the edited page ids[0] and the two removed pages ids[1] and
    // ids.back() are different pages.
    ASSERT_GE(ids.size(), 3u) << idx.body;
    Answer got = svc.call("GET", "/api/handbook/entry?id=" + ids[0]);
    ASSERT_EQ(got.status, 200u) << got.body;
    Answer mine = svc.call("PUT", "/api/handbook/entry",
                           R"({"id":")" + ids[0] + R"(","title":"Mine","ifHash":")" + str(got.json(), "hash") + "\"}");
    ASSERT_EQ(mine.status, 200u) << mine.body;
  }
  // What a first seed stopped half way leaves: some pages not yet written
  // and no record.
  std::filesystem::remove(folder / ".seed.json");
  const auto missing = folder / (ids[1] + ".md");
  const auto gone_too = folder / (ids.back() + ".md");
  // remove returns false for a file that is not there, so these checks also prove that both pages
  // had been seeded as .md files.
  ASSERT_TRUE(std::filesystem::remove(missing)) << missing;
  ASSERT_TRUE(std::filesystem::remove(gone_too)) << gone_too;
  // The delays spread the kill over the start, from at once to 150 ms in. Each round has a fresh
  // home but the same handbook folder, so whatever one killed start leaves is what the next one
  // meets.
  for (int delay_ms : {0, 5, 20, 60, 150}) {
    Home home;
    Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
            {{"REZ_HANDBOOK_DIR", folder.string()}, {"MACHINE_TOKEN", kToken}});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    k.signal(SIGKILL);
    // An exit by signal is reported as 128 plus its number, here 128 + 9 = 137. Any other value
    // would mean the process ended on its own before the kill.
    EXPECT_EQ(k.wait(), 128 + SIGKILL) << delay_ms;
    // An early kill may leave no record, which is fine; one that exists must be complete JSON.
    if (std::filesystem::exists(folder / ".seed.json"))
      EXPECT_TRUE(json::parse(read_file(folder / ".seed.json"))) << "killed after " << delay_ms << " ms";
  }
  Served again(env);
  ASSERT_TRUE(again.healthy) << again.k.err();
  // The record was removed after this edit, so the page has to be kept without an earlier entry to
  // compare it with.
  EXPECT_EQ(str(again.call("GET", "/api/handbook/entry?id=" + ids[0]).json(), "title"), "Mine");
  EXPECT_EQ(again.call("GET", "/api/handbook/entry?id=" + ids[1]).status, 200u);
  EXPECT_EQ(again.call("GET", "/api/handbook/entry?id=" + ids.back()).status, 200u);
  auto record = json::parse(read_file(folder / ".seed.json"));
  ASSERT_TRUE(record);
  // A page that was written again must have a string in the record. For the edited page a missing
  // entry is accepted, but not a deletion mark.
  EXPECT_TRUE(record->find(ids[1]) && record->find(ids[1])->is_string()) << json::write(*record);
  EXPECT_TRUE(!record->find(ids[0]) || str(*record, ids[0]) != "deleted") << json::write(*record);
  // The edit stays the person's: a later start still leaves it.
  again.stop();
  // Unlike the start before it, this one finds the record of a completed seed, and the edit must
  // survive that case too.
  Served third(env);
  ASSERT_TRUE(third.healthy) << third.k.err();
  EXPECT_EQ(str(third.call("GET", "/api/handbook/entry?id=" + ids[0]).json(), "title"), "Mine");
}

}  // namespace
}  // namespace rez
