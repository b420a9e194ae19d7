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

TEST(MachineNames, MachineLabel) {
  EXPECT_EQ(machine_label({{"user.rez.machine", "mch_0123456789ab"}, {"other", "x"}}), "mch_0123456789ab");
  EXPECT_EQ(machine_label({{"other", "x"}}), "");
}

}  // namespace
}  // namespace rez::machines
