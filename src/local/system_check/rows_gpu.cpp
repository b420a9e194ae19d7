// The graphics rows of the health report: on Windows the devices Vulkan
// lists; on Linux each PCI display device against its kernel driver and
// what Vulkan lists, with the driver to install for the distribution.
#include <cctype>
#include <sstream>

#include "local/system_check/rows.hpp"

namespace rez::system_check {

namespace {

// The RPM Fusion mirror the release packages come from.
constexpr std::string_view kRpmFusionMirror = "https://mirrors.rpmfusion.org";

// Sorts a PCI vendor id into the path linux_device_row takes. Basic gets its row at once without a
// look at Vulkan, Virtual asks whether Vulkan lists any real device, and the rest are matched
// against the list by vendor and device id. Nvidia, Amd and Intel can also get a driver fix; Other
// goes through the same matching, but driver_fix has nothing for it.
enum class Vendor { Nvidia, Amd, Intel, Virtual, Basic, Other };

Vendor vendor_of(std::uint16_t id) {
  switch (id) {
    case 0x10de: return Vendor::Nvidia;
    case 0x1002:
    case 0x1022: return Vendor::Amd;
    case 0x8086: return Vendor::Intel;
    case 0x1013:
    case 0x1234:
    case 0x1414:
    case 0x15ad:
    case 0x1af4:
    case 0x1b36:
    case 0x80ee: return Vendor::Virtual;
    case 0x102b:
    case 0x1039:
    case 0x126f:
    case 0x1a03: return Vendor::Basic;
    default: return Vendor::Other;
  }
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

bool has_word(const std::string& words, std::string_view word) {
  std::istringstream in(words);
  for (std::string w; in >> w;)
    if (w == word) return true;
  return false;
}

// rez_os and fedora can both be true: a system with the variant id "rez-os" may carry the id
// "fedora", so the fix helpers ask for rez_os first.
bool rez_os(const MachineFacts& f) { return f.os.variant_id == "rez-os"; }
bool fedora(const MachineFacts& f) { return f.os.id == "fedora"; }

CheckRow gpu_row(std::string id, std::string title, CheckLevel level, std::string detail,
                 std::optional<CheckFix> fix = std::nullopt, std::optional<std::string> tag = std::nullopt) {
  return CheckRow{std::move(id), "gpu", std::move(title), std::string(level_text(level)), std::move(detail),
                  std::move(fix), std::move(tag)};
}

// Each pair of blanks becomes one, in one pass from the left.
std::string single_blanks(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    // Skips the second blank of a pair, so a run of three comes out as two: the first pair gives
    // one and the third blank stands alone.
    if (s[i] == ' ' && i + 1 < s.size() && s[i + 1] == ' ') ++i;
  }
  return out;
}

enum class Series { Current, S580, S470, S390 };

// A chip code in the name decides first, then the RTX or GTX number. "NVIDIA GM206 [GeForce GTX
// 960]" gives S580 at the word GM206 and does not get as far as the number. A name that neither
// way can place counts as Current.
Series nvidia_series(const std::string& name) {
  std::istringstream in(name);
  for (std::string w; in >> w;) {
    // "GA102" has the length of a chip code. "NVIDIA" passes this test too, with six characters,
    // and is turned away below because its third character is no digit.
    if (w.size() < 5 || w.size() > 6) continue;
    const auto up = [](char c) { return c >= 'A' && c <= 'Z'; };
    if (!up(w[0]) || !up(w[1]) || !std::isdigit(static_cast<unsigned char>(w[2]))) continue;
    const std::string two = w.substr(0, 2);
    if (two == "TU" || two == "GA" || two == "AD" || two == "GB") return Series::Current;
    if (two == "GM" || two == "GP" || two == "GV") return Series::S580;
    if (two == "GK") return Series::S470;
    if (two == "GF") return Series::S390;
    // The first word shaped like a chip code ends the search, even when its two letters are in
    // none of the lists above; the model number then decides.
    break;
  }
  if (card_number(name, "RTX")) return Series::Current;
  if (auto n = card_number(name, "GTX")) {
    // This range sits above the older ones, so a GTX 1650 is Current while a GTX 1080 falls to the
    // next line and is S580. A number outside all four ranges, such as 300 or 1200, ends as
    // Current.
    if (*n >= 1630 && *n <= 1669) return Series::Current;
    if (*n >= 750 && *n <= 1099) return Series::S580;
    if (*n >= 600 && *n <= 749) return Series::S470;
    if (*n >= 400 && *n <= 599) return Series::S390;
  }
  return Series::Current;
}

std::string nvidia_packages(Series s) {
  switch (s) {
    case Series::Current: return "akmod-nvidia xorg-x11-drv-nvidia";
    case Series::S580: return "akmod-nvidia-580xx xorg-x11-drv-nvidia-580xx";
    case Series::S470: return "akmod-nvidia-470xx xorg-x11-drv-nvidia-470xx";
    case Series::S390: return "akmod-nvidia-390xx xorg-x11-drv-nvidia-390xx";
  }
  return "";
}

std::string rpm_fusion_command(const MachineFacts& f, const std::string& name) {
  const std::string mirror(kRpmFusionMirror);
  // The shell that runs the command fills in $(rpm -E %fedora), so the text itself needs no
  // release number.
  const std::string release = "sudo dnf install " + mirror +
                              "/free/fedora/rpmfusion-free-release-$(rpm -E %fedora).noarch.rpm " + mirror +
                              "/nonfree/fedora/rpmfusion-nonfree-release-$(rpm -E %fedora).noarch.rpm";
  const std::string packages = nvidia_packages(nvidia_series(name));
  // With Secure Boot on the order matters: the signing key is made and handed to mokutil before
  // the driver packages are installed, so that the module can be signed with it. The text spans
  // three lines, the middle one a shell comment that tells the person to restart and enrol the
  // key.
  if (f.secure_boot == 1)
    return release +
           " && sudo dnf install akmods kmodtool mokutil openssl && sudo kmodgenca -a && sudo mokutil --import "
           "/etc/pki/akmods/certs/public_key.der\n# restart, choose Enroll MOK in the blue screen and type the password "
           "you gave; then:\nsudo dnf install " +
           packages;
  return release + " && sudo dnf install " + packages;
}

std::optional<CheckFix> driver_fix(const MachineFacts& f, Vendor v, const std::string& name) {
  // Has to come before the distribution checks: the image can report the id "fedora" and would
  // otherwise be offered dnf commands.
  if (rez_os(f)) return std::nullopt;
  if (v == Vendor::Nvidia) {
    // Ubuntu's own tool picks the driver here, so the card's name counts only on Fedora. An NVIDIA
    // card on another system, plain Debian included, gets no fix.
    if (ubuntu_family(f.os))
      return command_fix("Install the recommended NVIDIA driver", "ubuntu-drivers devices && sudo ubuntu-drivers install",
                         true);
    if (fedora(f)) return command_fix("Install the NVIDIA driver from RPM Fusion", rpm_fusion_command(f, name), true);
    return std::nullopt;
  }
  if (v == Vendor::Amd || v == Vendor::Intel) {
    if (debian_family(f.os))
      return command_fix("Install Mesa's Vulkan drivers", "sudo apt install mesa-vulkan-drivers vulkan-tools", false);
    if (fedora(f))
      return command_fix("Install Mesa's Vulkan drivers", "sudo dnf install mesa-vulkan-drivers vulkan-tools", false);
  }
  return std::nullopt;
}

std::optional<CheckFix> vulkan_tools_fix(const MachineFacts& f) {
  if (rez_os(f)) return std::nullopt;
  if (debian_family(f.os)) return command_fix("Install the Vulkan tools", "sudo apt install vulkan-tools", false);
  if (fedora(f)) return command_fix("Install the Vulkan tools", "sudo dnf install vulkan-tools", false);
  return std::nullopt;
}

std::string through(const VulkanDevice& v) {
  return v.device_name + " through " + v.driver_name + (v.driver_info.empty() ? "" : " " + v.driver_info);
}

// The Vulkan text of a display device, when Vulkan lists a real device of
// its vendor.
std::optional<std::string> listed_as(const MachineFacts& f, const DisplayDevice& d) {
  if (!f.vulkan) return std::nullopt;
  // The exact pass comes first: vendor and device id must agree, so that with two different cards
  // of one maker each row names its own. A display device with id 0 has nothing to compare and
  // takes the first real device of its vendor.
  for (const auto& v : *f.vulkan)
    if (!is_software_device(v) && v.vendor_id == d.vendor_id && (d.device_id == 0 || v.device_id == d.device_id))
      return through(v);
  // When no device id agrees, the vendor alone is enough. trimmed removes the blank that an empty
  // driver_info leaves at the end.
  for (const auto& v : *f.vulkan)
    if (!is_software_device(v) && v.vendor_id == d.vendor_id)
      return trimmed(v.device_name + " through " + v.driver_name + " " + v.driver_info);
  return std::nullopt;
}

std::string secure_boot_note(const MachineFacts& f) {
  if (f.secure_boot != 1) return "";
  if (ubuntu_family(f.os))
    return " Secure Boot is on: NVIDIA's driver module has to be signed. Ubuntu's installer asks you to choose a password "
           "and the next start shows a blue screen (Enroll MOK) where you type it; without that the driver does not load.";
  if (fedora(f))
    return " Secure Boot is on: NVIDIA's driver module has to be signed with a key you make and enrol yourself, before the "
           "driver is installed (the commands below are in that order); without it the driver does not load.";
  return " Secure Boot is on: NVIDIA's driver module has to be signed with a key you enrol; without it the driver does not "
         "load.";
}

// The order of the returns carries the verdict: adapters without a GPU of their own first, then a
// card Vulkan lists, then a card that could not be checked, and last the warning with the tag
// "gpu-unused". A row further down relies on the ones above having been ruled out.
CheckRow linux_device_row(const MachineFacts& f, const DisplayDevice& d, std::string id) {
  const std::string title = "Graphics (GPU): " + d.name;
  const std::string k = d.driver.value_or("");
  const Vendor vendor = vendor_of(d.vendor_id);
  if (vendor == Vendor::Basic)
    return gpu_row(std::move(id), title, CheckLevel::Info,
                   "A basic display adapter (the graphics of a server's management controller): a frame buffer with "
                   "nothing to compute on. Everything that draws or computes runs on the CPU, which is what this machine "
                   "is built for.");
  if (vendor == Vendor::Virtual) {
    // A real device of any vendor counts here, because the one Vulkan lists behind a virtual
    // adapter need not share the adapter's id.
    if (f.vulkan)
      for (const auto& v : *f.vulkan)
        if (!is_software_device(v))
          return gpu_row(std::move(id), title, CheckLevel::Ok,
                         "In use: " + v.device_name + " through " + v.driver_name + " " + v.driver_info +
                             ", by way of the virtual adapter (kernel driver " + (k.empty() ? "unknown" : k) + ").");
    return gpu_row(std::move(id), title, CheckLevel::Info,
                   "A virtual graphics adapter (" + (k.empty() ? std::string("no driver") : k) +
                       "). There is no GPU behind it: everything that draws, Sovel Terminal's window and its speech model "
                       "included, runs on the CPU. Normal in a virtual machine; to use a GPU run Rez on the real machine "
                       "or give the VM one.");
  }
  // Worked out before the list is asked because two rows use it: the nouveau row, where the driver
  // is optional, and the warning. The ok row drops it.
  auto fix = driver_fix(f, vendor, d.name);
  const bool nvidia = vendor == Vendor::Nvidia;
  if (auto t = listed_as(f, d)) {
    if (nvidia && k == "nouveau")
      return gpu_row(std::move(id), title, CheckLevel::Info,
                     "In use: " + *t +
                         ". This is NVIDIA's open driver (nouveau with Mesa's NVK): it works for the desktop and for "
                         "Vulkan, and is slower than NVIDIA's own driver for heavy work such as speech models. " +
                         (rez_os(f) ? "REZ OS carries the open drivers; the image with NVIDIA's driver is a separate one "
                                      "(decision 50.21-D05)."
                                    : "NVIDIA's own driver is optional."),
                     std::move(fix));
    return gpu_row(std::move(id), title, CheckLevel::Ok,
                   "In use: " + *t + " (kernel driver " + (k.empty() ? "unknown" : k) + "); Vulkan programs get it.");
  }
  // Without a Vulkan list nothing can be said about a card whose driver is bound, so this is info.
  // With no driver bound the code goes on to the warning even without the list, since the missing
  // driver is reason enough.
  if (!f.vulkan && !k.empty())
    return gpu_row(std::move(id), title, CheckLevel::Info,
                   "Kernel driver " + k +
                       " is loaded, but vulkaninfo is not installed, so whether apps get the GPU could not be checked.",
                   vulkan_tools_fix(f));
  std::string reason;
  if (k.empty()) reason = "No kernel driver is bound to it.";
  else if (nvidia && k == "nvidia")
    reason = "NVIDIA's kernel module is loaded but Vulkan does not list the card: the driver's user-space half is missing "
             "or does not match.";
  else if (nvidia && k == "nouveau")
    reason = "The open nouveau driver is loaded but Vulkan does not list the card (Mesa's NVK is missing or the card is too "
             "old for it).";
  else reason = "The kernel driver " + k + " is loaded but no Vulkan driver for it is installed.";
  std::string nv;
  if (nvidia) {
    nv = secure_boot_note(f);
    if (f.nvidia_smi_driver) nv += " nvidia-smi answers (driver " + *f.nvidia_smi_driver + ").";
    if (rez_os(f))
      nv += " REZ OS carries the open drivers only; the image with NVIDIA's driver is a separate one (decision 50.21-D05, "
            "not published yet).";
  }
  return gpu_row(std::move(id), title, CheckLevel::Warn,
                 "The GPU is NOT being used by programs that compute or draw through Vulkan (Sovel Terminal's speech "
                 "model, WebGPU): they run on the CPU. The desktop itself may still draw with it. " +
                     reason + nv,
                 std::move(fix), std::string("gpu-unused"));
}

}  // namespace

bool is_software_device(const VulkanDevice& v) {
  // "DISCRETE_GPU" does not contain "CPU", so a plain search is enough for the type. The names
  // below catch a software renderer whose type says something else.
  if (v.device_type.find("CPU") != std::string::npos) return true;
  const std::string name = ascii_lower(v.device_name);
  return name.find("llvmpipe") != std::string::npos || name.find("lavapipe") != std::string::npos;
}

std::optional<std::uint32_t> card_number(std::string_view name, std::string_view prefix) {
  const std::string up = ascii_upper(std::string(name));
  // The name was raised to upper case but the prefix is not, so a caller must pass "GTX" and not
  // "gtx". Only its first occurrence is tried.
  const auto at = up.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + prefix.size();
  while (i < up.size() && (up[i] == ' ' || up[i] == '\t')) ++i;
  std::uint64_t n = 0;
  std::size_t digits = 0;
  // Stops after nine digits, so n is at most 999999999 and fits the 32-bit result; further digits
  // are left unread.
  for (; i < up.size() && std::isdigit(static_cast<unsigned char>(up[i])) && digits < 9; ++i, ++digits)
    n = n * 10 + static_cast<std::uint64_t>(up[i] - '0');
  if (digits == 0) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

bool debian_family(const OsRelease& os) { return os.id == "debian" || has_word(os.id_like, "debian"); }
bool ubuntu_family(const OsRelease& os) { return os.id == "ubuntu" || has_word(os.id_like, "ubuntu"); }

std::vector<CheckRow> gpu_rows_windows(const MachineFacts& f) {
  std::vector<CheckRow> out;
  // An unset list gives no row at all, and so does a list that is set but empty, since both steps
  // below need at least one device.
  if (!f.vulkan) return out;
  // Pointers into f.vulkan, valid as long as f is. Software devices are dropped before the
  // numbering, so they neither take a number nor turn "gpu" into "gpu-1".
  std::vector<const VulkanDevice*> real;
  for (const auto& v : *f.vulkan)
    if (!is_software_device(v)) real.push_back(&v);
  for (std::size_t i = 0; i < real.size(); ++i) {
    const VulkanDevice& v = *real[i];
    out.push_back(gpu_row(real.size() == 1 ? "gpu" : "gpu-" + std::to_string(i + 1), "Graphics (GPU): " + v.device_name,
                          CheckLevel::Ok,
                          single_blanks("In use: " + v.device_name + " through " + v.driver_name + " " + v.driver_info +
                                        "; Vulkan programs get it.")));
  }
  if (real.empty() && !f.vulkan->empty()) {
    std::string names;
    for (const auto& v : *f.vulkan) names += (names.empty() ? "" : ", ") + v.device_name;
    out.push_back(gpu_row("gpu", "Graphics (GPU)", CheckLevel::Info,
                          "Vulkan lists only a software device (" + names +
                              "): programs that compute or draw through Vulkan (Sovel Terminal's speech model, WebGPU) "
                              "run on the CPU. The graphics card's own driver, from its maker or Windows Update, gives "
                              "them the card."));
  }
  return out;
}

std::vector<CheckRow> gpu_rows(const MachineFacts& f) {
  if (f.windows) return gpu_rows_windows(f);
  if (f.displays.empty())
    return {gpu_row("gpu", "Graphics (GPU)", CheckLevel::Info,
                    "No graphics device was found. Normal on a headless server or a virtual machine without one; "
                    "everything that draws runs on the CPU.")};
  std::vector<CheckRow> out;
  // The number counts all display devices, basic and virtual ones included: one gives "gpu", two
  // give "gpu-1" and "gpu-2".
  for (std::size_t i = 0; i < f.displays.size(); ++i)
    out.push_back(linux_device_row(f, f.displays[i], f.displays.size() == 1 ? "gpu" : "gpu-" + std::to_string(i + 1)));
  return out;
}

}  // namespace rez::system_check
