// The report over a fixture machine and the fixes against fakes first on
// PATH that log their argv (gsettings, systemctl, pkexec, sudo).
#include "local/system_check_api/check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/env/env.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"

namespace rez::system_check_api {
namespace {

namespace fs = std::filesystem;

// A machine made of temporary folders, with the environment pointed at them. Members are destroyed
// in reverse order, so the environment settings go before the folders they name; keep the folders
// declared first.
struct Machine {
  testing::TempDir root, bin, home;
  std::optional<testing::ScopedEnv> root_env, path_env, home_env, projects_env;
  explicit Machine(const std::string& os_release) {
    testing::write_file(root / "proc/meminfo", "MemTotal: 4000000 kB\nMemAvailable: 3000000 kB\n");
    // A header without entries means no swap, which is what produces the warn row the report test
    // looks for.
    testing::write_file(root / "proc/swaps", "Filename Type Size Used Priority\n");
    testing::write_file(root / "etc/os-release", os_release);
    for (const char* tool : {"gsettings", "systemctl", "pkexec", "sudo", "vulkaninfo"}) {
      // Each fake appends its own name and arguments as one line to argv.log and exits 0, without
      // doing what the real tool does. echo is built into sh, so the script works although PATH
      // holds nothing but the fakes.
      testing::write_file(bin / tool, std::string("#!/bin/sh\necho \"") + tool + " $*\" >> '" + (bin / "argv.log").string() +
                                          "'\n");
      ::chmod((bin / tool).c_str(), 0755);
    }
    root_env.emplace("REZ_SYSTEM_CHECK_ROOT", root.path().string());
    // Only the fakes: no real tool of this machine answers.
    path_env.emplace("PATH", bin.path().string());
    home_env.emplace("HOME", home.path().string());
    projects_env.emplace("REZ_PROJECTS_DIR", (home / "projects").string());
  }
  // The first fake to run creates the log, so a missing file means that none has run yet.
  std::string log() const { return fs::exists(bin / "argv.log") ? testing::read_file(bin / "argv.log") : ""; }
};

TEST(SystemCheckReport, AFixtureMachineAndTheHeldReport) {
  Machine m("PRETTY_NAME=\"Fixture Linux 1\"\nID=fixture\n");
  // The held report is shared by the whole process, so another test in it could have left one
  // behind.
  forget_report();
  const json::Value first = check(std::nullopt);
  const auto& o = first.as_object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.push_back(k);
  // The comparison includes the order, which is the order of the push_back calls in build_report.
  EXPECT_EQ(keys, (std::vector<std::string>{"checkedAt", "level", "counts", "host", "rows"}));
  EXPECT_EQ(o.find("host")->find("os")->as_string(), "Fixture Linux 1");
  // The report takes its worst row's level: the missing swap gives warn, and no row may reach
  // fail.
  EXPECT_EQ(o.find("level")->as_string(), "warn");
  std::vector<std::string> ids;
  for (const auto& r : o.find("rows")->as_array()) ids.push_back(r.find("id")->as_string());
  // Must be an ASSERT: the next check steps six places past begin(), which is undefined on a
  // shorter list. Rows after the sixth are left open.
  ASSERT_GE(ids.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 6),
            (std::vector<std::string>{"machine", "memory", "swap", "disk-system", "disk-home", "disk-projects"}));
  const json::Value& swap = o.find("rows")->as_array()[2];
  EXPECT_EQ(swap.find("level")->as_string(), "warn");
  EXPECT_EQ(swap.find("detail")->as_string(),
            "There is no swap. When memory runs out the kernel ends the biggest program, which has been Rez itself, with "
            "its terminals.");
  EXPECT_EQ(swap.find("fix")->find("kind")->as_string(), "command");
  EXPECT_TRUE(swap.find("fix")->find("needsAdmin")->as_bool());

