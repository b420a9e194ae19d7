// Redaction and leaving files out in a real data repository: the unpushed
// commits rewritten (ids of untouched commits kept, authors, dates and
// messages byte for byte), the pushed ones never, the working files and
// .kivignore as the person would find them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/testing.hpp"
#include "sync/git/git.hpp"
#include "sync/guard/detect.hpp"
#include "sync/guard/rewrite.hpp"

namespace rez::guard {
namespace {

namespace fs = std::filesystem;
using sync::git::GitCall;
using testing::read_file;
using testing::write_file;

struct Repo {
  testing::TempDir t;
  fs::path dir = t / "p";
  GitCall call{dir};
  int n = 0;
  Repo() {
    fs::create_directories(dir);
    call.set_identity("Rez", "rez@x");
    git({"init", "-q", "-b", "main"});
  }
  std::string git(const std::vector<std::string>& args) {
    auto r = sync::git::exec_text(call, args);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : "";
  }
  // A commit by a fixed author at a fixed time, with a two-line message.
  std::string commit(const std::string& path, const std::string& text) {
    write_file(dir / path, text);
    git({"add", "-A"});
    ++n;
    GitCall as = call;
    const std::string date = "2026-01-0" + std::to_string(n) + "T10:00:00+02:00";
    as.add_env("GIT_AUTHOR_NAME", "Ann (1a2b3c4d)").add_env("GIT_AUTHOR_EMAIL", "1a2b3c4d@sync.rez.local");
    as.add_env("GIT_AUTHOR_DATE", date).add_env("GIT_COMMITTER_NAME", "Bob");
    as.add_env("GIT_COMMITTER_EMAIL", "b@x").add_env("GIT_COMMITTER_DATE", date);
    auto r = sync::git::exec_text(as, {"commit", "-q", "-m", "change " + std::to_string(n) + "\n\nREZ-Actor: person"});
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return git({"rev-parse", "HEAD"});
  }
  std::vector<std::string> history() {
    auto out = git({"rev-list", "--reverse", "HEAD"});
    std::vector<std::string> ids;
    for (std::size_t i = 0; i + 40 <= out.size(); i += 41) ids.push_back(out.substr(i, 40));
    return ids;
  }
  std::string meta(const std::string& rev) { return git({"log", "-1", "--format=%an|%ae|%aI|%cn|%ce|%cI|%B", rev}); }
};

GuardHit hit(std::string path, std::string value) {
  GuardHit h;
  h.path = std::move(path);
  h.rule = "token";
  h.value = std::move(value);
  return h;
}

const std::string kValue = "ghp_Zq8xV2mN4bT7kL9pR3sW6yH1jC5dF0gA";

TEST(GuardRewrite, RedactsUnpushedCommitsAndTheWorkingFile) {
  Repo r;
  const std::string c1 = r.commit("a.md", "one\n");
  r.git({"update-ref", "refs/remotes/rez-usb/main", c1});  // what the target has
  const std::string c2 = r.commit("a.md", "two\n");
  const std::string c3 = r.commit("docs/key.sh", "#!/bin/sh\nTOKEN=" + kValue + "\n");
  ASSERT_EQ(::chmod((r.dir / "docs/key.sh").c_str(), 0755), 0);
  r.git({"add", "-A"});
  r.git({"commit", "-q", "--amend", "--no-edit", "--reset-author"});
  (void)c3;
  const std::string c4 = r.commit("b.md", "keep " + kValue + " here too\n");
  const std::string c5 = r.commit("docs/key.sh", "#!/bin/sh\nTOKEN=" + kValue + "\necho " + kValue + "\n");
  const auto before = r.history();
  ASSERT_EQ(before.size(), 5u);
  std::vector<std::string> metas;
  for (const auto& c : before) metas.push_back(r.meta(c));

  auto n = redact_hits(r.call, {"refs/remotes/rez-usb/main"}, {hit("docs/key.sh", kValue), hit("docs/key.sh", kValue)});
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 3u);  // the commit that added the file and every later one
  const auto after = r.history();
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[0], c1);
  EXPECT_EQ(after[1], c2);
  for (std::size_t i = 2; i < 5; ++i) EXPECT_NE(after[i], before[i]);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(r.meta(after[i]), metas[i]) << i;
  // The value is gone from every version of that file, not from b.md (not chosen).
  EXPECT_EQ(r.git({"log", "-p", "--", "docs/key.sh"}).find(kValue), std::string::npos);
  EXPECT_NE(r.git({"show", "HEAD:b.md"}).find(kValue), std::string::npos);
  EXPECT_EQ(read_file(r.dir / "docs/key.sh"), "#!/bin/sh\nTOKEN=[redacted by REZ]\necho [redacted by REZ]\n");
  EXPECT_EQ(r.git({"ls-tree", "HEAD", "docs/key.sh"}).substr(0, 6), "100755");
  EXPECT_TRUE(fs::status(r.dir / "docs/key.sh").permissions() == (fs::perms::owner_all | fs::perms::group_read |
                                                                     fs::perms::group_exec | fs::perms::others_read |
                                                                     fs::perms::others_exec));
  // The index follows the new tip: nothing staged, nothing changed.
  EXPECT_EQ(r.git({"status", "--porcelain"}), "");
  (void)c4;
  (void)c5;

