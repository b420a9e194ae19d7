// The terminal settings import reads only regular files of the allowed
// folders (links resolved before the check, the last part never a link),
// within the size limit; the font list comes from the machine's fontconfig
// (fonts-dejavu-core is installed by the set-up script).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "lib/ipc/commands.hpp"
#include "lib/ipc/terminal_settings.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = rez::json;
using rez::testing::ScopedEnv;
using rez::testing::write_file;
namespace ts = rez::ipc::terminal_settings;

// Folds the three outcomes into one string for the tables below. The "text " prefix keeps a file
// whose content is "null" or starts with "error" apart from the other two outcomes.
std::string read_terminal_settings(std::string_view kind, std::string_view name) {
  auto out = ts::import_read(kind, name);
  if (!out) return "error " + out.error();
  return *out ? "text " + **out : "null";
}

// Points the home folder at a temporary one and clears the variables that could lead the lookup to
// the real user's files. home must stay the first member, since h takes its path while it is being
// constructed.
class Import : public ::testing::Test {
 protected:
  rez::testing::TempDir home;
  ScopedEnv h{"HOME", home.path().string()};
  ScopedEnv profile{"USERPROFILE", std::nullopt};
  ScopedEnv config{"XDG_CONFIG_HOME", std::nullopt};
  fs::path ghostty() const { return home.path() / ".config" / "ghostty"; }
};

