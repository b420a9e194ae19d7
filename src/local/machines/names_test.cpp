// Snapshot names and the machine label of a container.
#include "local/machines/names.hpp"

#include <gtest/gtest.h>

namespace rez::machines {
namespace {

TEST(MachineNames, SnapshotNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The two long names sit on either side of the limit, 64 and 65 characters. The last one fails
  // because its UTF-8 bytes are outside the ASCII set.
  for (const Case& c : std::vector<Case>{{"a.b-c_1", true},
                                         {std::string(64, 'z'), true},
                                         {"", false},
                                         {".hidden", false},
                                         {"a b", false},
                                         {std::string(65, 'z'), false},
                                         {"a/b", false},
                                         {"caf\xc3\xa9", false}}) {
    const auto r = check_snapshot_name(c.name);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().status, 400);
      EXPECT_EQ(r.error().code, "bad_request");
      EXPECT_EQ(r.error().message, c.name + " is not a snapshot name (letters, digits, '-', '_' and '.', at most 64)");
    }
  }
}

// A refused name is quoted so that what it holds cannot pass for text of
// the sentence around it.
TEST(MachineNames, QuotedNamesAndGeneratedOnes) {
  // The array with NUL gives its length, 9, because a plain literal would end at the NUL. C2 85 is
  // a control character in two bytes and is escaped as one, while C3 A9 is an ordinary letter and
  // passes through unchanged.
  struct Case {
    std::string name;
    std::string quoted;
  } cases[] = {
      {"a b", "\"a b\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {std::string("a\0b\tc\rd\ne", 9), "\"a\\0b\\tc\\rd\\ne\""},
      {"x\x01y\x7f", "\"x\\u{1}y\\u{7f}\""},
      {"\xc2\x85z", "\"\\u{85}z\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_name(c.name), c.quoted) << c.quoted;
  EXPECT_EQ(generated_snapshot_name("2026-03-05T14:07:09Z"), "snap-20260305-140709");
  // Ties the two functions together: a name made from a time must be accepted as a snapshot name.
  EXPECT_TRUE(check_snapshot_name(generated_snapshot_name("2026-03-05T14:07:09Z")).has_value());
}

TEST(MachineNames, MachineLabel) {
  EXPECT_EQ(machine_label({{"user.rez.machine", "mch_0123456789ab"}, {"other", "x"}}), "mch_0123456789ab");
  // A missing label gives an empty string, not an error, so callers can test for emptiness.
  EXPECT_EQ(machine_label({{"other", "x"}}), "");
}

}  // namespace
}  // namespace rez::machines
