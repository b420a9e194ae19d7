// The machine's facts read from a fixture root, with fakes of vulkaninfo,
// nvidia-smi, systemd-detect-virt and gsettings first on PATH; the readers
// as tables of cases.
#include "local/system_check/probe.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/env/env.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "proc/alive/alive.hpp"

namespace rez::system_check {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The readers are tried on literal text, apart from the last two checks, which need a real folder
// to climb from.
TEST(SystemCheckReaders, OsReleaseHexAndSizes) {
  // The text holds near misses. The line " ID_LIKE=x" starts with a space, so the later
  // ID_LIKE='rhel' is the one that counts, and "IDX=no" must not answer for ID because the '=' is
  // part of the match. Double, single and absent quotes each occur once or more.
  const std::string os = "NAME=Fixture\nID=\"fedora\"\n ID_LIKE=x\nID_LIKE='rhel'\nVARIANT_ID=rez-os\n"
                         "PRETTY_NAME=\"Fixture Linux 1\"\nVERSION_ID=1\nIDX=no\n";
  EXPECT_EQ(os_release(os), (OsRelease{"fedora", "rhel", "rez-os", "Fixture Linux 1", "1"}));
  // A missing key and a key with nothing after '=' both give the empty string, so a caller cannot
  // tell the two apart.
  EXPECT_EQ(os_release_value(os, "MISSING"), "");
  EXPECT_EQ(os_release_value("ID=\n", "ID"), "");

  // A leading '+' is accepted but '-' is not, and a bare prefix or sign holds no digits. 0x10000
  // is 65536, one more than 16 bits can hold, so it is refused and not cut down to 0.
  const std::pair<const char*, std::optional<std::uint16_t>> hex[] = {
      {"0x10de", 4318}, {"10DE", 4318}, {"+ff", 255}, {"0x", std::nullopt}, {"+", std::nullopt},
      {"-1", std::nullopt}, {"zz", std::nullopt}, {"0x10000", std::nullopt}, {"", std::nullopt}};
  for (const auto& [in, out] : hex) EXPECT_EQ(hex_u16(in), out) << in;

  // The input is in MiB and is divided by 1024: 8000 / 1024 = 7.81 keeps one decimal, while 32000
  // / 1024 = 31.25 has passed 10 and is shown whole.
  EXPECT_EQ(mb_text(8000), "7.8 GB");
  EXPECT_EQ(mb_text(10240), "10 GB");
  EXPECT_EQ(mb_text(32000), "31 GB");
  EXPECT_EQ(gb_text(2147483648ull), "2.0 GB");
  EXPECT_EQ(gb_text(500ull * 1073741824ull), "500 GB");

  testing::TempDir d;
  // None of the three folders exists, so the climb ends at the temporary folder itself. disk_free
  // relies on the same climb, which lets it measure a projects folder before it is created.
  EXPECT_EQ(existing_ancestor(d / "not/yet/here"), d.path());
  EXPECT_TRUE(disk_free(d / "not/yet/here"));
}

TEST(SystemCheckReaders, VulkanSummaryDevices) {
  // The two early vendorID lines are traps: 0x1234 stands before "Devices:" and 0x9999 before the
  // first GPU header, so neither may end up in a device. GPU1 has an unreadable vendor, which must
  // not cost the device its other fields.
  const char* summary =
      "==========\nVULKANINFO\nvendorID = 0x1234\nDevices:\n========\nvendorID = 0x9999\nGPU0:\n"
      "\tapiVersion = 1.3\n\tvendorID = 0x10de\n\tdeviceID = 0x2204\n\tdeviceType = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU\n"
      "\tdeviceName = NVIDIA GeForce RTX 3090\n\tdriverName = NVIDIA\n\tdriverInfo = 550.1\nGPU1:\n"
      "\tvendorID = nothex\n\tdeviceName = llvmpipe\n";
  auto devices = parse_vulkan_summary(summary);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0], (VulkanDevice{"PHYSICAL_DEVICE_TYPE_DISCRETE_GPU", "NVIDIA GeForce RTX 3090", "NVIDIA",
                                         "550.1", 0x10de, 0x2204}));
  // An id that does not parse leaves the field at its default of 0, and the device stays in the
  // list.
  EXPECT_EQ((*devices)[1].vendor_id, 0);
  EXPECT_EQ((*devices)[1].device_name, "llvmpipe");
  // Each text lacks one thing a device needs: everything, a GPU header, the "Devices:" line before
  // it, or a number after "GPU". The answer is none and not an empty list.
  for (const char* none : {"", "Devices:\n", "GPU0:\ndeviceName = x\n", "Devices:\nGPUx:\ndeviceName = y\n"})
    EXPECT_EQ(parse_vulkan_summary(none), std::nullopt) << none;
}

