// The remote clients' WebSocket on the real program: a grant's connection
// through the serve listener, its answers, the close of a revoked grant,
// and the first frames and credentials that are refused.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// One client connection, synchronous, with a read deadline.
struct Client {
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws{io};
  bool open = false;

  explicit Client(std::uint16_t port) {
    beast::error_code ec;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    beast::get_lowest_layer(ws).connect(ep, ec);
    if (ec) return;
    ws.handshake("127.0.0.1:" + std::to_string(port), "/api/remote/ws", ec);
    open = !ec;
  }
  void send(const std::string& text) {
    beast::error_code ec;
    ws.text(true);
    ws.write(asio::buffer(text), ec);
  }
  // The next frame, text or binary; none when the connection closed (its
  // close reason is then in ws.reason()).
  std::optional<std::string> raw() {
    beast::flat_buffer buf;
    beast::error_code ec;
    // A stuck read ends the test instead of hanging it.
    timeval tv{static_cast<time_t>(20 * rez::testing::kTimeScale), 0};
    ::setsockopt(beast::get_lowest_layer(ws).native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws.read(buf, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }
  // The next text frame as JSON; none when the connection closed.
  std::optional<json::Value> next() {
    auto f = raw();
    if (!f) return std::nullopt;
    // Terminal output (binary) is not what these reads wait for.
    if (!ws.got_text()) return next();
    auto v = json::parse(*f);
    if (!v) return std::nullopt;
    return *v;
  }
  std::string frame(const std::string& text) {
    send(text);
    auto v = next();
    return v ? json::write(*v) : std::string("(closed)");
  }
};

// A connection of the owner (the machine token) on kivd's own listener,
// greeted; none when it is not.
std::unique_ptr<Client> owner_client(std::uint16_t port) {
  auto c = std::make_unique<Client>(port);
  if (!c->open) return nullptr;
  if (c->frame(R"({"t":"auth","token":")" + std::string(kf::kToken) + R"("})").find(R"("t":"ready")") ==
      std::string::npos)
    return nullptr;
  return c;
}

std::string close_of(Client& c) {
  auto v = c.next();
  if (v) return "frame " + json::write(*v);
  return std::to_string(c.ws.reason().code) + " " + std::string(c.ws.reason().reason.c_str());
}

}  // namespace

TEST(RemoteWsOnKivd, AGrantsConnectionAnswersAndIsClosedWhenRevoked) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  const std::uint16_t sp = kf::free_port();
  kf::Answer on = s.call("PUT", "/api/remote/serve",
                         R"({"enabled":true,"port":)" + std::to_string(sp) + R"(,"advertise":"127.0.0.1"})");
  ASSERT_EQ(on.status, 200u) << on.body;
  const std::string host_id = kf::str(s.call("GET", "/api/remote/serve").json(), "hostId");
  kf::Answer minted = s.call("POST", "/api/remote/grants", R"({"name":"Phone"})");
  ASSERT_EQ(minted.status, 200u) << minted.body;
  const std::string token = kf::str(minted.json(), "token");
  const std::string gid = kf::str(kf::member(minted.json(), "grant"), "id");

  Client c(sp);
  ASSERT_TRUE(c.open);
  EXPECT_EQ(c.frame(R"({"t":"auth","token":")" + token + R"("})"),
            R"({"t":"ready","host":")" + host_id + R"(","seat":"grant","protocol":1})");
  struct Case {
    std::string frame, answer;
  } cases[] = {
      {R"({"t":"ping"})", R"({"t":"pong"})"},
      {R"({"t":"nope","id":"x"})", R"({"t":"error","code":"bad_request","message":"unknown frame type nope","id":"x"})"},
      {R"({"id":"y"})", R"({"t":"error","code":"bad_request","message":"unknown frame type ","id":"y"})"},
      {"not json", R"({"t":"error","code":"bad_request","message":"frame is not JSON"})"},
      {R"({"t":"auth","token":"x"})", R"({"t":"error","code":"bad_request","message":"already authenticated"})"},
      {R"({"t":"kill"})", R"({"t":"error","code":"bad_request","message":"kill needs id"})"},
      {R"({"t":"detach","id":"t9"})", R"({"t":"detached","id":"t9"})"},
      {R"({"t":"sub","topics":["tabs","tabs",3]})", R"({"t":"subscribed","topics":["tabs"]})"},
  };
  for (const auto& k : cases) EXPECT_EQ(c.frame(k.frame), k.answer) << k.frame;
  // A binary frame that is not 0x01-framed.
  c.ws.binary(true);
  beast::error_code ec;
  c.ws.write(asio::buffer(std::string("\x02\x00", 2)), ec);
  auto bad = c.next();
  ASSERT_TRUE(bad);
  EXPECT_EQ(json::write(*bad), R"({"t":"error","code":"bad_request","message":"binary frame is not 0x01-framed"})");

