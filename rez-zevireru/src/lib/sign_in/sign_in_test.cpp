/*
 * Drives the sign-in end to end against an HTTP stub that plays the identity service, with raw
 * sockets or a script in the browser's place. `Env` sets up the surroundings, `Identity` answers
 * the requests and `Events` records what the page would hear. A test starts a flow, takes the
 * state and port out of the link handed to the opener, calls back and then checks events, saved
 * session and requests. The hooks, pending states and refusal waits belong to the process, so
 * tests reset what they set and join the sign-in threads before their locals go.
 */
#include "lib/sign_in/sign_in.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/need.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "bridge/remote/settings.hpp"
#include "service/keychain/keychain.hpp"
#include "service/keychain/secret_service_testing.hpp"
#include "terminals/cloud_auth/cloud_auth.hpp"
#include "terminals/cloud_auth/oauth.hpp"

namespace desktop_sign_in_test {

namespace si = rez::sign_in;
namespace ca = rez::cloud_auth;
using rez::testing::HttpStub;
using namespace std::chrono_literals;

// Sends the bytes to the port and reads the answer until the peer closes.
std::string talk(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // A refused connection gets a text of its own, so that tests can tell a closed listener from one
  // that accepted and then dropped the request, which reads as "".
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "(no connection)";
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // `send` may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has
    // already closed into an error return instead of a SIGPIPE that would end the test process;
    // what was answered by then is still read below.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// `host` is the complete header line, name included, so that a test can vary its spelling and
// spaces.
std::string get(std::uint16_t port, const std::string& target, const std::string& host) {
  return talk(port, "GET " + target + " HTTP/1.1\r\n" + host + "\r\nAccept: */*\r\n\r\n");
}

// An answer without a line end comes back whole, because `substr` up to `npos` takes everything;
// "" stays "".
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// Events the sign-in sent, as JSON lines.
struct Events {
  // Installs itself as the process's event hook for its lifetime. The hook holds `this` and runs
  // on sign-in threads, so tests with background work call `join_threads` before this object goes;
  // the lock covers `seen` between those threads and the test.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  Events() {
    si::set_events([this](const std::string& e, const rez::json::Value& p) {
      std::lock_guard lk(mu);
      seen.push_back(e + " " + rez::json::write(p));
      cv.notify_all();
    });
  }
  ~Events() { si::set_events(nullptr); }
  // Waits until an event with this index exists and takes nothing away: index 1 is the second
  // event since construction, however often it is asked for. After the time limit it answers
  // "(nothing)", which fails the comparison with a readable text.
  std::string wait_one(std::size_t index = 0) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 20s * rez::testing::kTimeScale, [&] { return seen.size() > index; });
    return seen.size() > index ? seen[index] : "(nothing)";
  }
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return seen;
  }
};

// The identity service: the preflight's answer chosen by the test, the
// code exchange and the token mint.
struct Identity {
  // Declared before `stub`, whose handler uses both this and `preflight`: members are built in
  // order and destroyed in reverse, so the handler finds them alive throughout. Take it when
  // changing `preflight` while the stub is serving.
  std::mutex mu;
  int preflight = 302;
  HttpStub stub{[this](const HttpStub::Seen& s) {
    HttpStub::Reply r;
    std::lock_guard lk(mu);
    // Matched by its beginning, as the preflight carries a query; the other targets are compared
    // whole. A target not named here gets the stub's default reply.
    if (s.target.starts_with("/native/authorize")) {
      r.status = preflight;
      r.reason = "X";
      r.body = "";
    } else if (s.target == "/native/token") {
      r.body = R"({"token":"sess-new"})";
    } else if (s.target == "/api/auth/token") {
      r.body = R"({"token":"a.b.c"})";
    } else if (s.target == "/native/providers") {
      // One known member, one unknown and three missing, so a single answer covers all three cases
      // of `providers_of`.
      r.body = R"({"google":true,"extra":1})";
    }
    return r;
  }};
  std::string base() { return "http://127.0.0.1:" + std::to_string(stub.port()); }
};

// The order of members matters: `config` is made from `dir`, and on the way out the variables are
// restored before the directory goes. `loopback` is given no value, so a setting of the
// developer's own shell does not switch the way under test.
struct Env {
  rez::testing::TempDir dir;
  rez::testing::ScopedEnv keychain{"REZ_KEYCHAIN", "memory"};
  rez::testing::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  rez::testing::ScopedEnv loopback{"REZ_SIGNIN_LOOPBACK", std::nullopt};
};

