/*
 * Pins the shell preference rules, the detected list and the rezdev commands to exact sentences
 * and exact JSON. The rule tests feed JSON texts through js and compare the returned sentence, so
 * a change of wording in the code has to be made here too. The inventory test replaces the file
 * system with a set of paths, which makes its result the same on every machine. The last test runs
 * the real rezdev command against the machine's own /etc/shells, and can therefore check only
 * properties that hold for any list.
 */
#include "terminals/shell_pref/shell_pref.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "terminals/shells/shells.hpp"

namespace rez {
namespace {

namespace sp = shell_pref;

// EXPECT records a failed parse but does not stop the test, so a default Value is returned to keep
// the caller from dereferencing an empty result.
json::Value js(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Acceptance becomes the empty text, so one table can hold both outcomes; no sentence of
// check_setting is itself empty.
std::string setting_failure(const std::string& text) { return sp::check_setting(js(text)).value_or(""); }

// Must match the sentence in check_level_value letter for letter; the same text is expected for a
// single value, for a value inside an OS map and for a direct call.
const std::string kAuto = "'auto' is the machine's choice; leave this level unset to let the next one decide.";

TEST(ShellPref, SettingsAreCheckedKeysFirst) {
  const std::pair<const char*, std::string> cases[] = {
      {R"("wsl:Ubuntu-22.04.1")", ""},
      {R"({"macos": "zsh", "linux": "bash"})", ""},
      {R"({"linux": "bash", "win": "pwsh"})", "'win' is not an OS; use windows, linux, macos."},
      // Every key is looked at before any value, whatever the order written.
      {R"({"linux": "auto", "win": "pwsh"})", "'win' is not an OS; use windows, linux, macos."},
      {R"({"macos": "auto"})", kAuto},
      {R"({})", "an OS map names at least one OS."},
      {R"("auto")", kAuto},
      {R"("C:\\bin\\bash.exe")",
       "'C:\\bin\\bash.exe' is not a shell id (git-bash, pwsh, powershell, cmd, wsl:<distro>, bash, zsh, fish, nu, sh) "
       "- a shell is chosen by id, never by path or command."},
      {R"("")",
       "'' is not a shell id (git-bash, pwsh, powershell, cmd, wsl:<distro>, bash, zsh, fish, nu, sh) - a shell is "
       "chosen by id, never by path or command."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(setting_failure(in), want) << in;

  // Both sides of the length limit are tried: 80 bytes is the longest id allowed, 81 the first
  // refused. "-zsh" holds only permitted characters and fails on its first one alone.
  EXPECT_TRUE(sp::is_shell_id(std::string(80, 'a')));
  EXPECT_FALSE(sp::is_shell_id(std::string(81, 'a')));
  EXPECT_FALSE(sp::is_shell_id("-zsh"));
  EXPECT_FALSE(sp::is_shell_id(""));

  EXPECT_EQ(sp::check_default_shell("auto"), std::nullopt);
  EXPECT_EQ(sp::check_default_shell("zsh"), std::nullopt);
  EXPECT_EQ(sp::check_default_shell("/bin/zsh").value_or(""),
            "terminal.defaultShell '/bin/zsh' is not a shell id; use auto or an id such as pwsh, git-bash, zsh.");
  // "auto" is fine for terminal.defaultShell but refused inside a level, so the two checks must
  // not be merged.
  EXPECT_EQ(sp::check_level_value("auto").value_or(""), kAuto);
}

TEST(ShellPref, DisplayNamesAndLevels) {
  // The odd rows hold the fallbacks: "wsl:" has no distribution after the prefix, "PWSH" differs
  // in letter case, and "tcsh" is in no table, so each comes back as it was given.
  const std::pair<const char*, const char*> names[] = {
      {"git-bash", "Git Bash"}, {"pwsh", "PowerShell 7"}, {"pwsh-preview", "PowerShell 7 (preview)"},
      {"powershell", "Windows PowerShell"}, {"cmd", "Command Prompt"}, {"nu", "Nushell"}, {"sh", "sh"},
      {"wsl:Ubuntu-22.04", "Ubuntu-22.04 (WSL)"}, {"wsl:", "wsl:"}, {"PWSH", "PWSH"}, {"", ""}, {"tcsh", "tcsh"},
  };
  for (auto [id, want] : names) EXPECT_EQ(sp::display_name(id), want) << id;

  EXPECT_EQ(sp::for_os(js(R"("zsh")"), "windows"), "zsh");
  EXPECT_EQ(sp::for_os(js(R"({"linux": "fish"})"), "linux"), "fish");
  // A map without the asked OS gives nothing rather than the value of another OS.
  EXPECT_EQ(sp::for_os(js(R"({"linux": "fish"})"), "macos"), std::nullopt);

  sp::Inventory machine;
  // The values fill Shell's members in declaration order: id, label, program, kind. Adding or
  // moving a member in the struct silently shifts what these texts mean.
  machine.shells.push_back({"zsh", "Z shell here", "/bin/zsh", "shell"});
  EXPECT_EQ(sp::not_installed_reason("zsh", machine), "Z shell here is not installed here");
  EXPECT_EQ(sp::not_installed_reason("fish", machine), "Fish is not installed here");
}

TEST(ShellPref, PlainTextsAndOsMapsAsShellNames) {
  EXPECT_EQ(platforms::os_list(js(R"("bash")")), std::nullopt);
  // "x" and "y" name no shell the code lists, and are accepted because os_list looks only at a
  // map's keys. The plain text "a b" further down does go through the id rule and fails on the
  // space.
  EXPECT_EQ(platforms::os_list(js(R"({"linux": "x", "macos": "y"})")), std::nullopt);
  EXPECT_EQ(platforms::os_list(js(R"({})")).value_or(""), "an OS map names at least one OS.");
  EXPECT_EQ(platforms::os_list(js(R"({"beos": "x"})")).value_or(""), "'beos' is not an OS; use windows, linux, macos.");
  EXPECT_NE(platforms::os_list(js(R"("a b")")), std::nullopt);
}

TEST(ShellInventory, ShellsOfEtcShellsThatExistAndTheLoginShell) {
  // The set plays the part of the disk. /bin/zsh and /usr/local/bin/nu are listed in the text
  // below but absent here, so the test can tell a listed shell from one that exists.
  const std::set<std::string> exists{"/bin/bash", "/usr/bin/bash", "/usr/bin/zsh", "/bin/sh", "/usr/bin/fish"};
  auto present = [&](const std::string& p) { return exists.count(p) > 0; };
  const std::string etc =
      "# /etc/shells: valid login shells\n/bin/sh\n/bin/bash\n/usr/bin/bash\n/bin/zsh\n/usr/bin/zsh\n"
      "/usr/bin/tmux\n/usr/bin/fish\n  /usr/local/bin/nu  \n";
  auto inv = shells::inventory_from(etc, std::string("/usr/bin/zsh"), present);
  std::vector<std::string> got;
  for (const auto& s : inv.shells) got.push_back(s.id + "=" + s.program + "=" + s.label);
  // The first existing path of each name wins: /bin/bash hides /usr/bin/bash, while /bin/zsh does
  // not exist and leaves the place to /usr/bin/zsh. tmux is not one of the five known names, and
  // nu is trimmed properly but does not exist.
  EXPECT_EQ(got, (std::vector<std::string>{"sh=/bin/sh=sh", "bash=/bin/bash=Bash", "zsh=/usr/bin/zsh=Zsh",
                                           "fish=/usr/bin/fish=Fish"}));
  EXPECT_EQ(inv.auto_id, "zsh");
  // $SHELL spelled another way than /etc/shells still names the shell.
  EXPECT_EQ(shells::inventory_from(etc, std::string("/usr/bin/bash"), present).auto_id, "bash");
  // A login shell that is not there, or none, leaves auto unset.
  EXPECT_EQ(shells::inventory_from(etc, std::string("/usr/local/bin/nu"), present).auto_id, std::nullopt);
  EXPECT_EQ(shells::inventory_from(etc, std::nullopt, present).auto_id, std::nullopt);

  std::vector<sp::Installable> catalogue{
      {"wsl", false, js(R"({"id":"wsl"})")},
      {"ghostty", true, js(R"({"id":"ghostty"})")},
      {"fish", false, js(R"({"id":"fish"})")},
      {"nu", false, js(R"({"id":"nu"})")},
  };
  // The comparison is on the whole text, so key order and null values count as well. Of the four
  // catalogue entries ghostty is dropped as a terminal and fish as found, which leaves wsl and nu
  // in catalogue order.
  EXPECT_EQ(json::write(sp::shells_document(inv, catalogue)),
            R"({"os":"linux","auto":"zsh","shells":[)"
            R"({"id":"sh","label":"sh","kind":"sh","path":"/bin/sh","args":[],"env":{},"version":null,)"
            R"("source":"/etc/shells","os":"linux"},)"
            R"({"id":"bash","label":"Bash","kind":"bash","path":"/bin/bash","args":["--login","-i"],"env":{},)"
            R"("version":null,"source":"/etc/shells","os":"linux"},)"
            R"({"id":"zsh","label":"Zsh","kind":"zsh","path":"/usr/bin/zsh","args":["-l"],"env":{},"version":null,)"
            R"("source":"/etc/shells","os":"linux"},)"
            R"({"id":"fish","label":"Fish","kind":"fish","path":"/usr/bin/fish","args":[],"env":{},"version":null,)"
            R"("source":"/etc/shells","os":"linux"}],"missing":[{"id":"wsl"},{"id":"nu"}]})");
  // One shell of kind "wsl" is enough to take the catalogue's wsl entry off the missing list,
  // although no shell has the id "wsl".
  inv.shells.push_back({"wsl:Debian", "Debian (WSL)", "wsl.exe", "wsl"});
  EXPECT_EQ(json::write(*sp::shells_document(inv, catalogue).find("missing")), R"([{"id":"nu"}])");
}

TEST(ShellPref, Rezdev) {
  auto r = testing::rezdev("shells check-setting '{\"linux\":\"bash\",\"win\":\"pwsh\"}'");
  // The exit code is 0 although the setting is refused: the refusal is the command's answer, not
  // its failure.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"error\":\"'win' is not an OS; use windows, linux, macos.\"}\n");
  r = testing::rezdev("shells display-name wsl:Ubuntu-22.04");
  EXPECT_EQ(r.out, "\"Ubuntu-22.04 (WSL)\"\n");
  // This machine's own /etc/shells: only ids of the five, each once.
  r = testing::rezdev("shells document");
  // ASSERT and not EXPECT, because the lines after it dereference parts of the document that a
  // failed run would not have printed.
  ASSERT_EQ(r.code, 0) << r.err;
  auto doc = js(r.out);
  EXPECT_EQ(json::write(*doc.find("os")), "\"linux\"");
  std::set<std::string> seen;
  for (const auto& s : doc.find("shells")->as_array()) {
    const std::string id = s.find("id")->as_string();
    // insert reports false in `second` when the id was already there, which is how a repeated
    // shell is caught.
    EXPECT_TRUE(seen.insert(id).second) << id;
    EXPECT_TRUE(id == "bash" || id == "zsh" || id == "fish" || id == "nu" || id == "sh") << id;
  }
  // What is missing is the installable shells not found, never a terminal
  // program; WSL is never found here.
  std::vector<std::string> missing;
  for (const auto& m : doc.find("missing")->as_array()) {
    const std::string id = m.find("id")->as_string();
    EXPECT_FALSE(seen.count(id)) << id;
    EXPECT_NE(id, "ghostty");
    EXPECT_NE(id, "windows-terminal");
    missing.push_back(id);
  }
  EXPECT_NE(std::find(missing.begin(), missing.end(), "wsl"), missing.end());
}

}  // namespace
}  // namespace rez