  // The grant's last use is noted.
  json::Value grants = s.poll("/api/remote/grants", [&](const json::Value& v) {
    const json::Value* list = v.find("grants");
    return list && list->is_array() && !list->get_array()->empty() && kf::num((*list->get_array())[0], "lastSeenAt") > 0;
  });
  EXPECT_GT(kf::num((*kf::member(grants, "grants").get_array())[0], "lastSeenAt"), 0) << json::write(grants);

  // Revoking the grant closes its connection 4003 "revoked"; its token
  // opens no new one.
  kf::Answer revoked = s.call("DELETE", "/api/remote/grants/" + gid);
  ASSERT_EQ(revoked.status, 200u) << revoked.body;
  EXPECT_EQ(close_of(c), "4003 revoked");
  Client again(sp);
  ASSERT_TRUE(again.open);
  again.send(R"({"t":"auth","token":")" + token + R"("})");
  EXPECT_EQ(close_of(again), "4001 unauthenticated");
}

TEST(RemoteWsOnKivd, FirstFramesAndCredentialsThatAreRefused) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  const std::uint16_t sp = kf::free_port();
  ASSERT_EQ(s.call("PUT", "/api/remote/serve", R"({"enabled":true,"port":)" + std::to_string(sp) + "}").status, 200u);
  const std::string machine = kf::kToken;
  const std::string terminal = s.terminal_credential();
  ASSERT_FALSE(terminal.empty());
  struct Case {
    std::string what;
    std::uint16_t port;
    std::string first, outcome;
  } cases[] = {
      {"hello first", sp, R"({"t":"hello"})", "4001 unauthenticated"},
      {"no credential", sp, R"({"t":"auth"})", "4001 unauthenticated"},
      {"blank token, no jwt", sp, R"({"t":"auth","token":"  "})", "4001 unauthenticated"},
      {"a jwt with no verifier", sp, R"({"t":"auth","jwt":"a.b.c"})", "4001 unauthenticated"},
      {"not an object", sp, R"([1])", "4001 unauthenticated"},
      {"machine token through the serve listener", sp, R"({"t":"auth","token":")" + machine + R"("})",
       "4001 unauthenticated"},
      {"terminal credential through the serve listener", sp, R"({"t":"auth","token":")" + terminal + R"("})",
       "4001 unauthenticated"},
      {"terminal credential on this machine", s.port, R"({"t":"auth","token":")" + terminal + R"("})",
       "4001 unauthenticated"},
      {"a made-up grant token", sp, R"({"t":"auth","token":"kivr_abcdefgh_)" + std::string(40, 'a') + R"("})",
       "4001 unauthenticated"},
  };
  for (const auto& k : cases) {
    Client c(k.port);
    ASSERT_TRUE(c.open) << k.what;
    c.send(k.first);
    EXPECT_EQ(close_of(c), k.outcome) << k.what;
  }
  // The machine token is the owner's on this machine's own listener.
  Client owner(s.port);
  ASSERT_TRUE(owner.open);
  auto ready = owner.frame(R"({"t":"auth","token":")" + machine + R"("})");
  EXPECT_NE(ready.find(R"("seat":"owner")"), std::string::npos) << ready;
  // 64 open connections through the serve listener; the 65th is refused
  // 1013 "over capacity", and one that closes makes room.
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<Client>(sp));
    ASSERT_TRUE(held.back()->open) << i;
  }
  Client over(sp);
  ASSERT_TRUE(over.open);
  EXPECT_EQ(close_of(over), "1013 over capacity");
  // Connections of this machine's own listener are counted apart.
  auto local = owner_client(s.port);
  EXPECT_TRUE(local);
  held.front()->send(R"({"t":"hello"})");
  EXPECT_EQ(close_of(*held.front()), "4001 unauthenticated");
  held.erase(held.begin());
  bool room = false;
  for (int i = 0; i < 50 && !room; ++i) {
    Client next(sp);
    next.send(R"({"t":"hello"})");
    room = close_of(next) == "4001 unauthenticated";
    if (!room) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(room);

  // A plain GET of the route is no upgrade.
  kf::Answer plain = s.call("GET", "/api/remote/ws");
  EXPECT_EQ(plain.status, 426u) << plain.body;
}