TEST(DesktopSignIn, TheLoopbackWayFinishesOnceWithTheSessionSaved) {
  Env env;
  Identity id;
  rez::testing::ScopedEnv url("REZ_IDENTITY_URL", id.base() + "/");
  Events events;
  // A promise takes one value only, so a browser opened twice for this sign-in would throw in the
  // opener instead of passing unseen.
  std::promise<std::string> opened;
  si::set_opener([&](const std::string& u) -> rez::Result<void> {
    opened.set_value(u);
    return {};
  });
  ASSERT_TRUE(si::start(std::string("google")));
  auto fut = opened.get_future();
  ASSERT_EQ(fut.wait_for(20s * rez::testing::kTimeScale), std::future_status::ready);
  const std::string link = fut.get();
  // The opener refers to the local promise; it is unset as soon as the link is there, as no
  // further opening is expected.
  si::set_opener(nullptr);
  // The preflight asked about this very redirect, then the link carries it.
  const auto seen = id.stub.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen[0].target.starts_with("/native/authorize?response_type=code&code_challenge_method=S256&code_challenge="))
      << seen[0].target;
  const auto redirect_at = link.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A");
  ASSERT_NE(redirect_at, std::string::npos) << link;
  EXPECT_NE(seen[0].target.find("&state=preflight&redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
  const auto port_at = redirect_at + std::string("redirect_uri=http%3A%2F%2F127.0.0.1%3A").size();
  const auto port = static_cast<std::uint16_t>(std::stoi(link.substr(port_at, link.find('%', port_at) - port_at)));
  EXPECT_TRUE(link.ends_with("&provider=google"));
  // Seven is the length of "&state=", so the position lands on the first character of the state,
  // which runs to the next '&'.
  const auto state_at = link.find("&state=") + 7;
  const std::string state = link.substr(state_at, link.find('&', state_at) - state_at);

  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  // A foreign state and a missing code keep the wait going.
  auto foreign = get(port, "/auth/callback?code=c&state=" + std::string(state.size(), 'x'), host);
  EXPECT_EQ(status_line(foreign), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(body_of(foreign).find("<h1>This sign-in was not started here.</h1>"), std::string::npos);
  auto nocode = get(port, "/auth/callback?code=&state=" + state, host);
  EXPECT_EQ(status_line(nocode), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(body_of(nocode).find("This sign-in is missing its code."), std::string::npos);
  // Several allowances in one request: the header name in lower case, spaces around its value,
  // "localhost" for the address, and an encoded space in the code. That it still works after two
  // refusals shows that those did not end the wait.
  auto ok = get(port, "/auth/callback?code=the%20code&state=" + state, "host:  localhost:" + std::to_string(port) + " ");
  EXPECT_EQ(status_line(ok), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(ok),
            "<!doctype html><meta charset=\"utf-8\"><title>Sign-in received.</title><style>body{font-family:system-ui,"
            "sans-serif;max-width:26rem;margin:4rem auto;padding:0 1rem}</style><h1>Sign-in received.</h1><p>You can "
            "close this tab and go back to Rez Zevireru.</p>");
  // Each header is searched with a line break on both sides, so it must be a whole line and not
  // part of a longer one.
  for (const char* h : {"Content-Type: text/html; charset=utf-8", "Cache-Control: no-store", "Referrer-Policy: no-referrer",
                        "X-Content-Type-Options: nosniff",
                        "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'", "Connection: close"})
    EXPECT_NE(ok.find(std::string("\r\n") + h + "\r\n"), std::string::npos) << h;
  // The browser has its page before the code is exchanged; only this event says that the session
  // is saved, so the store is read after it.
  EXPECT_EQ(events.wait_one(), "signed-in null");
  EXPECT_EQ(*ca::keyring_session_fresh(), std::optional<std::string>("sess-new"));
  bool exchanged = false;
  for (const auto& s : id.stub.seen())
    if (s.target == "/native/token") {
      exchanged = true;
      // The exchange must carry the decoded code, "the code", and not "the%20code" as it stood in
      // the query.
      EXPECT_NE(s.body.find(R"("code":"the code")"), std::string::npos) << s.body;
    }
  EXPECT_TRUE(exchanged);
  // The listener is gone once the sign-in ended.
  EXPECT_EQ(get(port, "/auth/callback?code=c&state=" + state, host), "(no connection)");
  // Its state finished the sign-in: a second finish of it fails.
  EXPECT_EQ(si::finish("c", state).error().message, "unknown or already-consumed sign-in state");
  // No thread may be left: one that still ran could call the event hook or the stub after these
  // locals are gone.
  EXPECT_EQ(si::join_threads(5s), 0u);
  (void)ca::keyring_session_clear();
}

// The listener's own answers, before the callback that ends the wait.
TEST(DesktopSignIn, TheListenerAnswersOnlyItsOwnCallbackAndDropsWhatItCannotRead) {
  Env env;
  Identity id;
  id.preflight = 404;  // any status but 400 and 5xx takes the loopback
  auto prepared = si::prepare_loopback(id.base() + "/native/authorize", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<si::LoopbackSetup>(prepared));
  // Moved out of the variant, so that this one object owns the listener. It is declared before
  // `outcome`, whose destructor waits for the thread using it, so even an early return keeps the
  // order right.
  auto setup = std::move(std::get<si::LoopbackSetup>(prepared));
  const std::uint16_t port = setup.port;
  const std::string state = setup.state;
  // The wait blocks until a callback ends it, so it gets a thread while the test plays the
  // browser. Sixty seconds bound it should no callback be accepted.
  auto outcome = std::async(std::launch::async, [&] { return si::wait_for_callback(setup, 60s); });
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  // The first four differ in the host alone: a port with an extra character, "localhost" in
  // capitals, a space before the colon, no host at all. The other three have a valid host and fail
  // on the method, a trailing slash or a foreign path, even with the right state.
  struct Case {
    std::string request, status, body;
  } cases[] = {
      {"GET /auth/callback HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "x\r\n\r\n", "400 Bad Request", "wrong host"},
      {"GET /auth/callback HTTP/1.1\r\nHost: LOCALHOST:" + std::to_string(port) + "\r\n\r\n", "400 Bad Request", "wrong host"},
      {"GET /auth/callback HTTP/1.1\r\nHost : 127.0.0.1:" + std::to_string(port) + "\r\n\r\n", "400 Bad Request", "wrong host"},
      {"GET /auth/callback HTTP/1.1\r\n\r\n", "400 Bad Request", "wrong host"},
      {"POST /auth/callback HTTP/1.1\r\n" + host + "\r\n\r\n", "405 Method Not Allowed", "method not allowed"},
      {"GET /auth/callback/ HTTP/1.1\r\n" + host + "\r\n\r\n", "404 Not Found", "not found"},
      {"GET /other?state=" + state + " HTTP/1.1\r\n" + host + "\r\n\r\n", "404 Not Found", "not found"},
  };
  // All of these go to the same waiting listener, so each answer after the first also shows that
  // the refusal before it did not end the wait.
  for (const auto& c : cases) {
    const auto answer = talk(port, c.request);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 " + c.status) << c.request;
    EXPECT_EQ(body_of(answer), c.body) << c.request;
    EXPECT_NE(answer.find("Content-Type: text/plain\r\n"), std::string::npos);
  }
  // Dropped unanswered: an oversized head, bytes that are not UTF-8, a
  // first line without a target.
  EXPECT_EQ(talk(port, "GET /auth/callback HTTP/1.1\r\nX: " + std::string(9000, 'a')), "");
  // An empty string means connected but not answered; a listener that had closed would give "(no
  // connection)".
  EXPECT_EQ(talk(port, "GET /auth/callback?\xff HTTP/1.1\r\n" + host + "\r\n\r\n"), "");
  EXPECT_EQ(talk(port, "GET\r\n" + host + "\r\n\r\n"), "");
  // The error wins over the code; '+' and a lone '%' stay as they are.
  const auto denied = get(port, "/auth/callback?code=c&error=access_denied&error_description=no+way%2C%20sorry%&state=" + state, host);
  EXPECT_EQ(status_line(denied), "HTTP/1.1 200 OK");
  EXPECT_NE(denied.find("Sign-in did not complete."), std::string::npos);
  auto got = outcome.get();
  // The query holds a code as well as an error, and the outcome is the refusal. In its description
  // "%2C%20" becomes a comma and a space, while '+' and the '%' without digits are kept.
  ASSERT_TRUE(std::holds_alternative<si::Denied>(got));
  EXPECT_EQ(std::get<si::Denied>(got).error, "access_denied");
  EXPECT_EQ(std::get<si::Denied>(got).description, std::optional<std::string>("no+way, sorry%"));
  EXPECT_EQ(setup.fd, -1);
  // `wait_for_callback` closes the listener but leaves the pending state to its caller.
  // `run_loopback` forgets it in the real flow; here the test does.
  ca::forget_pending(state);
}

TEST(DesktopSignIn, ThePreflightDecidesTheWayAndANobodyWaitsTimesOut) {
  Env env;
  Identity id;
  // `kind` is empty where the loopback is expected to be taken. 400 and 503 are refused with
  // different kinds and texts, while 302 and 401 both lead to a listener.
  struct Case {
    int status;
    std::optional<si::LoopbackError::Kind> kind;
    std::string text;
  } cases[] = {{400, si::LoopbackError::Kind::not_accepted, "the identity service does not accept the loopback address yet"},
               {503, si::LoopbackError::Kind::no_answer, "the identity service did not answer the loopback check: HTTP 503"},
               {302, std::nullopt, ""},
               {401, std::nullopt, ""}};
  for (const auto& c : cases) {
    {
      // The stub's handler reads `preflight` under the same lock on its own thread; the block
      // releases it before the request below needs it.
      std::lock_guard lk(id.mu);
      id.preflight = c.status;
    }
    auto p = si::prepare_loopback(id.base() + "/native/authorize", std::nullopt);
    if (c.kind) {
      ASSERT_TRUE(std::holds_alternative<si::LoopbackError>(p)) << c.status;
      EXPECT_EQ(std::get<si::LoopbackError>(p).kind, *c.kind);
      EXPECT_EQ(std::get<si::LoopbackError>(p).text, c.text);
    } else {
      ASSERT_TRUE(std::holds_alternative<si::LoopbackSetup>(p)) << c.status;
      auto& setup = std::get<si::LoopbackSetup>(p);
      // One of the two accepted cases is waited on, for 100 ms with nobody calling, to see the
      // timeout and the closed listener. The other closes its listener when `p` goes.
      if (c.status == 401) {
        auto out = si::wait_for_callback(setup, 100ms);
        EXPECT_TRUE(std::holds_alternative<si::TimedOut>(out));
        EXPECT_EQ(setup.fd, -1);
      }
      // Each prepared setup has registered a pending sign-in that nobody finishes, so it is taken
      // out again.
      ca::forget_pending(setup.state);
    }
  }
  // Nobody listening at the identity address.
  auto none = si::prepare_loopback("http://127.0.0.1:1/native/authorize", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<si::LoopbackError>(none));
  // Only the beginning is compared, because the rest is the connection's own error text.
  EXPECT_TRUE(std::get<si::LoopbackError>(none).text.starts_with("the identity service did not answer the loopback check: "));
  // Switched off only by exactly "0".
  for (const char* v : {"", "00", "off"}) {
    rez::testing::ScopedEnv on("REZ_SIGNIN_LOOPBACK", v);
    EXPECT_TRUE(si::loopback_enabled()) << v;
  }
  rez::testing::ScopedEnv off("REZ_SIGNIN_LOOPBACK", "0");
  // The stub is up and would be asked, so this failure comes from the switch alone; the scope of
  // `off` lasts to the end of the test.
  auto p = si::prepare_loopback(id.base() + "/native/authorize", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<si::LoopbackError>(p));
  EXPECT_EQ(std::get<si::LoopbackError>(p).text, "loopback sign-in is off here");
}

TEST(DesktopSignIn, TheSchemeWayOpensTheSchemeRedirectAndItsCallbacksFinishOrFail) {
  Env env;
  Identity id;
  rez::testing::ScopedEnv url("REZ_IDENTITY_URL", id.base());
  rez::testing::ScopedEnv off("REZ_SIGNIN_LOOPBACK", "0");
  Events events;
  // A plain string needs no lock here: with the loopback off, `start` calls the opener on the
  // calling thread and returns after it.
  std::string opened;
  si::set_opener([&](const std::string& u) -> rez::Result<void> {
    opened = u;
    return {};
  });
  auto r = si::start(std::string("cloudflare"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->is_null());
  EXPECT_TRUE(opened.starts_with(id.base() + "/native/authorize?response_type=code&code_challenge=")) << opened;
  EXPECT_NE(opened.find("redirect_uri=app.mossgate.rez%3A%2F%2Fauth%2Fcallback"), std::string::npos);
  // The scheme's link ends in an extra "access" parameter after the provider; the loopback link in
  // the first test ends with the provider.
  EXPECT_TRUE(opened.ends_with("&provider=cloudflare&access=signin"));
  EXPECT_TRUE(id.stub.seen().empty());  // no preflight, no listener
  const auto state_at = opened.find("&state=") + 7;
  const std::string state = opened.substr(state_at, opened.find('&', state_at) - state_at);

  // Not callbacks: ignored.
  si::handle_callback_url("app.mossgate.rez://other?code=c&state=" + state);
  si::handle_callback_url("https://x/auth/callback?code=c&state=" + state);
  si::handle_callback_url("app.mossgate.rez://auth/callback?code=c");
  // Index 0 being the malformed callback shows that the two URLs before it sent nothing. Events
  // for a missing code or state are sent directly, without a thread.
  EXPECT_EQ(events.wait_one(0),
            R"(sign-in-error {"code":"callback_malformed","description":"sign-in callback was missing its code or state"})");
  const std::string cb = "app.mossgate.rez://auth/callbackX?code=c1&state=" + state;
  si::handle_callback_url(cb);
  // Waiting between the two identical callbacks matters: each finishes on a thread of its own, so
  // sending them together would leave open which one takes the state.
  EXPECT_EQ(events.wait_one(1), "signed-in null");
  si::handle_callback_url(cb);
  // The first callback consumed the state, so the repeat gets the sentence of `take_pending` and
  // leaves the saved session alone.
  EXPECT_EQ(events.wait_one(2),
            R"(sign-in-error {"code":"exchange_failed","description":"unknown or already-consumed sign-in state"})");
  si::handle_callback_url("app.mossgate.rez://auth/callback?error=access_denied&state=s");
  // No "error_description" in the query gives a null description, not an empty text. The state "s"
  // was never pending, and the error is reported all the same.
  EXPECT_EQ(events.wait_one(3), R"(sign-in-error {"code":"access_denied","description":null})");
  EXPECT_EQ(events.all().size(), 4u);

  // The browser that cannot be opened rejects the command; nothing stays pending.
  si::set_opener([](const std::string&) -> rez::Result<void> { return rez::fail("no browser here"); });
  // Compared with the count before rather than with zero, so that a state left by something else
  // in this process does not disturb the check.
  const std::size_t before = ca::pending_count();
  auto refused = si::start(std::nullopt);
  ASSERT_FALSE(refused);
  // The scheme way fails in the command's own answer, with the opener's sentence; no
  // "browser_unavailable" event is sent as on the loopback way.
  EXPECT_EQ(refused.error().message, "no browser here");
  EXPECT_EQ(ca::pending_count(), before);
  si::set_opener(nullptr);
  EXPECT_EQ(si::join_threads(5s), 0u);
  (void)ca::keyring_session_clear();
}

TEST(DesktopSignIn, ProvidersSignOutAndTheJwtOfTheSavedSignIn) {
  Env env;
  Identity id;
  // Three slashes at the end must not show up in the requests: the target seen below is
  // "/native/providers" with a single one.
  rez::testing::ScopedEnv url("REZ_IDENTITY_URL", id.base() + "///");
  Events events;
  auto p = si::auth_providers();
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(rez::json::write(*p), R"({"google":true,"github":false,"cloudflare":false,"password":false})");
  EXPECT_EQ(id.stub.seen().back().target, "/native/providers");
  EXPECT_EQ(rez::json::write(*si::providers_of("{}")), R"({"google":false,"github":false,"cloudflare":false,"password":false})");
  // Both values are valid booleans, so only the repeated key can cause this failure; it is found
  // by scanning the text.
  EXPECT_EQ(si::providers_of(R"({"github":true,"github":false})").error().message, "duplicate field `github`");
  EXPECT_FALSE(si::providers_of("plain text"));

  // Nobody signed in: null and no request; a sign-out sends nothing.
  const std::size_t asked = id.stub.seen().size();
  auto none = si::current_jwt();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->is_null());
  // Signing out with nobody signed in still succeeds and sends its event. Just the requests are
  // left out, as there is no token to send.
  ASSERT_TRUE(si::sign_out());
  EXPECT_EQ(events.wait_one(0), "signed-out null");
  EXPECT_EQ(si::join_threads(5s), 0u);
  EXPECT_EQ(id.stub.seen().size(), asked);

  // Saved straight into the store, without a sign-in, so the token in the later headers is known.
  ASSERT_TRUE(ca::keyring_session_save("sess-9"));
  auto jwt = si::current_jwt();
  ASSERT_TRUE(jwt) << jwt.error().message;
  EXPECT_EQ(rez::json::write(*jwt), R"("a.b.c")");
  ASSERT_TRUE(si::sign_out());
  EXPECT_EQ(events.wait_one(1), "signed-out null");
  // Both notices are sent from background threads after the sign-out has answered; the list of
  // requests is complete only once these have ended.
  EXPECT_EQ(si::join_threads(20s), 0u);
  EXPECT_EQ(*ca::keyring_session_fresh(), std::nullopt);
  // The hosted session ends, and the account's host directory forgets
  // this machine, both with the former session token.
  std::vector<HttpStub::Seen> seen = id.stub.seen();
  // Drops the requests made before the first JWT, then the JWT requests themselves, leaving the
  // two the sign-out has to send.
  seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(asked));
  std::erase_if(seen, [](const HttpStub::Seen& s) { return s.target == "/api/auth/token"; });
  ASSERT_EQ(seen.size(), 2u);
  // The two threads may reach the stub in either order. Sorted by method, DELETE comes before
  // POST, which makes the indexes below fixed.
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.method < b.method; });
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].target, "/hosts/" + rez::remote::load_settings().host_id);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sess-9");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/api/auth/sign-out");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer sess-9");
}