TEST_F(Import, GhosttyFilesAreFoundInItsFolderAndNowhereElse) {
  // With only "config" present it is the one read; once "config.ghostty" exists as well, the first
  // case below expects that one instead.
  write_file(ghostty() / "config", "plain");
  EXPECT_EQ(read_terminal_settings("ghostty", "config"), "text plain");
  write_file(ghostty() / "config.ghostty", "preferred");
  write_file(ghostty() / "themes" / "Night Owl", "night");
  write_file(ghostty() / "extra" / "keys.conf", "keys");
  write_file(home.path() / "outside.conf", "outside");
  // This folder's name begins with "ghostty", so its case fails if the containment test ever
  // compares strings instead of components.
  write_file(home.path() / ".config" / "ghostty-other" / "x", "sibling");
  const std::string outside = (home.path() / "outside.conf").string();
  // Refused and missing files both give "null"; only a name of unknown form, such as "colors",
  // gives an error. The NUL case is put together from std::string pieces because a plain literal
  // would end at the NUL.
  struct Case {
    std::string name, want;
  } cases[] = {
      {"config", "text preferred"},
      {"theme:Night Owl", "text night"},
      {"theme:missing", "null"},
      {"theme:", "null"},
      {"theme:..", "null"},
      {"theme:../config", "null"},
      {"theme:a\\b", "null"},
      {"path:extra/keys.conf", "text keys"},
      {"include:" + ghostty().string() + "/extra/keys.conf", "text keys"},
      {"include:~/.config/ghostty/extra/keys.conf", "text keys"},
      {"include:" + outside, "null"},
      {"include:~/outside.conf", "null"},
      {"include:../outside.conf", "null"},
      {"include:" + ghostty().string() + "/../outside.conf", "null"},
      {"include:" + ghostty().string() + "-other/x", "null"},
      {"include:extra", "null"},
      {"include:", "null"},
      {"include:a" + std::string(1, '\0') + "b", "null"},
      {"colors", "error 'colors' is not something the Ghostty import reads"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_terminal_settings("ghostty", c.name), c.want) << c.name;
  EXPECT_EQ(read_terminal_settings("kitty", "config"), "error 'kitty' is not a terminal REZ imports from");

  // XDG_CONFIG_HOME moves the folder.
  rez::testing::TempDir xdg;
  write_file(xdg.path() / "ghostty" / "config", "xdg");
  // Takes over from the fixture's cleared variable until the end of the test, while the files
  // under the home folder still exist and must no longer be read.
  ScopedEnv moved("XDG_CONFIG_HOME", xdg.path().string());
  EXPECT_EQ(read_terminal_settings("ghostty", "config"), "text xdg");
}

TEST_F(Import, LinksOutOfTheFolderBigFilesAndNonTextCountAsNotThere) {
  rez::testing::TempDir elsewhere;
  write_file(elsewhere.path() / "secret", "secret");
  fs::create_directories(ghostty());
  // Two kinds of link are covered: this one is the last part of the path and fails at the open,
  // while the linked themes folder below resolves to a real path outside the Ghostty folder.
  fs::create_symlink(elsewhere.path() / "secret", ghostty() / "config.ghostty");
  fs::create_directory_symlink(elsewhere.path(), ghostty() / "themes");
  write_file(ghostty() / "config", "real");
  // The link is passed over for the next candidate; a linked folder leads out.
  EXPECT_EQ(read_terminal_settings("ghostty", "config"), "text real");
  // The file behind the link exists and is readable, so "null" can only come from the folder
  // check.
  EXPECT_EQ(read_terminal_settings("ghostty", "theme:secret"), "null");
  EXPECT_EQ(read_terminal_settings("ghostty", "path:themes/secret"), "null");

  // The pair brackets the limit: 262144 bytes are read and 262145 are not.
  write_file(ghostty() / "at-limit", std::string(ts::kMaxRead, 'a'));
  write_file(ghostty() / "over-limit", std::string(ts::kMaxRead + 1, 'a'));
  // The byte e9 opens a three-byte sequence in UTF-8 and nothing follows it, so the text is not
  // valid.
  write_file(ghostty() / "latin1", "caf\xe9");
  fs::create_directories(ghostty() / "folder");
  // Nobody writes to this FIFO, so a blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((ghostty() / "fifo").c_str(), 0600), 0);
  // The 5 is the length of the "text " prefix.
  EXPECT_EQ(read_terminal_settings("ghostty", "path:at-limit").size(), 5 + ts::kMaxRead);
  for (const char* name : {"path:over-limit", "path:latin1", "path:folder", "path:fifo"})
    EXPECT_EQ(read_terminal_settings("ghostty", name), "null") << name;
}

TEST_F(Import, WindowsTerminalSettingsComeFromTheFirstCandidateThatReads) {
  EXPECT_EQ(read_terminal_settings("windows-terminal", "settings"), "null");  // LOCALAPPDATA unset
  EXPECT_EQ(read_terminal_settings("windows-terminal", "config"), "error 'config' is not something the Windows Terminal import reads");
  rez::testing::TempDir local;
  ScopedEnv l("LOCALAPPDATA", local.path().string());
  EXPECT_EQ(read_terminal_settings("windows-terminal", "settings"), "null");
  // The candidates are filled in from the least to the most preferred, so each new file that can
  // be read has to displace the one before it.
  write_file(local.path() / "Microsoft" / "Windows Terminal" / "settings.json", "{\"unpackaged\":1}");
  EXPECT_EQ(read_terminal_settings("windows-terminal", "settings"), "text {\"unpackaged\":1}");
  write_file(local.path() / "Packages" / "Microsoft.WindowsTerminalPreview_8wekyb3d8bbwe" / "LocalState" / "settings.json",
             "{\"preview\":1}");
  EXPECT_EQ(read_terminal_settings("windows-terminal", "settings"), "text {\"preview\":1}");
  // One byte over the limit in the most preferred place: the search must go on to the preview file
  // and not stop at a file that exists but is refused.
  write_file(local.path() / "Packages" / "Microsoft.WindowsTerminal_8wekyb3d8bbwe" / "LocalState" / "settings.json",
             std::string(ts::kMaxRead + 1, ' '));
  EXPECT_EQ(read_terminal_settings("windows-terminal", "settings"), "text {\"preview\":1}");
  ScopedEnv relative("LOCALAPPDATA", "relative");
  EXPECT_EQ(read_terminal_settings("windows-terminal", "settings"), "null");
}

TEST(TerminalFonts, KeepsOneSpellingPerNameSortedByItsLowerCase) {
  // Five of the ten names survive. The "@", ".", blank and NUL entries are dropped, and "dejavu
  // sans mono" loses to the spelling that came before it. The length 3 is given because the
  // constructor would otherwise stop at the NUL.
  const std::vector<std::string> faces = {"Zed Mono", "@MS Gothic", ".Hidden Mono", "  ", "DejaVu Sans Mono, Bold",
                                          "dejavu sans mono", "Écrit Mono", "apple mono", std::string("a\0b", 3),
                                          "Fira Code"};
  // The accented name sorts last because its first byte, c3, is above "z". Its literal is split
  // because the "c" of "crit" would otherwise be read as another hex digit of the escape.
  EXPECT_EQ(ts::font_list(faces),
            (std::vector<std::string>{"apple mono", "DejaVu Sans Mono", "Fira Code", "Zed Mono", "\xc3\x89" "crit Mono"}));
}

TEST(TerminalFonts, ListsTheMachinesMonospacedFontsThroughTheCommand) {
  auto out = rez::ipc::dispatch("terminal_fonts", rez::ipc::Request{});
  ASSERT_TRUE(out) << out.error();
  std::vector<std::string> names;
  for (const auto& v : out->as_array()) names.push_back(v.as_string());
  EXPECT_NE(std::find(names.begin(), names.end(), "DejaVu Sans Mono"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "DejaVu Sans"), names.end());  // proportional
  // font_list leaves its own output unchanged, so equality shows that the command returned a list
  // already filtered, freed of duplicates and sorted.
  EXPECT_EQ(ts::font_list(names), names);
}

}  // namespace
