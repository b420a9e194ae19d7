#include "terminals/shells/shells.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"

namespace rez {
namespace {

std::string failure_shells(const std::string& setting_json) {
  auto v = json::parse(setting_json);
  EXPECT_TRUE(v) << setting_json;
  auto st = shells::check_setting(*v);
  return st ? "" : st.error().message;
}

TEST(ShellSetting, IdsAndOsMaps) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("zsh")", ""},
      {R"("wsl:Ubuntu-22.04")", ""},
      {R"({"windows": "pwsh", "linux": "zsh"})", ""},
      {R"("auto")", "'auto' is the machine's choice; leave this level unset to let the next one decide."},
      {R"("C:\\bin\\sh.exe")",
       "'C:\\bin\\sh.exe' is not a shell id (git-bash, pwsh, powershell, cmd, wsl:<distro>, bash, zsh, fish, nu, sh) - "
       "a shell is chosen by id, never by path or command."},
      {R"({})", "an OS map names at least one OS."},
      {R"({"beos": "sh"})", "'beos' is not an OS; use windows, linux, macos."},
      {R"({"linux": "auto"})", "'auto' is the machine's choice; leave this level unset to let the next one decide."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(failure_shells(in), want) << in;
  EXPECT_TRUE(shells::is_shell_id(std::string(80, 'a')));
  EXPECT_FALSE(shells::is_shell_id(std::string(81, 'a')));
  EXPECT_FALSE(shells::is_shell_id("-zsh"));
}

TEST(TerminalProfile, ShellReferencesAndTheCatalogue) {
  EXPECT_TRUE(shells::resolve_profile("defaultTerminal", "shell:zsh"));
  EXPECT_TRUE(shells::resolve_profile("defaultTerminal", "shell"));
  auto st = shells::resolve_profile("defaultTerminal", "shell:");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("defaultTerminal 'shell:' is not a known terminal profile. Known: shell", 0), 0u)
      << st.error().message;
}

}  // namespace
}  // namespace rez
