// The report's rows judged from facts written by the test, case by case.
#include "local/system_check/rows.hpp"

#include <gtest/gtest.h>

#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"

namespace rez::system_check {
namespace {

// Returns a pointer into the given vector, so the rows must be kept in a variable for as long as
// the result is read. Comparing it with nullptr, as the tests do for an absent row, works on a
// temporary too.
const CheckRow* find(const std::vector<CheckRow>& rs, std::string_view id) {
  for (const auto& r : rs)
    if (r.id == id) return &r;
  return nullptr;
}

// A healthy base that the tests change fact by fact. With it rows() gives machine, memory, swap
// and gpu in that order, and the tests that read a row by its index count on that. A fact added
// here that brings a row of its own could move those indexes.
MachineFacts linux_facts() {
  MachineFacts f;
  f.os.pretty_name = "Fixture Linux 1";
  f.cpus = 8;
  f.memory_total_mb = 16000;
  f.memory_available_mb = 8000;
  f.swaps = {SwapArea{"/swapfile", 8192, 0}};
  return f;
}

TEST(SystemCheckRows, MemoryAndMachine) {
  // The total stops warning at 7500 MB: 7499 warns even with 7000 free. From there the free share
  // decides: 700 is under a tenth of 7500 and warns, while 750 is exactly a tenth and is ok. A
  // total of 0 does not warn. The text divides by 1024, so 7500 MB reads 7.3 GB.
  struct Case {
    std::uint64_t total, available;
    const char* level;
    const char* tail;
  } cases[] = {
      {0, 0, "ok", "0.0 GB in total, 0.0 GB available now."},
      {7499, 7000, "warn", " Rez and its agents want 8 GB at least, 16 GB when a project's checks, a build and a phone run together."},
      {7500, 700, "warn", " Less than a tenth is free: close something before starting a build or the phone."},
      {7500, 750, "ok", "7.3 GB in total, 0.7 GB available now."},
  };
  for (const auto& c : cases) {
    MachineFacts f = linux_facts();
    f.memory_total_mb = c.total;
    f.memory_available_mb = c.available;
    const auto rs = rows(f);
    const CheckRow* m = find(rs, "memory");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->level, c.level) << c.total;
    EXPECT_TRUE(m->detail.ends_with(c.tail)) << m->detail;
  }
  MachineFacts f = linux_facts();
  f.virtual_machine = "kvm";
  // 16000 / 1024 is 15.6 and the row says 15: the machine row cuts to whole gigabytes and does not
  // round.
  EXPECT_EQ(rows(f)[0].detail, "Fixture Linux 1 \u00b7 a virtual machine (kvm) \u00b7 8 cores \u00b7 15 GB of memory");
  f.os.pretty_name.clear();
  EXPECT_TRUE(rows(f)[0].detail.starts_with("an unknown system \u00b7"));
  const auto ids = [&] {
    std::vector<std::string> v;
    for (const auto& r : rows(f)) v.push_back(r.id);
    return v;
  }();
  // No display device: the graphics row says so.
  EXPECT_EQ(ids, (std::vector<std::string>{"machine", "memory", "swap", "gpu"}));
}

TEST(SystemCheckRows, SwapAndItsFix) {
  // With no swap, ext4 gets the fallocate command, btrfs its own mkswapfile, and the REZ OS image
  // an action in place of a command although its file system is btrfs. The marker turns the
  // image's zram warning into info and takes the fix away.
  struct Case {
    const char* name;
    std::vector<SwapArea> swaps;
    const char* variant;
    const char* fs;
    bool marker;
    const char* level;
    const char* detail;
    std::optional<std::string> fix;  // the action or the command
  } cases[] = {
      {"none, ext4", {}, "", "ext4", false, "warn",
       "There is no swap. When memory runs out the kernel ends the biggest program, which has been Rez itself, with its terminals.",
       "sudo fallocate -l 8G /swapfile && sudo chmod 600 /swapfile && sudo mkswap /swapfile && sudo swapon /swapfile && "
       "echo '/swapfile none swap sw 0 0' | sudo tee -a /etc/fstab"},
      {"none, btrfs", {}, "", "btrfs", false, "warn", nullptr,
       "sudo btrfs filesystem mkswapfile --size 8g /swapfile && sudo swapon /swapfile && echo '/swapfile none swap "
       "defaults 0 0' | sudo tee -a /etc/fstab"},
      {"none, REZ OS", {}, "rez-os", "btrfs", false, "warn", nullptr, "swap-file"},
      {"zram on REZ OS", {{"/dev/zram0", 4096, 0}}, "rez-os", "btrfs", false, "warn",
       "Only compressed RAM swap (4.0 GB). When it is full nothing catches the overflow and the kernel ends a program.",
       "swap-file"},
      {"zram, marker", {{"/dev/zram0", 4096, 0}}, "rez-os", "btrfs", true, "info",
       "Only compressed RAM swap (4.0 GB): this machine chose to have no swap file (/etc/rez-os/no-swapfile).",
       std::nullopt},
      {"zram elsewhere", {{"/dev/zram0", 4096, 0}}, "", "ext4", false, "info", nullptr, std::string("sudo fallocate")},
      {"small disk swap", {{"/dev/zram0", 1000, 0}, {"/swapfile", 2000, 10}}, "", "ext4", false, "info",
       "1.0 GB compressed in RAM", std::nullopt},
      {"enough disk swap", {{"/swapfile", 8192, 0}}, "", "ext4", false, "ok", "8.0 GB on disk.", std::nullopt},
  };
  for (const auto& c : cases) {
    MachineFacts f = linux_facts();
    f.swaps = c.swaps;
    f.os.variant_id = c.variant;
    f.root_fs_type = c.fs;
    f.no_swap_file_marker = c.marker;
    const auto rs = rows(f);
    const CheckRow* s = find(rs, "swap");
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->title, "Swap");
    EXPECT_EQ(s->level, c.level) << c.name;
    // A whole sentence is compared as it stands; nullptr and a text without a final full stop are
    // passed over here. The sentence for the small disk swap is compared in full after the loop.
    if (c.detail && std::string_view(c.detail).ends_with("."))
      EXPECT_EQ(s->detail, c.detail) << c.name;
    ASSERT_EQ(s->fix.has_value(), c.fix.has_value()) << c.name;
    // The line above has shown that both sides agree on having a fix, so s->fix can be read from
    // here on.
    if (!c.fix) continue;
    if (s->fix->kind == "action") {
      EXPECT_EQ(s->fix->action, c.fix) << c.name;
      EXPECT_TRUE(s->fix->needs_admin);
    } else {
      // Compared by its beginning, so a case may give the whole command or just its first words,
      // such as "sudo fallocate".
      EXPECT_TRUE(s->fix->command->starts_with(*c.fix)) << c.name;
      EXPECT_EQ(s->fix->label, "Add an 8 GB swap file");
    }
  }
  MachineFacts f = linux_facts();
  // 2000 MB on disk is under a quarter of the 16000 MB of memory, which is 4000, hence the extra
  // sentence; the 8192 MB of the base are above it. 1000 / 1024 is 0.98 and reads 1.0, 2000 / 1024
  // is 1.95 and reads 2.0.
  f.swaps = {{"/dev/zram0", 1000, 0}, {"/swapfile", 2000, 10}};
  f.swappiness = 10;
  EXPECT_EQ(rows(f)[2].detail,
            "1.0 GB compressed in RAM, then a 2.0 GB file on disk. That is less than a quarter of the memory: a big "
            "build can still overflow it. Swappiness 10.");
}

