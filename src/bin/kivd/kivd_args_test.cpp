// The command line and the settings the program reads before it serves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "kivd.hpp"

using namespace rez;
namespace fs = std::filesystem;

// Reading stops at the first word that settles the result, so order matters: "-V --nope" gives
// Version and the second word is not looked at, while "--nope -V" gives Usage for the first.
TEST(KivdArgs, ReadStrictlyLeftToRight) {
  using K = kivd::ParsedArgs::Kind;
  struct Case {
    std::vector<std::string> args;
    K kind;
    std::string error;
  } cases[] = {
      {{}, K::Run, ""},
      {{"-V", "--nope"}, K::Version, ""},
      {{"--nope", "-V"}, K::Usage, "unknown argument '--nope'"},
      {{"--help"}, K::Help, ""},
      {{"-v"}, K::Usage, "unknown argument '-v'"},
      {{"--port=8080"}, K::Usage, "unknown argument '--port=8080'"},
      {{"--port"}, K::Usage, "--port needs a value"},
      {{"--root", "a", "--data-dir"}, K::Usage, "--data-dir needs a value"},
      {{"--port", "65536"}, K::Usage, "--port: '65536' is not a port"},
      {{"--port", "80x"}, K::Usage, "--port: '80x' is not a port"},
      {{"--port", ""}, K::Usage, "--port: '' is not a port"},
      {{"--port", "-1", "-V"}, K::Usage, "--port: '-1' is not a port"},
  };
  for (const auto& c : cases) {
    auto p = kivd::parse_args(c.args);
    EXPECT_EQ(p.kind, c.kind) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.error, c.error);
  }
  // The second --root replaces "a" and takes "--port" as its value. The next "--port" is then an
  // option again and takes "+08080", read in decimal as 8080, so one plus sign and leading zeros
  // are accepted.
  auto p = kivd::parse_args({"--root", "a", "--root", "--port", "--port", "+08080", "--ensure-zavava"});
  ASSERT_EQ(p.kind, K::Run);
  EXPECT_EQ(p.options.root, "--port") << "a value option takes the next argument whatever it is";
  EXPECT_EQ(p.options.port, 8080);
  EXPECT_TRUE(p.options.ensure_zavava);
}

TEST(KivdArgs, StopDrainSetting) {
  struct Case {
    const char* setting;  // nullptr: unset
    // 60000 is the last value taken; 60001, a sign, a space, an exponent and a number too long for
    // the type give the default of 5000 instead of being clamped or wrapped.
    long long ms;
  } cases[] = {{nullptr, 5000}, {"", 5000},     {"300", 300},   {"0", 0},        {"60000", 60000},
               {"60001", 5000}, {"-1", 5000},   {" 300", 5000}, {"3e2", 5000},   {"99999999999999999999", 5000}};
  for (const auto& c : cases)
    EXPECT_EQ(kivd::stop_drain(c.setting).count(), c.ms) << (c.setting ? c.setting : "(unset)");
}

TEST(KivdArgs, ProjectsFolderRule) {
  rez::testing::TempDir d;
  // The variable outranks the file, so one inherited from the shell would hide the cases below.
  rez::env::unset_process("REZ_PROJECTS_DIR");
  EXPECT_EQ(kivd::projects_dir(d.path()), d / "projects");
  rez::testing::write_file(d / "projects-root", "  relative/path\n");
  EXPECT_EQ(kivd::projects_dir(d.path()), d / "projects");
  rez::testing::write_file(d / "projects-root", (d / "missing").string());
  EXPECT_EQ(kivd::projects_dir(d.path()), d / "projects");
  fs::create_directories(d / "saved");
  // Blanks around the saved path are cut off before it is tested.
  rez::testing::write_file(d / "projects-root", "\t" + (d / "saved").string() + "\n");
  EXPECT_EQ(kivd::projects_dir(d.path()), d / "saved");
  rez::env::set_process("REZ_PROJECTS_DIR", "");
  EXPECT_EQ(kivd::projects_dir(d.path()), d / "saved");
  // The folder from the variable need not exist, unlike the one named in the file.
  rez::env::set_process("REZ_PROJECTS_DIR", "/given");
  EXPECT_EQ(kivd::projects_dir(d.path()), fs::path("/given"));
  rez::env::unset_process("REZ_PROJECTS_DIR");
}
