/*
 * Tests the request gate without a server, mostly as tables of inputs and wanted results. The
 * first tests take its parts one at a time: origin and loopback rules, reading tokens and query
 * values, URL signatures and refusal texts. The later ones put whole requests through decide()
 * with a Config that holds a source for the machine token "T", a remote access that may be null,
 * and the super-admin rule. A decision either carries an answer, which ends the request, or lets
 * it pass, with a seat if a credential earned one.
 */
#include "control/gate/gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "base/clock/clock.hpp"
#include "control/machine_token/machine_token.hpp"

namespace rez::gate {
namespace {

// Adds the fields in list order under the names as spelled. The tests vary that spelling ("Host"
// and "host", "X-REZ-Token" and "x-rez-token"), so they also hold the gate to reading field names
// without regard to case.
http::Headers headers_gate(std::initializer_list<std::pair<const char*, const char*>> kv) {
  http::Headers h;
  for (auto [k, v] : kv) h.add(k, v);
  return h;
}

TEST(Gate, OriginAllowed) {
  struct Case {
    const char* origin;
    const char* host;
    bool want;
  } cases[] = {
      {"rez://localhost", nullptr, true},
      {"http://rez.localhost", nullptr, true},
      {"http://localhost:1421", nullptr, true},
      {"HTTP://LOCALHOST:1421", "elsewhere", false},  // fixed origins are exact
      {"http://127.0.0.1:7421", "127.0.0.1:7421", true},
      {"HTTPS://127.0.0.1:7421//", " 127.0.0.1:7421 ", true},
      {"http://Localhost:7421", "localhost:7421", true},
      {"http://127.0.0.1:7421/x", "127.0.0.1:7421", false},
      {"http://evil.example", "127.0.0.1:7421", false},
      {"ftp://127.0.0.1:7421", "127.0.0.1:7421", false},
      {"http://127.0.0.1:7421", "", false},
      {"http://127.0.0.1:7421", nullptr, false},
      {"http://127.0.0.1:7421\x01", "127.0.0.1:7421", false},
  };
  for (const auto& c : cases) {
    http::Headers h;
    // A null host leaves the field out altogether, which is a different case from the row that
    // sends an empty one.
    if (c.host) h.add("Host", c.host);
    EXPECT_EQ(origin_allowed(c.origin, h), c.want) << c.origin << " / " << (c.host ? c.host : "(none)");
  }
}

TEST(Gate, LoopbackHost) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},        {"127.0.0.1:7421", true}, {"localhost", true},
      {"LOCALHOST:1", true},      {"[::1]", true},          {"[::1]:7421", true},
      {"attacker.example:7421", false}, {"127.0.0.1.evil:80", false}, {"localhost:abc", false},
      {"", false},                {"127.0.0.2", false},     {"[::2]:80", false},
      {"localhost.evil", false},  {"evil:127.0.0.1", false}, {"[::1]x", false},
      {"127.0.0.1:65535", true},  {"127.0.0.1:65536", false}, {"localhost:", false},
  };
  for (auto [host, want] : cases) {
    // The check on the header fields and the one on a bare authority must agree on each row, so
    // that neither becomes looser than the other.
    EXPECT_EQ(loopback_host(headers_gate({{"host", host}})), want) << host;
    EXPECT_EQ(loopback_authority(host), want) << host;
  }
  // A request without any Host is refused, not taken as local.
  EXPECT_FALSE(loopback_host(http::Headers{}));
}

