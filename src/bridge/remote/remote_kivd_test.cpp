// Remote access on the real program: the serve settings and listener, grants
// minted, used over the serve listener and revoked, who may do what on each
// listener, and URL signing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "bridge/remote/tokens.hpp"
#include "fixture.hpp"
#include "serving_config.hpp"
#include "hosted_sign_in.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

// regex_match needs the whole string to match, so extra text at either end fails even where a
// pattern has no anchors.
bool like(const std::string& s, const char* re) { return std::regex_match(s, std::regex(re)); }

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A request that gets no answer comes back as a default Answer with status 0, which is how the
// tests tell a closed listener from one that refuses.
kf::Answer on(std::uint16_t port, const std::string& method, const std::string& target, kf::Fields headers = {},
              const std::string& body = "") {
  auto a = kf::request(port, method, target, "127.0.0.1:" + std::to_string(port), headers, body);
  return a ? *a : kf::Answer{};
}
kf::Fields bearer(const std::string& t) { return {{"authorization", "Bearer " + t}}; }

}  // namespace

// Follows one grant through its life on a single running program: serving is switched on, the
// grant is minted, used over the serve listener, used to sign an address, and revoked. The steps
// share the host id, the token, the grant's id and the serve port, and each builds on the state
// left by the one before, so their order matters.
TEST(RemoteOnKivd, ServeGrantsSeatsAndSigning) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy) << s.k.err();

  // 1. The serve state and its refusals; enabling starts the listener.
  kf::Answer serve = s.call("GET", "/api/remote/serve");
  ASSERT_EQ(serve.status, 200u) << serve.body;
  const std::string host_id = kf::str(serve.json(), "hostId");
  EXPECT_TRUE(like(host_id, "^[a-z2-7]{8}$")) << host_id;
  // Compared as written text, which fixes the defaults and the order of the members together:
  // serving is off and bound to loopback until someone changes it.
  EXPECT_EQ(json::write(kf::member(serve.json(), "serve")),
            R"({"enabled":false,"port":7422,"bind":"127.0.0.1","advertise":null})");
  EXPECT_TRUE(kf::member(serve.json(), "listening").is_null());
  const fs::path file = s.home.config() / "rez-zevireru/remote.json";
  // Read before the refused requests, so that the comparison after them shows a refused change
  // leaving the file byte for byte as it was.
  const std::string before = rez::testing::read_file(file);
  struct Refusal {
    std::string body, error;
  } refusals[] = {
      {R"({"port":0})", "port must be 1–65535"},
      {R"({"bind":"localhost"})", "bind address 'localhost' is not an IP"},
      {R"({"hostName":"   "})", "hostName must be 1–64 characters"},
  };
  // Each body breaks one rule alone. The host name of three spaces fails the 1–64 limit, so the
  // length that counts is not that of the raw text.
  for (const auto& r : refusals) {
    kf::Answer a = s.call("PUT", "/api/remote/serve", r.body);
    EXPECT_EQ(a.status, 400u) << r.body;
    EXPECT_EQ(kf::str(a.json(), "error"), r.error) << a.body;
  }
  EXPECT_EQ(rez::testing::read_file(file), before);
  // The default port 7422 may be taken on the machine that runs the test, so a free one is picked
  // and sent with the request.
  const std::uint16_t sp = kf::free_port();
  const std::string S = "http://127.0.0.1:" + std::to_string(sp);
  kf::Answer on_ = s.call("PUT", "/api/remote/serve",
                          R"({"enabled":true,"port":)" + std::to_string(sp) + R"(,"advertise":"127.0.0.1"})");
  ASSERT_EQ(on_.status, 200u) << on_.body;
  EXPECT_EQ(json::write(kf::member(on_.json(), "listening")),
            R"({"bound":"127.0.0.1:)" + std::to_string(sp) + R"(","urls":[")" + S + R"("]})");
  EXPECT_TRUE(s.k.err_has("[remote] serving on " + S + "\n")) << s.k.err();

  // 2. Minting, and the file that keeps only the token's hash.
  kf::Answer minted = s.call("POST", "/api/remote/grants", R"({"name":"  Phone  "})");
  ASSERT_EQ(minted.status, 200u) << minted.body;
  // The answer holds the token in clear, so no cache may keep it.
  EXPECT_EQ(minted.header("cache-control").value_or(""), "no-store");
  const json::Value m = minted.json();
  const json::Value& grant = kf::member(m, "grant");
  const std::string gid = kf::str(grant, "id");
  EXPECT_TRUE(like(gid, "^g_[0-9a-f]{12}$")) << gid;
  // The name was sent with blanks around it and comes back trimmed.
  EXPECT_EQ(kf::str(grant, "name"), "Phone");
  EXPECT_EQ(kf::str(grant, "scope"), "full");
  // Zero means not used yet; a later step waits for this number to rise.
  EXPECT_EQ(kf::num(grant, "lastSeenAt"), 0);
  EXPECT_TRUE(kf::member(grant, "revokedAt").is_null());
  EXPECT_EQ(json::write(kf::member(grant, "canShowLink")), "true");
  const std::string token = kf::str(m, "token");
  // The host id is part of the token, so the pattern is built from the id just read: for
  // "abcdefgh" it is ^kivr_abcdefgh_[0-9a-f]{40}$.
  EXPECT_TRUE(like(token, ("^kivr_" + host_id + "_[0-9a-f]{40}$").c_str())) << token;
  const std::string code = kf::str(kf::member(m, "offer"), "code");
  // The code stands after the #. A browser does not send that part of a URL to the server, so
  // opening the link does not put the token in the request.
  EXPECT_EQ(kf::str(kf::member(m, "offer"), "webUrl"), S + "/#connect=" + code);
  // The code is a JSON object in base64url. Version, host id, addresses and token are all inside,
  // which is what lets another workbench pair from the code alone.
  auto offer = json::parse(rez::remote::from_base64url(code).value_or(""));
  ASSERT_TRUE(offer);
  EXPECT_EQ(kf::num(*offer, "v"), 1);
  EXPECT_EQ(kf::str(*offer, "hostId"), host_id);
  EXPECT_EQ(json::write(kf::member(*offer, "urls")), "[\"" + S + "\"]");
  EXPECT_EQ(kf::str(*offer, "token"), token);
  const std::string stored = rez::testing::read_file(file);
  // Both searches are needed: a file with the token beside its hash would pass the second check on
  // its own.
  EXPECT_EQ(stored.find(token), std::string::npos);
  EXPECT_NE(stored.find(rez::remote::sha256_hex(token)), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // st_mode holds the file type as well, so the mask leaves only the permission bits: read and
  // write for the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct Bad {
    std::string body, error;
  } bad[] = {
      {R"({"name":""})", "grant name must be 1–64 characters"},
      {R"({"name":"x","urls":[]})", "urls must name at least one address"},
      {R"({"name":"x","urls":["http://10.0.0.9:1"]})", "http://10.0.0.9:1 is not an address of this host"},
  };
  // The last body is well formed, but its address is not one this host advertises, so a caller
  // cannot mint a link that leads elsewhere.
  for (const auto& b : bad) {
    kf::Answer a = s.call("POST", "/api/remote/grants", b.body);
    EXPECT_EQ(a.status, 400u) << b.body;
    EXPECT_EQ(kf::str(a.json(), "error"), b.error) << a.body;
  }

  // 3. Seats on each listener.
  kf::Answer who = on(sp, "GET", "/api/remote/whoami", bearer(token));
  ASSERT_EQ(who.status, 200u) << who.body;
  EXPECT_EQ(who.body, R"({"hostId":")" + host_id + R"(","seat":"grant","grantId":")" + gid + R"("})");
  // Sent with no credential, because a host that wants to pair has to ask for the hello before it
  // holds one.
  kf::Answer hello = on(sp, "GET", "/api/remote/hello");
  ASSERT_EQ(hello.status, 200u) << hello.body;
  EXPECT_EQ(kf::str(hello.json(), "hostId"), host_id);
  EXPECT_EQ(kf::num(hello.json(), "protocol"), 1);
  EXPECT_EQ(json::write(kf::member(hello.json(), "auth")), R"(["grant","account"])");
  const std::string terminal = s.terminal_credential();
  ASSERT_FALSE(terminal.empty());
  // The rows try each credential on the listener it does not belong to and on requests beyond its
  // rights. The grant's token gets 401 on the loopback listener, and the x-rez-token credentials
  // get 401 on the serve listener. Where a credential is accepted but may not mint or see the
  // link, the answer is 403. The health route is 403 on the serve listener for a caller with no
  // credential.
  struct Seat {
    std::uint16_t port;
    std::string method, target;
    kf::Fields headers;
    unsigned status;
  } seats[] = {
      {sp, "POST", "/api/remote/grants", bearer(token), 403},
      {s.port, "GET", "/api/remote/whoami", bearer(token), 401},
      {sp, "GET", "/api/remote/whoami", {{"x-rez-token", kf::kToken}}, 401},
      {sp, "GET", "/api/remote/whoami", {{"x-rez-token", terminal}}, 401},
      {sp, "GET", "/api/health", {}, 403},
      {s.port, "POST", "/api/remote/grants", {{"x-rez-token", terminal}, {"x-rez-client", "ui"}}, 403},
      {s.port, "GET", "/api/remote/grants/" + gid + "/link", {{"x-rez-token", terminal}}, 403},
      {sp, "GET", "/api/remote/grants/" + gid + "/link", bearer(token), 403},
  };
  for (const auto& c : seats) {
    // A POST row carries a valid body, so that the refusal comes from the credential and not from
    // what was sent.
    kf::Answer a = on(c.port, c.method, c.target, c.headers, c.method == "POST" ? R"({"name":"x"})" : "");
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " on " << c.port << ": " << a.body;
  }
  kf::Answer evil = on(sp, "POST", "/api/remote/grants",
                       {{"authorization", "Bearer " + token}, {"origin", "http://evil.example"}}, R"({"name":"x"})");
  // The same request without an origin is refused with 403 too, so the body is what shows that the
  // origin check gave this answer.
  EXPECT_EQ(evil.status, 403u);
  EXPECT_EQ(evil.body, "cross-origin mutation refused");

  // A grant lists the terminals.
  kf::Answer term = s.call("POST", "/api/terminals", R"({"command":["sleep","30"]})");
  ASSERT_EQ(term.status, 200u) << term.body;
  // The same id is called "pty" in this answer and "id" in the list read next.
  const std::string term_id = kf::str(kf::member(term.json(), "terminal"), "pty");
  kf::Answer ptys = on(sp, "GET", "/api/remote/ptys", bearer(token));
  ASSERT_EQ(ptys.status, 200u) << ptys.body;
  // Kept in a named value because the reference on the next line points into it and must stay
  // valid through the search.
  const json::Value ptys_json = ptys.json();
  const auto& listed_ptys = kf::member(ptys_json, "ptys").as_array();
  EXPECT_TRUE(std::any_of(listed_ptys.begin(), listed_ptys.end(),
                          [&](const json::Value& p) { return kf::str(p, "id") == term_id; }))
      << ptys.body << " " << term.body;

  // The link again, on this machine only, never cached.
  kf::Answer link = s.call("GET", "/api/remote/grants/" + gid + "/link");
  ASSERT_EQ(link.status, 200u) << link.body;
  EXPECT_EQ(link.header("cache-control").value_or(""), "no-store");
  // The code must equal the first one, token included, so asking for the link again does not mint
  // a new token.
  EXPECT_EQ(kf::str(kf::member(link.json(), "offer"), "code"), code);

  // A use is noted on the grant.
  const json::Value listed = s.poll("/api/remote/grants", [&](const json::Value& v) {
    const auto& g = kf::member(v, "grants").as_array();
    return !g.empty() && kf::num(g[0], "lastSeenAt") > 0;
  });
  EXPECT_GT(kf::num(kf::member(listed, "grants").as_array()[0], "lastSeenAt"), 0) << json::write(listed);

  // 4. Signing.
  const std::int64_t now = unix_now();
  // 4000 seconds lies beyond the hour of 3600, so only the time is at fault; the other requests
  // here use 60.
  kf::Answer far = s.call("GET", "/api/remote/sign?path=%2Fa&exp=" + std::to_string(now + 4000));
  EXPECT_EQ(far.status, 400u);
  EXPECT_EQ(kf::str(far.json(), "error"), "exp must be in the next hour");
  // %3F is a question mark once decoded, so the path arrives as "/a?b" and holds a query.
  kf::Answer query = s.call("GET", "/api/remote/sign?path=%2Fa%3Fb&exp=" + std::to_string(now + 60));
  EXPECT_EQ(kf::str(query.json(), "error"), "path must be a URL path with no query");
  kf::Answer sig = s.call("GET", "/api/remote/sign?path=%2Fa&exp=" + std::to_string(now + 60));
  ASSERT_EQ(sig.status, 200u) << sig.body;
  EXPECT_TRUE(like(kf::str(sig.json(), "sig"), "^[0-9a-f]{64}$")) << sig.body;
  EXPECT_EQ(kf::num(sig.json(), "exp"), now + 60);
  // A grant's signature opens a read of the serve listener without a header.
  kf::Answer gsig = on(sp, "GET", "/api/remote/sign?path=%2Fapi%2Fremote%2Fwhoami&exp=" + std::to_string(now + 60),
                       bearer(token));
  ASSERT_EQ(gsig.status, 200u) << gsig.body;
  // The address repeats the path and the exp that were signed and carries no authorization header,
  // so the signature alone has to give the caller the seat of the grant that signed.
  kf::Answer signed_read = on(sp, "GET", "/api/remote/whoami?exp=" + std::to_string(now + 60) +
                                             "&sig=" + kf::str(gsig.json(), "sig"));
  EXPECT_EQ(kf::str(signed_read.json(), "seat"), "grant") << signed_read.body;

  // Revoking ends the token and the grant's signatures.
  kf::Answer gone = s.call("DELETE", "/api/remote/grants/" + gid);
  ASSERT_EQ(gone.status, 200u) << gone.body;
  EXPECT_EQ(gone.body, R"({"ok":true})");
  EXPECT_EQ(on(sp, "GET", "/api/remote/whoami", bearer(token)).status, 401u);
  // Tried again with the same exp, 60 seconds after the start of this step, so that the 401 shows
  // the revocation at work and not a signature that ran out.
  EXPECT_EQ(on(sp, "GET", "/api/remote/whoami?exp=" + std::to_string(now + 60) + "&sig=" + kf::str(gsig.json(), "sig"))
                .status,
            401u);
  const json::Value after = s.call("GET", "/api/remote/grants").json();
  // A revoked grant stays in the list, marked with the time, while its link can no longer be shown
  // and its link address answers 404.
  const json::Value& g0 = kf::member(after, "grants").as_array()[0];
  EXPECT_GT(kf::num(g0, "revokedAt"), 0);
  EXPECT_EQ(json::write(kf::member(g0, "canShowLink")), "false");
  EXPECT_EQ(s.call("GET", "/api/remote/grants/" + gid + "/link").status, 404u);
  // The id has the right form, "g_" and twelve hex digits, so the refusal is about a grant that
  // does not exist.
  EXPECT_EQ(kf::str(s.call("DELETE", "/api/remote/grants/g_000000000000").json(), "error"),
            "no such grant: g_000000000000");

  // Switching serving off stops the listener.
  kf::Answer off = s.call("PUT", "/api/remote/serve", R"({"enabled":false})");
  ASSERT_EQ(off.status, 200u) << off.body;
  EXPECT_TRUE(kf::member(off.json(), "listening").is_null());
  // Status 0 is what on() gives when nothing answers: the port is closed, where a mere refusal
  // would have brought a real status.
  EXPECT_EQ(on(sp, "GET", "/api/remote/hello").status, 0u);

  // No log or file of the program holds the token.
  for (const auto& e : fs::recursive_directory_iterator(s.home.dir.path())) {
    // Directories have no text to search, so they are passed over.
    if (!e.is_regular_file()) continue;
    // Searched at the end, when the token has been minted, used, shown again and revoked, so that
    // each of those steps has had its chance to write it somewhere.
    EXPECT_EQ(rez::testing::read_file(e.path()).find(token), std::string::npos) << e.path();
  }
  EXPECT_EQ(s.k.err().find(token), std::string::npos);
}

