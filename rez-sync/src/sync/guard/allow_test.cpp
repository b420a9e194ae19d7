// The allow list file, directly and through rezdev.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testing.hpp"
#include "sync/guard/allow.hpp"

namespace rez::guard {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// kA sorts before kB, so adding kB first shows that the file is in sorted order and not in order
// of arrival.
const std::string kA = "0123456789abcdef01234567";
const std::string kB = "ffffffffffffffff00000000";

TEST(GuardAllow, ReadsWhatThereIs) {
  testing::TempDir t;
  const fs::path file = t / ".local/guard-allow.json";
  struct Case {
    const char* text;  // nullptr: no file
    AllowSet set;
  } cases[] = {
      {nullptr, {}},
      {"", {}},
      {"{}", {}},
      {"not json", {}},
      {"{\"allow\": 3}", {}},
      {"{\"other\": 1, \"allow\": [\"b\", \"a\", \"b\"]}", {"a", "b"}},
      {"{\"allow\": []}\n\n", {}},
  };
  for (const auto& c : cases) {
    // Each case starts without the file, so the nullptr row really finds none and no row sees the
    // text of the one before.
    fs::remove(file);
    if (c.text) write_file(file, c.text);
    EXPECT_EQ(load_allow(t.path()), c.set) << (c.text ? c.text : "(none)");
  }
}

TEST(GuardAllow, AddsSortedOnceInThePrettyForm) {
  testing::TempDir t;
  ASSERT_TRUE(allow(t.path(), kB));
  ASSERT_TRUE(allow(t.path(), kA));
  // Adding kB again succeeds and leaves the list as it was.
  ASSERT_TRUE(allow(t.path(), kB));
  EXPECT_EQ(read_file(t / ".local/guard-allow.json"),
            "{\n  \"allow\": [\n    \"" + kA + "\",\n    \"" + kB + "\"\n  ]\n}\n");
  // A file that does not read is replaced by one with only the new entry.
  write_file(t / ".local/guard-allow.json", "{broken");
  ASSERT_TRUE(allow(t.path(), kA));
  EXPECT_EQ(load_allow(t.path()), AllowSet{kA});
  // No staging file is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(t / ".local")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // "lock" belongs to the folder lock that allow() takes; a leftover staging file would show up as
  // a third name.
  EXPECT_EQ(names, (std::vector<std::string>{"guard-allow.json", "lock"}));
}

// Eight threads add to one folder at the same time. If the list were read before the lock was
// taken, some entries would be overwritten and the count would fall below 8.
TEST(GuardAllow, ConcurrentAddersKeepEveryEntry) {
  testing::TempDir t;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      std::string fp = kA;
      // The first character runs from 'a' to 'h', so all eight differ. 'g' and 'h' are no hex
      // digits, yet they are stored: allow() does not check the form.
      fp[0] = static_cast<char>('a' + i);
      EXPECT_TRUE(allow(t.path(), fp));
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(load_allow(t.path()).size(), 8u);
}

TEST(GuardAllow, Rezdev) {
  testing::TempDir t;
  auto ok = testing::rezdev("sync guard allow " + t.path().string() + " " + kA);
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\"allowed\":\"" + kA + "\",\"allow\":[\"" + kA + "\"]}\n");
  // The command does check the form, and answers with status 1 and a sentence.
  auto bad = testing::rezdev("sync guard allow " + t.path().string() + " nothex");
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("is not a fingerprint"), std::string::npos);
}

}  // namespace
}  // namespace rez::guard