  // checkedAt counts milliseconds, so without a pause a new probe could carry the same stamp and
  // the equalities below would prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto checked_at = [](const json::Value& v) { return v.find("checkedAt")->as_int(); };
  EXPECT_EQ(checked_at(check(std::nullopt)), checked_at(first));
  // Only the exact texts "1" and "true" refresh; "yes" and "TRUE" still get the held report.
  EXPECT_EQ(checked_at(check(std::string("yes"))), checked_at(first));
  EXPECT_EQ(checked_at(check(std::string("TRUE"))), checked_at(first));
  const auto refreshed = check(std::string("1"));
  EXPECT_GT(checked_at(refreshed), checked_at(first));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  forget_report();
  // No refresh is asked for here, so a newer stamp can only come from the report having been
  // forgotten.
  EXPECT_GT(checked_at(check(std::nullopt)), checked_at(refreshed));
}

TEST(SystemCheckFix, FixesRunWithArgvAndRootOnlyThroughPkexec) {
  {
    // No VARIANT_ID in this os-release, so the swap file fix must refuse before it starts
    // anything.
    Machine m("ID=fixture\n");
    ASSERT_EQ(fix_job("force-quit-wait"), std::string("GNOME now waits a minute before it offers Force Quit."));
    EXPECT_NE(m.log().find("gsettings set org.gnome.mutter check-alive-timeout 60000"), std::string::npos) << m.log();
    ASSERT_TRUE(fix_job("manager-reexec"));
    EXPECT_NE(m.log().find("systemctl --user daemon-reexec"), std::string::npos);
    ASSERT_TRUE(fix_job("oom-dropin"));
    // The path lies under the fixture's HOME, so the real user's systemd folder is left alone.
    EXPECT_EQ(testing::read_file(m.home / ".config/systemd/user/app-gnome-Rez\\x20Zevireru-.scope.d/50-rez-oom-policy.conf"),
              "[Scope]\nOOMPolicy=continue\n");
    EXPECT_EQ(fix_job("nope").error().message, "'nope' is no fix this check offers");
    // Not the REZ OS image: the person runs the command.
    auto swap = fix_job("swap-file");
    ASSERT_FALSE(swap);
    EXPECT_TRUE(swap.error().message.starts_with("the swap file is made by REZ OS's own step")) << swap.error().message;
    EXPECT_EQ(m.log().find("pkexec"), std::string::npos);
    // The fakes write a space after their name, so "sudo " would match a logged sudo call. The
    // refusal text does contain sudo, but it goes to the caller and not to the log.
    EXPECT_EQ(m.log().find("sudo "), std::string::npos);
  }
  {
    // VARIANT_ID decides, not ID: fedora as the ID does not stand in the way.
    Machine m("ID=fedora\nVARIANT_ID=rez-os\n");
    // The fake pkexec only logs and exits 0, so success is reported without a swap file being made
    // on the test machine.
    ASSERT_EQ(fix_job("swap-file"), std::string("The swap file is made and in use."));
    // $* joins the arguments with spaces, so this shows the shell, its flags and the start of the
    // script as pkexec received them.
    EXPECT_NE(m.log().find("pkexec /bin/sh -ec if [ \"$(stat -f -c %T /)\" = btrfs ]"), std::string::npos) << m.log();
    EXPECT_EQ(m.log().find("sudo "), std::string::npos) << m.log();
    // Without pkexec: the sentence names what the person runs.
    fs::remove(m.bin / "pkexec");
    // With PATH limited to the fakes' folder, removing the file is enough to make pkexec
    // impossible to start.
    auto missing = fix_job("swap-file");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with(
        "pkexec is not on this machine, so Rez cannot ask for the password; run in a terminal: sudo fallocate"))
        << missing.error().message;
    EXPECT_EQ(m.log().find("sudo "), std::string::npos);
    // A step that fails says so with what it wrote.
    testing::write_file(m.bin / "gsettings", "#!/bin/sh\necho 'no such schema' >&2\nexit 1\n");
    // The newline that echo adds is trimmed, so the message ends right after the tool's own words.
    EXPECT_EQ(fix_job("force-quit-wait").error().message,
              "gsettings set org.gnome.mutter check-alive-timeout 60000 did not work: no such schema");
  }
}

TEST(SystemCheckFix, TheProjectsFolder) {
  testing::TempDir data;
  // With the variable unset, the data folder decides in the steps below.
  testing::ScopedEnv unset("REZ_PROJECTS_DIR", std::nullopt);
  testing::ScopedEnv data_env("REZ_DATA_DIR", data.path().string());
  // No projects-root file yet, so the default applies; the folder itself need not exist.
  EXPECT_EQ(projects_dir(), data / "projects");
  testing::write_file(data / "projects-root", "relative/path\n");
  EXPECT_EQ(projects_dir(), data / "projects");
  // Absolute but not there: a folder that does not exist is passed over like a relative one.
  testing::write_file(data / "projects-root", (data / "missing").string());
  EXPECT_EQ(projects_dir(), data / "projects");
  fs::create_directories(data / "elsewhere");
  // Spaces before and a newline after the path check that the file's text is trimmed.
  testing::write_file(data / "projects-root", "  " + (data / "elsewhere").string() + "\n");
  EXPECT_EQ(projects_dir(), data / "elsewhere");
  // projects-root still names a valid folder here, so this shows that the variable comes first.
  // Its value is returned without checking that the folder exists.
  testing::ScopedEnv named("REZ_PROJECTS_DIR", "/srv/p");
  EXPECT_EQ(projects_dir(), fs::path("/srv/p"));
}

}  // namespace
}  // namespace rez::system_check_api
