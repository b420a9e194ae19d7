// A file's bytes as the file route answers them, and the Base64 hosts wrap.
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "repo/hosting/hosting.hpp"

namespace rez::hosting {
namespace {

// Covers both limits from either side: a text of exactly the limit is whole, and the binary probe
// ends after its last byte.
TEST(HostingFile, TextBinaryAndTheCut) {
  const std::string exact(kFileTextLimit, 'a');
  auto whole = file_from_bytes("a.txt", "main", exact);
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.content->size(), kFileTextLimit);
  EXPECT_EQ(whole.size, kFileTextLimit);

  auto longer = file_from_bytes("a.txt", "main", std::string(300000, 'b'));
  EXPECT_TRUE(longer.truncated);
  EXPECT_EQ(longer.content->size(), kFileTextLimit);
  EXPECT_EQ(longer.size, 300000u);

  // A character cut in two at the limit leaves nothing of itself.
  std::string cut(kFileTextLimit - 1, 'c');
  // 0xC3 lands on the last byte kept and 0xA9 on the first one cut, so the conversion sees half a
  // character. The text after the escape must not begin with a hex digit, which would become part
  // of it.
  cut += "\xC3\xA9tail";
  auto split = file_from_bytes("a.txt", "main", cut);
  EXPECT_TRUE(split.truncated);
  EXPECT_EQ(*split.content, std::string(kFileTextLimit - 1, 'c'));

  // Index 8,191 is the last byte probed; the zero at index 8,192 further down is the first one
  // missed.
  std::string zero_at_last(kBinaryProbe, 'x');
  zero_at_last[kBinaryProbe - 1] = '\0';
  EXPECT_TRUE(file_from_bytes("b", "r", zero_at_last).binary);
  EXPECT_FALSE(file_from_bytes("b", "r", zero_at_last).content);
  std::string zero_after(kBinaryProbe + 1, 'x');
  zero_after[kBinaryProbe] = '\0';
  EXPECT_FALSE(file_from_bytes("b", "r", zero_after).binary);

  // A host that reports more than it sent.
  auto partial = file_from_bytes("c", "r", "abc", 10);
  EXPECT_TRUE(partial.truncated);
  EXPECT_EQ(partial.size, 10u);
  auto large = file_too_large("d", "r", 99);
  // Compared as JSON, which covers all six members in one check.
  EXPECT_EQ(json::to_value(large), json::to_value(RepoFile{"d", "r", std::nullopt, false, true, 99}));
}

TEST(HostingFile, Base64) {
  // The optional keeps an empty result apart from a refusal, as the row for empty input needs.
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"aGVsbG8=", "hello"},       {"aGVs\nbG8=\n", "hello"}, {"aGVsbA==", "hell"}, {"", ""},
      {"aGVsbG8", "hello"},        {"aGV*", std::nullopt},     {"aG=VsbG8=", std::nullopt},
      {"a", std::nullopt},         {"aGVsbA===", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace rez::hosting