// What the REZ OS image recorded of its swap file: a skip or a failure
// is said with its reason, any other state is not.
TEST(SystemCheckRows, TheImagesSwapFileOutcome) {
  const std::string zram = "Only compressed RAM swap (4.0 GB). When it is full nothing catches the overflow and the kernel ends a program.";
  struct Case {
    std::optional<SwapFileState> state;
    std::string detail;
  } cases[] = {
      {SwapFileState{"failed", "the root volume is not btrfs"}, zram + " REZ OS did not make a swap file: the root volume is not btrfs"},
      {SwapFileState{"skip", "less than 20 GB free"}, zram + " REZ OS did not make a swap file: less than 20 GB free"},
      {SwapFileState{"made", "8 GB"}, zram},
      {std::nullopt, zram},
  };
  for (const auto& c : cases) {
    MachineFacts f = linux_facts();
    // Swap in RAM alone is the state in which the image's missing swap file matters. The recorded
    // outcome changes only the end of the sentence: level and fix are the same in all four cases.
    f.swaps = {{"/dev/zram0", 4096, 0}};
    f.os.variant_id = "rez-os";
    f.swap_file_state = c.state;
    const auto rs = rows(f);
    const CheckRow* s = find(rs, "swap");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->level, "warn");
    EXPECT_EQ(s->detail, c.detail);
    ASSERT_TRUE(s->fix);
    EXPECT_EQ(s->fix->action, "swap-file");
  }
  // The image's file: the first line, its first word the state.
  EXPECT_EQ(swap_file_state("skip\n"), (SwapFileState{"skip", ""}));
  // Only the first line is read. It is blank here, so there is no state, although "made x" follows
  // on the second line.
  EXPECT_EQ(swap_file_state(" \n made x"), std::nullopt);
  // The fact reads back from the facts' JSON.
  MachineFacts f = linux_facts();
  f.swap_file_state = SwapFileState{"failed", "no room"};
  const std::string text = json::write(json::to_value(f));
  EXPECT_NE(text.find(R"("swapFileState":{"state":"failed","reason":"no room"})"), std::string::npos) << text;
  auto back = json::read<MachineFacts>(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->swap_file_state, f.swap_file_state);
}

