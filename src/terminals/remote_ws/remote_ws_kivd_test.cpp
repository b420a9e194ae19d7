// The remote clients' WebSocket on the real program: a grant's connection
// through the serve listener, its answers, the close of a revoked grant,
// and the first frames and credentials that are refused.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <mutex>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/sanitizers.hpp"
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
  EXPECT_EQ(kf::str(*tabs, "workspaceKey"), "w1");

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

namespace {

std::string be_bytes(std::uint64_t v, int n) {
  std::string out;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}
std::string video_packet(std::uint64_t flags, std::uint64_t pts, const std::string& payload) {
  return be_bytes(flags | pts, 8) + be_bytes(payload.size(), 4) + payload;
}
constexpr std::uint64_t kConfigFlag = 1ull << 63, kKeyFlag = 1ull << 62;

// A phone behind a fake adb: the SDK's adb logs its arguments, runs a
// stand-in device server and notes each "forward" port; this test then
// listens on that port itself as the device server's video socket (the
// dummy byte, the codec meta, a configuration and a key frame, then what
// the test sends).
struct Phone {
  rez::testing::TempDir dir;
  std::mutex mu;
  std::vector<int> sockets;  // under mu
  std::atomic<bool> done{false};
  std::thread tunnels;
  std::filesystem::path f() const { return dir / "f"; }

  Phone() {
    std::filesystem::create_directories(f());
    const auto adb = dir / "sdk/platform-tools/adb";
    rez::testing::write_file(adb, "#!/bin/sh\nF='" + f().string() + "'\necho \"adb $*\" >> \"$F/log\"\n" +
                                      "case \"$3 $4\" in\n"
                                      "  \"forward --remove\") ;;\n"
                                      "  forward\\ tcp:*) echo \"${4#tcp:}\" >> \"$F/ports\" ;;\n"
                                      "  shell\\ CLASSPATH=*) echo $$ > \"$F/server.pid\"; exec sleep 300 ;;\n"
                                      "esac\nexit 0\n");
    ::chmod(adb.c_str(), 0755);
    rez::testing::write_file(dir / "sdk/emulator/emulator", "#!/bin/sh\nexit 0\n");
    ::chmod((dir / "sdk/emulator/emulator").c_str(), 0755);
    tunnels = std::thread([this] { serve_tunnels(); });
  }
  ~Phone() {
    done = true;
    tunnels.join();
    for (int fd : sockets) ::close(fd);
  }
  // Listens on each port adb was asked to forward and plays the device on
  // the one connection that comes.
  void serve_tunnels() {
    std::set<int> seen;
    std::vector<int> listening;
    while (!done) {
      std::istringstream lines(std::filesystem::exists(f() / "ports") ? rez::testing::read_file(f() / "ports") : "");
      for (std::string line; std::getline(lines, line);) {
        const int port = std::atoi(line.c_str());
        if (port <= 0 || !seen.insert(port).second) continue;
        const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(l, 1) == 0) listening.push_back(l);
        else ::close(l);
      }
      for (auto it = listening.begin(); it != listening.end();) {
        const int fd = ::accept4(*it, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          ++it;
          continue;
        }
        const std::string head = std::string(1, '\0') + "h264" + be_bytes(1080, 4) + be_bytes(2400, 4) +
                                 video_packet(kConfigFlag, 0, "sps") + video_packet(kKeyFlag, 5, "idr");
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        {
          std::lock_guard<std::mutex> l(mu);
          sockets.push_back(fd);
        }
        ::close(*it);
        it = listening.erase(it);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int l : listening) ::close(l);
  }
  std::map<std::string, std::string> env() const { return {{"ANDROID_HOME", (dir / "sdk").string()}}; }
  // The server file in the managed Android folder of kivd's home.
  static std::filesystem::path jar(const kf::Served& s) {
    return s.home.dir / "home/.local/share/rez-zevireru/android/scrcpy/scrcpy-server-v2.4.jar";
  }
  static void install_jar(const kf::Served& s) {
    rez::testing::write_file(jar(s), "jar");
    ::chmod(jar(s).c_str(), 0644);
  }
  std::string log() const { return std::filesystem::exists(f() / "log") ? rez::testing::read_file(f() / "log") : ""; }
  // Sends the bytes whole on every device socket (blocking sockets: a
  // slow reader holds the sender, as a real device's would).
  void send(const std::string& bytes) {
    std::lock_guard<std::mutex> l(mu);
    for (int fd : sockets)
      for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
  }
};

struct Frame {
  bool binary = false;
  std::string data;
  // A video frame's kind byte and payload (after the 8-byte stamp).
  int kind(std::string_view serial) const { return static_cast<unsigned char>(data.at(2 + serial.size())); }
  std::string payload(std::string_view serial) const { return data.substr(11 + serial.size()); }
};
std::optional<Frame> frame_of(Client& c) {
  auto f = c.raw();
  if (!f) return std::nullopt;
  return Frame{!c.ws.got_text(), std::move(*f)};
}
std::string texts(Client& c, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    auto f = frame_of(c);
    out += !f ? "(closed)\n" : f->binary ? "(binary)\n" : f->data + "\n";
  }
  return out;
}