// An authority named besides Host (HTTP/2's :authority) meets the same
// rule: a foreign one is refused whatever Host says, and the other way on.
TEST(Gate, LoopbackRequestChecksHostAndAuthority) {
  // Null and empty differ here. With no authority named, Host alone decides, but an empty
  // authority counts as named and fails even beside "localhost". A missing Host is refused
  // although the authority is a loopback one.
  struct Case {
    const char* host;       // nullptr: no Host field
    const char* authority;  // nullptr: none named
    bool want;
  } cases[] = {
      {"127.0.0.1:7421", nullptr, true},
      {"127.0.0.1:7421", "localhost:7421", true},
      {"127.0.0.1:7421", "evil.example:7421", false},
      {"evil.example", "127.0.0.1:7421", false},
      {"[::1]:1", "[::1]:1", true},
      {"localhost", "", false},
      {nullptr, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    http::Request r;
    if (c.host) r.headers.add("host", c.host);
    if (c.authority) r.authority = c.authority;
    EXPECT_EQ(loopback_request(r), c.want) << (c.host ? c.host : "(none)") << " / "
                                            << (c.authority ? c.authority : "(none)");
  }
}

// The guard stops changes, not reads: GET passes even with a foreign origin among its fields. A
// POST without any Origin passes too, and a single one must be allowed for the Host. More than one
// is refused for a change, even when both are the same good origin, as in the DELETE row.
TEST(Gate, OriginGuardReadsEveryOrigin) {
  struct Case {
    const char* method;
    std::vector<const char*> origins;
    bool refused;
  } cases[] = {
      {"POST", {}, false},
      {"POST", {"http://127.0.0.1:7421"}, false},
      {"POST", {"http://evil.example"}, true},
      {"POST", {"http://127.0.0.1:7421", "http://evil.example"}, true},
      {"DELETE", {"http://127.0.0.1:7421", "http://127.0.0.1:7421"}, true},
      {"GET", {"http://127.0.0.1:7421", "http://evil.example"}, false},
  };
  for (const auto& c : cases) {
    auto h = headers_gate({{"host", "127.0.0.1:7421"}});
    for (const char* o : c.origins) h.add("Origin", o);
    auto r = origin_guard(c.method, h);
    EXPECT_EQ(r.has_value(), c.refused) << c.method << " with " << c.origins.size() << " origin(s)";
    if (r) {
      EXPECT_EQ(r->status, 403u);
      EXPECT_EQ(r->body, "cross-origin mutation refused");
    }
  }
}

// header_token() lists the candidates with x-rez-token first and the bearer token second. The
// first keeps its blanks, while the bearer value is trimmed and its scheme may be in any case.
// Another scheme, a bare "Bearer" or a byte outside ASCII yields no candidate.
TEST(Gate, CredentialReading) {
  auto h = headers_gate({{"X-REZ-Token", " tok "}, {"Authorization", "bEaReR    b-tok  "}});
  auto cands = header_token(h);
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[0], " tok ");  // as sent
  EXPECT_EQ(cands[1], "b-tok");
  EXPECT_TRUE(header_token(headers_gate({{"authorization", "Basic abc"}})).empty());
  EXPECT_TRUE(header_token(headers_gate({{"authorization", "Bearer"}})).empty());
  EXPECT_TRUE(header_token(headers_gate({{"x-rez-token", "t\x80"}})).empty());

  // remote_token() trims, and takes only values that begin like a remote token, here rzra_ or
  // kivr_. An x-rez-token of another kind does not hide a remote token in Authorization, but when
  // both qualify x-rez-token wins.
  EXPECT_EQ(remote_token(headers_gate({{"x-rez-token", "  rzra_h_1  "}})), "rzra_h_1");
  EXPECT_EQ(remote_token(headers_gate({{"x-rez-token", "other"}, {"authorization", "Bearer rzra_x"}})), "rzra_x");
  EXPECT_EQ(remote_token(headers_gate({{"x-rez-token", "kivr_h_2"}, {"authorization", "Bearer rzra_x"}})), "kivr_h_2");
  EXPECT_EQ(remote_token(headers_gate({{"x-rez-token", "other"}})), std::nullopt);

  // The first of repeated keys counts, and the whole key must match, so "xsig" is not "sig". A key
  // without "=" gives an empty value, which callers can tell from an absent key.
  EXPECT_EQ(query_param("a=1&sig=abc&sig=def", "sig"), "abc");
  EXPECT_EQ(query_param("exp&x=1", "exp"), "");
  EXPECT_EQ(query_param("xsig=1", "sig"), std::nullopt);
  EXPECT_EQ(query_param("", "sig"), std::nullopt);
  EXPECT_TRUE(is_websocket_upgrade(headers_gate({{"upgrade", "WebSocket"}})));
}