TEST(SystemCheckRows, DisksAndForceQuit) {
  constexpr std::uint64_t GiB = 1073741824ull;
  // The sizes multiply before they divide: GiB * 19 / 10 is 1.9 GiB in whole bytes, where 19 / 10
  // on its own would give 1.
  struct Case {
    std::uint64_t free, total;
    const char* level;
  } disks[] = {{GiB * 19 / 10, 2000 * GiB}, {GiB * 95 / 10, 2000 * GiB}, {20 * GiB, 1000 * GiB}, {50 * GiB, 500 * GiB}};
  const char* levels[] = {"fail", "warn", "warn", "ok"};
  for (int i = 0; i < 4; ++i) {
    MachineFacts f = linux_facts();
    f.disks = {DiskRoom{"the projects folder", "/home/me/projects", "projects", disks[i].free, disks[i].total}};
    const auto rs = rows(f);
    const CheckRow* d = find(rs, "disk-projects");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->level, levels[i]) << i;
    EXPECT_EQ(d->title, "Free space: the projects folder");
  }
  MachineFacts f = linux_facts();
  f.disks = {DiskRoom{"the projects folder", "/p", "projects", 50 * GiB, 500 * GiB}};
  // Index 3 because the disk rows follow the swap row directly, ahead of the graphics row.
  EXPECT_EQ(rows(f)[3].detail, "50 GB free of 500 GB on /p.");

  // A delay of 0 that was read means that GNOME never asks. The same 0 with read false means that
  // no setting was read, and the row then speaks of 5 s as if 5000 had been read.
  struct Quit {
    bool read;
    std::uint32_t ms;
    const char* level;
    const char* start;
  } quits[] = {{true, 5000, "info", "GNOME offers \"Force Quit / Wait\" after 5 s"},
               {true, 60000, "ok", "GNOME offers Force Quit after 60 s without an answer."},
               {true, 0, "ok", "GNOME never offers Force Quit"},
               {false, 0, "info", "GNOME offers \"Force Quit / Wait\" after 5 s"}};
  for (const auto& q : quits) {
    MachineFacts g = linux_facts();
    g.gnome = true;
    g.force_quit_read = q.read;
    g.force_quit_delay_ms = q.ms;
    const auto rs = rows(g);
    const CheckRow* r = find(rs, "force-quit");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->level, q.level) << q.ms;
    EXPECT_TRUE(r->detail.starts_with(q.start)) << r->detail;
    EXPECT_EQ(r->fix.has_value(), std::string_view(q.level) == "info");
  }
  // A row without fix or tag has exactly its five keys; a fix its own order.
  EXPECT_EQ(json::write(json::to_value(rows(linux_facts())[0])),
            "{\"id\":\"machine\",\"group\":\"machine\",\"title\":\"This machine\",\"level\":\"info\",\"detail\":\"Fixture Linux 1 "
            "\u00b7 8 cores \u00b7 15 GB of memory\"}");
  // The unset command leaves no key at all, while needsReboot is written although it is false.
  EXPECT_EQ(json::write(json::to_value(action_fix("L", "swap-file", true))),
            R"({"kind":"action","label":"L","action":"swap-file","needsAdmin":true,"needsReboot":false})");
}

