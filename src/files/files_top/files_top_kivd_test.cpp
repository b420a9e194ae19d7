// The Files panel's routes on the real program: its folders and spaces,
// the text save against its etag (eight clients racing on one file), the
// path guard against links that lead out, and who may use it at all.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json/write.hpp"
#include "fixture.hpp"

namespace rez::files_top {
namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;

// Writes `s` as a JSON string with its quotes and escapes, so that a path can be spliced into a
// request body as it stands.
std::string quoted(const std::string& s) { return json::write(json::Value(s)); }

TEST(FilesTopOnKivd, FoldersSpacesAndThePersonOnly) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  // The server's answer is compared with this as text, so links in the temporary folder's path are
  // resolved first.
  const std::string projects = fs::canonical(s.home.root()).string();

  const kf::Answer top = s.call("GET", "/api/fs/top");
  ASSERT_EQ(top.status, 200u) << top.body;
  EXPECT_EQ(kf::str(top.json(), "path"), projects);
  EXPECT_EQ(kf::str(top.json(), "source"), "default");
  const kf::Answer tree = s.call("GET", "/api/fs/tree");
  ASSERT_EQ(tree.status, 200u) << tree.body;
  // Searches the raw body, so the order of the keys and the lack of spaces are part of what is
  // checked.
  EXPECT_NE(tree.body.find(R"({"name":"p1","kind":"dir"})"), std::string::npos) << tree.body;

  // Every row is a request that must be refused. `error` needs to hold only the beginning of the
  // sentence, as in the "relative" row, which stops after the semicolon. "Home" with a capital
  // shows that space names are matched by case.
  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string error;  // the start of the refusal's sentence
  } cases[] = {
      {"GET", "/api/fs/tree?space=Home", "", 400,
       "unknown space 'Home'; use 'files', 'home', 'disk', 'drive:<path>' or leave it out"},
      {"POST", "/api/fs/create", R"({"path":"a.txt","kind":"file","space":"disk"})", 403,
       "the whole disk and attached drives are read-only here; change files there in the file manager, or under the "
       "home folder"},
      {"PUT", "/api/fs/top", R"({"path":"relative"})", 400, "'relative' is not a full path; "},
      {"GET", "/api/fs/tree?space=drive:/nowhere", "", 400,
       "'/nowhere' is not an attached drive (GET /api/fs/places lists them)"},
  };
  for (const auto& c : cases) {
    const kf::Answer a = s.call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
    EXPECT_TRUE(kf::str(a.json(), "error").starts_with(c.error)) << a.body;
  }
  // Leaves out `mkdirParents`, which then stays false. The "home" space is the `home` folder under
  // the fixture's directory, not the projects root that the default top folder points to.
  const kf::Answer made = s.call("POST", "/api/fs/create", R"({"path":"a.txt","kind":"file","space":"home"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  EXPECT_TRUE(fs::exists(s.home.dir / "home/a.txt"));
  EXPECT_EQ(s.call("GET", "/api/fs/tree?space=disk").status, 200u);
  const kf::Answer places = s.call("GET", "/api/fs/places");
  ASSERT_EQ(places.status, 200u) << places.body;
  EXPECT_EQ(kf::str(kf::member(places.json(), "disk"), "path"), "/");

  // The places the system keeps are never moved, and a project's own
  // documents are not saved over from here.
  const kf::Answer kept = s.call("POST", "/api/fs/rename", R"({"from":"p1","to":"p2"})");
  EXPECT_EQ(kept.status, 403u) << kept.body;
  EXPECT_TRUE(fs::exists(s.home.root() / "p1"));
  EXPECT_EQ(s.call("POST", "/api/fs/trash", R"({"path":"p1"})").status, 403u);
  // With the files root set to the projects folder, "p1/project.json" names the real project
  // document, so the 403 below concerns that file and not a path that leads nowhere.
  ASSERT_EQ(s.call("PUT", "/api/fs/root", R"({"path":)" + quoted(projects) + "}").status, 200u);
  const kf::Answer own = s.call("PUT", "/api/fs/file", R"({"path":"p1/project.json","content":"{}"})");
  EXPECT_EQ(own.status, 403u) << own.body;

  // The terminal credential is a tool whatever client it names.
  const std::string tc = s.terminal_credential();
  // Stops here when there is no credential, since a 403 for an empty one would prove nothing about
  // the terminal's rights.
  ASSERT_FALSE(tc.empty());
  for (const char* client : {"ui", "cli"}) {
    EXPECT_EQ(kf::call_as(s.port, tc, "GET", "/api/fs/top", "", client).status, 403u) << client;
    EXPECT_EQ(kf::call_as(s.port, tc, "PUT", "/api/fs/root", R"({"path":null})", client).status, 403u) << client;
  }
  EXPECT_EQ(kf::call_as(s.port, tc, "GET", "/api/fs/tree", "", "ui").status, 403u);
  // Nor does any grant.
  const std::string grant = s.grant_token("a1", R"(["sessions"])");
  ASSERT_FALSE(grant.empty());
  for (const char* target : {"/api/fs/top", "/api/fs/tree", "/api/fs/file?path=x"})
    EXPECT_EQ(kf::call_as(s.port, grant, "GET", target, "", "ui").status, 403u) << target;
  EXPECT_EQ(kf::call_as(s.port, grant, "PUT", "/api/fs/top", R"({"path":null})", "ui").status, 403u);
  // The project's place in the top folder.
  const kf::Answer where = s.call("GET", "/api/projects/p1/fs/where");
  ASSERT_EQ(where.status, 200u) << where.body;
  // Relies on the top folder still being the default: each PUT to /api/fs/top above was refused,
  // and the files root is set through another route.
  EXPECT_EQ(kf::str(where.json(), "rel"), "p1") << where.body;
}

