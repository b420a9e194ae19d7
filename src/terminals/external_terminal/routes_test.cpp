// POST /api/terminal/external/open and GET /api/terminal/external through
// the real control plane, over a real git repository with a linked
// worktree. gnome-terminal cannot exist here: a fake on PATH stands in for
// it and logs the folder it ran in and its arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/text/text.hpp"
#include "app/control_plane/in_process.hpp"
#include "project/config/store.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives a string's bare text, another value's JSON, and "none" for a missing member, so a failed
// expectation shows what came instead of reading through a null pointer.
std::string str_external_terminal_routes(const json::Value* v) { return v && v->is_string() ? v->as_string() : v ? json::write(*v) : "none"; }

// Each test gets its own tools folder with the fake in it. A test posts a request, then calls
// ran_in to wait for the log the fake writes and to clear it for the next request.
class ExternalOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv gives null for an unset variable, and a std::string cannot be built from null.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    bin_ = fs::canonical(tools_.path());
    log_ = bin_ / "ran.log";
    // The log's first line is the pwd= line and one arg= line follows for each argument; ran_in
    // relies on that order. The braces send it all through one redirection, so each run replaces
    // the log.
    testing::write_file(bin_ / "gnome-terminal",
                        "#!/bin/sh\n{ echo \"pwd=$PWD\"; for a in \"$@\"; do echo \"arg=$a\"; done; } > '" +
                            log_.string() + "'\n");
    ::chmod((bin_ / "gnome-terminal").c_str(), 0755);
    // The fake's folder comes first, so it is found ahead of a real gnome-terminal. The system
    // folders stay for the shell and for git.
    rez::env::set_process("PATH", (bin_.string() + ":/usr/bin:/bin").c_str());
    rez::env::set_process("REZ_STORE_FORMAT", "1");
  }
  void TearDown() override { rez::env::set_process("PATH", old_path_.c_str()); }

  // The folder the fake ran in, once it has run.
  std::string ran_in() {
    // The answer may come back before the fake has written its log, so the file is polled every 20
    // ms for up to five seconds.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      const auto lines = testing::read_lines(log_);
      if (!lines.empty()) {
        // Removed so that the next case cannot take this run for its own, and so that the check
        // for a missing log at the end means something.
        fs::remove(log_);
        // Cuts the four characters of "pwd=": "pwd=/tmp/x" gives "/tmp/x".
        return lines[0].substr(4);
      }
      std::this_thread::sleep_for(20ms);
    }
    return "(did not run)";
  }

  // Owns the folder that bin_ and log_ point into.
  testing::TempDir tools_;
  fs::path bin_, log_;
  std::string old_path_;
};