namespace {

// Reads frames until the output of `id` (its binary frames, gathered in
// `seen`) holds `want`; false when the connection ends first.
bool output_until(Client& c, const std::string& id, const std::string& want, std::string& seen) {
  for (;;) {
    auto got = c.raw();
    if (!got) return false;
    const std::string& f = *got;
    if (c.ws.got_text()) continue;
    if (f.size() < 2 || f[0] != '\x01' || f.substr(2, static_cast<unsigned char>(f[1])) != id) continue;
    seen += f.substr(2 + static_cast<unsigned char>(f[1]));
    if (seen.find(want) != std::string::npos) return true;
  }
}

// The next text frame that holds `want`, binary frames skipped; empty when
// the connection ends first.
std::string text_until(Client& c, const std::string& want) {
  for (;;) {
    auto f = c.raw();
    if (!f) return {};
    if (c.ws.got_text() && f->find(want) != std::string::npos) return *f;
  }
}

void type(Client& c, const std::string& id, const std::string& bytes) {
  std::string f("\x01", 1);
  f.push_back(static_cast<char>(id.size()));
  f += id + bytes;
  beast::error_code ec;
  c.ws.binary(true);
  c.ws.write(asio::buffer(f), ec);
}

}  // namespace

TEST(RemoteWsOnKivd, AttachTypeKillAndTheOtherTypistWaits) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto made = s.call("POST", "/api/terminals", R"({"command":["cat"]})");
  ASSERT_TRUE(made.status == 200u || made.status == 201u) << made.body;
  const std::string id = kf::str(kf::member(made.json(), "terminal"), "pty");
  ASSERT_FALSE(id.empty()) << made.body;

  Client a(s.port), b(s.port);
  ASSERT_TRUE(a.open && b.open);
  const std::string auth = R"({"t":"auth","token":")" + std::string(kf::kToken) + R"("})";
  ASSERT_NE(a.frame(auth).find("ready"), std::string::npos);
  ASSERT_NE(b.frame(auth).find("ready"), std::string::npos);
  auto attached = a.frame(R"({"t":"attach","id":")" + id + R"(","cols":100,"rows":30})");
  EXPECT_NE(attached.find(R"("t":"attached","id":")" + id + "\""), std::string::npos) << attached;
  EXPECT_EQ(a.frame(R"({"t":"attach","id":"no-such"})"),
            R"({"t":"error","code":"not_found","message":"no such terminal: no-such","id":"no-such"})");

  // The first typist's bytes reach the program (cat echoes them); the
  // second one's, sent at once after, are dropped while the first was
  // typing less than 2 s ago.
  type(a, id, "first-line\n");
  std::string seen;
  ASSERT_TRUE(output_until(a, id, "first-line", seen));
  type(b, id, "intruder\n");
  type(a, id, "second-line\n");
  ASSERT_TRUE(output_until(a, id, "second-line", seen));
  EXPECT_EQ(seen.find("intruder"), std::string::npos) << seen;

  // Detach stops the output; attach again, then kill: "killed", and the
  // terminal is gone.
  EXPECT_EQ(a.frame(R"({"t":"detach","id":")" + id + R"("})"), R"({"t":"detached","id":")" + id + R"("})");
  ASSERT_NE(a.frame(R"({"t":"attach","id":")" + id + R"("})").find("attached"), std::string::npos);
  a.send(R"({"t":"kill","id":")" + id + R"("})");
  EXPECT_EQ(text_until(a, "killed"), R"({"t":"killed","id":")" + id + R"("})");
  kf::Answer after = s.call("GET", "/api/remote/ptys");
  EXPECT_EQ(after.body.find(id), std::string::npos) << after.body;
}

