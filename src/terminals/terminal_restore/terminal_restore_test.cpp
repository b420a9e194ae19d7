/*
 * Checks that mode words match exactly, case included: "Auto" with a capital, the empty word and
 * an unknown word all parse to Ask.
 */
#include <gtest/gtest.h>

#include "terminals/terminal_restore/terminal_restore.hpp"

namespace tr = rez::terminal_restore;

TEST(AgentsRestoreMode, WordsAndTheAskDefault) {
  EXPECT_EQ(tr::parse_agents_mode("lazy"), tr::AgentsRestoreMode::Lazy);
  EXPECT_EQ(tr::parse_agents_mode("auto"), tr::AgentsRestoreMode::Auto);
  EXPECT_EQ(tr::parse_agents_mode("off"), tr::AgentsRestoreMode::Off);
  for (const char* w : {"ask", "", "Auto", "unknown"}) EXPECT_EQ(tr::parse_agents_mode(w), tr::AgentsRestoreMode::Ask) << w;
}