// current_jwt over the identity service's mint: a dead session is forgotten
// (null, the entry gone), an empty token fails, and a refusal holds back
// only the refused session.
TEST(DesktopSignIn, TheJwtOfTheSavedSignInForgetsADeadSessionAndHoldsBackOnlyTheRefusedOne) {
  Env env;
  std::mutex mu;
  HttpStub::Reply reply;
  HttpStub identity([&](const HttpStub::Seen& seen) {
    std::lock_guard lk(mu);
    HttpStub::Reply r = reply;
    // The session "good" is served whatever `reply` says. The last part of the test relies on it:
    // the stub still refuses the others while this one gets its JWT.
    if (seen.header("authorization") == "Bearer good") r = HttpStub::Reply{200, "application/json", R"({"token":"x.y.z"})"};
    return r;
  });
  auto answer = [&](int status, std::string body) {
    std::lock_guard lk(mu);
    reply.status = status;
    reply.reason = status == 401 ? "Unauthorized" : "OK";
    reply.body = std::move(body);
  };
  rez::testing::ScopedEnv url("REZ_IDENTITY_URL", "http://127.0.0.1:" + std::to_string(identity.port()));
  // The waits after a refusal are kept for the process and not in `Env`, so they are cleared at
  // both ends of the test.
  ca::backoff_clear();

  ASSERT_TRUE(ca::keyring_session_save("dead"));
  // The code in the body makes the difference: this 401 removes the saved session and answers
  // null, while the 401 with an empty body further down is an error.
  answer(401, R"({"code":"TOKEN_REVOKED"})");
  auto gone = si::current_jwt();
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_TRUE(gone->is_null());
  EXPECT_EQ(*ca::keyring_session_fresh(), std::nullopt);

  ASSERT_TRUE(ca::keyring_session_save("empty"));
  answer(200, R"({"token":""})");
  EXPECT_EQ(si::current_jwt().error().message, "the JWT endpoint returned an empty token");
  // An empty token is an error of this one answer; it does not hold back the next request for the
  // session.
  EXPECT_FALSE(ca::backoff_of("empty"));

  ASSERT_TRUE(ca::keyring_session_save("refused"));
  answer(401, "");
  EXPECT_EQ(si::current_jwt().error().message, "could not mint a JWT: HTTP 401 Unauthorized");
  const std::size_t asked = identity.seen().size();
  // Only the beginning is compared, as the number of seconds left depends on how much time has
  // passed.
  EXPECT_TRUE(si::current_jwt().error().message.starts_with(
      "could not mint a JWT: HTTP 401 Unauthorized a moment ago; not asking again for "));
  EXPECT_EQ(identity.seen().size(), asked);  // held back: no request
  // A new sign-in is not held back by the old session's wait.
  ASSERT_TRUE(ca::keyring_session_save("good"));
  auto fresh = si::current_jwt();
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(rez::json::write(*fresh), R"("x.y.z")");
  EXPECT_EQ(identity.seen().back().target, "/api/auth/token");
  (void)ca::keyring_session_clear();
  ca::backoff_clear();
}

