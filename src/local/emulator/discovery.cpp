// The host environment, SDK discovery, the AVD folders and the KVM check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/env/env.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "local/emulator/emulator.hpp"

namespace rez::emulator {

namespace {

// Answers where the Android tools and virtual devices live on this host, whether a disk has room
// for a device, and whether KVM can be opened. A `HostEnv` snapshot feeds `discover_sdk`, whose
// `SdkInfo` then feeds the functions that build environment variables for child programs. The AVD
// side turns the same snapshot into candidate folders, drops those that cannot be written or
// measured, and picks one by free space. Filesystem probes mostly use non-throwing calls, so a
// missing file or folder reads as empty, absent or zero and the next fallback is tried.
std::optional<fs::path> given_path(const char* name) {
  auto v = env::given(name);
  if (!v) return std::nullopt;
  return fs::path(*v);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// An empty folder counts as absent, so a leftover `ndk` or `build-tools` directory with nothing in
// it is not reported as installed.
bool has_entries(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return false;
  fs::directory_iterator it(p, ec);
  return !ec && it != fs::directory_iterator();
}

}  // namespace

HostEnv capture_host_env() {
  HostEnv e;
  e.home = paths::home_dir();
  if (auto p = env::raw("PATH")) {
    std::string_view rest = *p;
    while (!rest.empty()) {
      auto cut = rest.find(':');
      auto part = rest.substr(0, cut);
      // Empty PATH parts, as in `/a::/b`, are dropped. A shell would read them as the current
      // directory, so tool lookups here do not depend on where the process was started.
      if (!part.empty()) e.path.emplace_back(std::string(part));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  e.android_home = given_path("ANDROID_HOME");
  e.android_sdk_root = given_path("ANDROID_SDK_ROOT");
  e.java_home = given_path("JAVA_HOME");
  e.adb_bin = given_path("REZ_ADB_BIN");
  return e;
}

fs::path managed_root(const HostEnv& env) { return env.home / ".local/share/rez-zevireru/android"; }

// `stat` follows symbolic links, so a link to a real program qualifies. The mask 0111 accepts an
// execute bit for owner, group or others; it does not ask whether this process itself may run the
// file.
std::optional<fs::path> find_tool(const fs::path& dir, std::string_view name) {
  fs::path p = dir / std::string(name);
  struct stat sb {};
  if (::stat(p.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || (sb.st_mode & 0111) == 0) return std::nullopt;
  return p;
}

SdkInfo discover_sdk(const HostEnv& env) {
  SdkInfo info;
  // Order is priority, because the loop stops at the first root that qualifies. The label travels
  // with its root and becomes `info.source`.
  std::vector<std::pair<fs::path, const char*>> candidates;
  if (env.android_home) candidates.emplace_back(*env.android_home, "env");
  if (env.android_sdk_root) candidates.emplace_back(*env.android_sdk_root, "env");
  candidates.emplace_back(env.home / "Android/Sdk", "default");
  candidates.emplace_back(managed_root(env) / "sdk", "managed");
  for (const auto& [root, source] : candidates) {
    auto adb = find_tool(root / "platform-tools", "adb");
    auto emu = find_tool(root / "emulator", "emulator");
    // Both programs must be in the same root. A folder with only `platform-tools` is passed over,
    // so adb from one SDK is not paired here with the emulator of another.
    if (!adb || !emu) continue;
    info.found = true;
    info.root = root;
    info.source = source;
    info.adb = adb;
    info.emulator = emu;
    // These two may stay empty on an SDK that still counts as found, so callers have to test them
    // before use.
    info.sdkmanager = find_tool(root / "cmdline-tools/latest/bin", "sdkmanager");
    info.avdmanager = find_tool(root / "cmdline-tools/latest/bin", "avdmanager");
    info.ndk = has_entries(root / "ndk");
    info.build_tools = has_entries(root / "build-tools");
    break;
  }
  // adb alone reaches a phone on USB: the one named by REZ_ADB_BIN, else
  // the SDK's, else the first on PATH.
  if (env.adb_bin) {
    // An override that is not an executable file is ignored and the SDK's adb stays. `info.found`
    // is left alone here, so adb can be set while no SDK was found.
    struct stat sb {};
    if (::stat(env.adb_bin->c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && (sb.st_mode & 0111) != 0) info.adb = *env.adb_bin;
  }
  for (std::size_t i = 0; !info.adb && i < env.path.size(); ++i) info.adb = find_tool(env.path[i], "adb");
  // Java is looked for whether or not an SDK was found: JAVA_HOME first, then the managed JDK,
  // then PATH. A JAVA_HOME without `bin/java` falls through to the next source.
  if (env.java_home) info.java = find_tool(*env.java_home / "bin", "java");
  if (!info.java) info.java = find_tool(managed_root(env) / "jdk/bin", "java");
  for (std::size_t i = 0; !info.java && i < env.path.size(); ++i) info.java = find_tool(env.path[i], "java");
  return info;
}

// The list has one or two entries and is never empty, which `avd_home_of` relies on when it falls
// back to `front()`.
std::vector<fs::path> avd_dirs(const HostEnv& env) {
  std::vector<fs::path> dirs;
  fs::path standard = env.home / ".android/avd";
  if (auto own = env::given("REZ_AVD_HOME"); own && fs::path(*own).is_absolute()) {
    dirs.emplace_back(*own);
  } else {
    // Trimming removes the line end a text file usually carries. A relative path is refused, since
    // its meaning would change with the working directory.
    auto text = std::string(text::trim(read_text(managed_root(env) / "avd-home")));
    if (!text.empty() && fs::path(text).is_absolute())
      dirs.emplace_back(text);
    else
      dirs.push_back(standard);
  }
  // The standard folder stays as a second place to look, so devices made there are still found
  // after another home is chosen. The test avoids listing it twice.
  if (dirs.front() != standard) dirs.push_back(standard);
  return dirs;
}

fs::path avd_home_of(const HostEnv& env, std::string_view name) {
  auto dirs = avd_dirs(env);
  for (const auto& d : dirs) {
    std::error_code ec;
    if (fs::exists(d / (std::string(name) + ".ini"), ec)) return d;
  }
  return dirs.front();
}

std::optional<fs::path> shared_avd_home(const fs::path& base, std::string_view user, uid_t uid) {
  // The name becomes one path component below `base`. An empty name or `.` would give `base`
  // itself, and `..` or a slash would lead out of it.
  if (user.empty() || user.find('/') != std::string_view::npos || user == "." || user == "..") return std::nullopt;
  fs::path p = base / std::string(user);
  struct stat sb {};
  // `lstat` does not follow links, so a symbolic link fails the directory test even when it points
  // to a folder the user owns.
  if (::lstat(p.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode) || sb.st_uid != uid) return std::nullopt;
  return p;
}

namespace {

// Returns the value of the first line for `key`, without one matching pair of outer quotes, or an
// empty string when the key is absent. Backslash escapes inside the quotes are left as they are.
std::string os_release_value(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The character right after the key has to be `=`, so asking for `ID` does not match
    // `ID_LIKE=debian`. The size test comes first so that the index stays inside the line.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=') continue;
    std::string v = line.substr(key.size() + 1);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

}  // namespace

std::vector<fs::path> phone_home_candidates(const fs::path& home, std::string_view user,
                                            const std::optional<fs::path>& override_dir,
                                            const std::optional<fs::path>& recorded, const fs::path& shared_base) {
  std::vector<fs::path> out;
  auto add = [&](const fs::path& p) {
    // Paths are compared as written, without touching the disk, and the first occurrence keeps its
    // place. Two spellings of one folder therefore remain two candidates.
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  if (override_dir) add(*override_dir);
  if (recorded) add(*recorded);
  add(home / ".android/avd");
  // Only a folder that is already the user's own; nothing is made under /var/lib.
  if (auto shared = shared_avd_home(shared_base, user, ::getuid())) add(*shared / "avd");
  return out;
}

// Only words the figures; it does not check them against each other, so callers pass a `needed`
// that already includes the margin the text mentions. A snapshot of 0 leaves that clause out.
std::string room_sentence(const fs::path& folder, std::uint64_t free, const DiskNeed& need) {
  std::string data = need.growing
                         ? "its " + gib_text(need.data_disk) + " data disk still has to grow and a tenth over"
                         : "its " + gib_text(need.data_disk) + " data disk plus 20 % room, which the emulator insists on";
  std::string snapshot = need.snapshot ? " and " + gib_text(need.snapshot) + " for the quick-boot snapshot" : "";
  return "The phone needs about " + gib_text(need.needed) + " free on the disk of " + folder.string() + " (" + data +
         snapshot + ") and there is " + gib_text(free) +
         ". Free some space there, or make the phone again where there is room (`avdmanager delete avd -n "
         "rez-pixel`, then Install in Settings → Mobile: REZ puts a new phone on the disk with the most room).";
}

RoomCheck room_check(const fs::path& folder, std::uint64_t free, const DiskNeed& need) {
  // An exact match of free and needed bytes counts as fitting.
  RoomCheck r{"", free, need.needed, free >= need.needed};
  if (!r.fits) r.sentence = room_sentence(folder, free, need);
  return r;
}

// Takes candidates in order of preference, each with its free bytes, and does no disk access of
// its own.
Result<PhoneHome> choose_phone_home(bool virtual_machine,
                                    const std::vector<std::pair<fs::path, std::uint64_t>>& candidates) {
  std::vector<std::uint64_t> sizes{kSmallDataDisk};
  if (!virtual_machine) sizes.insert(sizes.begin(), kLargeDataDisk);
  // Size is the outer loop, so a later folder with room for the large disk wins over an earlier
  // one that fits only the small disk.
  for (std::uint64_t size : sizes) {
    // A fifth is added for the emulator's own room and then a tenth of that sum as reserve. For 10
    // GiB this gives 12 and then 13.2 GiB; for 6 GiB it gives 7.2 and then 7.92 GiB.
    const std::uint64_t need = size + size / 5;
    for (const auto& [folder, free] : candidates)
      if (free >= need + need / 10) return PhoneHome{folder, free, size};
  }
  if (candidates.empty())
    return std::unexpected(Error{"There is no folder on this machine that REZ can put the phone's disk in."});
  // With no fit, the refusal names the folder with the most free space, where the least has to be
  // cleared. On a tie the later candidate is named.
  auto best = candidates.front();
  for (const auto& c : candidates)
    if (c.second >= best.second) best = c;
  const DiskNeed smallest{kSmallDataDisk + kSmallDataDisk / 5, kSmallDataDisk, 0, false};
  return std::unexpected(Error{room_sentence(best.first, best.second, smallest)});
}

Result<PhoneHome> locate_phone_home(const HostEnv& env, bool virtual_machine, const fs::path& shared_base) {
  // The user name selects the shared folder. When USER is unset, the last component of the home
  // path stands in, so `/home/ana` gives `ana`.
  std::string user = env::given("USER").value_or("");
  if (user.empty()) user = env.home.filename().string();
  if (user.empty()) user = "user";
  std::optional<fs::path> override_dir;
  for (const char* name : {"REZ_AVD_HOME", "ANDROID_AVD_HOME"}) {
    if (override_dir) break;
    // An override has to exist already as a folder; otherwise the next variable is tried. The
    // recorded folder below only has to be absolute and may still be missing.
    if (auto p = given_path(name); p && p->is_absolute() && is_dir(*p)) override_dir = *p;
  }
  std::optional<fs::path> recorded;
  if (auto text = std::string(text::trim(read_text(managed_root(env) / "avd-home"))); !text.empty() && fs::path(text).is_absolute())
    recorded = fs::path(text);
  std::vector<std::pair<fs::path, std::uint64_t>> roomy;
  for (const auto& c : phone_home_candidates(env.home, user, override_dir, recorded, shared_base)) {
    // The nearest folder that exists must take new files, and its free space must read.
    fs::path probe = c;
    // Free space and write permission can only be read from a path that exists, so the probe
    // climbs to the nearest existing parent. If `/home/ana/.android` is missing, `/home/ana` is
    // tested, yet the original candidate is what gets recorded.
    std::error_code ec;
    while (!fs::exists(probe, ec) && probe.has_parent_path() && probe != probe.parent_path()) probe = probe.parent_path();
    if (::access(probe.c_str(), W_OK) != 0) continue;
    auto sp = fs::space(probe, ec);
    if (ec) continue;
    // `available` is the space an unprivileged process may use, which can be less than the total
    // free space on filesystems that reserve blocks.
    roomy.emplace_back(c, sp.available);
  }
  return choose_phone_home(virtual_machine, roomy);
}

// An unreadable file gives false, and `choose_phone_home` then tries the large disk first when
// that answer is passed to it.
bool on_virtual_machine(const fs::path& cpuinfo) {
  std::ifstream cpu(cpuinfo);
  std::string line;
  // The added space lets the flag match at the end of the line too, while the spaces on both sides
  // keep it from matching inside a longer flag.
  while (std::getline(cpu, line))
    if (line.rfind("flags", 0) == 0 && (line + " ").find(" hypervisor ") != std::string::npos) return true;
  return false;
}

// Copies the text line by line and leaves other lines, comments included, in place. A last line
// without a line feed gains one, so an appended key starts on its own line.
std::string set_ini_value(std::string_view text, std::string_view key, std::string_view value) {
  std::string out;
  bool replaced = false;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto eq = line.find('=');
    // Blanks around the key are ignored, so `hw.ramSize = 2048` is replaced by `hw.ramSize=4096`.
    // Only the first match changes; later lines with the same key are copied.
    if (!replaced && eq != std::string_view::npos && text::trim(line.substr(0, eq)) == key) {
      out += std::string(key) + "=" + std::string(value);
      replaced = true;
    } else {
      out += line;
    }
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!replaced) out += std::string(key) + "=" + std::string(value) + "\n";
  return out;
}

KvmStatus kvm_status(const fs::path& dev, const fs::path& proc, const fs::path& etc, const fs::path& sys) {
  KvmStatus st;
  auto& d = st.diagnosis;
  const std::string release = read_text(etc / "os-release");
  d.distro_id = os_release_value(release, "ID");
  d.distro_name = os_release_value(release, "PRETTY_NAME");
  auto like = os_release_value(release, "ID_LIKE");
  // ID_LIKE may list several families; the first word is kept, so `rhel fedora` gives `rhel`.
  // Without it the distribution counts as its own family.
  d.distro_family = like.empty() ? d.distro_id : like.substr(0, like.find(' '));
  {
    std::istringstream cpu(read_text(proc / "cpuinfo"));
    std::string line;
    while (std::getline(cpu, line)) {
      if (line.rfind("processor", 0) == 0) ++d.cpu_count;
      if (line.rfind("vendor_id", 0) == 0 && d.cpu_vendor.empty())
        d.cpu_vendor = std::string(text::trim(line.substr(line.find(':') + 1)));
      if (line.rfind("flags", 0) == 0 && d.cpu_flag.empty()) {
        // Padding with blanks makes the search match whole flags, including the first and last on
        // the line.
        std::string flags = " " + line.substr(line.find(':') + 1) + " ";
        if (flags.find(" vmx ") != std::string::npos) d.cpu_flag = "vmx";
        else if (flags.find(" svm ") != std::string::npos) d.cpu_flag = "svm";
      }
    }
  }
  // With neither an AMD vendor nor the svm flag, the Intel module is the default, also when
  // `cpuinfo` could not be read.
  d.cpu_module = d.cpu_vendor == "AuthenticAMD" || d.cpu_flag == "svm" ? "kvm_amd" : "kvm_intel";
  struct stat sb {};
  const bool device = ::stat(dev.c_str(), &sb) == 0;
  bool access = false;
  std::string why;
  if (device) {
    // Opening the device for reading and writing is the real test, since groups and access lists
    // decide too and the mode bits alone would not tell. The descriptor is closed at once.
    int fd = ::open(dev.c_str(), O_RDWR | O_CLOEXEC);
    access = fd >= 0;
    if (fd >= 0) ::close(fd);
    else why = std::strerror(errno);
  }
  std::error_code ec;
  const bool module = fs::exists(sys / "module/kvm", ec);
  // Checks are listed whether they passed or failed; the steps below are added only for failures.
  // The access step needs an existing device, because joining a group cannot help while the device
  // is missing.
  d.checks = {{"cpu", "The processor can virtualise", !d.cpu_flag.empty(),
               d.cpu_flag.empty() ? "no vmx or svm flag in " + (proc / "cpuinfo").string() : "flag " + d.cpu_flag},
              {"module", "The kvm module is loaded", module, (sys / "module/kvm").string()},
              {"device", dev.string() + " exists", device, dev.string()},
              {"access", "This account may open " + dev.string(), access, access ? "read and write" : why}};
  if (d.cpu_flag.empty())
    d.steps.push_back({"bios", "Turn on virtualisation",
                       "Switch on VT-x (Intel) or AMD-V/SVM (AMD) in the BIOS or UEFI settings, then start the machine again.", ""});
  if (!module || !device)
    d.steps.push_back({"module", "Load the kvm module", "Load the module for this processor.", "sudo modprobe " + d.cpu_module});
  if (device && !access)
    d.steps.push_back({"group", "Join the kvm group", "Let this account open the device, then sign out and in again.",
                       "sudo usermod -aG kvm $USER"});
  if (!device) {
    st.message = dev.string() +
                 " is missing: turn on virtualisation (VT-x or AMD-V) in the BIOS, then load the kvm module (sudo modprobe " +
                 d.cpu_module + ").";
  } else if (!access) {
    st.message = dev.string() + " is not open to this account (" + why +
                 "): add it to the kvm group (sudo usermod -aG kvm $USER), then sign in again.";
  } else {
    // `ok` depends only on opening the device. A missing module folder can therefore still leave a
    // step in the diagnosis while the status is good.
    st.ok = true;
    st.message = "Hardware acceleration is available (" + dev.string() + ").";
  }
  return st;
}

std::optional<fs::path> newest_ndk(const fs::path& root) {
  std::error_code ec;
  std::optional<fs::path> best;
  for (fs::directory_iterator it(root / "ndk", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    // The candidates share one parent, so comparing whole paths as text compares their folder
    // names, character by character and not as version numbers.
    if (!best || best->string() < it->path().string()) best = it->path();
  }
  return best;
}

std::optional<fs::path> java_home_of(const fs::path& java) {
  std::error_code ec;
  // Resolving links matters for a `java` found on PATH: `/usr/bin/java` linking to
  // `/opt/jdk/bin/java` gives `/opt/jdk`, where the unresolved path would give `/usr`.
  fs::path real = fs::canonical(java, ec);
  if (ec) real = java;
  if (real.parent_path().filename() != "bin") return std::nullopt;
  return real.parent_path().parent_path();
}

std::vector<std::pair<std::string, std::string>> toolchain_env(const HostEnv& env, const SdkInfo& sdk) {
  std::vector<std::pair<std::string, std::string>> out;
  if (sdk.root) {
    out.emplace_back("ANDROID_HOME", sdk.root->string());
    out.emplace_back("ANDROID_SDK_ROOT", sdk.root->string());
    if (auto ndk = newest_ndk(*sdk.root)) out.emplace_back("NDK_HOME", ndk->string());
  }
  if (sdk.java)
    if (auto home = java_home_of(*sdk.java)) {
      out.emplace_back("JAVA_HOME", home->string());
      std::string path = (*home / "bin").string();
      // PATH has no escape for a colon. If a folder name contains one, the joined value would
      // split wrongly, so PATH is left out and the other variables are still returned.
      bool joins = path.find(':') == std::string::npos;
      for (const auto& p : env.path) {
        joins = joins && p.string().find(':') == std::string::npos;
        path += ":" + p.string();
      }
      if (joins) out.emplace_back("PATH", path);
    }
  return out;
}

std::vector<std::pair<std::string, std::string>> android_env(const SdkInfo& sdk) {
  std::vector<std::pair<std::string, std::string>> out;
  // An empty `HostEnv` has no PATH folders, so the PATH built here would hold the JDK's bin folder
  // alone. It is dropped so that it does not replace the full one.
  for (auto& [k, v] : toolchain_env(HostEnv{}, sdk))
    if (k != "PATH") out.emplace_back(std::move(k), std::move(v));
  return out;
}

std::pair<std::map<std::string, std::string>, bool> run_script_sdk_env(const HostEnv& env, const SdkInfo& sdk) {
  std::map<std::string, std::string> out;
  // This may already set a PATH that starts with the JDK. With an SDK root it is overwritten
  // below, unless a folder contains a colon, in which case the earlier value stays.
  for (auto& [k, v] : toolchain_env(env, sdk)) out[k] = std::move(v);
  if (sdk.root) {
    // The JDK's bin folder, the SDK's platform-tools and emulator, then the
    // service's own PATH.
    std::vector<std::string> folders;
    if (auto home = out.find("JAVA_HOME"); home != out.end()) folders.push_back((fs::path(home->second) / "bin").string());
    folders.push_back((*sdk.root / "platform-tools").string());
    folders.push_back((*sdk.root / "emulator").string());
    for (const auto& p : env.path) folders.push_back(p.string());
    std::string path;
    bool joins = true;
    for (const auto& f : folders) {
      joins = joins && f.find(':') == std::string::npos;
      path += (path.empty() ? "" : ":") + f;
    }
    if (joins) out["PATH"] = path;
  }
  return {std::move(out), sdk.found};
}

std::pair<std::map<std::string, std::string>, bool> run_script_sdk_env() {
  const HostEnv env = capture_host_env();
  return run_script_sdk_env(env, discover_sdk(env));
}

// The SDK is reported before Java, so when both are missing the first message is about the SDK.
std::optional<std::string> sdk_problem(const SdkInfo& sdk) {
  if (!sdk.found) return std::string(kNoSdk);
  if (!sdk.java) return std::string("no Java found — install the managed JDK under Settings → Mobile, or set JAVA_HOME");
  return std::nullopt;
}

// ---------------------------------------------------------------- disk

std::optional<std::uint64_t> parse_byte_size(std::string_view text) {
  auto t = text::trim(text);
  std::size_t i = 0;
  while (i < t.size() && ((t[i] >= '0' && t[i] <= '9') || t[i] == '.')) ++i;
  // A size has to begin with a digit or a dot, which rules out signs, empty text and words such as
  // `inf`.
  if (i == 0) return std::nullopt;
  double n = 0;
  try {
    std::size_t used = 0;
    n = std::stod(std::string(t.substr(0, i)), &used);
    // `stod` stops at a second dot, so `1.2.3` is refused instead of being read as 1.2. Text it
    // cannot convert, such as a lone dot, throws and also gives none.
    if (used != i) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  auto rest = text::trim(t.substr(i));
  double mult = 1;
  if (!rest.empty()) {
    // Setting bit 0x20 lowers an ASCII letter, so `10G`, `10g` and `10 GB` all give 10737418240.
    // `10GiB` is refused, because only a single `b` or `B` may follow the unit.
    char u = static_cast<char>(rest[0] | 0x20);
    if (u == 'k') mult = 1024.0;
    else if (u == 'm') mult = 1024.0 * 1024;
    else if (u == 'g') mult = 1024.0 * 1024 * 1024;
    else if (u == 't') mult = 1024.0 * 1024 * 1024 * 1024;
    else return std::nullopt;
    auto tail = rest.substr(1);
    if (!(tail.empty() || tail == "b" || tail == "B")) return std::nullopt;
  }
  double v = n * mult;
  // Converting a double outside the target range is undefined, so values from 2^64 up are capped
  // at the largest integer before the cast.
  if (!(v == v) || v >= 18446744073709551615.0) return v == v ? std::optional<std::uint64_t>(UINT64_MAX) : std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> parse_avd_config(std::string_view text) {
  std::optional<std::uint64_t> data, mem;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto eq = line.find('=');
    if (eq != std::string_view::npos) {
      auto key = text::trim(line.substr(0, eq));
      auto value = text::trim(line.substr(eq + 1));
      if (key == "disk.dataPartition.size") data = parse_byte_size(value);
      if (key == "hw.ramSize") {
        // A bare number is already in MiB, while one with a unit goes through bytes: `2048` and
        // `2G` both give 2048.
        bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
        if (digits) {
          mem = parse_byte_size(value);
        } else if (auto b = parse_byte_size(value)) {
          mem = *b / (1024 * 1024);
        }
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {data, mem};
}

namespace {

}  // namespace

// Divides by 1024 cubed although the label says GB: 7730941132 bytes read as `7.2 GB` and
// 12884901888 as `12 GB`.
std::string gib_text(std::uint64_t bytes) {
  double g = static_cast<double>(bytes) / (1024.0 * 1024 * 1024);
  char buf[32];
  if (g < 10)
    std::snprintf(buf, sizeof buf, "%.1f GB", g);
  else
    std::snprintf(buf, sizeof buf, "%.0f GB", g);
  return buf;
}

namespace {

// A missing or unreadable file gives 0, which `space_report` takes to mean that the data image has
// not been made yet.
std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

SpaceReport space_report(const HostEnv& env, std::string_view avd) {
  const std::string name(avd);
  fs::path home = avd_home_of(env, name);
  fs::path dir = home / (name + ".avd");
  {
    std::istringstream ini(read_text(home / (name + ".ini")));
    std::string line;
    while (std::getline(ini, line)) {
      if (line.rfind("path=", 0) != 0) continue;
      fs::path p(std::string(text::trim(std::string_view(line).substr(5))));
      // The first `path=` line decides, and only if that folder exists; otherwise the usual
      // `<name>.avd` beside the ini file is used.
      if (is_dir(p)) dir = p;
      break;
    }
  }
  auto [data, mem] = parse_avd_config(read_text(dir / "config.ini"));
  (void)mem;
  std::uint64_t part = data.value_or(10737418240ull);
  std::uint64_t image = file_size_or_zero(dir / "userdata-qemu.img");
  // An existing image needs the rest of its growth plus a tenth of the partition: 4 GiB of 10 GiB
  // gives 6 + 1 = 7 GiB. Without an image it is the partition plus a fifth, 12 GiB.
  std::uint64_t growth = image > 0 ? (image > part ? 0 : part - image) + part / 10 : part + part / 5;
  // If free space cannot be read, this maximum remains and the report says ok, so a failed probe
  // does not block a start.
  std::uint64_t free = UINT64_MAX;
  std::error_code ec;
  auto sp = fs::space(is_dir(dir) ? dir : home, ec);
  if (!ec) free = sp.available;
  SpaceReport r{name, dir.string(), free, growth, free >= growth, ""};
  if (!r.ok) r.message = room_sentence(dir, free, DiskNeed{growth, part, 0, image > 0});
  return r;
}

}  // namespace rez::emulator