  // Again: nothing left to change.
  auto again = redact_hits(r.call, {"refs/remotes/rez-usb/main"}, {hit("docs/key.sh", kValue)});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(r.history(), after);

  auto outside = redact_hits(r.call, {}, {hit("../x", kValue)});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "../x is not a path REZ will change");
}

TEST(GuardRewrite, LeavesFilesOutOfSync) {
  Repo r;
  const std::string c1 = r.commit("pushed.md", "x\n");
  r.git({"update-ref", "refs/remotes/rez-usb/main", c1});
  r.commit("notes/a[1]*.env", "TOKEN=" + kValue + "\n");
  r.commit("notes/b.md", "fine\n");
  write_file(r.dir / ".kivignore", "kg/");  // no final line feed

  // A file the target has cannot be left out: nothing changes.
  const auto before = r.history();
  auto refused = leave_out(r.call, {"refs/remotes/rez-usb/main"}, {"pushed.md"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "pushed.md is already on the target, so leaving it out of sync now would delete it on your other machines. "
            "Redact the secret in it instead, or say it is not a secret");
  EXPECT_EQ(read_file(r.dir / ".kivignore"), "kg/");
  EXPECT_EQ(r.history(), before);

  // A ref the target does not have yet counts as holding nothing.
  auto n = leave_out(r.call, {"refs/remotes/rez-usb/main", "refs/remotes/rez-none/main"}, {"notes/a[1]*.env"});
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(r.history()[0], c1);
  EXPECT_EQ(r.git({"ls-tree", "-r", "--name-only", "HEAD"}), "notes/b.md\npushed.md");
  EXPECT_TRUE(fs::exists(r.dir / "notes/a[1]*.env"));  // the working file stays
  EXPECT_EQ(read_file(r.dir / ".kivignore"), "kg/\n/notes/a\\[1\\]\\*.env\n");
  EXPECT_NE(read_file(r.dir / ".git/info/exclude").find("/notes/a\\[1\\]\\*.env"), std::string::npos);
  // git itself now ignores exactly that file.
  EXPECT_EQ(r.git({"status", "--porcelain"}), "?? .kivignore");
  write_file(r.dir / "notes/a1x.env", "other\n");
  EXPECT_EQ(r.git({"status", "--porcelain"}), "?? .kivignore\n?? notes/a1x.env");

  auto twice = leave_out(r.call, {"refs/remotes/rez-usb/main"}, {"notes/a[1]*.env"});
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, 0u);
  EXPECT_EQ(read_file(r.dir / ".kivignore"), "kg/\n/notes/a\\[1\\]\\*.env\n");
}

TEST(GuardRewrite, IgnoreLines) {
  struct Case {
    std::string path, line;
  } cases[] = {
      {"docs/key.md", "/docs/key.md"}, {"a*b?[c]\\d", "/a\\*b\\?\\[c\\]\\\\d"},
      {"!x", "/\\!x"},                 {"#x", "/\\#x"},
      {"a!#", "/a!#"},
  };
  for (const auto& c : cases) EXPECT_EQ(ignore_line(c.path), c.line) << c.path;
}

}  // namespace
}  // namespace rez::guard