// The sign-out against a real Secret Service whose keyring is locked: the
// command is refused with the store's sentence, nothing is sent, no event,
// and the session stays.
TEST(DesktopSignIn, ALockedStoreRefusesTheSignOutAndKeepsTheSession) {
  REZ_NEED_PROGRAM("gnome-keyring-daemon", "gnome-keyring");
  rez::testing::TempDir dir;
  rez::keychain::testing::SecretServiceSession secrets(dir.path());
  ASSERT_TRUE(secrets.up());
  Identity id;
  rez::testing::ScopedEnv url("REZ_IDENTITY_URL", id.base());
  Events events;
  // The first keychain saves while the keyring is open. After the lock a second one is made and
  // handed to the sign-out, so the answer does not hang on anything the first one had already
  // opened.
  rez::keychain::Keychain kc(rez::keychain::secret_service_platform());
  si::set_keychain(&kc);
  ASSERT_TRUE(ca::SessionStore(&kc).save("kept"));
  ASSERT_TRUE(rez::keychain::testing::GnomeKeyring::lock_login());
  rez::keychain::Keychain after(rez::keychain::secret_service_platform());
  si::set_keychain(&after);
  auto out = si::sign_out();
  // Taken back before the first assertion: ASSERT returns from the test, and the global pointer
  // would then outlive the local `after`.
  si::set_keychain(nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message,
            "The system's credential store is locked, so REZ cannot read what it keeps there. Unlock it and try again.");
  EXPECT_EQ(si::join_threads(5s), 0u);
  EXPECT_TRUE(id.stub.seen().empty());
  EXPECT_TRUE(events.all().empty());
}