TEST(FilesTopOnKivd, TextFilesUnderTheFilesRoot) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  const fs::path f = s.home.dir / "F";
  const fs::path out = s.home.dir / "outside";
  // The .git folder exists but holds no `config`, so the 403 expected below, rather than a 404,
  // shows that the refused name takes precedence over the missing file.
  fs::create_directories(f / "r/.git");
  fs::create_directories(out);
  // The target has to exist, or a refusal of out/hostname could be mistaken for a missing file.
  std::ofstream(out / "hostname") << "secret";
  fs::create_directory_symlink(out, f / "out");
  // The counterpart of `out`: a link whose target lies inside the root, which must go on working
  // for reads and saves.
  fs::create_directory_symlink(f / "r", f / "near");
  ASSERT_EQ(s.call("PUT", "/api/fs/root", R"({"path":)" + quoted(f.string()) + "}").status, 200u);

  const kf::Answer saved = s.call("PUT", "/api/fs/file", R"({"path":"n.txt","content":"one"})");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  // The etag is the SHA-256 of the content in lowercase hex, so it can be known beforehand, and a
  // save and a later read must report the same one.
  const std::string one = "7692c3ad3540bb803c020b3aee66cd8887123234ea0c6e7143c0add73ff431ed";  // sha256 of "one"
  EXPECT_EQ(kf::str(saved.json(), "etag"), one);
  EXPECT_TRUE(kf::member(saved.json(), "ok").as_bool());
  const kf::Answer read = s.call("GET", "/api/fs/file?path=n.txt");
  ASSERT_EQ(read.status, 200u) << read.body;
  EXPECT_EQ(kf::str(read.json(), "etag"), one);
  EXPECT_EQ(kf::str(read.json(), "content"), "one");

  // "00" can't be the hash of any content, so this save has to conflict. The 409 carries the hash
  // on disk in `current`, which is still that of "one" because nothing was written.
  const kf::Answer stale = s.call("PUT", "/api/fs/file", R"({"path":"n.txt","content":"two","etag":"00"})");
  EXPECT_EQ(stale.status, 409u) << stale.body;
  EXPECT_EQ(kf::str(stale.json(), "current"), one) << stale.body;
  // One byte over 2000 * 1000. The size in the message is rounded up: 2000001 / 1000 is 2000.001,
  // shown as 2001 KB, so it never reads as if the file were within the limit.
  const kf::Answer big =
      s.call("PUT", "/api/fs/file", R"({"path":"big.txt","content":")" + std::string(2000001, 'a') + "\"}");
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(kf::str(big.json(), "error"), "that file is 2001 KB; the Files view saves text up to 2000 KB");
  EXPECT_FALSE(fs::exists(f / "big.txt"));

  const std::string outside = "that path must be relative to the folder it is asked in and stay inside it";
  // Here the whole sentence must match, unlike in the test above. The same text is expected for a
  // plain ".." and for a link that leads out.
  struct Case {
    std::string target;
    unsigned status;
    std::string error;
  } cases[] = {
      {"/api/fs/file?path=../x", 400, outside},
      {"/api/fs/file?path=r/.git/config", 403, "'.git' is not part of what this panel shows"},
      {"/api/fs/file?path=out/hostname", 400, outside},
      {"/api/fs/stat?path=out/hostname", 400, outside},
      {"/api/fs/tree?path=out&space=files", 400, outside},
      {"/api/fs/file?path=missing", 404, "'missing' does not exist"},
  };
  for (const auto& c : cases) {
    const kf::Answer a = s.call("GET", c.target);
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
    EXPECT_EQ(kf::str(a.json(), "error"), c.error) << c.target;
  }
  // new.txt does not exist yet, so the guard can't rely on resolving the file itself; the link in
  // its parent folder has to be noticed before anything is created.
  EXPECT_EQ(s.call("PUT", "/api/fs/file", R"({"path":"out/new.txt","content":"x"})").status, 400u);
  EXPECT_FALSE(fs::exists(out / "new.txt"));
  // A link that stays inside keeps working.
  EXPECT_EQ(s.call("PUT", "/api/fs/file", R"({"path":"near/in.txt","content":"in"})").status, 200u);
  EXPECT_EQ(kf::str(s.call("GET", "/api/fs/file?path=near/in.txt").json(), "content"), "in");
  // A missing path is an ordinary answer for stat, 200 with `exists` false, while reading the same
  // path as a file gives 404.
  const kf::Answer missing = s.call("GET", "/api/fs/stat?path=missing");
  ASSERT_EQ(missing.status, 200u) << missing.body;
  EXPECT_FALSE(kf::member(missing.json(), "exists").as_bool());
}

