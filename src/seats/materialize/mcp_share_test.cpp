/*
 * Exercises the bridge recognition through its public functions, without starting a process. A
 * table of command lines goes through to_remote with sharing on, and each row is checked either as
 * an untouched copy or as a complete remote definition. The other tests cover how headers are
 * collected, what keeps a bridge in place, and the exact reading of headers and URL prefixes.
 */
#include "seats/materialize/mcp_share.hpp"

#include <gtest/gtest.h>

namespace rez::materialize {
namespace {

// Leaves the transport at its default, which must be "stdio": to_remote returns any other
// definition unchanged, and the kept rows below compare against that value.
ServerDef bridge(std::string command, std::vector<std::string> args) {
  ServerDef d;
  d.id = "docs";
  d.command = std::move(command);
  d.args = std::move(args);
  d.source = "user";
  return d;
}

TEST(McpShare, BridgesBecomeRemoteServersOnlyWithCertainty) {
  const std::string sse = "https://mcp.example.com/sse";
  // An empty transport marks a row that must come back as it was; its `url` is then not looked at.
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string transport;  // empty: kept unchanged
    std::string url;
  } cases[] = {
      {"npx", {"-y", "mcp-remote", sse}, "sse", sse},
      {"npx", {"-y", "mcp-remote", "https://mcp.example.com/mcp"}, "http", "https://mcp.example.com/mcp"},
      {"npx", {"-y", "mcp-remote", sse, "--transport", "http-only"}, "http", sse},
      {"npx", {"mcp-remote", "https://h/sse/"}, "sse", "https://h/sse/"},
      {"npx", {"mcp-remote", "https://h/sse?x=1"}, "sse", "https://h/sse?x=1"},
      {"npx.cmd", {"mcp-remote", sse}, "sse", sse},
      {"C:\\tools\\npx.exe", {"mcp-remote", sse}, "sse", sse},
      {"NPX.EXE", {"mcp-remote", sse}, "", ""},
      {"npm", {"exec", "--", "mcp-remote@latest", sse}, "sse", sse},
      {"npm", {"install", "mcp-remote", sse}, "", ""},
      {"pnpm", {"dlx", "mcp-remote", sse}, "sse", sse},
      {"bunx", {"--yes", "--quiet", "mcp-remote@1.2", sse}, "sse", sse},
      {"npx", {"@scope/mcp-remote", sse}, "", ""},
      {"npx", {"-y"}, "", ""},
      {"mcp-remote", {"http://localhost:3000/mcp"}, "http", "http://localhost:3000/mcp"},
      {"mcp-remote", {"http://10.0.0.5/mcp"}, "", ""},
      {"mcp-remote", {"http://10.0.0.5/mcp", "--allow-http"}, "http", "http://10.0.0.5/mcp"},
      {"mcp-remote", {"http://[::1]:3000/sse"}, "sse", "http://[::1]:3000/sse"},
      {"npx", {"mcp-remote", "http://mcp.example.com/sse"}, "", ""},
      {"mcp-remote", {sse, "https://other/sse"}, "", ""},
      {"mcp-remote", {sse, "--debug"}, "", ""},
      {"mcp-remote", {sse, "--transport", "ws"}, "", ""},
      {"mcp-remote", {sse, "--header"}, "", ""},
      {"mcp-remote", {"--silent", sse}, "sse", sse},
      {"mcp-remote", {"ftp://h/sse"}, "", ""},
      {"supergateway", {"--sse", sse}, "sse", sse},
      {"npx", {"-y", "supergateway", "--streamableHttp", "https://h/mcp", "--logLevel", "info"}, "http", "https://h/mcp"},
      {"supergateway", {"--stdio", "x"}, "", ""},
      {"supergateway", {"--sse", sse, "--outputTransport", "stdio"}, "sse", sse},
      {"supergateway", {"--sse", sse, "--outputTransport", "sse"}, "", ""},
      {"supergateway", {"--sse"}, "", ""},
      {"supergateway", {"--sse", "http://10.0.0.5/sse"}, "sse", "http://10.0.0.5/sse"},
      {"npx", {"-y", "other-server", sse}, "", ""},
  };
  for (const auto& c : cases) {
    const ServerDef d = bridge(c.command, c.args);
    const ServerDef r = mcp_share::to_remote(d, true);
    // The assertions are shared by all rows, so the rebuilt command line is what identifies the
    // failing one.
    std::string what = c.command;
    for (const auto& a : c.args) what += " " + a;
    // The command and arguments must match exactly, since a half-unwrapped definition could start
    // nothing useful.
    if (c.transport.empty()) {
      EXPECT_EQ(r.command, d.command) << what;
      EXPECT_EQ(r.args, d.args) << what;
      EXPECT_EQ(r.transport, "stdio") << what;
      continue;
    }
    EXPECT_EQ(r.transport, c.transport) << what;
    EXPECT_EQ(r.url, c.url) << what;
    // A remote row must have lost its command and arguments as well as gained a URL.
    EXPECT_FALSE(r.command) << what;
    EXPECT_TRUE(r.args.empty()) << what;
    // The identity fields survive because remote_def starts from a copy of the definition.
    EXPECT_EQ(r.id, "docs");
    EXPECT_EQ(r.source, "user");
  }
}

TEST(McpShare, HeadersAndWhatKeepsTheBridge) {
  const std::string sse = "https://mcp.example.com/sse";
  // "X-A" is given twice: " 2 " is trimmed to "2" and replaces the earlier "1", while the bearer
  // option becomes an Authorization header.
  auto r = mcp_share::to_remote(bridge("supergateway", {"--sse", sse, "--oauth2Bearer", "T", "--header", "X-A: 1",
                                                         "--header", "X-A:  2 "}),
                                true);
  EXPECT_EQ(r.headers, (std::map<std::string, std::string>{{"Authorization", "Bearer T"}, {"X-A", "2"}}));
  // Headers the bridge itself carried are not kept.
  ServerDef with_own = bridge("mcp-remote", {sse, "--header", "A:b"});
  // Only "A", read from the arguments, may remain; "Old" belonged to the definition.
  with_own.headers = {{"Old", "x"}};
  EXPECT_EQ(mcp_share::to_remote(with_own, true).headers, (std::map<std::string, std::string>{{"A", "b"}}));
  // Unchanged: sharing off, any env entry, a vault reference, an unparsable header.
  const ServerDef plain = bridge("npx", {"-y", "mcp-remote", sse});
  // A surviving command is enough to show the bridge was kept, as remote_def clears it.
  EXPECT_EQ(mcp_share::to_remote(plain, false).command, plain.command);
  ServerDef with_env = plain;
  with_env.env = {{"K", "v"}};
  EXPECT_EQ(mcp_share::to_remote(with_env, true).command, plain.command);
  // The header itself parses well; it is the "vault:" inside its value that makes to_remote
  // discard the finished remote form.
  EXPECT_EQ(mcp_share::to_remote(bridge("mcp-remote", {sse, "--header", "Authorization: Bearer vault:cf/tok"}), true).command,
            std::optional<std::string>("mcp-remote"));
  // One bad header gives up the whole bridge instead of silently connecting without that header.
  EXPECT_EQ(mcp_share::to_remote(bridge("mcp-remote", {sse, "--header", "no colon"}), true).command,
            std::optional<std::string>("mcp-remote"));
  ServerDef http = plain;
  // The arguments would unwrap, but the transport test comes first and stops that.
  http.transport = "http";
  EXPECT_EQ(mcp_share::to_remote(http, true).command, plain.command);
}

TEST(McpShare, HeaderAndUrlReading) {
  // Spaces around the name and value go, those inside the value stay.
  EXPECT_EQ(mcp_share::parse_header(" X-Key_1 :  v a l "), (std::pair<std::string, std::string>{"X-Key_1", "v a l"}));
  EXPECT_EQ(mcp_share::parse_header("A:"), (std::pair<std::string, std::string>{"A", ""}));
  EXPECT_EQ(mcp_share::parse_header("A:b:c"), (std::pair<std::string, std::string>{"A", "b:c"}));
  // In order: no colon, an empty name, a space, a letter outside ASCII and a dot in the name.
  for (const char* bad : {"nocolon", ": v", "Bad Name: v", "Bä: v", "a.b: v"}) EXPECT_FALSE(mcp_share::parse_header(bad)) << bad;
  EXPECT_TRUE(mcp_share::is_http_url("https://x"));
  EXPECT_TRUE(mcp_share::is_http_url("http://x"));
  // The prefix test does not fold case, so an upper-case scheme is refused although URL schemes
  // ignore case.
  EXPECT_FALSE(mcp_share::is_http_url("HTTPS://x"));
  EXPECT_FALSE(mcp_share::is_http_url("ws://x"));
}

}  // namespace
}  // namespace rez::materialize