// All cases use one project: the repository p1 with a linked worktree beside it, and a folder
// outside both that a link inside the repository leads to.
TEST_F(ExternalOpen, FoldersOfProjectsWorktreesAndTheFileBrowser) {
  testing::TempDir code;
  // The route answers with resolved paths and the cases compare them as text, so the expected
  // paths are resolved as well.
  const fs::path repo = fs::canonical(code.path()) / "p1";
  const fs::path side = fs::canonical(code.path()) / "p1-side";
  const fs::path outside = fs::canonical(code.path()) / "elsewhere";
  fs::create_directories(repo / "sub");
  fs::create_directories(outside);
  testing::write_file(repo / "file.txt", "x");
  testing::write_file(outside / "f.txt", "x");
  // By its name this link lies inside the repository, by its target outside. The case "link/f.txt"
  // shows that the target counts.
  fs::create_directory_symlink(outside, repo / "link");
  // A commit needs a name and an email, and the machine running the test may have none set.
  const std::string git = "git -C '" + repo.string() + "' -c user.name=t -c user.email=t@t ";
  // The empty commit comes first to give the new worktree something to check out. The worktree's
  // folder is p1-side and its branch is side, and the cases name it both ways.
  ASSERT_EQ(testing::run_shell("git init -q '" + repo.string() + "' && " + git + "commit -q --allow-empty -m one && " +
                               git + "worktree add -q '" + side.string() + "' -b side")
                .code,
            0);
  control_plane::InProcess plane;
  auto made = plane.call("POST", "/api/projects",
                         R"({"id":"p1","title":"P1","projectType":"coding","folder":")" + repo.string() + R"("})");
  ASSERT_EQ(made.status, 200) << made.body;

  const std::string gt = (bin_ / "gnome-terminal").string();
  // The cases also show that blanks around values are trimmed, that an array body and an unknown
  // field like "line" are read as if nothing was given, and that absolute wins over a projectId
  // sent with it.
  struct Case {
    std::string body;
    int status;
    std::string want;  // the folder opened, or the refusal's sentence
  } cases[] = {
      {R"({"projectId":"p1"})", 200, repo.string()},
      {R"({"projectId":" p1 ","path":"."})", 200, repo.string()},
      {R"({"projectId":"p1","path":"sub"})", 200, (repo / "sub").string()},
      {R"({"projectId":"p1","path":"file.txt"})", 200, repo.string()},
      {R"({"projectId":"p1","path":"sub/not-yet.txt"})", 200, (repo / "sub").string()},
      {R"({"projectId":"p1","worktree":"side"})", 200, side.string()},
      {R"({"projectId":"p1","worktree":"p1-side","terminal":" auto "})", 200, side.string()},
      {R"({"absolute":true,"path":")" + (outside / "f.txt").string() + R"("})", 200, outside.string()},
      {R"({"absolute":true,"path":")" + outside.string() + R"(","projectId":"p1"})", 200, outside.string()},
      {R"({})", 400, "projectId is required"},
      {R"([])", 400, "projectId is required"},
      {R"({"path":"sub","line":3})", 400, "projectId is required"},
      {R"({"projectId":"   "})", 400, "projectId is required"},
      {R"({"projectId":"nope"})", 404, "no such project: nope"},
      {R"({"projectId":"p1","path":"../elsewhere"})", 400, "path: '../elsewhere' leads outside " + repo.string()},
      {R"({"projectId":"p1","path":"link/f.txt"})", 400, "path: 'link/f.txt' leads outside " + repo.string()},
      {R"({"projectId":"p1","worktree":"zzz"})", 400, "'zzz' is not a worktree of this project's repository"},
      {R"({"absolute":true})", 400, "path is required"},
      {R"({"absolute":true,"path":"rel"})", 400, "path must be an absolute folder"},
      {R"({"absolute":true,"path":"/a\nb"})", 400, "path must be an absolute folder"},
      {R"({"absolute":true,"path":")" + (outside / "gone").string() + R"("})", 400,
       (outside / "gone").string() + " does not exist"},
      {R"({"projectId":"p1","terminal":"xterm"})", 400, "'xterm' is not a terminal REZ knows"},
  };
  for (const auto& c : cases) {
    auto r = plane.call("POST", "/api/terminal/external/open", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    const json::Value v = r.json();
    if (c.status != 200) {
      // For a refusal the sentence is compared and the loop moves on, without waiting five seconds
      // for a run that must not come.
      EXPECT_EQ(str_external_terminal_routes(v.find("error")), c.want) << c.body;
      continue;
    }
    // The whole answer is compared as text, so the order of its keys counts as much as their
    // values.
    EXPECT_EQ(json::write(v), R"({"ok":true,"terminal":{"id":"gnome-terminal","label":"GNOME Terminal"},"dir":")" +
                                  c.want + R"(","command":[")" + gt + R"(","--working-directory=)" + c.want +
                                  R"("],"fellBack":false,"note":null})")
        << c.body;
    // The answer only says which folder was opened; the log shows where the program really ran.
    EXPECT_EQ(ran_in(), c.want) << c.body;
  }
  // ran_in has removed the log of each successful case, so a file found here would come from a
  // refused one.
  EXPECT_FALSE(fs::exists(log_)) << "a refusal starts nothing";
}

// Goes from no pin to a pin on a missing program. The list then keeps the pin under "preferred",
// while "opens" names the terminal that would really start.
TEST_F(ExternalOpen, ThePinnedTerminalAndWhatAPressOpens) {
  control_plane::InProcess plane;
  auto list = plane.call("GET", "/api/terminal/external");
  ASSERT_EQ(list.status, 200) << list.body;
  json::Value v = list.json();
  EXPECT_EQ(str_external_terminal_routes(v.find("os")), "linux");
  EXPECT_EQ(str_external_terminal_routes(v.find("preferred")), "auto");
  EXPECT_EQ(json::write(*v.find("opens")), R"({"id":"gnome-terminal","label":"GNOME Terminal"})");

  // Pinned to konsole, which this computer lacks.
  auto& store = config::store_for(plane.root());
  // The whole document is loaded, changed in one field and saved, so its other settings keep their
  // values.
  auto w = config::load_workspace(store);
  ASSERT_TRUE(w) << w.error().message;
  w->terminal.external_terminal = "konsole";
  ASSERT_TRUE(links::save_workspace(store, *w));
  v = plane.call("GET", "/api/terminal/external").json();
  EXPECT_EQ(str_external_terminal_routes(v.find("preferred")), "konsole");
  EXPECT_EQ(json::write(*v.find("opens")), R"({"id":"gnome-terminal","label":"GNOME Terminal"})");
  testing::TempDir d;
  const std::string dir = fs::canonical(d.path()).string();
  auto r = plane.call("POST", "/api/terminal/external/open", R"({"absolute":true,"path":")" + dir + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  v = r.json();
  // A pin that is not installed is no refusal: the status stays 200, and fellBack with note tell
  // that another terminal was used.
  EXPECT_EQ(json::write(*v.find("fellBack")), "true");
  EXPECT_EQ(str_external_terminal_routes(v.find("note")), "Konsole is not installed here; opened in GNOME Terminal instead");
  EXPECT_EQ(ran_in(), dir);
}

}  // namespace
}  // namespace rez