// Eight clients save one file, each against the etag it read: a save is
// accepted only against the bytes then on disk, so the accepted saves form
// one chain (no two from the same etag) and every other answer is 409 with
// the hash on disk.
TEST(FilesTopOnKivd, EightClientsNeverLoseAnUpdate) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  const fs::path f = s.home.dir / "F";
  fs::create_directories(f);
  ASSERT_EQ(s.call("PUT", "/api/fs/root", R"({"path":)" + quoted(f.string()) + "}").status, 200u);
  // Saved without an etag, to give all clients a common first version to start from.
  ASSERT_EQ(s.call("PUT", "/api/fs/file", R"({"path":"one.txt","content":"start"})").status, 200u);

  // Guards `chain` while the clients run; the counters are atomic, and after the joins the map is
  // read without the lock.
  std::mutex mu;
  std::map<std::string, std::string> chain;  // etag saved against -> etag written
  std::atomic<int> conflicts{0}, odd{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&, c] {
      for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
        const kf::Answer got = s.call("GET", "/api/fs/file?path=one.txt");
        if (got.status != 200u) {
          // Still goes through ++n and the time check, so a failing server can't keep the loop
          // running past the deadline.
          ++odd;
          continue;
        }
        const std::string etag = kf::str(got.json(), "etag");
        // Client number and attempt number make every content unique, and so every etag. If a
        // content could come back, a later save from a repeated etag would be correct and yet be
        // counted as a fork.
        const std::string body = R"({"path":"one.txt","content":"client )" + std::to_string(c) + " save " +
                                 std::to_string(n) + R"(","etag":")" + etag + "\"}";
        const kf::Answer put = s.call("PUT", "/api/fs/file", body);
        if (put.status == 200u) {
          std::lock_guard lk(mu);
          // emplace() refuses a key it already holds, so a second accepted save against the same
          // etag, which would mean a lost update, ends up in `odd`.
          if (!chain.emplace(etag, kf::str(put.json(), "etag")).second) ++odd;  // two saves from one etag
        } else if (put.status == 409u && !kf::str(put.json(), "current").empty()) {
          ++conflicts;
        } else {
          ++odd;
        }
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(odd.load(), 0);
  // Without a single conflict the clients never really raced, and the checks on the chain would
  // show nothing.
  EXPECT_GT(conflicts.load(), 0);
  // The accepted saves are one unbroken chain from the first etag.
  std::string at = kf::str(s.call("GET", "/api/fs/file?path=one.txt").json(), "etag");
  // Turned round, etag written -> etag saved against, so that the chain can be walked from the
  // version now on disk.
  std::map<std::string, std::string> back;
  for (const auto& [from, to] : chain) back.emplace(to, from);
  std::size_t steps = 0;
  // Ends at the hash of "start", which no client wrote. With saves start -> A -> B, the walk goes
  // from B to A to start in 2 steps, equal to the chain's 2 entries; a save off this path would
  // leave `steps` smaller.
  while (back.count(at)) {
    at = back[at];
    ++steps;
  }
  EXPECT_EQ(steps, chain.size());
}

}  // namespace
}  // namespace rez::files_top
