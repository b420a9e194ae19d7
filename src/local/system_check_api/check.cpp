/*
 * Builds the machine health report as JSON, keeps the last one for a short while, and applies the
 * fixes by action id. A report goes from probed facts to rows to JSON in build_report, while check
 * decides whether the held copy will do and turns an exception into an error report. The fixes all
 * run through run_fix_step, whose result fix_job turns into a message or an error. fix_job does
 * not touch the held report, so a caller that wants its effect seen at once calls forget_report or
 * asks for a refresh.
 */
#include "local/system_check_api/check.hpp"

#include <fstream>
#include <mutex>

#include "base/env/env.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/clock/clock.hpp"
#include "local/system_check/probe.hpp"
#include "local/system_check/rows.hpp"
#include "proc/launch/launch.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::system_check_api {

namespace fs = std::filesystem;

namespace {

// The one report shared by all callers. mu guards both other fields; an empty at means that
// nothing is held, whatever report contains.
struct Held {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> at;
  json::Value report;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
Held& held() {
  static Held h;
  return h;
}

// The root step of the swap file on the REZ OS image: fixed text, no value
// from outside in it, run as pkexec's argv.
constexpr const char* kSwapFileScript =
    "if [ \"$(stat -f -c %T /)\" = btrfs ]; then btrfs filesystem mkswapfile --size 8g /swapfile; "
    "else fallocate -l 8G /swapfile && chmod 600 /swapfile && mkswap /swapfile; fi; swapon /swapfile; "
    "grep -q '^/swapfile ' /etc/fstab || echo '/swapfile none swap defaults 0 0' >> /etc/fstab";
// Text for the person to paste into a terminal; it appears only inside error messages and is not
// run from here.
constexpr const char* kSwapFileCommand =
    "sudo fallocate -l 8G /swapfile && sudo chmod 600 /swapfile && sudo mkswap /swapfile && sudo swapon /swapfile && "
    "echo '/swapfile none swap sw 0 0' | sudo tee -a /etc/fstab";

// With stderr "no such schema\n" the sentence ends "did not work: no such schema"; with blank
// stderr it ends "did not work."
std::string failed_step(const std::string& what, const FixRun& r) {
  const std::string err(text::trim(r.err));
  return what + " did not work" + (err.empty() ? std::string(".") : ": " + err);
}

// The first file that exists decides, even if it has no VARIANT_ID; the second is read only when
// the first is absent. Neither existing gives an empty string.
std::string os_variant() {
  const fs::path root = system_check::probe_root();
  for (const char* f : {"etc/os-release", "usr/lib/os-release"}) {
    std::error_code ec;
    if (!fs::exists(root / f, ec)) continue;
    std::ifstream in(root / f);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return system_check::os_release_value(text, "VARIANT_ID");
  }
  return {};
}

}  // namespace

fs::path projects_dir() {
  if (auto p = env::text("REZ_PROJECTS_DIR"); p && !p->empty()) return *p;
  const fs::path data = paths::rez_data_dir();
  std::ifstream in(data / "projects-root");
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Trimmed because a file written by hand or by echo ends in a newline, which would otherwise
    // become part of the folder name.
    const fs::path named(std::string(text::trim(text)));
    std::error_code ec;
    // A relative or missing folder is not an error; it falls through to the default. The
    // error_code overload keeps a failed lookup from throwing.
    if (named.is_absolute() && fs::is_directory(named, ec)) return named;
  }
  return data / "projects";
}

json::Value build_report() {
  system_check::ProbeContext c;
  c.root = system_check::probe_root();
  c.home = paths::home_dir();
  c.projects = projects_dir();
  const system_check::MachineFacts facts = system_check::probe_linux(c);
  const auto rows = system_check::rows(facts);
  // Indexed by the numeric value of CheckLevel, so the enum must stay within 0 to 3, and its order
  // must run from best to worst for std::max to pick the report's level. Without rows the level
  // stays Ok.
  std::size_t counts[4] = {0, 0, 0, 0};
  system_check::CheckLevel top = system_check::CheckLevel::Ok;
  json::Array row_values;
  for (const auto& r : rows) {
    const auto level = system_check::level_of(r.level);
    ++counts[static_cast<int>(level)];
    top = std::max(top, level);
    row_values.push_back(json::to_value(r));
  }
  json::Object count_object;
  for (int i = 0; i < 4; ++i)
    count_object.push_back(std::string(system_check::level_text(static_cast<system_check::CheckLevel>(i))),
                           static_cast<std::uint64_t>(counts[i]));
  json::Object host;
  host.push_back("os", facts.os.pretty_name);
  host.push_back("rezOs", facts.os.variant_id == "rez-os");
  host.push_back("virtual", facts.virtual_machine ? json::Value(*facts.virtual_machine) : json::Value());
  host.push_back("cpus", static_cast<std::uint64_t>(facts.cpus));
  host.push_back("memoryMb", facts.memory_total_mb);
  json::Object report;
  report.push_back("checkedAt", static_cast<std::int64_t>(clock::now_unix_ms()));
  report.push_back("level", std::string(system_check::level_text(top)));
  report.push_back("counts", std::move(count_object));
  report.push_back("host", std::move(host));
  report.push_back("rows", std::move(row_values));
  return json::Value(std::move(report));
}