// Facts written as JSON read back the same (what `rezdev system-check rows`
// reads), and a sparse text takes the defaults.
TEST(SystemCheckRows, FactsAsJsonReadBack) {
  MachineFacts f = linux_facts();
  // The texts all differ, so two fields swapped on the way through JSON would break the comparison
  // below.
  f.vulkan = std::vector<VulkanDevice>{VulkanDevice{"t", "n", "d", "i", 0x10de, 1}};
  f.disks = {DiskRoom{"the projects folder", "/p", "projects", 5, 10}};
  f.displays = {DisplayDevice{"0000:01:00.0", "nvidia", 0x10de, 2}};
  f.swappiness = 60;
  f.gnome = true;
  auto back = json::read<MachineFacts>(json::write(json::to_value(f)));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, f);
  // Facts left out take their defaults, and secure_boot becomes 2 and not 0. 4000 MB is under the
  // 7500 the memory row asks for, hence "warn" at the end.
  auto sparse = json::read<MachineFacts>(R"({"memoryTotalMb":4000,"os":{"PRETTY_NAME":"X"}})");
  ASSERT_TRUE(sparse) << sparse.error().message;
  EXPECT_EQ(sparse->memory_total_mb, 4000u);
  EXPECT_EQ(sparse->os.pretty_name, "X");
  EXPECT_EQ(sparse->secure_boot, 2);
  EXPECT_EQ(rows(*sparse)[1].level, "warn");
}

}  // namespace
}  // namespace rez::system_check