bool process_alive(pid_t p) {
  std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
  std::string all;
  if (!std::getline(stat, all)) return false;
  auto close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() || all[close + 2] != 'Z';
}

std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// kivd's log so far: its standard error and its log folder.
std::string kivd_log(const kf::Served& s) {
  std::string all = s.k.err();
  if (std::filesystem::exists(s.home.dir / "logs"))
    for (const auto& f : std::filesystem::recursive_directory_iterator(s.home.dir / "logs"))
      if (f.is_regular_file()) all += rez::testing::read_file(f.path());
  return all;
}

}  // namespace

TEST(RemoteWsOnKivd, APhoneScreenIsOneStreamSharedByItsWatchers) {
  Phone phone;
  kf::Served s(phone.env());
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto a = owner_client(s.port);
  auto b = owner_client(s.port);
  ASSERT_TRUE(a && b);
  const std::string serial = "emulator-5554";

  // Refusals: no serial; no server file (pointing at the still screen).
  EXPECT_EQ(a->frame(R"({"t":"scrcpy-start"})"),
            R"({"t":"error","code":"bad_request","message":"scrcpy-start needs serial"})");
  EXPECT_EQ(a->frame(R"({"t":"scrcpy-start","serial":"emulator-5554"})"),
            R"({"t":"error","code":"refused","message":"the scrcpy server is not installed — the 4 fps screen stream still works","id":"emulator-5554"})");
  Phone::install_jar(s);

  // The first watcher starts the device server with its numbers held to
  // their bounds, and gets the format, then the configuration and key frames.
  a->send(R"({"t":"scrcpy-start","serial":"emulator-5554","maxSize":100,"bitRate":0,"maxFps":120})");
  EXPECT_EQ(texts(*a, 2), R"({"t":"scrcpy-started","serial":"emulator-5554","codec":null,"width":null,"height":null})"
                          "\n"
                          R"({"t":"scrcpy-started","serial":"emulator-5554","codec":"h264","width":1080,"height":2400})"
                          "\n")
      << phone.log();
  auto sps = frame_of(*a), idr = frame_of(*a);
  ASSERT_TRUE(sps && idr && sps->binary && idr->binary);
  EXPECT_EQ(sps->data.substr(0, 2 + serial.size()), std::string("\x02\x0d", 2) + serial);
  EXPECT_EQ(sps->kind(serial), 0);
  EXPECT_EQ(sps->payload(serial), "sps");
  EXPECT_EQ(idr->kind(serial), 1);
  EXPECT_EQ(idr->data.substr(3 + serial.size(), 8), be_bytes(5, 8));
  const std::string log = phone.log();
  EXPECT_NE(log.find("max_size=240 video_bit_rate=500000 max_fps=60 "), std::string::npos) << log;
  EXPECT_NE(log.find("audio=false control=false"), std::string::npos) << log;

  // The second watcher joins the running stream: the format and the cached
  // configuration packet at once, no second device server.
  b->send(R"({"t":"scrcpy-start","serial":"emulator-5554"})");
  EXPECT_EQ(texts(*b, 1), R"({"t":"scrcpy-started","serial":"emulator-5554","codec":"h264","width":1080,"height":2400})"
                          "\n");
  auto cached = frame_of(*b);
  ASSERT_TRUE(cached && cached->binary);
  EXPECT_EQ(cached->kind(serial), 0);
  EXPECT_EQ(count_of(phone.log(), "app_process"), 1u);

  // Both get the next frame; the first leaves and the second goes on.
  phone.send(video_packet(0, 9, "p1"));
  for (Client* c : {a.get(), b.get()}) {
    auto p = frame_of(*c);
    ASSERT_TRUE(p && p->binary);
    EXPECT_EQ(p->kind(serial), 2);
    EXPECT_EQ(p->payload(serial), "p1");
  }
  EXPECT_EQ(a->frame(R"({"t":"scrcpy-stop","serial":"emulator-5554"})"), R"({"t":"scrcpy-stopped","serial":"emulator-5554"})");
  phone.send(video_packet(0, 10, "p2"));
  auto p2 = frame_of(*b);
  ASSERT_TRUE(p2 && p2->binary);
  EXPECT_EQ(p2->payload(serial), "p2");
  EXPECT_EQ(a->frame(R"({"t":"ping"})"), R"({"t":"pong"})") << "a watcher that left gets no frames";

  // The last one leaves: the device server ends and the tunnel goes.
  const auto server = static_cast<pid_t>(std::stol(rez::testing::read_file(phone.f() / "server.pid")));
  EXPECT_TRUE(process_alive(server));
  EXPECT_EQ(b->frame(R"({"t":"scrcpy-stop","serial":"emulator-5554"})"), R"({"t":"scrcpy-stopped","serial":"emulator-5554"})");
  for (int i = 0; i < 250 && process_alive(server); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(process_alive(server)) << "the device server outlived its last watcher";
  // The tunnel's port: cleared before the forward and removed at the end.
  std::smatch m;
  const std::string before = phone.log();
  ASSERT_TRUE(std::regex_search(before, m, std::regex(" forward (tcp:[0-9]+) localabstract:scrcpy_[0-9a-f]{8}\n")));
  const std::string remove = "forward --remove " + m[1].str() + "\n";
  for (int i = 0; i < 250 && count_of(phone.log(), remove) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(count_of(phone.log(), remove), 2u) << phone.log();
  // A stop of a device this connection does not watch still answers.
  EXPECT_EQ(b->frame(R"({"t":"scrcpy-stop","serial":"nobody"})"), R"({"t":"scrcpy-stopped","serial":"nobody"})");
}

TEST(RemoteWsOnKivd, ASlowWatcherLosesOnlyOrdinaryFrames) {
  Phone phone;
  kf::Served s(phone.env());
  ASSERT_TRUE(s.healthy) << s.k.err();
  Phone::install_jar(s);
  auto slow = owner_client(s.port);
  auto quick = owner_client(s.port);
  ASSERT_TRUE(slow && quick);
  const std::string serial = "emulator-5554";
  // Both watch: the format twice and the first two frames for the first,
  // the format and the cached configuration for the second.
  slow->send(R"({"t":"scrcpy-start","serial":"emulator-5554"})");
  ASSERT_NE(texts(*slow, 4).find(R"("codec":"h264")"), std::string::npos);
  quick->send(R"({"t":"scrcpy-start","serial":"emulator-5554"})");
  ASSERT_NE(texts(*quick, 2).find(R"("codec":"h264")"), std::string::npos);

  // A burst far larger than the sockets hold, a key frame every 50, then a
  // last key frame; the slow one reads nothing until the quick one has it
  // all (so the service has handed every frame to both).
  constexpr int kFrames = 300;
  const std::string big(128 * 1024, 'x');
  std::string burst;
  for (int i = 0; i < kFrames; ++i) burst += video_packet(i % 50 == 0 ? kKeyFlag : 0, 100 + i, big);
  burst += video_packet(kKeyFlag, 999, "end");
  phone.send(burst);
  auto read_to_end = [&](Client& c, int& keys, int& others) {
    for (;;) {
      auto f = frame_of(c);
      if (!f) return false;
      if (!f->binary) continue;
      if (f->payload(serial) == "end") return true;
      (f->kind(serial) == 1 ? keys : others) += 1;
    }
  };
  int quick_keys = 0, quick_others = 0;
  ASSERT_TRUE(read_to_end(*quick, quick_keys, quick_others));
  EXPECT_EQ(quick_keys, kFrames / 50);
  int keys = 0, others = 0;
  ASSERT_TRUE(read_to_end(*slow, keys, others));
  EXPECT_EQ(keys, kFrames / 50) << "a key frame was dropped";
  const int dropped = kFrames - kFrames / 50 - others;
  EXPECT_GT(dropped, 0) << "the slow watcher was sent every frame";

  // Its forwarder ends with the stop and logs what it dropped.
  EXPECT_EQ(slow->frame(R"({"t":"scrcpy-stop","serial":"emulator-5554"})"), R"({"t":"scrcpy-stopped","serial":"emulator-5554"})");
  const std::string line = "emulator-5554: dropped " + std::to_string(dropped) + " late frames for a slow seat";
  for (int i = 0; i < 250 && kivd_log(s).find(line) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(kivd_log(s).find(line), std::string::npos) << line;

  // The quick one's connection ends without a stop: the stream goes with it.
  const auto server = static_cast<pid_t>(std::stol(rez::testing::read_file(phone.f() / "server.pid")));
  quick.reset();
  for (int i = 0; i < 250 && process_alive(server); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(process_alive(server)) << "the device server outlived its last connection";
}

namespace {

// The output bytes of `id` in one binary frame; none for any other frame.
std::optional<std::string> output_of(const std::string& f, const std::string& id) {
  if (f.size() < 2 || f[0] != '\x01' || f.substr(2, static_cast<unsigned char>(f[1])) != id) return std::nullopt;
  return f.substr(2 + static_cast<unsigned char>(f[1]));
}

// The resident set of a process in bytes (0 when it cannot be read).
std::uint64_t resident_bytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

}  // namespace

TEST(RemoteWsOnKivd, TerminalOutputHidesVaultValuesAndFollowsTheClientsAcknowledgements) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  const std::string secret = "sk-remote-stream-5521";
  ASSERT_EQ(s.call("POST", "/api/vault", R"({"name":"token","service":"stripe","value":")" + secret + R"("})").status,
            200u);
  auto owned = owner_client(s.port);
  ASSERT_TRUE(owned);
  Client& c = *owned;

  // A value typed in two pieces (cat echoes each as it comes, then the
  // line) reaches the client hidden, in the stream and on the screen.
  auto made = s.call("POST", "/api/terminals", R"({"command":["cat"]})");
  ASSERT_TRUE(made.status == 200u || made.status == 201u) << made.body;
  const std::string id = kf::str(kf::member(made.json(), "terminal"), "pty");
  ASSERT_NE(c.frame(R"({"t":"attach","id":")" + id + R"("})").find("attached"), std::string::npos);
  type(c, id, "key=" + secret.substr(0, 9));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  type(c, id, secret.substr(9) + " end\n");
  std::string seen;
  ASSERT_TRUE(output_until(c, id, "key=[vault:redacted] end\r\nkey=[vault:redacted] end", seen)) << seen;
  EXPECT_EQ(seen.find(secret.substr(0, 12)), std::string::npos) << seen;
  const std::string screen = s.call("GET", "/api/terminals/" + id + "/screen").body;
  EXPECT_NE(screen.find("key=[vault:redacted] end"), std::string::npos) << screen;
  EXPECT_EQ(screen.find(secret), std::string::npos) << screen;
  const std::string pane = s.call("GET", "/api/agents/panes/" + id + "/output").body;
  EXPECT_NE(pane.find("key=[vault:redacted] end"), std::string::npos) << pane;
  EXPECT_EQ(pane.find(secret), std::string::npos) << pane;
  // The screen keeps what the program wrote; a search or a wait that finds
  // the line answers it hidden too.
  const std::string found = s.call("GET", "/api/terminals/" + id + "/search?q=key%3D").body;
  EXPECT_NE(found.find("key=[vault:redacted] end"), std::string::npos) << found;
  EXPECT_EQ(found.find(secret.substr(0, 12)), std::string::npos) << found;
  const std::string waited = s.call("POST", "/api/terminals/" + id + "/wait", R"({"for":"match","match":"key="})").body;
  EXPECT_NE(waited.find("\"matched\""), std::string::npos) << waited;
  EXPECT_EQ(waited.find(secret.substr(0, 12)), std::string::npos) << waited;
  c.send(R"({"t":"kill","id":")" + id + R"("})");
  EXPECT_FALSE(text_until(c, "killed").empty());

  // With flow control the output stops once 512 KiB wait for their
  // acknowledgement, and an acknowledgement lets the rest through.
  const std::size_t total = 3'000'000;
  auto big = s.call("POST", "/api/terminals",
                    R"({"command":["sh","-c","stty -opost; read go; head -c )" + std::to_string(total) +
                        R"( /dev/zero | tr '\\0' x; echo; echo all-out; exec sleep 600"]})");
  ASSERT_TRUE(big.status == 200u || big.status == 201u) << big.body;
  const std::string bid = kf::str(kf::member(big.json(), "terminal"), "pty");
  ASSERT_NE(c.frame(R"({"t":"attach","id":")" + bid + R"(","flow":true})").find("attached"), std::string::npos);
  // The program writes once attached: what it wrote before would be only
  // on the screen, not in this attachment's stream.
  type(c, bid, "go\n");
  // A ping's pong comes after every output frame queued before it.
  std::size_t got = 0;
  std::string tail;
  const auto read_to_pong = [&] {
    c.send(R"({"t":"ping"})");
    for (;;) {
      auto f = c.raw();
      if (!f) return false;
      if (c.ws.got_text()) {
        if (f->find(R"("t":"pong")") != std::string::npos) return true;
        continue;
      }
      if (auto out = output_of(*f, bid)) {
        got += out->size();
        tail += *out;
        if (tail.size() > 64) tail.erase(0, tail.size() - 64);
      }
    }
  };
  std::this_thread::sleep_for(std::chrono::seconds(1));  // below the 5 s after which silence is forgiven
  ASSERT_TRUE(read_to_pong());
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, std::size_t{524288 + 16384});
  EXPECT_EQ(tail.find("all-out"), std::string::npos);
  // Each acknowledgement frees the window again, until all is out.
  std::size_t acked = 0;
  for (int i = 0; i < 200 && tail.find("all-out") == std::string::npos; ++i) {
    c.send(R"({"t":"ack","id":")" + bid + R"(","bytes":)" + std::to_string(got - acked) + "}");
    acked = got;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(read_to_pong());
  }
  EXPECT_NE(tail.find("all-out"), std::string::npos) << got;
  EXPECT_GE(got, total);
  c.send(R"({"t":"kill","id":")" + bid + R"("})");
}