// The file is good JSON but lacks hostName, so it cannot be taken as settings. The program must
// still start, refuse each change with 400 instead of writing over the file, and keep the listener
// off even though the file says enabled.
TEST(RemoteOnKivd, ARemoteFileThatCannotBeReadIsLeftAsItIs) {
  // Declared before the program's fixture and so destroyed after it, which keeps the directory in
  // place for as long as the program runs.
  rez::testing::TempDir config;
  const fs::path file = config.path() / "rez-zevireru/remote.json";
  rez::testing::write_file(file, R"({"hostId":"abcdefgh","serve":{"enabled":true}})");
  ::chmod(file.parent_path().c_str(), 0700);
  ::chmod(file.c_str(), 0600);
  kf::Served s({{"XDG_CONFIG_HOME", config.path().string()}, {"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  kf::Answer a = s.call("POST", "/api/remote/grants", R"({"name":"x"})");
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(kf::str(a.json(), "error"),
            "remote.json cannot be read (missing field `hostName`); it is left as it is") << a.body;
  EXPECT_EQ(s.call("PUT", "/api/remote/serve", R"({"enabled":true})").status, 400u);
  EXPECT_TRUE(kf::member(s.call("GET", "/api/remote/serve").json(), "listening").is_null());
  // Compared with the text written at the start, after two refused changes, so that neither a
  // repair nor a set of defaults can have replaced it.
  EXPECT_EQ(rez::testing::read_file(file), R"({"hostId":"abcdefgh","serve":{"enabled":true}})");
}

// Points REZ_WEB_DIST at a small built client and asks for its files over the serve listener, then
// once over the loopback one. The directory also holds two things that must not be served: a dot
// file, and a link that leads out of the directory.
TEST(RemoteOnKivd, TheWebClientIsServedOnTheServeListenerOnly) {
  rez::testing::TempDir web;
  rez::testing::write_file(web / "index.html", "<!doctype html><title>client</title>");
  rez::testing::write_file(web / "app.js", "console.log(1)");
  // The upper-case extension is deliberate: the file is expected as application/octet-stream, so
  // the type is chosen by an extension in lower case only.
  rez::testing::write_file(web / "assets/APP.JS", "x");
  rez::testing::write_file(web / ".env", "SECRET=1");
  // The link lies inside the directory but its target does not, and the request for it must be
  // answered 404, just like a missing file.
  fs::create_symlink("/etc/hostname", web / "assets/host.txt");
  // Serving is already set up in this config directory, so the listener comes up with the program
  // and no PUT is needed first.
  const rez::remote_testing::ServingConfig serving;
  const std::uint16_t sp = serving.port;
  // The blanks around the path are deliberate: the directory must be found as if they were not
  // there.
  kf::Served s({{"XDG_CONFIG_HOME", serving.home()}, {"REZ_WEB_DIST", "  " + web.path().string() + " "}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_TRUE(s.k.err_has("[remote] serving on http://127.0.0.1:" + std::to_string(sp) + "\n")) << s.k.err();

  kf::Answer index = on(sp, "GET", "/");
  ASSERT_EQ(index.status, 200u);
  EXPECT_EQ(index.body, "<!doctype html><title>client</title>");
  // Compared whole, because a lost directive weakens the policy without breaking the page.
  // frame-ancestors and base-uri do not fall back on default-src, so dropping either would lift
  // its limit altogether.
  EXPECT_EQ(index.header("content-security-policy").value_or(""),
            "default-src 'self'; connect-src 'self' ws: wss: http: https:; img-src 'self' data: blob:; media-src "
            "'self' blob:; font-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self' "
            "'wasm-unsafe-eval'; frame-src http: https:; object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
  EXPECT_EQ(index.header("cache-control").value_or(""), "no-store");
  EXPECT_EQ(index.header("content-type").value_or(""), "text/html; charset=utf-8");

  // A path with no file behind it is answered by its kind. "/projects/abc" gets the index page, so
  // that the client can route it itself; a missing name under /assets/ is 404, and an unknown
  // /api/ route is 404 in JSON. Dot names, empty segments and ".." are 400, and writing the dots
  // as %2e%2e does not change that. HEAD gives the type of the file with no body.
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;  // "*": not looked at
    std::string type;
  } cases[] = {
      {"GET", "/projects/abc", 200, "<!doctype html><title>client</title>", "text/html; charset=utf-8"},
      {"GET", "/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"HEAD", "/app.js", 200, "", "text/javascript; charset=utf-8"},
      {"GET", "/assets/APP.JS", 200, "x", "application/octet-stream"},
      {"GET", "/assets/missing.js", 404, "", ""},
      {"GET", "/assets/host.txt", 404, "", ""},
      {"GET", "/.env", 400, "bad path", ""},
      {"GET", "/a//b", 400, "bad path", ""},
      {"GET", "/a/../b", 400, "bad path", ""},
      {"GET", "/assets/", 400, "bad path", ""},
      {"GET", "/%2e%2e/etc/passwd", 400, "bad path", ""},
      {"GET", "/..%2f..%2fetc/passwd", 400, "*", ""},
      {"POST", "/", 405, "*", ""},
      {"GET", "/api/nothing-here", 404, R"({"error":"no such route"})", ""},
  };
  for (const auto& c : cases) {
    kf::Answer a = on(sp, c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << a.body;
    if (c.body != "*") EXPECT_EQ(a.body, c.body) << c.target;
    if (!c.type.empty()) EXPECT_EQ(a.header("content-type").value_or(""), c.type) << c.target;
    // The policy goes with the page and not with its files. Both targets left out here are
    // answered with index.html, and the policy on "/" was checked above.
    if (c.target != "/" && c.target != "/projects/abc") EXPECT_FALSE(a.header("content-security-policy")) << c.target;
  }
  // The loopback listener has no web client.
  EXPECT_NE(kf::get(s.port, "/app.js")->body, "console.log(1)");
}

// Here h is the host that serves and b the workbench that pairs with it. First b pairs by code and
// its token is tried against h, then come the refusals, and last b pairs by address, changes the
// entry and forgets it. The code minted at the start is used again further down, so its grant must
// not be revoked on the way.
TEST(RemoteOnKivd, AnotherWorkbenchPairsByCodeOrByAddress) {
  kf::Served h({{"REZ_KEYCHAIN", "memory"}});
  kf::Served b({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(h.healthy && b.healthy) << h.k.err() << b.k.err();
  const std::uint16_t sp = kf::free_port();
  const std::string S = "http://127.0.0.1:" + std::to_string(sp);
  ASSERT_EQ(h.call("PUT", "/api/remote/serve",
                   R"({"enabled":true,"port":)" + std::to_string(sp) + R"(,"advertise":"127.0.0.1"})")
                .status,
            200u);
  const std::string host_id = kf::str(h.call("GET", "/api/remote/serve").json(), "hostId");
  const json::Value minted = h.call("POST", "/api/remote/grants", R"({"name":"Laptop"})").json();
  const std::string code = kf::str(kf::member(minted, "offer"), "code");
  const std::string token = kf::str(minted, "token");
  ASSERT_FALSE(code.empty());

  kf::Answer paired = b.call("POST", "/api/remote/hosts", R"({"code":")" + code + R"("})");
  ASSERT_EQ(paired.status, 200u) << paired.body;
  const json::Value paired_json = paired.json();
  const json::Value& host = kf::member(paired_json, "host");
  EXPECT_EQ(kf::str(host, "id"), host_id);
  EXPECT_EQ(kf::str(host, "url"), S);
  EXPECT_EQ(kf::str(host, "auth"), "grant");
  // The host is returned without its token, which has an address of its own, read next and marked
  // no-store.
  EXPECT_EQ(host.find("token"), nullptr);
  kf::Answer held = b.call("GET", "/api/remote/hosts/" + host_id + "/token");
  ASSERT_EQ(held.status, 200u) << held.body;
  EXPECT_EQ(kf::str(held.json(), "token"), token);
  EXPECT_EQ(held.header("cache-control").value_or(""), "no-store");
  // The token B holds opens H's serve listener as that grant.
  kf::Answer who = on(sp, "GET", "/api/remote/whoami", bearer(kf::str(held.json(), "token")));
  EXPECT_EQ(kf::str(who.json(), "seat"), "grant") << who.body;

  // An offer naming another host id, or no address that answers.
  auto offer_code = [&](const std::string& id, const std::string& url) {
    // Builds a code by hand, because one minted by h would name h's own id and address, and these
    // cases need a wrong id or a dead address.
    return rez::remote::base64url(R"({"v":1,"hostId":")" + id + R"(","name":"n","urls":[")" + url +
                                  R"("],"token":"t"})");
  };
  // Found free and then left unused, so that a probe of it gets no connection.
  const std::uint16_t closed = kf::free_port();
  // The second body has a live address but the wrong id, the third an address where nothing
  // listens. The sentence quotes the id that was found in the one and ends with the transport's
  // own words in the other; matching a prefix leaves those words open.
  struct Bad {
    std::string body, error;  // error: a prefix
  } bad[] = {
      {R"({"code":"!!"})", "pairing code is not base64url"},
      {R"({"code":")" + offer_code("zzzzzzzz", S) + R"("})",
       "no URL in the pairing offer answered: " + S + " is a different host (\"" + host_id + "\")"},
      {R"({"code":")" + offer_code("zzzzzzzz", "http://127.0.0.1:" + std::to_string(closed)) + R"("})",
       "no URL in the pairing offer answered: http://127.0.0.1:" + std::to_string(closed) + ": "},
      {R"({"url":"  "})", R"(need {code} or {url,name,auth:"account"})"},
      {R"({"url":")" + S + R"("})", R"(without a pairing code, auth must be "account")"},
      {R"({"url":"ftp://x","auth":"account"})", "'ftp://x' is not an http(s) URL"},
  };
  // The last three bodies also show the order of the checks: a blank address counts as none before
  // auth is looked at, and auth is looked at before the address is probed.
  for (const auto& c : bad) {
    kf::Answer a = b.call("POST", "/api/remote/hosts", c.body);
    EXPECT_EQ(a.status, 400u) << c.body;
    EXPECT_TRUE(kf::str(a.json(), "error").starts_with(c.error)) << c.body << " → " << a.body;
  }
  // h is given its own code. The address answers and the id matches the offer, so pair_host gets
  // as far as comparing the id with its own settings and stops there, before storing.
  kf::Answer self = h.call("POST", "/api/remote/hosts", R"({"code":")" + code + R"("})");
  EXPECT_EQ(self.status, 400u);
  EXPECT_EQ(kf::str(self.json(), "error"), "that is this workbench's own host id") << self.body;

  // By address, for the account: no token is held; renaming and forgetting.
  kf::Answer account = b.call("POST", "/api/remote/hosts", R"({"url":" )" + S + R"(/ ","auth":"account","name":"Desk"})");
  ASSERT_EQ(account.status, 200u) << account.body;
  EXPECT_EQ(kf::str(kf::member(account.json(), "host"), "auth"), "account");
  // The address was sent with blanks around it and a slash at the end, and is stored without
  // either.
  EXPECT_EQ(kf::str(kf::member(account.json(), "host"), "url"), S);
  EXPECT_EQ(b.call("GET", "/api/remote/hosts/" + host_id + "/token").body, R"({"token":null,"auth":"account"})");
  // b has now paired twice with the same host id, by code and by address, and the list still has
  // one entry: the second pairing took the place of the first.
  EXPECT_EQ(kf::member(b.call("GET", "/api/remote/hosts").json(), "hosts").as_array().size(), 1u);
  kf::Answer ftp = b.call("PUT", "/api/remote/hosts/" + host_id, R"({"url":" ftp://x "})");
  // The quoted address has no blanks, though they were sent, so it is trimmed before its form is
  // checked.
  EXPECT_EQ(kf::str(ftp.json(), "error"), "'ftp://x' is not an http(s) URL");
  kf::Answer renamed = b.call("PUT", "/api/remote/hosts/" + host_id, R"({"name":"  ","url":" http://127.0.0.1:1/ "})");
  // A blank name leaves the old one standing, while the address sent in the same request is taken.
  EXPECT_EQ(kf::str(kf::member(renamed.json(), "host"), "name"), "Desk") << renamed.body;
  EXPECT_EQ(kf::str(kf::member(renamed.json(), "host"), "url"), "http://127.0.0.1:1");
  EXPECT_EQ(b.call("DELETE", "/api/remote/hosts/" + host_id).body, R"({"ok":true})");
  // Forgetting a host twice is an error the second time, which shows that the first request really
  // removed the entry.
  kf::Answer again = b.call("DELETE", "/api/remote/hosts/" + host_id);
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(kf::str(again.json(), "error"), "no such host: " + host_id);
  // The terminal credential cannot pair.
  EXPECT_EQ(kf::call_as(b.port, b.terminal_credential(), "POST", "/api/remote/hosts", R"({"code":")" + code + R"("})")
                .status,
            403u);
}

// Runs Python's http.server as the client's development server and names it to the program in
// REZ_WEB_DEV_URL. Pages and files are asked for through the serve listener first; then the server
// is stopped, and the sentence for its absence is checked.
TEST(RemoteOnKivd, TheClientsDevelopmentServerIsProxiedOnlyWhenNamed) {
  rez::testing::TempDir dev;
  rez::testing::write_file(dev / "index.html", "<!doctype html><title>dev</title>");
  rez::testing::write_file(dev / "main.js", "export {}");
  const std::uint16_t dp = kf::free_port();
  const pid_t server = ::fork();
  // The child turns into the Python server. If python3 cannot be started, _exit ends the child at
  // once, without going on into the test or running the exit handlers copied from the parent.
  if (server == 0) {
    ::execlp("python3", "python3", "-m", "http.server", std::to_string(dp).c_str(), "--bind", "127.0.0.1",
             "--directory", dev.path().c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Up to 200 turns of 25 ms, about 5 seconds besides the requests themselves, until the server
  // gives out the file. The program is started only after that, so the pages below do not race
  // with the server's start.
  for (int i = 0; i < 200 && !kf::get(dp, "/main.js"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const rez::remote_testing::ServingConfig serving;
  const std::uint16_t sp = serving.port;
  // The slash at the end of the address is deliberate: the sentence checked at the end names the
  // base without it.
  kf::Served s({{"XDG_CONFIG_HOME", serving.home()},
                {"REZ_WEB_DEV_URL", "http://127.0.0.1:" + std::to_string(dp) + "/"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_TRUE(s.k.err_has("[remote] serving on http://127.0.0.1:" + std::to_string(sp) + "\n")) << s.k.err();

  kf::Answer page = on(sp, "GET", "/?x=1", {{"authorization", "Bearer not-forwarded"}});
  EXPECT_EQ(page.status, 200u) << page.body;
  EXPECT_EQ(page.body, "<!doctype html><title>dev</title>");
  // With the development server the policy also allows inline scripts, which the one for the built
  // client does not.
  EXPECT_NE(page.header("content-security-policy").value_or("").find("script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval';"),
            std::string::npos);
  kf::Answer script = on(sp, "GET", "/main.js");
  EXPECT_EQ(script.body, "export {}");
  EXPECT_FALSE(script.header("content-security-policy"));
  EXPECT_EQ(on(sp, "GET", "/missing.js").status, 404u);
  // The path is checked for a proxied client as well, so ".." is 400 here as it is for files on
  // disk.
  EXPECT_EQ(on(sp, "GET", "/a/../b").status, 400u);

  // Nothing listening there: the sentence names the base and the way out.
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  // waitpid has returned, so the server is gone before this request; without that wait the answer
  // might still come from it.
  kf::Answer gone = on(sp, "GET", "/");
  EXPECT_EQ(gone.status, 502u);
  // The reason between the brackets comes from the failed connection and may differ, so only the
  // text before and after it is compared.
  EXPECT_TRUE(gone.body.starts_with("the web client is not being served: dev server at http://127.0.0.1:" +
                                    std::to_string(dp) + " unreachable ("))
      << gone.body;
  EXPECT_TRUE(gone.body.ends_with("); set REZ_WEB_DIST to a built dist directory")) << gone.body;
}

// Takes the account's host directory through signed out, listed, failing and announced. hosted
// plays the identity service: builder sets what it answers, and asked returns the requests it has
// received. One signed-in program serves all but the first step, so the announcement at the end
// relies on the settings made just before it.
TEST(RemoteOnKivd, TheAccountsHostDirectory) {
  {
    // Lives in a block of its own, so this program without an account has ended before the
    // signed-in one starts.
    kf::Served bare({{"REZ_KEYCHAIN", "memory"}});
    ASSERT_TRUE(bare.healthy) << bare.k.err();
    EXPECT_EQ(bare.call("GET", "/api/remote/account-hosts").body, R"({"signedIn":false,"hosts":[]})");
  }
  kf::HostedSignIn hosted;
  ASSERT_TRUE(hosted.ready()) << hosted.why();
  std::map<std::string, std::string> env = hosted.env();
  // The slash at the end is deliberate: the requests must still arrive at "/hosts", as the path
  // comparisons below require.
  env["REZ_IDENTITY_URL"] = hosted.base() + "/";
  kf::Served s(env);
  ASSERT_TRUE(s.healthy) << s.k.err();
  const std::string self = kf::str(s.call("GET", "/api/remote/serve").json(), "hostId");
  hosted.builder(R"({"GET /hosts":{"status":200,"body":{"hosts":[{"id":"zzzzzzzz","name":"Desk","urls":["http://10.0.0.2:7422"],)"
                 R"("zevireru":"linux","createdAt":1,"lastSeenAt":2,"secret":"dropped"}]}}})");
  kf::Answer a = s.call("GET", "/api/remote/account-hosts");
  ASSERT_EQ(a.status, 200u) << a.body;
  // The list is rebuilt from known members and not passed through: "secret" was in the directory's
  // entry and is missing here. The program adds its own id as "self", so a client can tell this
  // machine's entry from the others.
  EXPECT_EQ(a.body, R"({"signedIn":true,"hosts":[{"id":"zzzzzzzz","name":"Desk","urls":["http://10.0.0.2:7422"],)"
                    R"("zevireru":"linux","createdAt":1,"lastSeenAt":2}],"self":")" + self + R"("})");
  // The request carried the account's bearer token, to /hosts once.
  bool asked = false;
  for (const auto& r : hosted.asked()) asked = asked || kf::str(r, "path") == "/hosts";
  EXPECT_TRUE(asked);
  struct Case {
    std::string answer, error;
  } cases[] = {
      {R"({"status":401,"body":{"error":"bad token"}})", "host directory: host directory answered 401: bad token"},
      {R"({"status":500,"body":"<html>"})", "host directory: host directory answered 500"},
      {R"({"status":200,"body":[]})", "host directory: host directory returned an unreadable list: no list of hosts"},
  };
  // The directory's own words are passed on when its body is JSON with an error, as in "bad
  // token"; the HTML of the 500 is dropped. A 200 with a body of the wrong shape is a failure like
  // the rest.
  for (const auto& c : cases) {
    hosted.builder(R"({"GET /hosts":)" + c.answer + "}");
    kf::Answer r = s.call("GET", "/api/remote/account-hosts");
    // The request itself was in order and the directory behind it failed, hence 502 for all three,
    // whatever status the directory gave.
    EXPECT_EQ(r.status, 502u) << r.body;
    EXPECT_EQ(kf::str(r.json(), "error"), c.error) << r.body;
  }
  EXPECT_EQ(kf::call_as(s.port, s.terminal_credential(), "GET", "/api/remote/account-hosts").status, 403u);

  // Serving announces this host to the directory when it has an address;
  // without one it says so and asks nothing.
  const std::uint16_t sp = kf::free_port();
  // No address is advertised and the bind address is left at its default, loopback, so there is
  // nothing another machine could reach.
  ASSERT_EQ(s.call("PUT", "/api/remote/serve", R"({"enabled":true,"port":)" + std::to_string(sp) + "}").status, 200u);
  EXPECT_TRUE(s.k.err_has("[remote] directory: no reachable URL to advertise, skipping\n")) << s.k.err();
  // Set before the address is advertised, because that change is what sets off the announcement.
  hosted.builder(R"({"POST /hosts":{"status":200,"body":{}}})");
  // Only the address is sent. The port and the enabled state from the earlier PUT must stay, and
  // the URL announced below carries that same port.
  ASSERT_EQ(s.call("PUT", "/api/remote/serve", R"({"advertise":"127.0.0.1"})").status, 200u);
  std::optional<json::Value> announced;
  // The announcement need not have arrived when the PUT is answered, so the received requests are
  // searched up to 100 times, 50 ms apart, for about 5 seconds.
  for (int i = 0; i < 100 && !announced; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50)))
    for (const auto& r : hosted.asked())
      if (kf::str(r, "method") == "POST" && kf::str(r, "path") == "/hosts") announced = r;
  ASSERT_TRUE(announced);
  const json::Value& sent = kf::member(*announced, "body");
  // The recorded body may be text or an already parsed value; both are brought to one form before
  // the comparison. Text that does not parse becomes null and fails it.
  const json::Value entry = sent.is_string() ? json::parse(sent.as_string()).value_or(json::Value(nullptr)) : sent;
  EXPECT_EQ(json::write(entry), R"({"id":")" + self + R"(","name":")" + kf::str(s.call("GET", "/api/remote/serve").json(), "hostName") +
                                    R"(","urls":["http://127.0.0.1:)" + std::to_string(sp) + R"("],"zevireru":"linux"})");
}
