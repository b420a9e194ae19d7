// The design file routes through the real kivd: the read of a project
// without its file, the seed and its journal entry, a second seed, the
// Settings workspace, and a project that already has another design file.
#include <gtest/gtest.h>

#include <fstream>

#include "base/json/write.hpp"
#include "fixture.hpp"
#include "store/digest/digest.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
using namespace kivd_fixture;

// Runs the design routes over HTTP against a served kivd and compares the answers with the files
// on disk. Each test starts its own service and creates its own project, so neither depends on the
// other. Within a test the order matters: the read before the seed expects no file, and the later
// checks use what the seed wrote. This helper reads in binary, so sizes and hashes are taken from
// the exact bytes.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Joins status and body, so one comparison covers both and a failure prints both.
std::string said(const Answer& a) { return std::to_string(a.status) + " " + a.body; }

TEST(DesignFileOverHttp, ReadSeedAgainAndTheJournal) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  // The code folder of a project is its "repo" folder, and the design path is relative to that.
  const fs::path file = svc.home.root() / "p1/repo/docs/design/design.mdx";

  // Compares the raw body, so the order of the keys is fixed by this test as well.
  EXPECT_EQ(said(svc.call("GET", "/api/projects/p1/design")),
            R"(200 {"exists":false,"problems":[],"path":"docs/design/design.mdx","duplicates":[]})");

  const Answer seeded = svc.call("POST", "/api/projects/p1/design/seed", "{}");
  ASSERT_EQ(seeded.status, 200u) << seeded.body;
  const std::string written = slurp(file);
  ASSERT_FALSE(written.empty());
  const json::Value a = seeded.json();
  EXPECT_EQ(json::write(member(a, "ok")), "true");
  EXPECT_EQ(str(a, "path"), "docs/design/design.mdx");
  // Size and hash are worked out again from the file, so an answer that describes other bytes than
  // those on disk fails.
  EXPECT_EQ(num(a, "bytes"), static_cast<std::int64_t>(written.size()));
  EXPECT_EQ(str(a, "hash"), store::digest::sha256_hex(written));
  EXPECT_EQ(json::write(member(a, "problems")), "[]") << "the seeded template passes the whole check";

  EXPECT_EQ(said(svc.call("POST", "/api/projects/p1/design/seed", "{}")),
            R"(409 {"error":"exists","path":"docs/design/design.mdx","message":"docs/design/design.mdx exists already"})");
  // The refused second seed must leave the first file byte for byte the same.
  EXPECT_EQ(slurp(file), written);

  const json::Value read = svc.call("GET", "/api/projects/p1/design").json();
  EXPECT_EQ(json::write(member(read, "exists")), "true");
  EXPECT_EQ(json::write(member(read, "library")), R"(["web"])");
  // The read has to give the same hash as the seed for an unchanged file.
  EXPECT_EQ(str(read, "hash"), str(a, "hash"));
  EXPECT_EQ(json::write(member(read, "problems")), "[]");

  const json::Value log = svc.call("GET", "/api/projects/p1/changelog").json();
  const json::Value& entries = member(log, "entries");
  ASSERT_TRUE(entries.is_array() && !entries.as_array().empty()) << json::write(log);
  // The seed's entry has to be the newest one, though a refused seed and a read came after it.
  const json::Value& last = entries.as_array().back();
  EXPECT_EQ(str(last, "tool"), "design_seed");
  EXPECT_EQ(json::write(member(last, "args")), R"({"path":"docs/design/design.mdx"})");

  // Both pseudo projects are refused with 400 and a sentence of their own, for the read and the
  // seed alike; an unknown project is a plain 404 below.
  for (const char* pseudo : {"__settings__", "__global__"}) {
    EXPECT_EQ(said(svc.call("GET", std::string("/api/projects/") + pseudo + "/design")),
              R"(400 {"error":"the Settings workspace has no design file"})");
    EXPECT_EQ(said(svc.call("POST", std::string("/api/projects/") + pseudo + "/design/seed", "{}")),
              R"(400 {"error":"the Settings workspace has no design file"})");
  }
  EXPECT_EQ(svc.call("GET", "/api/projects/nope/design").status, 404u);
}

TEST(DesignFileOverHttp, AnotherDesignFileStopsTheSeed) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p2","title":"P2"})").status, 200u);
  const fs::path code = svc.home.root() / "p2/repo";
  fs::create_directories(code / "notes");
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the request is sent.
  std::ofstream(code / "notes/d.mdx") << "---\nkind: design\n---\n\n# Old design\n";

  const Answer refused = svc.call("POST", "/api/projects/p2/design/seed", "{}");
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(str(refused.json(), "error"), "duplicate");
  EXPECT_EQ(str(refused.json(), "path"), "notes/d.mdx");
  // The refusal has to come before any folder is made for the new file.
  EXPECT_FALSE(fs::exists(code / "docs/design"));
  const json::Value read = svc.call("GET", "/api/projects/p2/design").json();
  // The read does not refuse; it lists the other file.
  EXPECT_EQ(json::write(member(read, "duplicates")), R"(["notes/d.mdx"])");
}

}  // namespace
}  // namespace rez
