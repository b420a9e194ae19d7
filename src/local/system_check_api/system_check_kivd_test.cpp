// The health report and its fixes on a real kivd: this machine's report and
// its 15 s hold, then a fixture machine (REZ_SYSTEM_CHECK_ROOT) whose fixes
// run against fakes first on PATH that log their argv.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
namespace kf = kivd_fixture;

std::vector<std::string> row_ids(const json::Value& report) {
  std::vector<std::string> ids;
  for (const auto& r : kf::member(report, "rows").as_array()) ids.push_back(kf::str(r, "id"));
  return ids;
}

// The pointer leads into `report`, so the report must outlive it; null means no row has that id.
const json::Value* row_of(const json::Value& report, std::string_view id) {
  for (const auto& r : kf::member(report, "rows").as_array())
    if (kf::str(r, "id") == id) return &r;
  return nullptr;
}

std::string pretty_name_here() {
  for (const char* f : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(f);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("PRETTY_NAME=")) continue;
      // "PRETTY_NAME=" is 12 characters long, so the value starts at index 12. A quoted value then
      // loses its first and last character: "Fixture Linux 1" in quotes becomes the bare name.
      std::string v = line.substr(12);
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
      return v;
    }
    // A file that opens but has no such line ends the search. Just a file that cannot be opened
    // leads on to the second path.
    if (in.is_open()) return "";
  }
  return "";
}

TEST(SystemCheckOnKivd, ThisMachinesReportIsHeldUntilAskedAgain) {
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto first = kf::call(s.port, "GET", "/api/system/check", "", "ui");
  ASSERT_EQ(first->status, 200u) << first->body;
  const json::Value v = first->json();
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  // The lists are compared whole, so this holds the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"checkedAt", "level", "counts", "host", "rows"}));
  std::vector<std::string> counts;
  for (const auto& [k, _] : kf::member(v, "counts").as_object()) counts.push_back(k);
  EXPECT_EQ(counts, (std::vector<std::string>{"ok", "info", "warn", "fail"}));
  EXPECT_EQ(kf::str(kf::member(v, "host"), "os"), pretty_name_here());
  const auto ids = row_ids(v);
  ASSERT_GE(ids.size(), 3u) << first->body;
  // The first three rows have a fixed place. The disk rows are looked up by id, since what stands
  // between them may differ from machine to machine.
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3), (std::vector<std::string>{"machine", "memory", "swap"}));
  for (const char* disk : {"disk-system", "disk-home", "disk-projects"})
    EXPECT_TRUE(row_of(v, disk)) << disk << " in " << first->body;

  const auto checked_at = [&](const std::string& target) {
    auto a = kf::call(s.port, "GET", target, "", "ui");
    EXPECT_EQ(a->status, 200u) << a->body;
    return kf::num(a->json(), "checkedAt");
  };
  const std::int64_t at = kf::num(v, "checkedAt");
  // Lets the clock move on, so that an equal stamp below means the held report and not two checks
  // made in the same instant.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(checked_at("/api/system/check"), at);
  // "yes" is not one of the words that ask for a new check, so the held report must come back with
  // its old stamp.
  EXPECT_EQ(checked_at("/api/system/check?refresh=yes"), at);
  EXPECT_GT(checked_at("/api/system/check?refresh=1"), at);
}

// A made-up machine: `root` stands in for the file system the checks read, `bin` holds the fake
// tools. The fakes write to a log inside `bin`, so one object carries all a test needs to see
// which commands ran.
struct FixtureMachine {
  testing::TempDir root, bin;
  // The log does not exist until a fake has run, which reads as an empty string.
  std::string log() const { return fs::exists(bin / "argv.log") ? testing::read_file(bin / "argv.log") : ""; }
  FixtureMachine() {
    testing::write_file(root / "proc/meminfo", "MemTotal: 4000000 kB\nMemAvailable: 3000000 kB\n");
    testing::write_file(root / "proc/swaps", "Filename Type Size Used Priority\n");
    testing::write_file(root / "etc/os-release", "PRETTY_NAME=\"Fixture Linux 1\"\nID=fixture\n");
    for (const char* tool : {"gsettings", "systemctl", "pkexec", "sudo", "vulkaninfo", "nvidia-smi"}) {
      // Each fake appends its own name and arguments as one line, for example "gsettings set ...",
      // and then ends with the status of `echo`, so the service takes the command as a success.
      // The log grows over the whole test and is not cleared between fixes.
      testing::write_file(bin / tool,
                          std::string("#!/bin/sh\necho \"") + tool + " $*\" >> '" + (bin / "argv.log").string() + "'\n");
      ::chmod((bin / tool).c_str(), 0755);
    }
  }
  std::map<std::string, std::string> env() const {
    // `bin` comes first on PATH so that a tool called by its bare name is the fake. The real PATH
    // follows, because the fixes may still need ordinary programs such as the shell.
    return {{"MACHINE_TOKEN", kf::kToken},
            {"REZ_SYSTEM_CHECK_ROOT", root.path().string()},
            {"PATH", bin.path().string() + ":" + env::text("PATH").value_or("/usr/bin:/bin")}};
  }
};