TEST(RemoteWsOnKivd, SubscribedTopicsCarryWindowEventsAndTabReports) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})", "ui")->status, 200u);
  Client c(s.port), quiet(s.port);
  ASSERT_TRUE(c.open && quiet.open);
  const std::string auth = R"({"t":"auth","token":")" + std::string(kf::kToken) + R"("})";
  ASSERT_NE(c.frame(auth).find("ready"), std::string::npos);
  ASSERT_NE(quiet.frame(auth).find("ready"), std::string::npos);
  EXPECT_EQ(c.frame(R"({"t":"sub","topics":["center-tab","tabs"]})"),
            R"({"t":"subscribed","topics":["center-tab","tabs"]})");
  EXPECT_EQ(quiet.frame(R"({"t":"sub","topics":["projects"]})"), R"({"t":"subscribed","topics":["projects"]})");

  // An open request goes to the window (none here: 409) and to the
  // subscribers of "center-tab" with its full name.
  kf::Answer open = s.call("POST", "/api/projects/p1/center-tabs", R"({"kind":"browser","url":"https://example.org"})");
  EXPECT_EQ(open.status, 409u) << open.body;
  auto ev = c.next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(kf::str(*ev, "topic"), "center-tab") << json::write(*ev);
  EXPECT_EQ(kf::str(*ev, "name"), "center-tab://open");
  EXPECT_EQ(kf::str(kf::member(*ev, "payload"), "projectId"), "p1");

  // A window's report that changes the tabs: "tabs" of the project.
  kf::Answer rep = s.call("POST", "/api/projects/p1/center-tabs/report",
                          R"({"workspaceKey":"w1","projectId":"p1","tabs":[{"id":"t1","kind":"run","title":"dev"}]})");
  ASSERT_EQ(rep.status, 200u) << rep.body;
  auto tabs = c.next();
  ASSERT_TRUE(tabs);
  EXPECT_EQ(kf::str(*tabs, "topic"), "tabs") << json::write(*tabs);
  EXPECT_EQ(kf::str(*tabs, "projectId"), "p1");

  // The other connection heard neither: its next frame is its own pong.
  EXPECT_EQ(quiet.frame(R"({"t":"ping"})"), R"({"t":"pong"})");
}

namespace {

// The next text frame whose "t" is `type`, others skipped; none when the
// connection ends first.
std::optional<json::Value> next_of(Client& c, const std::string& type) {
  for (;;) {
    auto v = c.next();
    if (!v) return std::nullopt;
    if (kf::str(*v, "t") == type) return v;
  }
}

}  // namespace

TEST(RemoteWsOnKivd, TheChangeFeedResumesOrSaysWhyNot) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto owned = owner_client(s.port);
  ASSERT_TRUE(owned);
  Client* c = owned.get();

  c->send(R"({"t":"watch"})");
  auto first = next_of(*c, "watching");
  ASSERT_TRUE(first);
  EXPECT_EQ(json::write(kf::member(*first, "resumed")), "false");
  EXPECT_EQ(json::write(kf::member(*first, "snapshot")), "true");
  EXPECT_EQ(kf::str(*first, "gap"), "first");
  const std::string epoch = kf::str(*first, "epoch");
  EXPECT_EQ(kf::str(*first, "bootId"), epoch);
  const auto seq = kf::num(*first, "seq");

  // A change after the cursor comes as a "changes" batch from it.
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})", "ui")->status, 200u);
  auto changes = next_of(*c, "changes");
  ASSERT_TRUE(changes);
  EXPECT_EQ(kf::num(*changes, "from"), seq);
  EXPECT_GT(kf::num(*changes, "to"), seq);
  EXPECT_EQ(kf::str(*changes, "epoch"), epoch);
  ASSERT_TRUE(kf::member(*changes, "events").is_array());
  EXPECT_FALSE(kf::member(*changes, "events").get_array()->empty());
  const auto to = kf::num(*changes, "to");

  struct Case {
    std::string frame, gap;
  } cases[] = {
      {R"({"t":"watch","epoch":"another-run","since":1})", "restart"},
      {R"({"t":"watch","epoch":")" + epoch + R"(","since":)" + std::to_string(to + 1000) + "}", "ahead"},
      {R"({"t":"watch","epoch":")" + epoch + R"("})", "first"},
  };
  for (const auto& k : cases) {
    c->send(k.frame);
    auto w = next_of(*c, "watching");
    ASSERT_TRUE(w) << k.frame;
    EXPECT_EQ(kf::str(*w, "gap"), k.gap) << k.frame;
  }
  // Resuming at a cursor the journal holds: no gap, no snapshot.
  c->send(R"({"t":"watch","epoch":")" + epoch + R"(","since":)" + std::to_string(seq) + "}");
  auto resumed = next_of(*c, "watching");
  ASSERT_TRUE(resumed);
  EXPECT_EQ(json::write(kf::member(*resumed, "resumed")), "true");
  EXPECT_EQ(kf::member(*resumed, "gap").is_null(), true);
  auto again = next_of(*c, "changes");
  ASSERT_TRUE(again);
  EXPECT_EQ(kf::num(*again, "from"), seq);
}

