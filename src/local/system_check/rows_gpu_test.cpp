// The graphics rows, case by case: Windows from Vulkan's list, Linux per
// display device with its kernel driver, the vendor's driver fix per
// distribution and the NVIDIA series a card's name gives.
#include <gtest/gtest.h>

#include "local/system_check/rows.hpp"

namespace rez::system_check {
namespace {

// Builds one entry of the Vulkan list that the tests hand to gpu_rows, so no vulkaninfo has to
// run. The type may be short: is_software_device looks for "CPU" in it, so "DISCRETE_GPU" counts
// as real.
VulkanDevice vk(std::string type, std::string name, std::uint16_t vendor, std::uint16_t device,
                std::string driver = "NVIDIA", std::string info = "550.54") {
  VulkanDevice v;
  v.device_type = std::move(type);
  v.device_name = std::move(name);
  v.vendor_id = vendor;
  v.device_id = device;
  v.driver_name = std::move(driver);
  v.driver_info = std::move(info);
  return v;
}

// Software by its type as well as by its name, and with a vendor id that none of the display
// devices below shares.
const VulkanDevice kLlvmpipe = vk("PHYSICAL_DEVICE_TYPE_CPU", "llvmpipe (LLVM 17.0.6, 256 bits)", 0x1005, 0, "llvmpipe", "Mesa");

TEST(SystemCheckGpuRows, WindowsFromVulkansList) {
  MachineFacts f;
  f.windows = true;
  EXPECT_TRUE(gpu_rows(f).empty()) << "no vulkaninfo: no row";
  // The empty driver info leaves a blank before the semicolon in the text expected below:
  // single_blanks merges pairs, and this blank stands alone. llvmpipe is left out of the count, so
  // the id has no number.
  f.vulkan = std::vector<VulkanDevice>{vk("DISCRETE_GPU", "RTX 4070", 0x10de, 0x2786, "NVIDIA", ""), kLlvmpipe};
  auto rs = gpu_rows(f);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].id, "gpu");
  EXPECT_EQ(rs[0].title, "Graphics (GPU): RTX 4070");
  EXPECT_EQ(rs[0].detail, "In use: RTX 4070 through NVIDIA ; Vulkan programs get it.");
  // Intel is third in the list, behind llvmpipe, yet its id becomes "gpu-2": the numbers count
  // real devices.
  f.vulkan->push_back(vk("INTEGRATED_GPU", "Intel UHD 770", 0x8086, 0x4680, "Intel", "101.5"));
  rs = gpu_rows(f);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].id, "gpu-1");
  EXPECT_EQ(rs[1].id, "gpu-2");
  f.vulkan = std::vector<VulkanDevice>{kLlvmpipe};
  rs = gpu_rows(f);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].level, "info");
  EXPECT_TRUE(rs[0].detail.starts_with("Vulkan lists only a software device (llvmpipe (LLVM 17.0.6, 256 bits)):"));
}