TEST(SystemCheckOnKivd, AFixtureMachinesRowsAndItsFixes) {
  // Declared before the service, so it is destroyed after it and the folders last as long as `s`
  // does.
  FixtureMachine m;
  kf::Served s{m.env()};
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto got = kf::call(s.port, "GET", "/api/system/check", "", "ui");
  ASSERT_EQ(got->status, 200u) << got->body;
  const json::Value v = got->json();
  EXPECT_EQ(kf::str(kf::member(v, "host"), "os"), "Fixture Linux 1");
  ASSERT_TRUE(row_of(v, "memory") && row_of(v, "swap")) << got->body;
  // 3000000 of 4000000 kB is available here, and the row is still expected at warn.
  EXPECT_EQ(kf::str(*row_of(v, "memory"), "level"), "warn");
  const json::Value& swap = *row_of(v, "swap");
  EXPECT_EQ(kf::str(swap, "level"), "warn");
  EXPECT_EQ(kf::str(swap, "detail"),
            "There is no swap. When memory runs out the kernel ends the biggest program, which has been Rez itself, with "
            "its terminals.");
  EXPECT_EQ(kf::str(kf::member(swap, "fix"), "kind"), "command");
  EXPECT_EQ(kf::member(kf::member(swap, "fix"), "needsAdmin"), json::Value(true));
  // Kept to compare with the report asked for after the fixes.
  const std::int64_t at = kf::num(v, "checkedAt");

  // The person, then a tool: both may apply a fix; the next report is new.
  auto fixed = kf::call(s.port, "POST", "/api/system/check/fix", R"({"id":"force-quit-wait"})", "ui");
  ASSERT_EQ(fixed->status, 200u) << fixed->body;
  EXPECT_EQ(kf::member(fixed->json(), "ok"), json::Value(true));
  EXPECT_TRUE(kf::member(fixed->json(), "message").is_string()) << fixed->body;
  EXPECT_NE(m.log().find("gsettings set org.gnome.mutter check-alive-timeout 60000"), std::string::npos) << m.log();
  EXPECT_EQ(kf::call(s.port, "POST", "/api/system/check/fix", R"({"id":"nope"})", "ui")->status, 400u);
  // The same fix is asked for again with a terminal's credential in place of the window's.
  const std::string tool = s.terminal_credential();
  ASSERT_FALSE(tool.empty());
  auto by_tool = kf::call_as(s.port, tool, "POST", "/api/system/check/fix", R"({"id":"force-quit-wait"})", "cli");
  EXPECT_EQ(by_tool.status, 200u) << by_tool.body;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // No refresh is asked for, so within the 15 s hold a newer stamp can only come from the fixes
  // having dropped the report.
  auto after = kf::call(s.port, "GET", "/api/system/check", "", "ui");
  EXPECT_GT(kf::num(after->json(), "checkedAt"), at);

  // The REZ OS image: the swap file's root step goes through pkexec alone.
  testing::write_file(m.root / "etc/os-release", "PRETTY_NAME=\"Fixture Linux 1\"\nID=fedora\nVARIANT_ID=rez-os\n");
  // The os-release file has just been rewritten under a running service, so the fix picks the
  // right way only if the service reads that file again after the change.
  auto swap_file = kf::call(s.port, "POST", "/api/system/check/fix", R"({"id":"swap-file"})", "ui");
  EXPECT_EQ(swap_file->status, 200u) << swap_file->body;
  EXPECT_NE(m.log().find("pkexec /bin/sh -ec "), std::string::npos) << m.log();
  // The whole log is searched, so this covers the earlier fixes too, as well as the script text
  // handed to pkexec.
  EXPECT_EQ(m.log().find("sudo "), std::string::npos) << m.log();
}

}  // namespace
}  // namespace rez