TEST(RemoteWsOnKivd, TerminalEventsFollowTheFilterFromNow) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto owned = owner_client(s.port);
  ASSERT_TRUE(owned);
  Client* c = owned.get();

  auto bad = c->frame(R"({"t":"terminals","events":" created , exit"})");
  EXPECT_NE(bad.find(R"("code":"bad_request","message":"unknown event type 'exit' (one of: created, restarted, exited,)"),
            std::string::npos)
      << bad;

  // Without "since" the first frame comes at once, with nothing new.
  c->send(R"({"t":"terminals","events":"created, ,closed"})");
  auto first = next_of(*c, "terminal-events");
  ASSERT_TRUE(first);
  EXPECT_TRUE(kf::member(*first, "events").get_array()->empty()) << json::write(*first);

  auto made = s.call("POST", "/api/terminals", R"({"command":["cat"]})");
  ASSERT_TRUE(made.status == 200u || made.status == 201u) << made.body;
  const std::string id = kf::str(kf::member(made.json(), "terminal"), "pty");
  auto created = next_of(*c, "terminal-events");
  ASSERT_TRUE(created);
  const json::Value& events = kf::member(*created, "events");
  ASSERT_FALSE(events.get_array()->empty()) << json::write(*created);
  EXPECT_NE(json::write(events).find(id), std::string::npos) << json::write(*created);
  EXPECT_GT(kf::num(*created, "next"), kf::num(*first, "next"));
}

TEST(RemoteWsOnKivd, SpawnStartsAndAttachesOrSaysWhyNot) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto owned = owner_client(s.port);
  ASSERT_TRUE(owned);
  Client* c = owned.get();

  const std::string unknown = c->frame(R"({"t":"spawn","id":"r1","profile":"nope"})");
  EXPECT_EQ(unknown.rfind(R"({"t":"error","code":"refused","message":"no terminal profile 'nope'. Known: shell, )", 0), 0u)
      << unknown;
  EXPECT_NE(unknown.find(R"(","id":"r1"})"), std::string::npos) << unknown;
  auto no_profile = c->frame(R"({"t":"spawn","id":"r2"})");
  EXPECT_NE(no_profile.find(R"("code":"bad_request")"), std::string::npos) << no_profile;

  c->send(R"({"t":"spawn","id":"r3","profile":"shell","cols":90,"rows":20})");
  auto spawned = next_of(*c, "spawned");
  ASSERT_TRUE(spawned);
  EXPECT_EQ(kf::str(*spawned, "id"), "r3");
  EXPECT_EQ(kf::str(kf::member(*spawned, "session"), "id"), "r3");
  auto attached = next_of(*c, "attached");
  ASSERT_TRUE(attached);
  EXPECT_EQ(kf::str(*attached, "id"), "r3");
  // The shell takes what is typed.
  type(*c, "r3", "echo remote-$((40+2))\n");
  std::string seen;
  EXPECT_TRUE(output_until(*c, "r3", "remote-42", seen)) << seen;
  c->send(R"({"t":"kill","id":"r3"})");
  EXPECT_EQ(text_until(*c, "killed"), R"({"t":"killed","id":"r3"})");
}
