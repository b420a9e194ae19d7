/*
 * Supplies a shell line that prints facts about a machine under "@@" headers, and reads its output
 * back into a Probe. parse goes through the lines once; the latest header picks the rule for the
 * lines below it, and text before the first header or under an unknown name, such as "@@end", is
 * dropped. The names printed by script and those known to section_of must agree, or a section is
 * silently ignored.
 */
#include "sshlib/probe/probe.hpp"

#include <vector>

#include "base/json/record.hpp"
#include "base/text/text.hpp"

namespace rez::ssh {

// Built once, on the first call; the reference stays good for the rest of the program.
const json::Record<Probe>& Probe::json_record() {
  static const auto r = json::record<Probe>(
      "Probe", json::field("kernel", &Probe::kernel), json::field("arch", &Probe::arch), json::field("os", &Probe::os),
      json::field("diskTotalKib", &Probe::disk_total_kib), json::field("diskFreeKib", &Probe::disk_free_kib),
      json::field("memTotalKib", &Probe::mem_total_kib), json::field("memAvailableKib", &Probe::mem_available_kib),
      json::field("systemd", &Probe::systemd), json::field("cpus", &Probe::cpus), json::field("user", &Probe::user));
  return r;
}

namespace probe {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    // Blanks at the end of the line leave start at the end too, and no empty word is added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Digits only (the words of df and meminfo).
std::optional<std::uint64_t> number(std::string_view w) {
  // Checking the digits first refuses a word with a sign or unit as a whole: "12M" is absent, not
  // 12.
  if (w.empty()) return std::nullopt;
  for (char c : w)
    if (c < '0' || c > '9') return std::nullopt;
  return text::parse_u64(w);
}

enum class Section { Ignore, Uname, Os, Disk, Mem, Systemd, Cpu, Whoami };

Section section_of(std::string_view name) {
  if (name == "uname") return Section::Uname;
  if (name == "os") return Section::Os;
  if (name == "disk") return Section::Disk;
  if (name == "mem") return Section::Mem;
  if (name == "systemd") return Section::Systemd;
  if (name == "cpu") return Section::Cpu;
  if (name == "whoami") return Section::Whoami;
  return Section::Ignore;
}

}  // namespace

// The parts are joined by ";", so a failing command leaves its section empty and the next still
// runs. tail keeps only df's last row, leaving out its heading. A test pins the length of this
// text.
const std::string& script() {
  static const std::string s =
      "echo '@@uname'; uname -sm 2>/dev/null; echo '@@os'; cat /etc/os-release 2>/dev/null | head -n 20; echo "
      "'@@disk'; df -Pk / 2>/dev/null | tail -n 1; echo '@@mem'; grep -E '^(MemTotal|MemAvailable):' /proc/meminfo "
      "2>/dev/null; echo '@@systemd'; (command -v systemctl >/dev/null 2>&1 && echo yes) || echo no; echo '@@cpu'; "
      "(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null); echo '@@whoami'; id -un 2>/dev/null; echo "
      "'@@end'";
  return s;
}

Probe parse(std::string_view output) {
  Probe p;
  Section at = Section::Ignore;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);  // trailing only
    // Empty lines are passed over, so they do not clear a value already read.
    if (line.empty()) continue;
    // Only trailing blanks were cut, so "@@os" followed by a carriage return is a header, but "
    // @@os" is content.
    if (line.size() >= 2 && line.starts_with("@@")) {
      at = section_of(line.substr(2));
      continue;
    }
    switch (at) {
      case Section::Ignore:
        break;
      case Section::Uname: {
        const auto w = words(line);
        if (w.empty()) break;
        p.kernel = std::string(w[0]);
        // Each line replaces both fields: "Darwin" after "Linux x86_64" leaves no arch.
        p.arch = w.size() > 1 ? std::optional<std::string>(std::string(w[1])) : std::nullopt;
        break;
      }
      case Section::Os:
        if (line.starts_with("PRETTY_NAME=")) {
          // 12 is the length of "PRETTY_NAME=".
          std::string_view v = line.substr(12);
          while (!v.empty() && v.front() == '"') v.remove_prefix(1);
          while (!v.empty() && v.back() == '"') v.remove_suffix(1);
          p.os = std::string(v);
        }
        break;
      case Section::Disk: {
        const auto w = words(line);
        // The words are device, total, used, free: "/dev/sda1 102400 2048 98304" gives 102400 and
        // 98304. A shorter row, such as an error message, changes nothing.
        if (w.size() > 3) {
          p.disk_total_kib = number(w[1]);
          p.disk_free_kib = number(w[3]);
        }
        break;
      }
      case Section::Mem: {
        std::optional<std::uint64_t>* into = nullptr;
        std::string_view rest;
        if (line.starts_with("MemTotal:")) {
          into = &p.mem_total_kib;
          // 9 and, below, 13 are the lengths of the labels with their colons. Only the first word
          // after them is read, so the unit "kB" is left out.
          rest = line.substr(9);
        } else if (line.starts_with("MemAvailable:")) {
          into = &p.mem_available_kib;
          rest = line.substr(13);
        }
        if (into) {
          const auto w = words(rest);
          *into = w.empty() ? std::nullopt : number(w[0]);
        }
        break;
      }
      case Section::Systemd:
        // Any other line means false; the field stays absent only when the section has no line.
        p.systemd = line == "yes";
        break;
      case Section::Cpu: {
        std::string_view v = text::trim_ascii(line);
        if (v.starts_with("+")) v.remove_prefix(1);
        const auto n = number(v);
        // A count above 4294967295 becomes absent instead of being cut to 32 bits. A bad line also
        // clears an earlier count: "4" and then "abc" leaves none.
        p.cpus = n && *n <= 0xFFFFFFFFull ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n)) : std::nullopt;
        break;
      }
      case Section::Whoami:
        // The line is kept whole, so leading blanks stay in the name.
        p.user = std::string(line);
        break;
    }
  }
  return p;
}

}  // namespace probe
}  // namespace rez::ssh

REZ_JSON_RECORD(rez::ssh::Probe);
