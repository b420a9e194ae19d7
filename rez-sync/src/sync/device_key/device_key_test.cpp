/*
 * Runs the key file code against real files in temporary folders, checking text, permission bits
 * and error sentences. The first test follows one key from its making through a second load to a
 * replacement, the second feeds texts and modes that must be taken or refused, and the third
 * steers the default path through the environment. After each refusal by load_or_make_file the
 * file is looked at again, since a refusal must not replace a key.
 */
#include "base/env/env.hpp"
#include "sync/device_key/device_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/testing.hpp"

namespace device_key = rez::device_key;
namespace keys = rez::keys;
namespace fs = std::filesystem;

namespace {

// The mask drops the file type bits. A failed stat gives 0, which matches neither 0600 nor 0700,
// so a missing file fails the checks.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Mode 0600 is set after writing because a file others can read is refused for that alone, and the
// text under test would not be judged.
void write_key(const fs::path& p, const std::string& text) {
  rez::testing::write_file(p, text);
  ::chmod(p.c_str(), 0600);
}

constexpr const char* kSeedText_device_key = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";

}  // namespace

TEST(DeviceKey, MadeOnceOwnerOnlyAndReadBackTheSame) {
  rez::testing::TempDir d;
  const fs::path file = d / "cfg/rez-platform/device.key";
  auto made = device_key::load_or_make_file(file);
  ASSERT_TRUE(made) << made.error().message;
  const std::string text = rez::testing::read_file(file);
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters: 42 carry 252 bits
  // and the last one the remaining 4.
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(d / "cfg/rez-platform/device.tmp"));
  auto again = device_key::load_or_make_file(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->seed, made->seed);
  EXPECT_EQ(again->public_key, made->public_key);
  EXPECT_EQ(rez::testing::read_file(file), text) << "a key that is there is never rewritten";

  // A leftover temporary file does not stop a write; a new seed replaces the old.
  rez::testing::write_file(d / "cfg/rez-platform/device.tmp", "half");
  keys::Seed other{};
  other.fill(7);
  ASSERT_TRUE(device_key::write_file(file, other));
  auto read = device_key::read_file(file);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, other);
}

TEST(DeviceKey, TheTextsAKeyFileMayAndMayNotHold) {
  rez::testing::TempDir d;
  const fs::path file = d / "device.key";
  const auto want = keys::from_seed([] {
    keys::Seed s{};
    auto b = *keys::from_base64(kSeedText_device_key, false);
    std::copy(b.begin(), b.end(), s.begin());
    return s;
  }());
  EXPECT_EQ(keys::device_id(want.public_key), "21fe31df");
  // Whitespace around the key is ignored, the two-byte no-break space included.
  for (const std::string& good : {std::string(kSeedText_device_key), std::string(kSeedText_device_key) + "\n", "  " + std::string(kSeedText_device_key),
                                 "\t" + std::string(kSeedText_device_key) + "\r\n", "\xC2\xA0" + std::string(kSeedText_device_key)}) {
    write_key(file, good);
    auto r = device_key::read_file(file);
    ASSERT_TRUE(r && *r) << good;
    EXPECT_EQ(**r, want.seed) << good;
  }
  const std::string not_a_key = "the device key at " + file.string() + " is not a key";
  // 43 characters hold 258 bits, two more than the seed, and those two must be zero. A final A is
  // 000000 and passes; a final B is 000001 and is refused, though the 32 bytes would be the same.
  for (const std::string& bad : {std::string(kSeedText_device_key) + "=", std::string(kSeedText_device_key) + "A", std::string(),
                                std::string("nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2B"), std::string("not base64!")}) {
    write_key(file, bad);
    auto r = device_key::read_file(file);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, not_a_key);
    auto k = device_key::load_or_make_file(file);
    ASSERT_FALSE(k);
    EXPECT_EQ(rez::testing::read_file(file), bad) << "a file that is not a key is left as it is";
  }

  // These bytes are not UTF-8, so the expected sentence is the one for a failed read, not the one
  // for a wrong text.
  write_key(file, "\xff\xfe");
  auto r = device_key::load_or_make_file(file);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("could not read the device key at " + file.string() + ": "))
      << r.error().message;
  EXPECT_EQ(rez::testing::read_file(file), "\xff\xfe") << "no new key replaces an unreadable one";

  // Others can read it: refused, left alone.
  write_key(file, kSeedText_device_key);
  ::chmod(file.c_str(), 0644);
  auto open = device_key::load_or_make_file(file);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message, "the device key at " + file.string() +
                                      " can be read by other users: make it readable by you only (chmod 600 " +
                                      file.string() + ")");
  EXPECT_EQ(mode_of(file), 0644u);

  // A folder in its place.
  fs::remove(file);
  fs::create_directories(file);
  auto dir = device_key::read_file(file);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().message.starts_with("could not read the device key at ")) << dir.error().message;
}

TEST(DeviceKey, TheDefaultPlaceFollowsTheConfigFolder) {
  rez::testing::TempDir d;
  rez::env::set_process("XDG_CONFIG_HOME", (d / "x").c_str());
  EXPECT_EQ(device_key::default_path(), d / "x/rez-platform/device.key");
  // An empty XDG_CONFIG_HOME counts as unset, so the path falls back to HOME.
  rez::env::set_process("XDG_CONFIG_HOME", "");
  rez::env::set_process("HOME", d.path().c_str());
  EXPECT_EQ(device_key::default_path(), d / ".config/rez-platform/device.key");
}
