// rezdev's artifact commands as a child process over a real plain project:
// content from stdin, the answers on stdout, refusals on stderr with exit 1.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/need.hpp"

namespace fs = std::filesystem;
namespace json = rez::json;
using rez::testing::rezdev;

TEST(ArtifactsCli, WriteReadRemoveAndResolveInside) {
  REZ_NEED_REZDEV();
  rez::testing::TempDir t;
  rez::testing::write_file(t / "p/project.json", R"({"meta":{"id":"p","title":"P","domain":"coding"}})");
  const std::string root = "'" + t.path().string() + "'";

  // The backslash counts as a folder separator, so the file lands in notes/, a folder the test has
  // not made. The single quotes keep the backslash literal.
  auto w = rezdev("project artifact write " + root + " p 'notes\\plan.md'", "# plan\n");
  ASSERT_EQ(w.code, 0) << w.err;
  auto where = json::parse(w.out);
  ASSERT_TRUE(where && where->is_object()) << w.out;
  // canonical throws for a missing path, so this line also shows that the file was written.
  EXPECT_EQ(fs::path(where->find("location")->as_string()), fs::canonical(t / "p/notes/plan.md"));

  auto r = rezdev("project artifact read " + root + " p notes/plan.md");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)->find("content")->as_string(), "# plan\n");

  // docs/a.md does not exist: resolving needs no file, and the answer is compared as plain text
  // with the path under the project folder.
  auto in = rezdev("project resolve-inside " + root + " p docs/a.md");
  ASSERT_EQ(in.code, 0) << in.err;
  EXPECT_EQ(json::parse(in.out)->find("path")->as_string(), (t / "p/docs/a.md").string());

  auto gone = rezdev("project artifact remove " + root + " p 'notes\\plan.md'");
  ASSERT_EQ(gone.code, 0) << gone.err;
  EXPECT_FALSE(fs::exists(t / "p/notes/plan.md"));

  // Each row is refused for its own reason: climbing out, an absolute path, a drive path, a file
  // that is not there, and an unknown verb with the right number of arguments. The wording differs
  // between them, so the whole of stderr is compared, newline included.
  const std::pair<std::string, std::string> refused[] = {
      {"project artifact write " + root + " p ../up.md", "artifact path must stay inside the project: ../up.md\n"},
      {"project artifact read " + root + " p /etc/passwd", "artifact path must stay inside the project\n"},
      {"project resolve-inside " + root + " p 'C:\\x'", "path 'C:\\x' must stay inside the project\n"},
      {"project artifact read " + root + " p missing.md", "read missing.md: No such file or directory\n"},
      {"project artifact copy " + root + " p a.md", "usage: rezdev project artifact write|read|remove ROOT ID PATH\n"},
  };
  for (const auto& [args, err] : refused) {
    auto ran = rezdev(args);
    EXPECT_EQ(ran.code, 1) << args;
    EXPECT_EQ(ran.err, err) << args;
  }
}
