/*
 * Turns the gathered machine facts into the rows of the health report, each with a level, a
 * sentence of detail and sometimes a fix. rows() is the entry: it picks the judgements that apply
 * to this machine and fixes their order, and each judgement builds its row from the facts alone,
 * without reading the machine again. Fixes come in two kinds, a named action to run or a shell
 * command to show, and swap_file_fix chooses between them. No state is shared between calls, so
 * equal facts give equal rows. The JSON records at the end give the names under which rows and
 * fixes are written.
 */
#include "local/system_check/rows.hpp"

#include "base/json/record.hpp"

namespace rez::system_check {

namespace {

// Starts with a space because it is appended to a finished sentence. Both the page file and the
// swap row use it, under the same test of size * 4 < memory.
constexpr std::string_view kQuarter = " That is less than a quarter of the memory: a big build can still overflow it.";

// Builds a row with its level already turned into text and its tag empty. Without a fix argument
// the row offers none.
CheckRow row(std::string id, std::string group, std::string title, CheckLevel level, std::string detail,
             std::optional<CheckFix> fix = std::nullopt) {
  return CheckRow{std::move(id), std::move(group), std::move(title), std::string(level_text(level)),
                  std::move(detail), std::move(fix), std::nullopt};
}

CheckRow machine_row(const MachineFacts& f) {
  std::string d = f.os.pretty_name.empty() ? "an unknown system" : f.os.pretty_name;
  if (f.virtual_machine) d += " \u00b7 a virtual machine (" + *f.virtual_machine + ")";
  d += " \u00b7 " + std::to_string(f.cpus) + " cores \u00b7 " + mb_text(f.memory_total_mb) + " of memory";
  return row("machine", "machine", "This machine", CheckLevel::Info, std::move(d));
}

// The tests go from the least known to the most specific, and the first that holds decides, so a
// small machine that is also nearly full is told only about its size.
CheckRow memory_row(const MachineFacts& f) {
  const std::string base = mb_text(f.memory_total_mb) + " in total, " + mb_text(f.memory_available_mb) + " available now.";
  // A total of 0 means the memory was not read. Without this line such a machine would fall under
  // the next limit and be warned about having too little.
  if (f.memory_total_mb == 0) return row("memory", "memory", "Memory", CheckLevel::Ok, base);
  // The limit lies below 8192 MiB because a machine with 8 GB reports somewhat less than that:
  // 7800 passes, 7400 warns.
  if (f.memory_total_mb < 7500)
    return row("memory", "memory", "Memory", CheckLevel::Warn,
               base + " Rez and its agents want 8 GB at least, 16 GB when a project's checks, a build and a phone run together.");
  // Multiplying avoids the rounding of a division. With 16000 in total, 1500 available gives 15000
  // and warns; 1600 gives 16000 and does not.
  if (f.memory_available_mb * 10 < f.memory_total_mb)
    return row("memory", "memory", "Memory", CheckLevel::Warn,
               base + " Less than a tenth is free: close something before starting a build or the phone.");
  return row("memory", "memory", "Memory", CheckLevel::Ok, base);
}

CheckRow page_file_row(const MachineFacts& f) {
  std::uint64_t size = 0, used = 0;
  for (const auto& s : f.swaps) {
    size += s.size_mb;
    used += s.used_mb;
  }
  // Testing the sum covers both an empty list and areas that are all of size 0.
  if (size == 0)
    return row("swap", "memory", "Page file", CheckLevel::Warn,
               "There is no page file. When memory runs out Windows has nowhere to put what does not fit, and Rez or its "
               "terminals fail to get memory. Set one in System Properties \u2192 Advanced \u2192 Performance \u2192 "
               "Virtual memory (\"System managed size\" is enough).");
  // With 16000 MB of memory, a 4000 MB file is exactly a quarter and passes, while 3999 is small.
  // Unread memory is 0, which makes nothing small.
  const bool small = size * 4 < f.memory_total_mb;
  return row("swap", "memory", "Page file", small ? CheckLevel::Info : CheckLevel::Ok,
             "The page file: " + mb_text(size) + " on disk, " + mb_text(used) + " of it in use." +
                 (small ? std::string(kQuarter) : std::string()));
}

// Separates compressed swap in RAM from swap on disk, since only the latter adds room beyond the
// memory. The cases run in order: no swap, some on disk, then RAM only, where the machine's own
// choice is respected before anything is advised.
CheckRow swap_row(const MachineFacts& f) {
  std::uint64_t zram = 0, disk = 0;
  // The conditional picks which of the two sums is added to; a name such as /dev/zram0 goes to
  // zram and everything else to disk.
  for (const auto& s : f.swaps) (s.name.find("zram") != std::string::npos ? zram : disk) += s.size_mb;
  const std::string swappiness = f.swappiness ? " Swappiness " + std::to_string(*f.swappiness) + "." : std::string();
  if (f.swaps.empty())
    return row("swap", "memory", "Swap", CheckLevel::Warn,
               "There is no swap. When memory runs out the kernel ends the biggest program, which has been Rez itself, "
               "with its terminals.",
               swap_file_fix(f));
  if (disk > 0) {
    // Both kinds count towards the quarter: 4000 in RAM and 4000 on disk reach it for 32000 MB of
    // memory, where the disk part alone would not.
    const bool small = (zram + disk) * 4 < f.memory_total_mb;
    std::string d = zram > 0 ? mb_text(zram) + " compressed in RAM, then a " + mb_text(disk) + " file on disk"
                             : mb_text(disk) + " on disk";
    return row("swap", "memory", "Swap", small ? CheckLevel::Info : CheckLevel::Ok,
               d + "." + (small ? std::string(kQuarter) : std::string()) + swappiness);
  }
  // Reached only when there is swap but none of it on disk, so the marker never hides a machine
  // without any swap. The row stays informative and offers no fix, as the absence was chosen.
  if (f.no_swap_file_marker)
    return row("swap", "memory", "Swap", CheckLevel::Info,
               "Only compressed RAM swap (" + mb_text(zram) +
                   "): this machine chose to have no swap file (/etc/rez-os/no-swapfile)." + swappiness);
  std::string image;
  // Only these two states explain a missing file, so other recorded states add nothing to the
  // text.
  if (f.swap_file_state && (f.swap_file_state->state == "skip" || f.swap_file_state->state == "failed"))
    image = " REZ OS did not make a swap file: " + f.swap_file_state->reason;
  // Having RAM swap alone is a warning on REZ OS, whose image sets out to make a swap file, and
  // plain information on other systems.
  return row("swap", "memory", "Swap", f.os.variant_id == "rez-os" ? CheckLevel::Warn : CheckLevel::Info,
             "Only compressed RAM swap (" + mb_text(zram) +
                 "). When it is full nothing catches the overflow and the kernel ends a program." + image + swappiness,
             swap_file_fix(f));
}

// Two limits in absolute size and one in proportion: under 2 GiB fails, while under 10 GiB or
// under 8 % of the volume warns. The failing test must come first, since the other would match as
// well.
CheckRow disk_row(const DiskRoom& d) {
  constexpr std::uint64_t kGiB = 1073741824ull;
  CheckLevel level = CheckLevel::Ok;
  std::string note;
  // The percentage is rounded down before it is compared: of 500 GiB, 39 free give 7 and warn, 40
  // give 8 and pass. A total of 0 skips the division.
  if (d.free_bytes < 2 * kGiB) {
    level = CheckLevel::Fail;
    note = " Almost nothing is left: git, builds and the phone will fail.";
  } else if (d.free_bytes < 10 * kGiB || (d.total_bytes > 0 && d.free_bytes * 100 / d.total_bytes < 8)) {
    level = CheckLevel::Warn;
    note = " Getting low: a phone's disk alone wants 7 GB, and Docker images and node_modules add up quickly.";
  }
  // The key makes the id unique per folder: "disk-system", "disk-home", "disk-projects". phone_row
  // uses "disk-phone", so a new disk key must not be "phone".
  return row("disk-" + d.key, "disk", "Free space: " + d.label, level,
             gb_text(d.free_bytes) + " free of " + gb_text(d.total_bytes) + " on " + d.path + "." + note);
}

// Judges what happens to the unit when the kernel kills one program in it. Bit 0 of oomd is set
// for 1 and clear for 2, so an unmeasured daemon is not reported as running.
CheckRow oom_policy_row(const MachineFacts& f, const LauncherUnit& u) {
  const std::string oomd =
      (f.oomd & 1) ? " systemd-oomd is running: it ends a busy program before the kernel has to." : "";
  constexpr const char* kKept = "A killed program does not close Rez";
  // An empty policy means systemctl gave no answer. It is reported as unknown rather than taken
  // for either outcome.
  if (u.oom_policy.empty())
    return row("oom-policy", "memory", kKept, CheckLevel::Info,
               "Rez runs as " + u.name + "; its OOM policy could not be read (systemctl did not answer)." + oomd);
  if (u.oom_policy == "stop") {
    // The doubled backslash yields the literal \x20 found in the unit's name, not a space. The
    // prefix is 26 characters long, and what follows it differs between starts, such as 4711.
    constexpr std::string_view kLauncher = "app-gnome-Rez\\x20Zevireru-";
    std::string advice;
    std::optional<CheckFix> fix;
    // Only a scope made by the launcher gets a button. A service gets advice on its own unit file,
    // and a scope of another origin, such as a terminal's, is told to start from the launcher; in
    // both cases fix stays empty.
    if (u.kind == "scope" && u.name.size() >= 26 && u.name.starts_with(kLauncher)) {
      advice = "The fix makes it 'continue' for Rez's launcher from the next start.";
      fix = action_fix("Keep Rez running when one program is killed", "oom-dropin", false);
    } else if (u.kind == "service") {
      advice = "Put OOMPolicy=continue in the service's unit (a drop-in: systemctl --user edit <unit>).";
    } else {
      advice = "Start Rez from its launcher (the dock or the app menu) so that its scope can be set; this one was made by "
               "something else.";
    }
    return row("oom-policy", "memory", "One killed program closes Rez", CheckLevel::Warn,
               "Rez runs in " + u.name +
                   " whose OOM policy is stop: when the kernel ends ONE program in it (a build, a test worker, the phone) "
                   "systemd stops the whole " +
                   u.kind + ", Rez and every terminal in it. " + advice + oomd,
               std::move(fix));
  }
  return row("oom-policy", "memory", kKept, CheckLevel::Ok,
             "Rez runs as " + u.name + " with OOM policy " + u.oom_policy + "." +
                 (u.managed_oom_preference == "avoid" ? " It is also the last one systemd-oomd picks." : "") + oomd);
}

// Called only when the measured share is 50 % or more. The cause is named only when uresourced is
// exactly 1; both 0 and the unmeasured 2 take the more cautious text.
CheckRow user_manager_row(const MachineFacts& f, std::uint32_t percent) {
  const std::string cause =
      f.uresourced == 1
          ? " uresourced (Fedora's resource daemon for the person's programs) is running. Versions up to 0.5.4 are "
            "reported to loop with the manager over a program that marks its own cgroup ManagedOOMPreference=avoid in "
            "app.slice (uresourced re-sets its weights on every change and each re-set is a change); that is a likely "
            "cause here, and not the only one. Rez's own units are in session.slice."
          : " On Fedora the usual cause is uresourced; this check could not see it running, so it may be something "
            "else: `systemd-cgls` and `journalctl --user` show what.";
  return row("user-manager", "desktop", "The desktop's service manager is busy", CheckLevel::Warn,
             "systemd --user is using " + std::to_string(percent) +
                 " % of a CPU. Starting a program, a build scope or the phone waits behind it, and Rez's window can "
                 "freeze with it." +
                 cause +
                 " The button restarts only the manager (programs keep running); if the load comes back, `systemctl "
                 "--user mask --now uresourced` ends the loop for good (at the price of what uresourced does: more CPU "
                 "for the active window, a memory reservation for the session).",
             action_fix("Calm it for now (restart the manager)", "manager-reexec", false));
}

// The caller has already checked that the phone exists. Free space equal to the need is enough,
// and the failing row has no fix because the text explains what to do by hand.
CheckRow phone_row(const PhoneRoom& p) {
  const std::string title = "Room for the Android phone";
  if (p.free_bytes < p.needed_bytes)
    return row("disk-phone", "disk", title, CheckLevel::Fail,
               "The phone needs " + gb_text(p.needed_bytes) + " free on " + p.path +
                   " (its data disk plus the 20 % room the emulator insists on) and there is " + gb_text(p.free_bytes) +
                   ". The emulator would stop with a FATAL line before it starts. Free some space there, or make the "
                   "phone again where there is room (avdmanager delete avd -n rez-pixel, then Install in Settings "
                   "\u2192 Mobile).");
  return row("disk-phone", "disk", title, CheckLevel::Ok,
             "The phone's disk is on " + p.path + ": " + gb_text(p.free_bytes) + " free, " + gb_text(p.needed_bytes) +
                 " needed.");
}

CheckRow force_quit_row(const MachineFacts& f) {
  const std::uint32_t d = f.force_quit_delay_ms;
  // The delay is 0 both when GNOME is set never to ask and when nothing was read, so 0 may count
  // as "never" only together with force_quit_read. From 30000 ms on, the wait is long enough to
  // leave alone.
  if (f.force_quit_read && (d == 0 || d >= 30000))
    return row("force-quit", "desktop", "Force Quit waits", CheckLevel::Ok,
               d == 0 ? "GNOME never offers Force Quit for a window that stops answering."
                      : "GNOME offers Force Quit after " + std::to_string(d / 1000) + " s without an answer.");
  // Without a reading the text assumes 5 s, GNOME's usual delay. A measured one is cut to whole
  // seconds, so 4500 ms reads as 4.
  const std::uint32_t s = f.force_quit_read ? d / 1000 : 5;
  return row("force-quit", "desktop", "Force Quit waits", CheckLevel::Info,
             "GNOME offers \"Force Quit / Wait\" after " + std::to_string(s) +
                 " s without an answer. A busy machine, a virtual machine or a phone starting stalls a window for longer "
                 "than that, and the dialog offers to kill Rez and its terminals in the middle of work. 60 s is kinder.",
             action_fix("Wait a minute before offering Force Quit", "force-quit-wait", false));
}

}  // namespace

std::string_view level_text(CheckLevel level) {
  switch (level) {
    case CheckLevel::Ok: return "ok";
    case CheckLevel::Info: return "info";
    case CheckLevel::Warn: return "warn";
    case CheckLevel::Fail: return "fail";
  }
  // Reached only by a value outside the four enumerators. The switch has no default, so a compiler
  // can warn when a new level is not handled.
  return "ok";
}

// The inverse of level_text for its four words. Unknown text becomes Ok, so a new level has to be
// added in both functions or it loses its severity here.
CheckLevel level_of(std::string_view text) {
  if (text == "info") return CheckLevel::Info;
  if (text == "warn") return CheckLevel::Warn;
  if (text == "fail") return CheckLevel::Fail;
  return CheckLevel::Ok;
}

// Fills the action and leaves the command empty; command_fix does the reverse. The initializers
// are positional, so they must follow the field order of CheckFix.
CheckFix action_fix(std::string label, std::string action, bool needs_admin) {
  return CheckFix{"action", std::move(label), std::move(action), std::nullopt, needs_admin, false};
}

// Marks every command as needing administrator rights, so a command that can do without them does
// not belong here.
CheckFix command_fix(std::string label, std::string command, bool needs_reboot) {
  return CheckFix{"command", std::move(label), std::nullopt, std::move(command), true, needs_reboot};
}

// None on Windows and on a REZ OS machine that chose to have no swap file. The marker is consulted
// only on REZ OS; other systems get a command to copy.
std::optional<CheckFix> swap_file_fix(const MachineFacts& f) {
  if (f.windows) return std::nullopt;
  // On btrfs a swap file must not be copy-on-write, which mkswapfile arranges; an unknown file
  // system takes the general way. The && chain adds the fstab line only after swapon has accepted
  // the file, and tee -a appends with the rights that a plain redirection would lack.
  if (f.os.variant_id != "rez-os")
    return command_fix("Add an 8 GB swap file",
                       f.root_fs_type == "btrfs"
                           ? "sudo btrfs filesystem mkswapfile --size 8g /swapfile && sudo swapon /swapfile && echo "
                             "'/swapfile none swap defaults 0 0' | sudo tee -a /etc/fstab"
                           : "sudo fallocate -l 8G /swapfile && sudo chmod 600 /swapfile && sudo mkswap /swapfile && "
                             "sudo swapon /swapfile && echo '/swapfile none swap sw 0 0' | sudo tee -a /etc/fstab",
                       false);
  if (f.no_swap_file_marker) return std::nullopt;
  return action_fix("Make the swap file", "swap-file", true);
}

// The machine, memory and swap rows are always present; the others depend on the facts. The order
// of the pushes is the order of the report.
std::vector<CheckRow> rows(const MachineFacts& f) {
  std::vector<CheckRow> out;
  out.push_back(machine_row(f));
  out.push_back(memory_row(f));
  out.push_back(f.windows ? page_file_row(f) : swap_row(f));
  // The tests for a value come before each dereference, so a fact that was not read drops its row
  // instead of being judged as zero.
  if (!f.windows && f.launcher_unit) out.push_back(oom_policy_row(f, *f.launcher_unit));
  if (!f.windows && f.manager_cpu && *f.manager_cpu >= 50) out.push_back(user_manager_row(f, *f.manager_cpu));
  for (const auto& d : f.disks) out.push_back(disk_row(d));
  if (f.phone_room && f.phone_room->exists) out.push_back(phone_row(*f.phone_room));
  // The loop keeps the returned list alive while its rows are moved out.
  for (auto& g : gpu_rows(f)) out.push_back(std::move(g));
  if (!f.windows && f.gnome) out.push_back(force_quit_row(f));
  return out;
}

// The record is built on the first call and shared by later ones. An absent action or command is
// left out of the JSON, so a fix shows only the one that belongs to its kind.
const json::Record<CheckFix>& CheckFix::json_record() {
  static const auto r = json::record<CheckFix>(
      "CheckFix", json::field("kind", &CheckFix::kind), json::field("label", &CheckFix::label),
      json::field("action", &CheckFix::action).skip_if_empty(), json::field("command", &CheckFix::command).skip_if_empty(),
      json::field("needsAdmin", &CheckFix::needs_admin), json::field("needsReboot", &CheckFix::needs_reboot));
  return r;
}

// The level is written as its text, and a row without a fix or tag lacks those keys instead of
// holding null.
const json::Record<CheckRow>& CheckRow::json_record() {
  static const auto r = json::record<CheckRow>(
      "CheckRow", json::field("id", &CheckRow::id), json::field("group", &CheckRow::group),
      json::field("title", &CheckRow::title), json::field("level", &CheckRow::level),
      json::field("detail", &CheckRow::detail), json::field("fix", &CheckRow::fix).skip_if_empty(),
      json::field("tag", &CheckRow::tag).skip_if_empty());
  return r;
}

}  // namespace rez::system_check

REZ_JSON_RECORD(rez::system_check::CheckFix);
REZ_JSON_RECORD(rez::system_check::CheckRow);
