// The shell facts a space's resolution asks, over a detected list.
#include <gtest/gtest.h>

#include <memory>

#include "terminals/shell_pref/shell_pref.hpp"
#include "terminals/shells/lookup.hpp"
#include "terminals/shells/shells.hpp"

namespace rez::shells {
namespace {

TEST(ShellLookupOverDetected, NamesExactIdsAndTheAutoShell) {
  auto machine = std::make_shared<shell_pref::Inventory>(
      inventory_from("/bin/bash\n/usr/bin/zsh\n", std::string("/usr/bin/zsh"), [](const std::string&) { return true; }));
  auto lookup = lookup_over(machine);
  EXPECT_EQ(lookup->os(), "linux");
  ASSERT_TRUE(lookup->shell_name("zsh"));
  EXPECT_TRUE(lookup->has_shell("bash"));
  // Letter case counts: "Zsh" is another id.
  EXPECT_FALSE(lookup->shell_name("Zsh"));
  EXPECT_FALSE(lookup->has_shell("Zsh"));
  EXPECT_EQ(lookup->default_shell(), std::optional<std::string>("zsh"));
  EXPECT_EQ(lookup->fallback_shell(), "zsh");
  // A Windows shell id is an id this machine lacks, said in the person's words.
  EXPECT_FALSE(lookup->has_shell("pwsh"));
  EXPECT_EQ(lookup->missing_reason("pwsh"), "PowerShell 7 is not installed here");
}

TEST(ShellLookupOverDetected, NoShellAtAll) {
  auto lookup = lookup_over(std::make_shared<shell_pref::Inventory>());
  EXPECT_FALSE(lookup->default_shell());
  EXPECT_EQ(lookup->os(), "linux");
  EXPECT_EQ(lookup->fallback_shell(), "sh");
  EXPECT_FALSE(lookup_over(nullptr)->has_shell("bash"));
}

}  // namespace
}  // namespace rez::shells