TEST(SystemCheckGpuRows, LinuxDevicesDriversAndFixes) {
  const auto display = [](std::string name, std::uint16_t vendor, std::uint16_t device, std::optional<std::string> k) {
    DisplayDevice d;
    d.name = std::move(name);
    d.vendor_id = vendor;
    d.device_id = device;
    d.driver = std::move(k);
    return d;
  };
  // The second text is id_like and the third variant_id. rezos shares the id "fedora", so its case
  // shows that the image is asked for before the distribution.
  const OsRelease fedora{"fedora", "", "", "Fedora Linux 41", "41"};
  const OsRelease debian{"debian", "", "", "Debian 12", "12"};
  const OsRelease mint{"linuxmint", "ubuntu debian", "", "Linux Mint", "22"};
  const OsRelease rezos{"fedora", "", "rez-os", "REZ OS", "1"};
  using Vk = std::optional<std::vector<VulkanDevice>>;
  const struct {
    const char* name;
    OsRelease os;
    DisplayDevice d;
    // std::nullopt stands for no list at all, Vk{{}} for a list with nothing in it. For a real
    // card with its kernel driver bound the first gives "info" and the second "warn".
    Vk vulkan;
    // 1 adds the Secure Boot text to an NVIDIA warning and, on Fedora, the key commands to its
    // fix; the cases with 2 get neither.
    std::uint8_t secure_boot;
    const char* level;
    // Looked for anywhere in the row's text, so the empty one of the GTX 1650 case always matches;
    // that case is about its packages.
    const char* detail_has;
    const char* fix_has;  // "" for no fix
    bool unused;
  } cases[] = {
      {"nouveau unlisted, Fedora, Secure Boot", fedora, display("NVIDIA GA102 [GeForce RTX 3080]", 0x10de, 0x2206, "nouveau"),
       Vk{{kLlvmpipe}}, 1, "warn", "The open nouveau driver is loaded but Vulkan does not list the card",
       "sudo kmodgenca -a && sudo mokutil --import /etc/pki/akmods/certs/public_key.der\n# restart, choose Enroll MOK in the "
       "blue screen and type the password you gave; then:\nsudo dnf install akmod-nvidia xorg-x11-drv-nvidia",
       true},
      {"GTX 960 by chip code", fedora, display("NVIDIA GM206 [GeForce GTX 960]", 0x10de, 0x1401, std::nullopt), Vk{{}}, 2,
       "warn", "No kernel driver is bound to it.", "sudo dnf install akmod-nvidia-580xx xorg-x11-drv-nvidia-580xx", true},
      {"GTX 680 by number", fedora, display("GeForce GTX 680", 0x10de, 0x1180, "nvidia"), Vk{{}}, 2, "warn",
       "the driver's user-space half is missing", "akmod-nvidia-470xx xorg-x11-drv-nvidia-470xx", true},
      {"GTX 1650 current", fedora, display("GeForce GTX 1650", 0x10de, 0x1f82, "nvidia"), Vk{{}}, 2, "warn", "",
       "install akmod-nvidia xorg-x11-drv-nvidia", true},
      {"Ubuntu family NVIDIA", mint, display("GeForce RTX 2060", 0x10de, 0x1f08, "nvidia"), Vk{{}}, 1, "warn",
       "Ubuntu's installer asks you to choose a password", "ubuntu-drivers devices && sudo ubuntu-drivers install", true},
      {"QEMU VGA, software only", debian, display("QEMU VGA", 0x1234, 0x1111, "bochs-drm"), Vk{{kLlvmpipe}}, 2, "info",
       "A virtual graphics adapter (bochs-drm).", "", false},
      {"QEMU VGA, no driver", debian, display("QEMU VGA", 0x1234, 0x1111, std::nullopt), std::nullopt, 2, "info",
       "A virtual graphics adapter (no driver).", "", false},
      {"Intel listed", debian, display("Intel UHD", 0x8086, 0x4680, "i915"),
       Vk{{vk("INTEGRATED_GPU", "Intel(R) UHD 770", 0x8086, 0x4680, "Intel open-source Mesa driver", "Mesa 24")}}, 2, "ok",
       "In use: Intel(R) UHD 770 through Intel open-source Mesa driver Mesa 24 (kernel driver i915); Vulkan programs get it.",
       "", false},
      {"Intel, no vulkaninfo, Debian", debian, display("Intel UHD", 0x8086, 0x4680, "i915"), std::nullopt, 2, "info",
       "Kernel driver i915 is loaded, but vulkaninfo is not installed", "sudo apt install vulkan-tools", false},
      {"AMD unlisted, Fedora", fedora, display("AMD Navi 23", 0x1002, 0x73ff, "amdgpu"), Vk{{kLlvmpipe}}, 2, "warn",
       "The kernel driver amdgpu is loaded but no Vulkan driver for it is installed.",
       "sudo dnf install mesa-vulkan-drivers vulkan-tools", true},
      {"ASPEED whatever Vulkan says", fedora, display("ASPEED AST2500", 0x1a03, 0x2000, "ast"), std::nullopt, 2, "info",
       "A basic display adapter", "", false},
      {"device id 0 matches the vendor", fedora, display("GeForce RTX 3080", 0x10de, 0, "nouveau"),
       Vk{{vk("DISCRETE_GPU", "NVK GA102", 0x10de, 0x2206, "NVK", "Mesa 24")}}, 2, "info",
       "In use: NVK GA102 through NVK Mesa 24. This is NVIDIA's open driver", "sudo dnf install", false},
      {"REZ OS offers no driver fix", rezos, display("GeForce RTX 3080", 0x10de, 0x2206, "nvidia"), Vk{{}}, 2, "warn",
       "REZ OS carries the open drivers only", "", true},
  };
  for (const auto& c : cases) {
    MachineFacts f;
    f.os = c.os;
    // One display device per case, hence the plain id "gpu" below.
    f.displays = {c.d};
    f.vulkan = c.vulkan;
    f.secure_boot = c.secure_boot;
    const auto rs = gpu_rows(f);
    ASSERT_EQ(rs.size(), 1u) << c.name;
    const CheckRow& r = rs[0];
    EXPECT_EQ(r.id, "gpu") << c.name;
    EXPECT_EQ(r.group, "gpu");
    EXPECT_EQ(r.title, "Graphics (GPU): " + c.d.name);
    EXPECT_EQ(r.level, c.level) << c.name;
    EXPECT_NE(r.detail.find(c.detail_has), std::string::npos) << c.name << ": " << r.detail;
    // An empty text has its end mark as the first character, which reads as false. The fragments
    // tell similar fixes apart: "sudo apt install vulkan-tools" does not occur in the Mesa
    // command, where another package stands between.
    if (*c.fix_has) {
      ASSERT_TRUE(r.fix) << c.name;
      EXPECT_EQ(r.fix->kind, "command");
      EXPECT_NE(r.fix->command->find(c.fix_has), std::string::npos) << c.name << ": " << *r.fix->command;
    } else {
      EXPECT_FALSE(r.fix) << c.name;
    }
    // Compared for every case, so a tag on a row that should have none fails as well.
    EXPECT_EQ(r.tag, c.unused ? std::optional<std::string>("gpu-unused") : std::nullopt) << c.name;
  }

  MachineFacts none;
  auto rs = gpu_rows(none);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_TRUE(rs[0].detail.starts_with("No graphics device was found.")) << rs[0].detail;
  // Goes through rows() this time, to show that the whole report takes in the graphics rows and
  // keeps the order of the display devices in their numbers.
  none.displays = {display("a", 0x8086, 1, "i915"), display("b", 0x10de, 2, "nvidia")};
  rs = rows(none);
  std::vector<std::string> gpu;
  for (const auto& r : rs)
    if (r.group == "gpu") gpu.push_back(r.id);
  EXPECT_EQ(gpu, (std::vector<std::string>{"gpu-1", "gpu-2"}));
  // Two blanks and small letters in the name, with the prefix in capitals as card_number needs it;
  // the digits end at the blank before "super".
  EXPECT_EQ(card_number("geforce gtx  1650 super", "GTX"), 1650u);
  EXPECT_EQ(card_number("GeForce GTX", "GTX"), std::nullopt);
}

}  // namespace
}  // namespace rez::system_check