// 64 MiB of a terminal's output reach an attached client whole, and the
// service does not hold what passes through it: its resident set grows by
// far less than the stream while the client reads.
TEST(RemoteWsOnKivd, SixtyFourMebibytesOfOutputArriveWholeInBoundedMemory) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  constexpr std::uint64_t kBytes = 64ull << 20;
  // The program waits for a line, then writes the stream and an end mark.
  const std::string script =
      "read go; head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\000' x; printf END";
  auto made = s.call("POST", "/api/terminals", R"({"command":["sh","-c",)" + json::write(json::Value(script)) + "]}");
  ASSERT_TRUE(made.status == 200u || made.status == 201u) << made.body;
  const std::string id = kf::str(kf::member(made.json(), "terminal"), "pty");
  ASSERT_FALSE(id.empty()) << made.body;

  auto c = owner_client(s.port);
  ASSERT_TRUE(c);
  ASSERT_NE(c->frame(R"({"t":"attach","id":")" + id + R"("})").find("attached"), std::string::npos);
  const std::uint64_t before = resident_bytes(s.k.pid());
  ASSERT_GT(before, 0u);
  type(*c, id, "go\n");

  std::uint64_t xs = 0, frames = 0, peak = before;
  std::string tail;  // the last bytes seen, for the end mark
  bool ended = false;
  while (!ended) {
    auto got = c->raw();
    ASSERT_TRUE(got) << "the connection ended after " << xs << " bytes";
    if (c->ws.got_text()) continue;
    const std::string& f = *got;
    if (f.size() < 2 || f[0] != '\x01' || f.substr(2, static_cast<unsigned char>(f[1])) != id) continue;
    const std::string_view out = std::string_view(f).substr(2 + static_cast<unsigned char>(f[1]));
    xs += static_cast<std::uint64_t>(std::count(out.begin(), out.end(), 'x'));
    // The end mark may come in one piece with what the terminal writes
    // after it (its modes reset at the exit), so it is looked for before
    // the tail is cut.
    const std::string joined = tail + std::string(out);
    ended = joined.find("END") != std::string::npos;
    tail = joined.substr(std::max<std::size_t>(joined.size(), 16) - 16);
    if (++frames % 256 == 0) peak = std::max(peak, resident_bytes(s.k.pid()));
  }
  peak = std::max(peak, resident_bytes(s.k.pid()));
  EXPECT_EQ(xs, kBytes) << "in " << frames << " frames";
#ifndef REZ_ADDRESS_SANITIZER
  // (The address sanitizer's quarantine keeps freed frames, so its resident set says nothing here.)
  EXPECT_LT(peak - before, 32u << 20) << "resident " << before << " -> peak " << peak;
#endif
}
