#include "project/project/settings.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace rez {
namespace {

TEST(Tristate, ExactWords) {
  for (auto [s, want] : {std::pair<const char*, bool>{"on", true}, {"off", true}, {"inherit", true}, {"ON", false},
                         {"", false}, {" on", false}, {"yes", false}})
    EXPECT_EQ(project::is_tristate(s), want) << s;
}

}  // namespace
}  // namespace rez