TEST(DesktopSignIn, ProvidersFailWithTheStatusAndItsReason) {
  HttpStub down([](const HttpStub::Seen&) {
    HttpStub::Reply r;
    r.status = 503;
    r.reason = "Service Unavailable";
    return r;
  });
  rez::testing::ScopedEnv url("REZ_IDENTITY_URL", "http://127.0.0.1:" + std::to_string(down.port()));
  // The reason comes from the status through `http::reason_phrase`; a status without a known
  // phrase would end after its number.
  EXPECT_EQ(si::auth_providers().error().message, "could not read sign-in providers: HTTP 503 Service Unavailable");
}

// Twenty sign-ins at once: twenty listeners on their own ports, each state
// finishing its own sign-in once.
TEST(DesktopSignIn, TwentySignInsAtOnceEachFinishOnce) {
  Env env;
  Identity id;
  rez::testing::ScopedEnv url("REZ_IDENTITY_URL", id.base());
  Events events;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> links;
  // Runs on up to twenty sign-in threads at once, hence the lock around the list; the test is
  // woken at each link and goes on at the twentieth.
  si::set_opener([&](const std::string& u) -> rez::Result<void> {
    std::lock_guard lk(mu);
    links.push_back(u);
    cv.notify_all();
    return {};
  });
  std::vector<std::thread> starts;
  for (int i = 0; i < 20; ++i) starts.emplace_back([] { EXPECT_TRUE(si::start(std::nullopt)); });
  for (auto& t : starts) t.join();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s * rez::testing::kTimeScale, [&] { return links.size() == 20; }));
  }
  // With all twenty links in the list nobody appends any more, so it can be read below without the
  // lock.
  si::set_opener(nullptr);
  std::set<std::string> ports, states;
  const std::string lead = "redirect_uri=http%3A%2F%2F127.0.0.1%3A";
  std::vector<std::thread> callers;
  for (const auto& link : links) {
    const auto at = link.find(lead) + lead.size();
    const std::string port = link.substr(at, link.find('%', at) - at);
    const auto st = link.find("&state=") + 7;
    const std::string state = link.substr(st, link.find('&', st) - st);
    // Sets keep equal entries once, so a port or state given to two sign-ins would bring the size
    // below twenty.
    ports.insert(port);
    states.insert(state);
    // Port and state are captured by value, as the loop's strings end with each round while the
    // callers still run.
    callers.emplace_back([port, state] {
      const auto p = static_cast<std::uint16_t>(std::stoi(port));
      EXPECT_EQ(status_line(get(p, "/auth/callback?code=c&state=" + state, "Host: 127.0.0.1:" + port)), "HTTP/1.1 200 OK");
      // The listener is gone (a connect that raced its close is reset unanswered).
      const auto late = get(p, "/auth/callback?code=c&state=" + state, "Host: 127.0.0.1:" + port);
      EXPECT_TRUE(late == "(no connection)" || late.empty()) << late;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ports.size(), 20u);
  EXPECT_EQ(states.size(), 20u);
  // Index 19 is the twentieth event. The threads are joined before counting, so an extra event
  // sent late would show up as a twenty-first.
  events.wait_one(19);
  EXPECT_EQ(si::join_threads(20s * rez::testing::kTimeScale), 0u);
  const auto all = events.all();
  EXPECT_EQ(all.size(), 20u);
  for (const auto& e : all) EXPECT_EQ(e, "signed-in null");
  (void)ca::keyring_session_clear();
}

// The checks' driver: a sign-in in its own process, the browser a fake
// xdg-open that follows the loopback redirect with a code; then the JWT of a
// saved session asked twice against a service that refuses it.
TEST(DesktopSignInRezdev, SignInWaitPrintsTheEventsAndTheSessionAndJwtAnswersALineEach) {
  rez::testing::TempDir dir;
  Identity id;
  const auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  // The script notes the URL, cuts state and port out of it and calls back with curl. The '&' at
  // its end is needed: the listener is served only after xdg-open has ended, so a curl in the
  // foreground would wait for an answer while the sign-in waits for the script.
  rez::testing::write_file(bin / "xdg-open",
                           "#!/bin/sh\n"
                           "printf '%s\\n' \"$1\" >> \"" + (dir / "opened").string() + "\"\n"
                           "state=$(printf %s \"$1\" | sed -n 's/.*[?&]state=\\([^&]*\\).*/\\1/p')\n"
                           "port=$(printf %s \"$1\" | sed -n 's/.*redirect_uri=http%3A%2F%2F127.0.0.1%3A\\([0-9]*\\)%2F.*/\\1/p')\n"
                           "curl -s \"http://127.0.0.1:$port/auth/callback?code=abc&state=$state\" >/dev/null &\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string rezdev = (rez::testing::bin_dir() / "rezdev").string();
  // The directory with the script comes first in PATH, so it is found before an installed
  // xdg-open, while sed and curl still come from the system's directories. The keychain in memory
  // and the separate HOME keep the child off the developer's own settings.
  const std::string env = "env PATH=" + bin.string() + ":/usr/bin:/bin REZ_KEYCHAIN=memory HOME=" + dir.path().string() +
                          " XDG_CONFIG_HOME=" + (dir / "config").string() + " REZ_IDENTITY_URL=" + id.base() + "/ ";
  auto waited = rez::testing::run_shell(env + rezdev + " signin wait --provider github --seconds 60");
  EXPECT_EQ(waited.code, 0) << waited.err;
  // The session can be printed because `finish` saves it before sending the event, in the same
  // process; the memory keychain would not show it to another.
  EXPECT_EQ(waited.out, "{\"event\":\"signed-in\",\"payload\":null}\n{\"session\":\"sess-new\"}\n") << waited.err;
  EXPECT_NE(rez::testing::read_file(dir / "opened").find("&provider=github"), std::string::npos);

  // An identity service that refuses the loopback address: the console
  // says why, and the browser opens with the URL-scheme redirect.
  {
    std::lock_guard lk(id.mu);
    id.preflight = 400;
  }
  // Nothing calls back on the scheme here, so the command runs its full second and ends with 0 and
  // no output: running out of time is not a failure of `wait`.
  auto fallback = rez::testing::run_shell(env + rezdev + " signin wait --seconds 1");
  EXPECT_EQ(fallback.code, 0) << fallback.err;
  EXPECT_EQ(fallback.out, "");
  EXPECT_NE(fallback.err.find("[sign-in] loopback not used (the identity service does not accept the loopback address "
                              "yet); using the custom scheme"),
            std::string::npos)
      << fallback.err;
  // The script appends, so the file holds the links of both runs; the scheme's redirect can only
  // come from the second.
  const std::string opened = rez::testing::read_file(dir / "opened");
  EXPECT_NE(opened.find("redirect_uri=app.mossgate.rez%3A%2F%2Fauth%2Fcallback"), std::string::npos) << opened;

  HttpStub refusing([](const HttpStub::Seen&) {
    HttpStub::Reply r;
    r.status = 401;
    r.reason = "Unauthorized";
    r.body = "";
    return r;
  });
  const std::string env2 = "env REZ_KEYCHAIN=memory HOME=" + dir.path().string() + " XDG_CONFIG_HOME=" +
                           (dir / "config").string() + " REZ_IDENTITY_URL=http://127.0.0.1:" +
                           std::to_string(refusing.port()) + " ";
  // Both questions are asked within one process, which is what lets the second find the wait left
  // by the first.
  auto jwt = rez::testing::run_shell(env2 + rezdev + " signin jwt --session S1 --times 2");
  EXPECT_EQ(jwt.code, 0) << jwt.err;
  EXPECT_EQ(jwt.out,
            "{\"error\":\"could not mint a JWT: HTTP 401 Unauthorized\"}\n"
            "{\"error\":\"could not mint a JWT: HTTP 401 Unauthorized a moment ago; not asking again for 30 s\"}\n");
  // One request for two answers: the second line was made from the remembered refusal without
  // asking the service.
  EXPECT_EQ(refusing.seen().size(), 1u);
  EXPECT_EQ(refusing.seen()[0].header("authorization"), "Bearer S1");
}

}  // namespace desktop_sign_in_test
