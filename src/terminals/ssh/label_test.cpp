#include "terminals/ssh/label.hpp"

#include <gtest/gtest.h>

namespace rez::ssh {
namespace {

TEST(SshConnectionLabel, Table) {
  struct Case {
    Connection c;
    const char* want;
  } cases[] = {
      {{"box.lan", std::nullopt, "ana", 22}, "ana@box.lan"},
      {{"box.lan", "work", "ana", std::nullopt}, "ana@box.lan"},  // the host wins over the alias
      {{"", "work", "", 2222}, "work:2222"},
      {{"", std::nullopt, "ana", std::nullopt}, "ana@"},
      {{"", std::nullopt, "", 22}, ""},
      {{"10.0.0.2", std::nullopt, "", 0}, "10.0.0.2:0"},
      {{"::1", std::nullopt, "root", 65535}, "root@::1:65535"},
      {{"", "", "u", 2200}, "u@:2200"},  // an empty alias is still the alias
  };
  for (const auto& c : cases) EXPECT_EQ(connection_label(c.c), c.want) << c.want;
}

}  // namespace
}  // namespace rez::ssh