namespace rez::system_check {
namespace {

// The launcher unit's OOM policy, the busy service manager and the phone's
// room: each row present only when its fact is, worded by the case.
TEST(SystemCheckRows, LauncherUnitManagerAndPhone) {
  // The doubled backslash puts \x20 into the name as four plain characters, which is how systemd
  // writes a blank in a unit name.
  const std::string launcher = "app-gnome-Rez\\x20Zevireru-4711.scope";
  // For a scope with the policy "stop" the name decides the fix: the launcher's scope with a
  // number at its end gets "oom-dropin", while the same name without the number and a terminal's
  // own scope get none. An oomd of 1 adds the sentence that systemd-oomd is running; the cases
  // with 0 and 2 do not have it.
  const struct {
    LauncherUnit unit;
    std::uint8_t oomd;
    const char* title;
    const char* level;
    const char* detail_ends;
    const char* fix_action;  // empty: no fix
  } units[] = {
      {{"scope", launcher, "", ""}, 2, "A killed program does not close Rez", "info",
       "its OOM policy could not be read (systemctl did not answer).", ""},
      {{"scope", launcher, "stop", ""}, 2, "One killed program closes Rez", "warn",
       "systemd stops the whole scope, Rez and every terminal in it. The fix makes it 'continue' for Rez's launcher from the "
       "next start.",
       "oom-dropin"},
      {{"scope", "app-gnome-Rez\\x20Zevireru.scope", "stop", ""}, 2, "One killed program closes Rez", "warn",
       "so that its scope can be set; this one was made by something else.", ""},
      {{"scope", "vte-spawn-1.scope", "stop", ""}, 1, "One killed program closes Rez", "warn",
       "this one was made by something else. systemd-oomd is running: it ends a busy program before the kernel has to.", ""},
      {{"service", "kivd.service", "stop", ""}, 0, "One killed program closes Rez", "warn",
       "(a drop-in: systemctl --user edit <unit>).", ""},
      {{"scope", launcher, "continue", "avoid"}, 0, "A killed program does not close Rez", "ok",
       " with OOM policy continue. It is also the last one systemd-oomd picks.", ""},
  };
  for (const auto& c : units) {
    MachineFacts f = linux_facts();
    f.launcher_unit = c.unit;
    f.oomd = c.oomd;
    const auto rs = rows(f);
    // at() throws on a short list where [] would be undefined, and the ASSERT ends the test before
    // rs[3] reads another row. The row stands right after swap.
    ASSERT_EQ(rs.at(3).id, "oom-policy") << c.unit.name;
    const CheckRow& r = rs[3];
    EXPECT_EQ(r.group, "memory");
    EXPECT_EQ(r.title, c.title) << c.unit.name;
    EXPECT_EQ(r.level, c.level) << c.unit.name;
    EXPECT_TRUE(r.detail.ends_with(c.detail_ends)) << r.detail;
    EXPECT_EQ(r.fix ? r.fix->action.value_or("") : "", c.fix_action) << c.unit.name;
  }
  EXPECT_EQ(find(rows(linux_facts()), "oom-policy"), nullptr);

  MachineFacts busy = linux_facts();
  busy.manager_cpu = 49;
  // 49 is the last value without a row and 50 the first with one.
  EXPECT_EQ(find(rows(busy), "user-manager"), nullptr);
  busy.manager_cpu = 50;
  busy.uresourced = 1;
  const auto busy_rows = rows(busy);
  const CheckRow* m = find(busy_rows, "user-manager");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->level, "warn");
  EXPECT_TRUE(m->detail.starts_with("systemd --user is using 50 % of a CPU.")) << m->detail;
  EXPECT_NE(m->detail.find(" uresourced (Fedora's resource daemon"), std::string::npos);
  EXPECT_EQ(m->fix->action, "manager-reexec");
  busy.windows = true;
  EXPECT_EQ(find(rows(busy), "user-manager"), nullptr);

  MachineFacts phone = linux_facts();
  phone.disks = {DiskRoom{"your home folder", "/home/me", "home", 50ull << 30, 500ull << 30}};
  // 5 GiB free against 9 GiB needed, yet there is no row while the last field is false; once it is
  // set, the same numbers give "fail".
  phone.phone_room = PhoneRoom{"/home/me/.android/avd", 5ull << 30, 9ull << 30, false};
  EXPECT_EQ(find(rows(phone), "disk-phone"), nullptr) << "no phone made yet";
  phone.phone_room->exists = true;
  auto rs = rows(phone);
  const CheckRow* p = find(rs, "disk-phone");
  ASSERT_TRUE(p);
  // Both pointers lie in rs, so taking away rs.data() gives their positions: the phone's row
  // follows the home folder's directly.
  EXPECT_EQ(p - rs.data(), find(rs, "disk-home") - rs.data() + 1) << "after the disks";
  EXPECT_EQ(p->level, "fail");
  EXPECT_TRUE(p->detail.starts_with("The phone needs 9.0 GB free on /home/me/.android/avd (its data disk")) << p->detail;
  phone.phone_room->free_bytes = 20ull << 30;
  // Assigning to rs ends the rows p pointed to. find gets rs itself and not a temporary, so p
  // points to a live row again after this line.
  p = find(rs = rows(phone), "disk-phone");
  EXPECT_EQ(p->level, "ok");
  EXPECT_EQ(p->detail, "The phone's disk is on /home/me/.android/avd: 20 GB free, 9.0 GB needed.");
}

}  // namespace
}  // namespace rez::system_check