// A folder of shell scripts that stand in for the real tools. It must be built before the probe
// runs and outlive it, since the programs are looked up on PATH at each start.
struct FakeTools {
  testing::TempDir bin;
  std::optional<testing::ScopedEnv> path;
  // Each script first appends its own path and arguments to argv.log and then runs the body, so a
  // test can check both the answer and the exact command line. The execute bits are needed for the
  // script to be started as a program.
  void tool(const std::string& name, const std::string& body) {
    testing::write_file(bin / name, "#!/bin/sh\necho \"$0 $*\" >> '" + (bin / "argv.log").string() + "'\n" + body);
    ::chmod((bin / name).c_str(), 0755);
  }
  // The old PATH stays behind the fake folder, so sh, sleep and tools that were not faked are
  // still found. The member path is declared after bin and so is destroyed first, while the folder
  // still exists.
  FakeTools() { path.emplace("PATH", bin.path().string() + ":" + env::raw("PATH").value_or("/usr/bin:/bin")); }
};

// A fixture machine: 4 GB, no swap, its os-release, one display controller
// and one other PCI device; the tools answer as the real ones do.
TEST(SystemCheckProbe, FactsOfAFixtureRoot) {
  testing::TempDir root;
  // The file counts in kB and the facts in MiB, rounded down: 4000000 / 1024 = 3906.25 gives 3906,
  // and 2048000 / 1024 gives exactly 2000.
  testing::write_file(root / "proc/meminfo", "MemTotal:        4000000 kB\nMemFree: 1 kB\nMemAvailable:    2048000 kB\n");
  // Only the heading line, as on a machine without swap; it must not be read as an area.
  testing::write_file(root / "proc/swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
  testing::write_file(root / "proc/sys/vm/swappiness", "60\n");
  testing::write_file(root / "usr/lib/os-release", "ID=fixture\nPRETTY_NAME=\"Fixture Linux 1\"\n");
  // Two mounts share "/". The later one covers the earlier, so btrfs is the expected type and not
  // ext4.
  testing::write_file(root / "proc/self/mounts", "/dev/sda1 / ext4 rw 0 0\n/dev/sda2 / btrfs rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n");
  testing::write_file(root / "sys/bus/pci/devices/0000:01:00.0/class", "0x030000\n");
  testing::write_file(root / "sys/bus/pci/devices/0000:01:00.0/vendor", "0x10de\n");
  testing::write_file(root / "sys/bus/pci/devices/0000:01:00.0/device", "0x2204\n");
  fs::create_directories(root / "sys/bus/pci/drivers/nvidia");
  // The driver's name is not in a file: it is the last part of the folder this link points to,
  // here "nvidia".
  fs::create_directory_symlink(root / "sys/bus/pci/drivers/nvidia", root / "sys/bus/pci/devices/0000:01:00.0/driver");
  // PCI base class 0x03 is a display controller and 0x06 a bridge, so this device must not appear
  // among the displays.
  testing::write_file(root / "sys/bus/pci/devices/0000:00:1f.0/class", "0x060100\n");
  testing::write_file(root / "etc/rez-os/no-swapfile", "");
  // Two spaces follow the state word and a second line follows the reason; neither may end up in
  // the reason.
  testing::write_file(root / "var/lib/rez-os/swapfile-state", "failed  the root volume is full\nolder line\n");
  // The \x20 is four literal characters, systemd's escape for a space. It must reach systemctl
  // unchanged, or the name would match no unit.
  testing::write_file(root / "proc/self/cgroup",
                      "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-Rez\\x20Zevireru-4711.scope\n");

  FakeTools t;
  t.tool("vulkaninfo", "printf 'Devices:\\nGPU0:\\n  deviceName = Fake GPU\\n  vendorID = 0x10de\\n'\n");
  t.tool("nvidia-smi", "echo 550.54.14\n");
  t.tool("systemd-detect-virt", "echo kvm\n");
  // gsettings prints the type before the number, so the reader has to take the 5000 after
  // "uint32".
  t.tool("gsettings", "echo 'uint32 5000'\n");
  t.tool("systemctl", "printf 'OOMPolicy=stop\\nManagedOOMPreference=avoid\\n'\n");
  ProbeContext c;
  c.root = root.path();
  // Neither home nor projects exists in the fixture; their room is measured at the nearest
  // ancestor that does.
  c.home = root / "home/me";
  c.projects = root / "home/me/projects";
  const MachineFacts f = probe_linux(c);
  EXPECT_EQ(f.memory_total_mb, 3906u);
  EXPECT_EQ(f.memory_available_mb, 2000u);
  EXPECT_TRUE(f.swaps.empty());
  EXPECT_EQ(f.swappiness, 60u);
  EXPECT_EQ(f.os.pretty_name, "Fixture Linux 1");
  EXPECT_EQ(f.root_fs_type, "btrfs");
  EXPECT_TRUE(f.no_swap_file_marker);
  EXPECT_EQ(f.swap_file_state, (SwapFileState{"failed", "the root volume is full"}));
  ASSERT_EQ(f.disks.size(), 3u);
  EXPECT_EQ(f.disks[0].key, "system");
  EXPECT_EQ(f.disks[2].key, "projects");
  EXPECT_GT(f.disks[2].total_bytes, 0u);
  ASSERT_EQ(f.displays.size(), 1u);
  EXPECT_EQ(f.displays[0].vendor_id, 0x10de);
  EXPECT_EQ(f.displays[0].device_id, 0x2204);
  EXPECT_EQ(f.displays[0].driver, "nvidia");
  ASSERT_TRUE(f.vulkan);
  EXPECT_EQ(f.vulkan->at(0).device_name, "Fake GPU");
  EXPECT_EQ(f.nvidia_smi_driver, "550.54.14");
  EXPECT_EQ(f.virtual_machine, "kvm");
  EXPECT_TRUE(f.force_quit_read);
  EXPECT_EQ(f.force_quit_delay_ms, 5000u);
  EXPECT_EQ(f.launcher_unit, (LauncherUnit{"scope", "app-gnome-Rez\\x20Zevireru-4711.scope", "stop", "avoid"}));
  const std::string log = testing::read_file(t.bin / "argv.log");
  EXPECT_NE(log.find("vulkaninfo --summary"), std::string::npos) << log;
  EXPECT_NE(log.find("gsettings get org.gnome.mutter check-alive-timeout"), std::string::npos) << log;
  EXPECT_NE(log.find("systemctl --user show app-gnome-Rez\\x20Zevireru-4711.scope -p OOMPolicy -p ManagedOOMPreference"),
            std::string::npos)
      << log;
}

TEST(SystemCheckReaders, TheUnitOfACgroupLine) {
  EXPECT_EQ(cgroup_unit("0::/user.slice/user-1000.slice/user@1000.service/app.slice/kivd.service\n"),
            (LauncherUnit{"service", "kivd.service", "", ""}));
  // Only the "0::" line of the unified hierarchy counts, so the cpu line's x.scope is passed over
  // although it comes first.
  EXPECT_EQ(cgroup_unit("12:cpu:/x.scope\n0::/init.scope\n")->name, "init.scope");
  // The root, a slice, a named version 1 hierarchy, no text, and a suffix with no name before it.
  for (const char* none : {"0::/\n", "0::/user.slice\n", "1:name=systemd:/a.scope\n", "", "0::/.scope\n"})
    EXPECT_EQ(cgroup_unit(none), std::nullopt) << none;
}

// A tool that hangs is ended with what it started at the limit and the
// probe still answers; a tool that fails or is missing leaves its fact out.
TEST(SystemCheckProbe, AHangingOrFailingToolLeavesItsFactOut) {
  testing::TempDir root;
  FakeTools t;
  // The background sleep notes its pid and inherits the script's output. Ending only the shell
  // would leave it running with that pipe open, so this shows that the whole process group is
  // ended.
  t.tool("vulkaninfo", "sleep 30 & echo $! > '" + (t.bin / "child.pid").string() + "'\nsleep 30\n");
  // It prints a plausible version but exits 9: output counts only after exit code 0.
  t.tool("nvidia-smi", "echo 550; exit 9\n");
  t.tool("gsettings", "exit 1\n");
  ProbeContext c;
  c.root = root.path();
  c.limit = 400ms;
  const auto t0 = std::chrono::steady_clock::now();
  const MachineFacts f = probe_linux(c);
  // The bound is loose for slow machines, yet far below the 30 s the fake would sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(f.vulkan);
  EXPECT_FALSE(f.nvidia_smi_driver);
  EXPECT_EQ(f.memory_total_mb, 0u);
  EXPECT_EQ(f.os.pretty_name, "");
  EXPECT_FALSE(f.force_quit_read);
  const auto pid = static_cast<pid_t>(std::stol(testing::read_file(t.bin / "child.pid")));
  bool gone = false;
  // The signal takes effect a moment after it is sent, so the test polls for up to 100 * 20 ms = 2
  // s.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !rez::process::is_alive(static_cast<std::uint32_t>(pid));  // a zombie not yet collected is gone
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(run_with_limit("no-such-tool-here", {}, 1s), std::nullopt);
  EXPECT_EQ(run_with_limit("sh", {"-c", "printf ok; echo err >&2"}, 2s), "ok");
}

}  // namespace
}  // namespace rez::system_check
