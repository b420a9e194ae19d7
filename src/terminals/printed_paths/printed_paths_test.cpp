// Printed paths resolved against real folders, and against the folder a real
// terminal's program is in: its last OSC 7 report, else the folder of the
// terminal's foreground process.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "terminals/printed_paths/printed_paths.hpp"
#include "terminals/pty/pty.hpp"

namespace fs = std::filesystem;
namespace t = rez::terminals;
using namespace std::chrono_literals;

namespace {

// Expected paths are made canonical too, since the temporary folder may itself lie behind a
// symbolic link. This overload of canonical throws on a missing path, so the files must be created
// before these helpers are called.
std::optional<t::ResolvedPath> file(const fs::path& p) { return t::ResolvedPath{fs::canonical(p).string(), "file"}; }
std::optional<t::ResolvedPath> dir(const fs::path& p) { return t::ResolvedPath{fs::canonical(p).string(), "dir"}; }

}  // namespace

TEST(PrintedPaths, EachFormResolvesOrIsNone) {
  rez::testing::TempDir w, h;
  rez::testing::write_file(w / "a.txt", "a");
  rez::testing::write_file(w / "with space.txt", "b");
  rez::testing::write_file(h / "notes.md", "n");
  fs::create_directories(w / "sub");
  fs::create_symlink(w / "a.txt", w / "link");
  fs::create_symlink(w / "gone", w / "dangling");
  const std::string base = w.path().string();
  // Each entry is matched by index with the one in `want`, so a new form has to be added to both
  // lists at the same place. The second "a.txt" shows that a repeat keeps its own slot, and "link"
  // comes back as its target. The 1025 characters are one over the limit, the explicit length of 3
  // keeps the NUL inside the string, and /dev/null exists but is neither a regular file nor a
  // folder.
  const std::vector<std::string> printed = {
      "a.txt",  "  sub\t", "missing", "~",     "~/notes.md", "a.txt", "link",
      "dangling", (w / "a.txt").string(), "file://" + base + "/with%20space.txt", "file://" + base + "/%zz",
      "",       std::string(1025, 'a'), std::string("a\0b", 3), "/dev/null", "sub/../a.txt"};
  const std::vector<std::optional<t::ResolvedPath>> want = {
      file(w / "a.txt"), dir(w / "sub"), std::nullopt, dir(h.path()), file(h / "notes.md"), file(w / "a.txt"),
      file(w / "a.txt"), std::nullopt, file(w / "a.txt"), file(w / "with space.txt"), std::nullopt,
      std::nullopt, std::nullopt, std::nullopt, std::nullopt, file(w / "a.txt")};
  EXPECT_EQ(t::resolve_from(base, h.path().string(), printed), want);

  // No home: the "~" forms are none, the rest still resolve.
  auto no_home = t::resolve_from(base, std::nullopt, {"~", "~/notes.md", "a.txt"});
  EXPECT_EQ(no_home, (std::vector<std::optional<t::ResolvedPath>>{std::nullopt, std::nullopt, file(w / "a.txt")}));
  // No folder: every entry is none, the list keeps its length.
  EXPECT_EQ(t::resolve_from(std::nullopt, h.path().string(), {"a.txt", "/"}),
            (std::vector<std::optional<t::ResolvedPath>>(2)));
}

TEST(PrintedPaths, FromTheFolderTheTerminalsProgramIsIn) {
  rez::testing::TempDir w;
  rez::testing::write_file(w / "a.txt", "a");
  rez::testing::write_file(w / "sub/b.txt", "b");
  rez::testing::write_file(w / "elsewhere/c.txt", "c");
  // The shell changes folder some time after the spawn returns, so the folder is polled, up to 200
  // times with 20 ms between, about four seconds. On a timeout the last folder seen is returned,
  // which lets the failed comparison print it.
  const auto wait_for = [](const std::string& id, const std::string& want) {
    std::optional<std::string> now;
    for (int i = 0; i < 200; ++i) {
      now = rez::pty::current_folder(id);
      if (now && fs::path(*now) == fs::path(want)) break;
      std::this_thread::sleep_for(20ms);
    }
    return now.value_or("<none>");
  };
  // Canonical, because the folder read from a running process has its symbolic links resolved and
  // is compared with this as text.
  const std::string base = fs::canonical(w.path()).string();

  // Its last OSC 7 report wins over the folder its shell is in.
  rez::pty::SpawnSpec osc7;
  osc7.program = "sh";
  // With `sh -c`, the first argument after the script becomes $0, so printf reports base/elsewhere
  // while the shell itself sits in sub. The sleep keeps the program alive while the folder is
  // read.
  osc7.args = {"-c", "cd sub; printf '\\033]7;file://localhost%s\\007' \"$0\"; sleep 30", base + "/elsewhere"};
  osc7.cwd = base;
  ASSERT_TRUE(rez::pty::spawn_terminal("pp-osc7", osc7, false));
  EXPECT_EQ(wait_for("pp-osc7", base + "/elsewhere"), base + "/elsewhere");
  // b.txt exists only in sub, the shell's real folder, so none for it proves that the report was
  // the base used.
  EXPECT_EQ(t::resolve_printed_paths("pp-osc7", {"c.txt", "b.txt"}),
            (std::vector<std::optional<t::ResolvedPath>>{file(w / "elsewhere/c.txt"), std::nullopt}));

  // Without a report: the foreground process's folder, not the one it was opened in.
  rez::pty::SpawnSpec plain;
  plain.program = "sh";
  plain.args = {"-c", "cd sub && sleep 30"};
  plain.cwd = base;
  ASSERT_TRUE(rez::pty::spawn_terminal("pp-plain", plain, false));
  EXPECT_EQ(wait_for("pp-plain", base + "/sub"), base + "/sub");
  // From sub, "../a.txt" climbs to the file in base, while the bare "a.txt" is none: it would
  // resolve only if the opening folder were still used.
  EXPECT_EQ(t::resolve_printed_paths("pp-plain", {"b.txt", "../a.txt", "a.txt"}),
            (std::vector<std::optional<t::ResolvedPath>>{file(w / "sub/b.txt"), file(w / "a.txt"), std::nullopt}));

  // An id that was never spawned has no folder, so its single path still gets one entry, holding
  // none.
  EXPECT_EQ(rez::pty::current_folder("pp-none"), std::nullopt);
  EXPECT_EQ(t::resolve_printed_paths("pp-none", {"a.txt"}), (std::vector<std::optional<t::ResolvedPath>>(1)));
  rez::pty::close_terminal("pp-osc7");
  rez::pty::close_terminal("pp-plain");
}
