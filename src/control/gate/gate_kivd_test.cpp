// The terminal credential on the real program: a terminal child's
// REZ_API_TOKEN opens the loopback listener, and the serve listener refuses
// it as it refuses the machine token.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;

// Starts the program with a remote.json that turns on a second, serving listener on a free port,
// then sends the same GET to both listeners with different tokens. The terminal credential must
// get 200 on the main port, while it and the machine token both get 401 on the serve port. Each
// row runs with and without an x-rez-client field, which must not change the outcome.
TEST(GateOnKivd, TheTerminalCredentialStaysOnThisMachine) {
  rez::testing::TempDir config;
  const std::uint16_t rport = kf::free_port();
  const auto file = config.path() / "rez-zevireru/remote.json";
  rez::testing::write_file(file, R"({"hostId":"abcdefgh","hostName":"test","ownerSub":null,"serve":{"enabled":true,)"
                                 R"("port":)" + std::to_string(rport) +
                                     R"(,"bind":"127.0.0.1","advertise":null},"grants":[],"hosts":[]})");
  ::chmod(file.parent_path().c_str(), 0700);
  ::chmod(file.c_str(), 0600);
  // The program finds remote.json through XDG_CONFIG_HOME, so the file has to be complete before
  // this line.
  kf::Served s({{"XDG_CONFIG_HOME", config.path().string()}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_TRUE(s.k.err_has("[remote] serving on http://127.0.0.1:" + std::to_string(rport) + "\n")) << s.k.err();
  const std::string terminal = s.terminal_credential();
  ASSERT_EQ(terminal.size(), 64u);
  // If the two were equal, the terminal rows would only repeat what holds for the machine token.
  ASSERT_NE(terminal, kf::kToken);

  struct Case {
    std::uint16_t port;
    std::string host, token;
    unsigned status;
    std::string code;  // of a refusal
  } cases[] = {
      {s.port, "127.0.0.1", terminal, 200, ""},
      {rport, "workbench.example", terminal, 401, ""},
      {rport, "workbench.example", kf::kToken, 401, ""},
  };
  for (const auto& c : cases) {
    for (const char* client : {"", "ui"}) {
      kf::Fields h{{"x-rez-token", c.token}};
      if (*client) h.emplace_back("x-rez-client", client);
      auto a = kf::request(c.port, "GET", "/api/projects", c.host, h);
      ASSERT_TRUE(a) << c.host;
      const bool is_terminal = c.token == terminal;
      EXPECT_EQ(a->status, c.status) << c.host << (is_terminal ? " terminal" : " machine") << " " << a->body;
      if (!c.code.empty()) {
        EXPECT_EQ(kf::str(a->json(), "code"), c.code) << a->body;
        EXPECT_EQ(kf::str(a->json(), "error"),
                  "a terminal's credential works on the machine that started it, not over the network");
      }
    }
  }
}