// The expected digests are literals on purpose. SignedUrls below signs and checks with the same
// function, so a change in what is signed would still pass there and shows only here.
TEST(Gate, UrlSignature) {
  EXPECT_EQ(url_signature("T", "/api/projects/p1/export", 1700000000),
            "14cb4c241f399a9ce2f00e136f2ba4dff0a95d6fce972e486a3f8c8d11646c07");
  // A key longer than a block is hashed first, as HMAC does.
  EXPECT_EQ(url_signature(std::string(100, 'k'), "/x", -5),
            "0c343f9f46c27ec8d76afbd98ea6e7f4df185875afcc73cf0f3bf87957eb7587");
}

TEST(Gate, RefusalTexts) {
  EXPECT_EQ(unauthorized().body, R"({"error":"authentication required"})");
  EXPECT_EQ(unauthorized().status, 401u);
  EXPECT_EQ(forbidden("owner only").body, R"({"error":"owner only"})");
  // The text beside the flag changes its meaning: with true it is the account's role, with false
  // the reason why nobody is signed in. An empty role gets a sentence of its own instead of empty
  // quotes.
  EXPECT_EQ(super_admin_reason({true, "member"}),
            "Only a super-admin can manage templates and Ruz Irazuzaru. You are signed in as 'member'; sign in with "
            "a super-admin account.");
  EXPECT_EQ(super_admin_reason({true, ""}),
            "Only a super-admin can manage templates and Ruz Irazuzaru. The account you are signed in with has no "
            "role; sign in with a super-admin account.");
  EXPECT_EQ(super_admin_reason({false, "offline"}),
            "Sign in with a super-admin account to manage templates and Ruz Irazuzaru (offline).");
}

