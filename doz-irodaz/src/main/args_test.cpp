/*
 * Runs parse_args over a table of environments and argument lists, where a row expects either an
 * exact message or a root, a port and whether that port was given. A map takes the place of the
 * process environment, so variables set around the test have no effect. Several rows fix which of
 * two outcomes wins: a bad port variable beats --help, and of --help and an unknown argument the
 * first one counts.
 */
#include <gtest/gtest.h>

#include <map>

#include "main/args.hpp"

namespace rez::zavava_main {
namespace {

TEST(ZavavaArgs, SettingsAndRefusals) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    const char* message;  // nullptr: settings
    const char* root = "";
    int port = 7481;
    bool given = false;
  } cases[] = {
      {{}, {}, "no root: pass --root DIR or set REZ_PROJECTS_DIR"},
      {{{"REZ_PROJECTS_DIR", ""}}, {}, "no root: pass --root DIR or set REZ_PROJECTS_DIR"},
      {{{"DOZ_IRODAZ_PORT", "65536"}}, {"--help"}, "DOZ_IRODAZ_PORT '65536' is not a port"},
      {{}, {"--root", "--port", "8000"}, "unknown argument '8000'"},
      {{}, {"--help", "--bogus"}, ""},
      {{}, {"--bogus", "--help"}, "unknown argument '--bogus'"},
      {{}, {"--root", "r", "--port", " 80"}, "--port is not a port"},
      {{}, {"--root"}, "--root needs a folder"},
      {{}, {"--root", "r", "--port"}, "--port needs a number"},
      {{}, {"--root=r"}, "unknown argument '--root=r'"},
      {{{"DOZ_IRODAZ_PORT", "-1"}}, {}, "DOZ_IRODAZ_PORT '-1' is not a port"},
      {{{"DOZ_IRODAZ_PORT", "+"}}, {}, "DOZ_IRODAZ_PORT '+' is not a port"},
      {{{"DOZ_IRODAZ_PORT", " 8000 "}, {"REZ_PROJECTS_DIR", "e"}}, {}, nullptr, "e", 8000, true},
      {{{"DOZ_IRODAZ_PORT", ""}, {"REZ_PROJECTS_DIR", "e"}}, {"--root", "a", "--root", "b"}, nullptr, "b", 7481, false},
      {{}, {"--root", "r", "--port", "+0"}, nullptr, "r", 0, true},
  };
  for (const auto& c : cases) {
    // A name not in the map reads as unset, which the table keeps apart from a variable set to an
    // empty string.
    auto r = parse_args(c.args, [&](const char* n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    if (c.message) {
      ASSERT_FALSE(r) << c.message;
      // An empty expected message is the --help outcome, not a row without a check.
      EXPECT_EQ(r.error().text, c.message);
    } else {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->root, c.root);
      EXPECT_EQ(r->port, c.port);
      EXPECT_EQ(r->port_given, c.given);
    }
  }
}

}  // namespace
}  // namespace rez::zavava_main
