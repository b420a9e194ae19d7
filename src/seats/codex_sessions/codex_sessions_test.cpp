// Where Codex's session logs are looked for, by the environment.
#include "base/env/env.hpp"
#include "seats/codex_sessions/codex_sessions.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "base/paths/paths.hpp"

using namespace rez;

// Walks the order of precedence from the strongest setting to none at all, with an empty variable
// expected to count the same as an unset one.
TEST(CodexSessions, FolderByTheEnvironment) {
  struct Case {
    const char* sessions;  // nullptr: unset
    const char* codex_home;
    std::filesystem::path want;
  } cases[] = {
      {"/given/sessions", "/codex", "/given/sessions"},
      {"", "/codex", "/codex/sessions"},
      {nullptr, "/codex", "/codex/sessions"},
      {nullptr, "", paths::home_dir() / ".codex/sessions"},
      {nullptr, nullptr, paths::home_dir() / ".codex/sessions"},
  };
  for (const auto& c : cases) {
    // Both variables are set or cleared for each case, so nothing from the previous case or the
    // caller's environment leaks in.
    c.sessions ? rez::env::set_process("REZ_CODEX_SESSIONS_DIR", c.sessions) : rez::env::unset_process("REZ_CODEX_SESSIONS_DIR");
    c.codex_home ? rez::env::set_process("CODEX_HOME", c.codex_home) : rez::env::unset_process("CODEX_HOME");
    EXPECT_EQ(codex_sessions::sessions_dir(), c.want) << (c.sessions ? c.sessions : "(unset)");
  }
  // Leaves both variables unset for tests that run later in this process.
  rez::env::unset_process("REZ_CODEX_SESSIONS_DIR");
  rez::env::unset_process("CODEX_HOME");
}