// The doubled prefix's answer, from a whole target: the part after
// "/api/api/" names the route to call, the query never does, and a target
// long enough to live outside the string's own buffer is read where it is.
TEST(Gate, DoubledApiAnswerNamesTheRouteToCall) {
  const std::string long_rest = "projects/" + std::string(64, 'p') + "/briefing";
  const struct {
    // An empty rest and none are different results. "/api/api/" is a doubled prefix with nothing
    // after it and gets the 404, while "/api/apiary" only shares its first letters and gets no
    // answer here.
    std::string target;
    std::optional<std::string> rest;  // none: not a doubled prefix
  } cases[] = {
      {"/api/api", ""},
      {"/api/api?x=1", ""},
      {"/api/api/", ""},
      {"/api/api/projects", "projects"},
      {"/api/api/projects/p1/briefing?since=2026-12-01&full=1", "projects/p1/briefing"},
      {"/api/api/" + long_rest + "?" + std::string(64, 'q'), long_rest},
      {"/api/apiary", std::nullopt},
      {"/api/projects", std::nullopt},
      {"/api", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<http::Response> a = doubled_api_answer(c.target);
    ASSERT_EQ(a.has_value(), c.rest.has_value()) << c.target;
    if (!a) continue;
    EXPECT_EQ(a->status, 404u) << c.target;
    // Comparing with doubled_api_prefix() shows that both ways to the answer agree; the search
    // below checks the wording itself, which could otherwise be wrong in both.
    EXPECT_EQ(a->body, doubled_api_prefix(*c.rest).body) << c.target;
    EXPECT_NE(a->body.find("/api/api/" + *c.rest + " is not a route"), std::string::npos) << c.target;
  }
}

// Knows one token, which stands for grant "g1", and records each touch so that a test can tell
// whether a request counted as a use of the grant.
struct FakeRemote : RemoteAccess {
  std::vector<std::string> touched;
  std::optional<std::string> verify_token(std::string_view t) override {
    if (t == "rzra_host_good") return std::string("g1");
    return std::nullopt;
  }
  void touch_grant(std::string_view id) override { touched.emplace_back(id); }
};

TEST(Gate, DecisionOrder) {
  auto remote = std::make_shared<FakeRemote>();
  Config cfg{[] { return std::optional<std::string>("T"); }, remote, require_super_admin};
  // The pattern is the route the path matched; left null, the gate decides without knowing the
  // route. Unless via_remote is set, the request comes in on this machine's own listener.
  auto decide_for = [&](const char* method, const char* path, http::Headers h, const char* pattern = nullptr,
                        bool via_remote = false) {
    Input in{method, path, "", h, via_remote,
             pattern ? std::optional<std::string_view>(pattern) : std::nullopt};
    return decide(cfg, in);
  };
  // A remote token that matches no grant ends the request even beside a
  // valid machine token.
  auto d = decide_for("GET", "/api/projects", headers_gate({{"x-rez-token", "rzra_host_bad"}, {"authorization", "Bearer T"}}));
  ASSERT_TRUE(d.answer);
  EXPECT_EQ(d.answer->status, 401u);
  // A matching remote grant on an owner-only route: 403; elsewhere its seat.
  d = decide_for("PUT", "/api/editor", headers_gate({{"x-rez-token", "rzra_host_good"}}), "/api/editor");
  ASSERT_TRUE(d.answer);
  // This request came on the machine's own listener and still gets "owner only" instead of the 401
  // seen further down, so the kind of route is judged before the listener.
  EXPECT_EQ(d.answer->body, R"({"error":"owner only"})");
  // The grant's seat is given on the serve listener only: on this machine's
  // own listener the token opens nothing.
  d = decide_for("GET", "/api/projects", headers_gate({{"x-rez-token", "rzra_host_good"}}), "/api/projects", true);
  EXPECT_FALSE(d.answer);
  EXPECT_EQ(d.seat, Seat(Remote{"g1"}));
  // The count runs from the start of the test, so it also shows that the owner-only refusal above,
  // made with the same good token, left the grant untouched. Only a request that gets its seat
  // touches it.
  EXPECT_EQ(remote->touched.size(), 1u);
  d = decide_for("GET", "/api/projects", headers_gate({{"x-rez-token", "rzra_host_good"}}), "/api/projects");
  ASSERT_TRUE(d.answer);
  EXPECT_EQ(d.answer->status, 401u);
  EXPECT_EQ(remote->touched.size(), 1u);
  // Agent-grant tokens are refused until grants exist.
  d = decide_for("GET", "/api/projects", headers_gate({{"authorization", "Bearer rzag_abc"}}));
  ASSERT_TRUE(d.answer);
  EXPECT_EQ(d.answer->status, 401u);
  // The machine token on a Staff route, and a super-admin route that needs the check.
  d = decide_for("PUT", "/api/editor", headers_gate({{"x-rez-token", "T"}}), "/api/editor");
  EXPECT_FALSE(d.answer);
  EXPECT_EQ(d.seat, Seat(Owner{}));
  EXPECT_FALSE(d.run_super_admin_check);
  d = decide_for("GET", "/api/builder/admin/x", headers_gate({{"x-rez-token", "T"}}), "/api/builder/admin/*rest");
  // decide() reports that the check is still due instead of giving its result, so whoever acts on
  // the decision has to look at this flag as well as at the answer.
  EXPECT_TRUE(d.run_super_admin_check);
  // HEAD on the health route is not Public.
  d = decide_for("HEAD", "/api/health", headers_gate({}), "/api/health");
  ASSERT_TRUE(d.answer);
  EXPECT_EQ(d.answer->status, 401u);
  d = decide_for("GET", "/api/health", headers_gate({}), "/api/health");
  EXPECT_FALSE(d.answer);
  // An open route yields neither an answer nor a seat: the request passes, but nobody is taken for
  // the owner.
  EXPECT_FALSE(d.seat);
  // The doubled prefix is answered before any credential is looked at.
  d = decide_for("GET", "/api/api/projects", headers_gate({{"x-rez-token", "T"}}));
  ASSERT_TRUE(d.answer);
  EXPECT_EQ(d.answer->status, 404u);
}

TEST(Gate, SignedUrls) {
  // The clock is set in milliseconds while exp counts seconds, so this moment is the 1'700'000'000
  // used as now below.
  clock::ManualClock clk(1'700'000'000'000);
  Config cfg{[] { return std::optional<std::string>("T"); }, nullptr, require_super_admin};
  const std::string path = "/api/projects/p1/export";
  // The number that is signed and the text put in the query are given apart. "+1700000060"
  // therefore carries a signature over 1700000060 and passes, and the row with "x" fails for its
  // text although its signature is a real one.
  auto try_url = [&](const char* method, std::int64_t exp, const std::string& exp_text) {
    std::string q = "exp=" + exp_text + "&sig=" + url_signature("T", path, exp);
    http::Headers h;
    return decide(cfg, Input{method, path, q, h, false, std::nullopt});
  };
  const std::int64_t now = 1'700'000'000;
  // The rows mark both ends of the window: an expiry up to 5 seconds past still opens the URL and
  // 6 does not, and one up to 3660 seconds ahead is accepted while 3661 is not.
  struct Case {
    const char* method;
    std::int64_t exp;
    std::string text;
    bool ok;
  } cases[] = {
      {"GET", now + 60, std::to_string(now + 60), true},
      {"HEAD", now + 60, std::to_string(now + 60), true},
      {"GET", now + 60, "+" + std::to_string(now + 60), true},
      {"GET", now - 5, std::to_string(now - 5), true},
      {"GET", now - 6, std::to_string(now - 6), false},
      {"GET", now + 3660, std::to_string(now + 3660), true},
      {"GET", now + 3661, std::to_string(now + 3661), false},  // beyond the cap
      {"POST", now + 60, std::to_string(now + 60), false},     // reads only
      {"GET", now + 60, "x", false},
  };
  for (const auto& c : cases) {
    auto d = try_url(c.method, c.exp, c.text);
    EXPECT_EQ(!d.answer, c.ok) << c.method << " exp=" << c.text;
  }
  // A signature over another path does not open this one.
  http::Headers h;
  std::string q = "exp=" + std::to_string(now + 60) + "&sig=" + url_signature("T", "/api/other", now + 60);
  EXPECT_TRUE(decide(cfg, Input{"GET", path, q, h, false, std::nullopt}).answer);
}

// The terminal credential of this run opens what the machine token opens,
// marked as a terminal's; another run's credential (any other 64 hex
// digits) opens nothing.
TEST(Gate, TheTerminalCredentialIsTheOwnersButMarked) {
  const std::string credential = rez::machine_token::terminal_credential();
  ASSERT_EQ(credential.size(), 64u);
  EXPECT_EQ(rez::machine_token::terminal_credential(), credential) << "one credential for the whole run";
  EXPECT_TRUE(std::all_of(credential.begin(), credential.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  Config cfg{[] { return std::optional<std::string>("T"); }, nullptr, require_super_admin};
  auto decide_with = [&](const std::string& token, bool via_remote = false) {
    http::Headers h = headers_gate({{"x-rez-token", token.c_str()}});
    return decide(cfg,
                  Input{"GET", "/api/projects", "", h, via_remote, std::optional<std::string_view>("/api/projects")});
  };
  auto d = decide_with(credential);
  EXPECT_FALSE(d.answer);
  // Comparing the whole seat checks the mark too; a plain Owner here would mean a terminal can no
  // longer be told from the machine token's holder.
  EXPECT_EQ(d.seat, Seat(Owner{true}));
  d = decide_with("T");
  EXPECT_EQ(d.seat, Seat(Owner{false}));
  std::string earlier = credential;
  // Swaps the first digit for another hex digit, 'a' for 'b' and anything else for 'a'. Length and
  // alphabet stay right, so only the value can cause the refusal.
  earlier[0] = earlier[0] == 'a' ? 'b' : 'a';
  d = decide_with(earlier);
  ASSERT_TRUE(d.answer);
  EXPECT_EQ(d.answer->status, 401u);

  // Over the network neither the terminal credential nor the machine token
  // opens anything: the owner uses a grant or the account there.
  for (const std::string& t : {credential, std::string("T")}) {
    d = decide_with(t, true);
    ASSERT_TRUE(d.answer);
    EXPECT_EQ(d.answer->status, 401u);
    EXPECT_FALSE(d.seat);
  }
}

}  // namespace
}  // namespace rez::gate
