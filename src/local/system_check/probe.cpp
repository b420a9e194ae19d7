#include "local/system_check/probe.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "proc/launch/launch.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::system_check {

namespace fs = std::filesystem;

namespace {

// A small text file below the root; none when it cannot be read.
std::optional<std::string> read_small(const fs::path& root, std::string_view absolute) {
  const fs::path p = root / fs::path(absolute).relative_path();
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s;
  char buf[8192];
  while (in && s.size() < (1u << 20)) {
    in.read(buf, sizeof buf);
    s.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

template <class N>
std::optional<N> number(std::string_view t) {
  t = text::trim(t);
  N v{};
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::string_view strip_both(std::string_view s, char c) {
  if (!s.empty() && s.front() == c) s.remove_prefix(1);
  if (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// "MemTotal:  4000000 kB" -> 4000000 (kB) for the key.
std::optional<std::uint64_t> meminfo_kb(std::string_view text, std::string_view key) {
  for (const auto line : lines_of(text)) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::string_view rest = text::trim(line.substr(key.size() + 1));
    if (rest.ends_with("kB")) rest = text::trim(rest.substr(0, rest.size() - 2));
    return number<std::uint64_t>(rest);
  }
  return std::nullopt;
}

}  // namespace

std::string os_release_value(std::string_view text, std::string_view key) {
  for (const auto line : lines_of(text)) {
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=') continue;
    std::string_view v = text::trim(line.substr(key.size() + 1));
    return std::string(strip_both(strip_both(v, '"'), '\''));
  }
  return {};
}

OsRelease os_release(std::string_view text) {
  return OsRelease{os_release_value(text, "ID"), os_release_value(text, "ID_LIKE"),
                   os_release_value(text, "VARIANT_ID"), os_release_value(text, "PRETTY_NAME"),
                   os_release_value(text, "VERSION_ID")};
}

std::optional<std::uint16_t> hex_u16(std::string_view t) {
  if (t.starts_with("0x")) t.remove_prefix(2);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint16_t v = 0;
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::string mb_text(std::uint64_t mib) {
  char buf[64];
  if (mib < 10240) std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(mib) / 1024.0);
  else std::snprintf(buf, sizeof buf, "%llu GB", static_cast<unsigned long long>(mib / 1024));
  return buf;
}

std::string gb_text(std::uint64_t bytes) {
  const double gb = static_cast<double>(bytes) / 1073741824.0;
  char buf[64];
  if (gb < 10) std::snprintf(buf, sizeof buf, "%.1f GB", gb);
  else std::snprintf(buf, sizeof buf, "%.0f GB", std::round(gb));
  return buf;
}

std::optional<fs::path> existing_ancestor(const fs::path& path) {
  fs::path p = path;
  while (true) {
    std::error_code ec;
    (void)fs::status(p, ec);
    if (!ec) return p;
    if (!p.has_relative_path() || p.parent_path() == p) return std::nullopt;
    p = p.parent_path();
  }
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> disk_free(const fs::path& path) {
  auto at = existing_ancestor(path);
  if (!at) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(at->c_str(), &st) != 0) return std::nullopt;
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return std::pair{static_cast<std::uint64_t>(st.f_bavail) * unit, static_cast<std::uint64_t>(st.f_blocks) * unit};
}

std::optional<std::vector<VulkanDevice>> parse_vulkan_summary(std::string_view text) {
  std::vector<VulkanDevice> devices;
  bool in_section = false, open = false;
  for (const auto raw : lines_of(text)) {
    const std::string_view line = text::trim(raw);
    if (!in_section) {
      in_section = line == "Devices:";
      continue;
    }
    if (line.size() > 4 && line.starts_with("GPU") && line.ends_with(':')) {
      const std::string_view digits = line.substr(3, line.size() - 4);
      if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
        devices.emplace_back();
        open = true;
        continue;
      }
    }
    const auto eq = line.find('=');
    if (!open || eq == std::string_view::npos) continue;
    const std::string_view key = text::trim(line.substr(0, eq));
    const std::string value(text::trim(line.substr(eq + 1)));
    VulkanDevice& d = devices.back();
    if (key == "deviceType") d.device_type = value;
    else if (key == "deviceName") d.device_name = value;
    else if (key == "driverName") d.driver_name = value;
    else if (key == "driverInfo") d.driver_info = value;
    else if (key == "vendorID") d.vendor_id = hex_u16(value).value_or(0);
    else if (key == "deviceID") d.device_id = hex_u16(value).value_or(0);
  }
  if (devices.empty()) return std::nullopt;
  return devices;
}

GroupRun run_group(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                   bool keep_err) {
  GroupRun r;
  auto resolved = launch::resolve_program(program, env::raw("PATH").value_or(""));
  if (!resolved) return r;
  r.found = true;
  launch::Command cmd(*resolved, args);
  cmd.in = launch::Stdio::Null;
  if (!keep_err) cmd.err = launch::Stdio::Null;
  launch::RunLimits limits;
  limits.timeout = limit;
  limits.drain = std::chrono::milliseconds(500);
  limits.end_job_on_exit = true;
  auto ran = launch::run(std::move(cmd), limits);
  if (!ran) {
    r.err = ran.error();
    return r;
  }
  r.started = true;
  r.timed_out = ran->timed_out;
  r.success = !ran->timed_out && ran->status.success();
  r.out = std::move(ran->out);
  r.err = std::move(ran->err);
  return r;
}

std::optional<std::string> run_with_limit(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit) {
  GroupRun r = run_group(program, args, limit, false);
  if (!r.success) return std::nullopt;
  return std::move(r.out);
}

fs::path probe_root() {
  auto r = env::text("REZ_SYSTEM_CHECK_ROOT");
  return r && !r->empty() ? fs::path(*r) : fs::path("/");
}

std::optional<LauncherUnit> cgroup_unit(std::string_view cgroup) {
  // The unified hierarchy's line "0::/user.slice/.../app-gnome-Rez\x20Zevireru-4711.scope".
  for (const auto line : lines_of(cgroup)) {
    if (!line.starts_with("0::")) continue;
    const std::string_view path = text::trim(line.substr(3));
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (const std::string_view kind : {"scope", "service"}) {
      const std::string suffix = "." + std::string(kind);
      if (last.size() > suffix.size() && last.ends_with(suffix))
        return LauncherUnit{std::string(kind), std::string(last), {}, {}};
    }
  }
  return std::nullopt;
}

MachineFacts probe_linux(const ProbeContext& c) {
  MachineFacts f;
  const fs::path& root = c.root;
  if (auto m = read_small(root, "/proc/meminfo")) {
    f.memory_total_mb = meminfo_kb(*m, "MemTotal").value_or(0) / 1024;
    f.memory_available_mb = meminfo_kb(*m, "MemAvailable").value_or(0) / 1024;
  }
  // /proc/swaps: "Filename Type Size Used Priority", sizes in KiB.
  if (auto s = read_small(root, "/proc/swaps")) {
    bool header = true;
    for (const auto line : lines_of(*s)) {
      if (header) {
        header = false;
        continue;
      }
      std::istringstream in{std::string(line)};
      std::string name, type;
      std::uint64_t size = 0, used = 0;
      if (in >> name >> type >> size >> used) f.swaps.push_back(SwapArea{name, size / 1024, used / 1024});
    }
  }
  if (auto s = read_small(root, "/proc/sys/vm/swappiness")) f.swappiness = number<std::uint32_t>(*s);
  auto os = read_small(root, "/etc/os-release");
  if (!os) os = read_small(root, "/usr/lib/os-release");
  if (os) f.os = os_release(*os);
  // The file-system type of "/": the last mount of it in the table.
  if (auto mounts = read_small(root, "/proc/self/mounts")) {
    for (const auto line : lines_of(*mounts)) {
      std::istringstream in{std::string(line)};
      std::string dev, point, type;
      if (in >> dev >> point >> type && point == "/") f.root_fs_type = type;
    }
  }
  f.no_swap_file_marker = fs::exists(root / "etc/rez-os/no-swapfile");
  if (auto s = read_small(root, "/var/lib/rez-os/swapfile-state")) f.swap_file_state = swap_file_state(*s);
  const std::pair<const char*, fs::path> places[] = {
      {"system", root}, {"home", c.home}, {"projects", c.projects}};
  for (const auto& [key, path] : places) {
    if (path.empty()) continue;
    auto room = disk_free(path);
    if (!room) continue;
    const std::string k = key;
    const std::string label = k == "system" ? "the system disk" : k == "home" ? "your home folder" : "the projects folder";
    f.disks.push_back(DiskRoom{label, path.string(), k, room->first, room->second});
  }
  // Display controllers on the PCI bus: class 0x03xxxx.
  std::error_code ec;
  const fs::path pci = root / "sys/bus/pci/devices";
  std::vector<fs::path> devices;
  for (fs::directory_iterator it(pci, ec), end; !ec && it != end; it.increment(ec)) devices.push_back(it->path());
  std::sort(devices.begin(), devices.end());
  for (const auto& dev : devices) {
    auto cls = read_small(dev, "/class");
    if (!cls || !text::trim(*cls).starts_with("0x03")) continue;
    DisplayDevice d;
    d.vendor_id = hex_u16(text::trim(read_small(dev, "/vendor").value_or(""))).value_or(0);
    d.device_id = hex_u16(text::trim(read_small(dev, "/device").value_or(""))).value_or(0);
    std::error_code lec;
    const fs::path driver = fs::read_symlink(dev / "driver", lec);
    if (!lec) d.driver = driver.filename().string();
    d.name = dev.filename().string();
    f.displays.push_back(std::move(d));
  }
  f.cpus = std::max(1u, std::thread::hardware_concurrency());
  if (auto out = run_with_limit("vulkaninfo", {"--summary"}, c.limit)) f.vulkan = parse_vulkan_summary(*out);
  if (auto out = run_with_limit("nvidia-smi", {"--query-gpu=driver_version", "--format=csv,noheader"}, c.limit)) {
    const std::string line = out->substr(0, out->find('\n'));
    const std::string_view first = text::trim(line);
    if (!first.empty()) f.nvidia_smi_driver = std::string(first);
  }
  if (auto out = run_with_limit("systemd-detect-virt", {}, c.limit)) {
    const std::string v(text::trim(*out));
    if (!v.empty() && v != "none") f.virtual_machine = v;
  }
  if (auto cg = read_small(root, "/proc/self/cgroup")) {
    f.launcher_unit = cgroup_unit(*cg);
    if (f.launcher_unit) {
      if (auto out = run_with_limit("systemctl", {"--user", "show", f.launcher_unit->name, "-p", "OOMPolicy", "-p",
                                                  "ManagedOOMPreference"},
                                    c.limit)) {
        for (const auto line : lines_of(*out)) {
          const std::string_view l = text::trim(line);
          if (l.starts_with("OOMPolicy=")) f.launcher_unit->oom_policy = std::string(l.substr(10));
          if (l.starts_with("ManagedOOMPreference="))
            f.launcher_unit->managed_oom_preference = std::string(l.substr(21));
        }
      }
    }
  }
  const std::string desktop = env::text("XDG_CURRENT_DESKTOP").value_or("");
  f.gnome = desktop.find("GNOME") != std::string::npos;
  if (auto out = run_with_limit("gsettings", {"get", "org.gnome.mutter", "check-alive-timeout"}, c.limit)) {
    // "uint32 5000" or "5000".
    std::string_view t = text::trim(*out);
    if (const auto sp = t.rfind(' '); sp != std::string_view::npos) t = t.substr(sp + 1);
    if (auto ms = number<std::uint32_t>(t)) {
      f.force_quit_read = true;
      f.force_quit_delay_ms = *ms;
    }
  }
  return f;
}

const json::Record<VulkanDevice>& VulkanDevice::json_record() {
  static const auto r = json::record<VulkanDevice>(
      "VulkanDevice", json::field("deviceType", &VulkanDevice::device_type).defaulted(),
      json::field("deviceName", &VulkanDevice::device_name).defaulted(),
      json::field("driverName", &VulkanDevice::driver_name).defaulted(),
      json::field("driverInfo", &VulkanDevice::driver_info).defaulted(),
      json::field("vendorID", &VulkanDevice::vendor_id).defaulted(),
      json::field("deviceID", &VulkanDevice::device_id).defaulted());
  return r;
}
const json::Record<OsRelease>& OsRelease::json_record() {
  static const auto r = json::record<OsRelease>(
      "OsRelease", json::field("ID", &OsRelease::id).defaulted(),
      json::field("ID_LIKE", &OsRelease::id_like).defaulted(),
      json::field("VARIANT_ID", &OsRelease::variant_id).defaulted(),
      json::field("PRETTY_NAME", &OsRelease::pretty_name).defaulted(),
      json::field("VERSION_ID", &OsRelease::version_id).defaulted());
  return r;
}
const json::Record<SwapArea>& SwapArea::json_record() {
  static const auto r = json::record<SwapArea>(
      "SwapArea", json::field("name", &SwapArea::name).defaulted(),
      json::field("sizeMb", &SwapArea::size_mb).defaulted(),
      json::field("usedMb", &SwapArea::used_mb).defaulted());
  return r;
}
const json::Record<DiskRoom>& DiskRoom::json_record() {
  static const auto r = json::record<DiskRoom>(
      "DiskRoom", json::field("label", &DiskRoom::label).defaulted(),
      json::field("path", &DiskRoom::path).defaulted(),
      json::field("key", &DiskRoom::key).defaulted(),
      json::field("freeBytes", &DiskRoom::free_bytes).defaulted(),
      json::field("totalBytes", &DiskRoom::total_bytes).defaulted());
  return r;
}
const json::Record<DisplayDevice>& DisplayDevice::json_record() {
  static const auto r = json::record<DisplayDevice>(
      "DisplayDevice", json::field("name", &DisplayDevice::name).defaulted(),
      json::field("driver", &DisplayDevice::driver).skip_if_empty(),
      json::field("vendorId", &DisplayDevice::vendor_id).defaulted(),
      json::field("deviceId", &DisplayDevice::device_id).defaulted());
  return r;
}
const json::Record<LauncherUnit>& LauncherUnit::json_record() {
  static const auto r = json::record<LauncherUnit>(
      "LauncherUnit", json::field("kind", &LauncherUnit::kind).defaulted(), json::field("name", &LauncherUnit::name).defaulted(),
      json::field("oomPolicy", &LauncherUnit::oom_policy).defaulted(),
      json::field("managedOomPreference", &LauncherUnit::managed_oom_preference).defaulted());
  return r;
}

std::optional<SwapFileState> swap_file_state(std::string_view text) {
  const std::string_view line = text.substr(0, text.find('\n'));
  const std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) return std::nullopt;
  const auto gap = trimmed.find_first_of(" \t");
  SwapFileState st;
  st.state = std::string(trimmed.substr(0, gap));
  if (gap != std::string_view::npos) st.reason = std::string(text::trim(trimmed.substr(gap)));
  return st;
}

const json::Record<SwapFileState>& SwapFileState::json_record() {
  static const auto r = json::record<SwapFileState>("SwapFileState", json::field("state", &SwapFileState::state).defaulted(),
                                                    json::field("reason", &SwapFileState::reason).defaulted());
  return r;
}

const json::Record<PhoneRoom>& PhoneRoom::json_record() {
  static const auto r = json::record<PhoneRoom>(
      "PhoneRoom", json::field("path", &PhoneRoom::path).defaulted(),
      json::field("freeBytes", &PhoneRoom::free_bytes).defaulted(),
      json::field("neededBytes", &PhoneRoom::needed_bytes).defaulted(),
      json::field("exists", &PhoneRoom::exists).defaulted());
  return r;
}

const json::Record<MachineFacts>& MachineFacts::json_record() {
  static const auto r = json::record<MachineFacts>(
      "MachineFacts", json::field("vulkan", &MachineFacts::vulkan).skip_if_empty(),
      json::field("os", &MachineFacts::os).defaulted(),
      json::field("swaps", &MachineFacts::swaps).defaulted(),
      json::field("disks", &MachineFacts::disks).defaulted(),
      json::field("displays", &MachineFacts::displays).defaulted(),
      json::field("virtualMachine", &MachineFacts::virtual_machine).skip_if_empty(),
      json::field("swapFileState", &MachineFacts::swap_file_state).skip_if_empty(),
      json::field("rootFsType", &MachineFacts::root_fs_type).skip_if_empty(),
      json::field("nvidiaSmiDriver", &MachineFacts::nvidia_smi_driver).skip_if_empty(),
      json::field("swappiness", &MachineFacts::swappiness).skip_if_empty(),
      json::field("launcherUnit", &MachineFacts::launcher_unit).skip_if_empty(),
      json::field("phoneRoom", &MachineFacts::phone_room).skip_if_empty(),
      json::field("managerCpu", &MachineFacts::manager_cpu).skip_if_empty(),
      json::field("forceQuitRead", &MachineFacts::force_quit_read).defaulted(),
      json::field("forceQuitDelayMs", &MachineFacts::force_quit_delay_ms).defaulted(),
      json::field("memoryTotalMb", &MachineFacts::memory_total_mb).defaulted(),
      json::field("memoryAvailableMb", &MachineFacts::memory_available_mb).defaulted(),
      json::field("cpus", &MachineFacts::cpus).defaults_to(std::uint32_t{1}),
      json::field("noSwapFileMarker", &MachineFacts::no_swap_file_marker).defaulted(),
      json::field("gnome", &MachineFacts::gnome).defaulted(),
      json::field("windows", &MachineFacts::windows).defaulted(),
      json::field("secureBoot", &MachineFacts::secure_boot).defaults_to(std::uint8_t{2}),
      json::field("oomd", &MachineFacts::oomd).defaults_to(std::uint8_t{2}),
      json::field("uresourced", &MachineFacts::uresourced).defaults_to(std::uint8_t{2}));
  return r;
}

}  // namespace rez::system_check

REZ_JSON_RECORD(rez::system_check::VulkanDevice);
REZ_JSON_RECORD(rez::system_check::OsRelease);
REZ_JSON_RECORD(rez::system_check::SwapArea);
REZ_JSON_RECORD(rez::system_check::DiskRoom);
REZ_JSON_RECORD(rez::system_check::DisplayDevice);
REZ_JSON_RECORD(rez::system_check::LauncherUnit);
REZ_JSON_RECORD(rez::system_check::SwapFileState);
REZ_JSON_RECORD(rez::system_check::PhoneRoom);
REZ_JSON_RECORD(rez::system_check::MachineFacts);
