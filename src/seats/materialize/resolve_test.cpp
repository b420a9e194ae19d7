// Entries whose availability depends on the project, resolved against a
// real project folder: the Convex settings, the local Supabase stack (a real
// listener for the running case), hosted entries and shipped programs.
#include "seats/materialize/resolve.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "v2/project_records/records.hpp"

namespace rez::materialize {
namespace {

// args is left unset, so the Convex cases skip the launcher check and depend on the settings
// alone.
ServerDef entry_resolve_test(std::string id, std::string source) {
  ServerDef d;
  d.id = std::move(id);
  d.source = std::move(source);
  return d;
}

TEST(ResolveForProject, ConvexSettings) {
  // A token in the environment of whoever runs the tests would join the entries and refuse the
  // rows that expect an offer.
  rez::env::unset_process("CONVEX_OVERRIDE_ACCESS_TOKEN");
  testing::TempDir dir;
  project::Meta meta;
  // starts is compared as a prefix, so the tail of a sentence can change without touching the
  // table. In the second row export and the quotes are peeled off, and the empty deploy key counts
  // as unset.
  struct Case {
    const char* env_local;
    const char* starts;  // "" when offered
  } cases[] = {
      {"CONVEX_DEPLOYMENT=dev:happy-cat-1\n", ""},
      {"export CONVEX_DEPLOYMENT=\"dev:happy\"\nCONVEX_DEPLOY_KEY=\n", ""},
      {"CONVEX_DEPLOYMENT=prod:big-dog\n", ".env.local names a production deployment"},
      {"CONVEX_DEPLOYMENT=staging\n", ".env.local names a CONVEX_DEPLOYMENT that does not say"},
      {"CONVEX_DEPLOY_KEY=abc\n", ".env.local holds CONVEX_DEPLOY_KEY, a credential"},
      {"CONVEX_SELF_HOSTED_URL=http://me@[::1]:3210/x\n", ".env.local names the local service"},
      {"CONVEX_SELF_HOSTED_URL=https://convex.example.com\n", ".env.local points CONVEX_SELF_HOSTED_URL at a server"},
  };
  for (const auto& c : cases) {
    testing::write_file(dir / ".env.local", c.env_local);
    // A new entry for each row, because resolve_for_project returns at once when unavailable is
    // already set.
    auto e = entry_resolve_test("convex", "bundled");
    resolve_for_project(e, dir.path(), meta);
    // The streamed *e.unavailable is read only when the expectation fails, which is when it holds
    // a value.
    if (std::string(c.starts).empty())
      EXPECT_FALSE(e.unavailable) << c.env_local << ": " << *e.unavailable;
    else
      EXPECT_TRUE(e.unavailable && e.unavailable->starts_with(c.starts)) << c.env_local;
  }
  // With the file gone the environment is the only source left: a missing file is accepted, yet
  // the token is still looked at.
  std::filesystem::remove(dir / ".env.local");
  rez::env::set_process("CONVEX_OVERRIDE_ACCESS_TOKEN", "t");
  auto e = entry_resolve_test("convex", "bundled");
  resolve_for_project(e, dir.path(), meta);
  EXPECT_TRUE(e.unavailable && e.unavailable->starts_with("Rez's own environment holds CONVEX_OVERRIDE_ACCESS_TOKEN"));
  rez::env::unset_process("CONVEX_OVERRIDE_ACCESS_TOKEN");
}

TEST(ResolveForProject, LocalSupabaseStack) {
  testing::TempDir dir;
  project::Meta meta;
  auto e = entry_resolve_test("supabase-local", "bundled");
  // Refused before a file is read or a port tried, as meta has no enabled services yet.
  resolve_for_project(e, dir.path(), meta);
  EXPECT_TRUE(e.unavailable && e.unavailable->starts_with("this project has not opted into the Supabase service"));

  meta.enabled_services = {"supabase"};
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address asks for port 0, so the kernel picks a free one, which getsockname reads
  // back below; a fixed number could clash with a running stack.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // No accept is needed: the kernel completes the handshake for a listening socket, and that is
  // enough for the probe.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  testing::write_file(dir / "supabase/config.toml", "[api]\nport = " + std::to_string(port) + "\n");
  rez::env::unset_process("REZ_MCP_LOCAL_PROBE");
  e = entry_resolve_test("supabase-local", "bundled");
  resolve_for_project(e, dir.path(), meta);
  EXPECT_FALSE(e.unavailable) << *e.unavailable;
  EXPECT_EQ(e.url, "http://127.0.0.1:" + std::to_string(port) + "/mcp?read_only=true");
  ::close(fd);
  // With off no connection is tried, so another program taking the freed port cannot change the
  // outcome.
  rez::env::set_process("REZ_MCP_LOCAL_PROBE", "off");
  e = entry_resolve_test("supabase-local", "bundled");
  resolve_for_project(e, dir.path(), meta);
  EXPECT_TRUE(e.unavailable && e.unavailable->starts_with("the local Supabase stack is not running"));
  rez::env::unset_process("REZ_MCP_LOCAL_PROBE");
  // 80 is below 1024, so the entry is refused before the probe is reached.
  testing::write_file(dir / "supabase/config.toml", "[api]\nport = 80\n");
  e = entry_resolve_test("supabase-local", "bundled");
  resolve_for_project(e, dir.path(), meta);
  EXPECT_EQ(e.unavailable, "supabase/config.toml gives [api] port a value that is not a port number from 1024 to 65535");
}

TEST(ResolveShippedProgram, OnlyFromTheServicesOwnPath) {
  testing::TempDir dir;
  testing::write_file(dir / "project/bin/tool", "#!/bin/sh\n");
  ::chmod((dir / "project/bin/tool").c_str(), 0755);
  testing::write_file(dir / "outside/tool2", "#!/bin/sh\n");
  ::chmod((dir / "outside/tool2").c_str(), 0755);
  std::filesystem::create_directories(dir / "linkdir");
  // The link lies outside the project and its target inside, so only the resolved path gives it
  // away.
  std::filesystem::create_symlink(dir / "project/bin/tool", dir / "linkdir/tool");
  const std::string old = ::getenv("PATH") ? ::getenv("PATH") : "";
  // project/bin itself is not listed, so tool can be found only through the link.
  rez::env::set_process("PATH", ((dir / "linkdir").string() + ":" + (dir / "outside").string()).c_str());
  const std::vector<std::filesystem::path> folders{dir / "project"};
  auto inside = resolve_shipped_program("tool", folders);
  EXPECT_FALSE(inside);
  EXPECT_NE(inside.error().message.find("inside the project folder"), std::string::npos) << inside.error().message;
  EXPECT_EQ(*resolve_shipped_program("tool2", folders), (dir / "outside/tool2").string());
  EXPECT_EQ(resolve_shipped_program("nope", folders).error().message, "nope is not on PATH");
  // PATH belongs to the whole process, so it is put back for the tests that run after this one.
  rez::env::set_process("PATH", old.c_str());
}

}  // namespace
}  // namespace rez::materialize