json::Value check(const std::optional<std::string>& refresh) {
  const bool fresh = refresh && (*refresh == "1" || *refresh == "true");
  auto& h = held();
  if (!fresh) {
    std::lock_guard g(h.mu);
    // The cast drops fractions: at 14.9 s the count is 14 and the report is still served, at 15.0
    // s it is probed again. The steady clock keeps changes of the wall clock out of this.
    if (h.at && std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *h.at).count() <= 14)
      return h.report;
  }
  // The probe runs without the lock: two misses at once both probe, and the
  // later one is kept.
  json::Value report;
  try {
    report = build_report();
  } catch (const std::exception& e) {
    json::Object failed;
    failed.push_back("error", std::string("the check did not finish: ") + e.what());
    failed.push_back("rows", json::Array{});
    report = json::Value(std::move(failed));
  }
  // An error report is held like a good one, so a failing probe is not repeated on each request
  // within the hold time.
  std::lock_guard g(h.mu);
  h.at = std::chrono::steady_clock::now();
  h.report = report;
  return report;
}

void forget_report() {
  auto& h = held();
  std::lock_guard g(h.mu);
  // Clearing the time is enough, since check() reads the report only when a time is set.
  h.at.reset();
}

// Three outcomes: not started (started and ok false, err from the launcher), started but failed
// (err says why), and done. Callers test started before ok to tell a missing program from a failed
// one.
FixRun run_fix_step(const std::string& program, const std::vector<std::string>& args, std::chrono::seconds limit) {
  FixRun r;
  system_check::GroupRun ran = system_check::run_group(program, args, limit, true);
  if (!ran.started) {
    r.err = std::move(ran.err);
    return r;
  }
  r.started = true;
  r.ok = ran.success;
  // On a timeout the sentence replaces whatever the program wrote; otherwise its stderr is made
  // valid UTF-8, as it ends up in a message.
  r.err = ran.timed_out ? program + " did not finish within " + std::to_string(limit.count()) + " s"
                        : text::lossy_utf8(ran.err);
  return r;
}

// The id is only compared with fixed names and never becomes part of a command; an unknown one
// reaches the last line and is quoted in the error.
Result<std::string> fix_job(std::string_view id) {
  using std::chrono::seconds;
  if (id == "force-quit-wait") {
    // The setting is in milliseconds: 60000 is the minute that the message names.
    auto r = run_fix_step("gsettings", {"set", "org.gnome.mutter", "check-alive-timeout", "60000"}, seconds(20));
    if (!r.started) return fail("gsettings is not on this machine; GNOME's delay cannot be set from here");
    if (!r.ok) return fail(failed_step("gsettings set org.gnome.mutter check-alive-timeout 60000", r));
    return std::string("GNOME now waits a minute before it offers Force Quit.");
  }
  if (id == "manager-reexec") {
    auto r = run_fix_step("systemctl", {"--user", "daemon-reexec"}, seconds(30));
    if (!r.started) return fail("systemctl is not on this machine");
    if (!r.ok) return fail(failed_step("systemctl --user daemon-reexec", r));
    return std::string("The service manager was restarted; programs keep running.");
  }
  if (id == "oom-dropin") {
    // A drop-in for every scope whose name begins with the launcher's prefix.
    const fs::path dir = paths::home_dir() / ".config/systemd/user/app-gnome-Rez\\x20Zevireru-.scope.d";
    if (auto made = paths::create_dirs(dir); !made) return std::unexpected(made.error());
    if (auto w = paths::write_atomic(dir / "50-rez-oom-policy.conf", "[Scope]\nOOMPolicy=continue\n"); !w)
      return std::unexpected(w.error());
    auto r = run_fix_step("systemctl", {"--user", "daemon-reload"}, seconds(30));
    // The drop-in is already on disk here, so a systemctl that cannot be started does not fail the
    // fix; only a reload that ran and failed does.
    if (r.started && !r.ok) return fail(failed_step("systemctl --user daemon-reload", r));
    return std::string("Rez's launcher scope keeps running when one program in it is killed, from its next start.");
  }
  if (id == "swap-file") {
    if (os_variant() != "rez-os")
      return fail("the swap file is made by REZ OS's own step; on this system run in a terminal: " +
                  std::string(kSwapFileCommand));
    // The script is a single argument to sh, and the 300 s include the time the person takes at
    // the password prompt.
    auto r = run_fix_step("pkexec", {"/bin/sh", "-ec", kSwapFileScript}, seconds(300));
    if (!r.started)
      return fail("pkexec is not on this machine, so Rez cannot ask for the password; run in a terminal: " +
                  std::string(kSwapFileCommand));
    if (!r.ok) return fail(failed_step("Making the swap file", r));
    return std::string("The swap file is made and in use.");
  }
  return fail("'" + std::string(id) + "' is no fix this check offers");
}

}  // namespace rez::system_check_api
