// The service program end to end: the real kivd binary started as a child
// with its own HOME and XDG folders, spoken to over real sockets (the tests
// here hold connections open, send half heads or serve the program).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/sanitizers.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"
#include "kivd.hpp"

using namespace rez;
using namespace rez::kivd_fixture;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Raises this process's soft descriptor limit to at least `need` (with
// room to spare) where the hard limit allows; false when it cannot.
bool raise_descriptors(rlim_t need) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < need) {
    rlimit want = own;
    want.rlim_cur = std::min<rlim_t>(own.rlim_max, need + 200);
    ::setrlimit(RLIMIT_NOFILE, &want);
    ::getrlimit(RLIMIT_NOFILE, &own);
  }
  return own.rlim_cur >= need;
}

// A request the service is still reading: its head announces a large body,
// the service has said "100 Continue" (so it has admitted the request and
// is reading the body), and only part of the body has been sent. The
// socket stays open for the life of this value.
struct HeldRequest {
  asio::io_context io;
  tcp::socket sock{io};
  std::string error;  // empty once the request is held

  explicit HeldRequest(std::uint16_t port) {
    try {
      sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
      std::string head = std::string("POST /api/diag/malloc-trim HTTP/1.1\r\nHost: 127.0.0.1\r\nx-rez-token: ") +
                         kToken +
                         "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n"
                         "Expect: 100-continue\r\n\r\n";
      asio::write(sock, asio::buffer(head));
      std::string seen;
      char c;
      while (!seen.ends_with("\r\n\r\n") && seen.size() < 4096) {
        asio::read(sock, asio::buffer(&c, 1));
        seen.push_back(c);
      }
      if (!seen.starts_with("HTTP/1.1 100 ")) {
        error = "the service did not ask for the body: " + seen;
        return;
      }
      std::string part = "{\"pad\":\"" + std::string(1000, 'x');
      asio::write(sock, asio::buffer(part));
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
};


}  // namespace

TEST(KivdProgram, VersionHelpAndUsageErrors) {
  Home home;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_prefix;
  } cases[] = {
      {{"-V"}, 0, "kivd 0.5.4\n", ""},
      {{"-V", "--nope"}, 0, "kivd 0.5.4\n", ""},
      {{"--help"}, 0, std::string(kivd::kUsage) + "\n", ""},
      {{"--nope", "-V"}, 2, "", "[kivd] unknown argument '--nope'\nusage: kivd"},
      {{"--port"}, 2, "", "[kivd] --port needs a value\n" + std::string(kivd::kUsage) + "\n"},
      {{"--port", "65536"}, 2, "", "[kivd] --port: '65536' is not a port\nusage:"},
      {{"--port=8080"}, 2, "", "[kivd] unknown argument '--port=8080'\n"},
  };
  for (const auto& c : cases) {
    Child k(home, c.args);
    EXPECT_EQ(k.wait(), c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(k.out(), c.out);
    EXPECT_TRUE(k.err().starts_with(c.err_prefix)) << k.err();
  }
  // The usage text is exactly eight lines.
  std::string u = kivd::kUsage;
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 7);
  EXPECT_FALSE(fs::exists(home.dir / "home/.local/share/app.mossgate.rez/kivd.lock")) << "no lock taken";
}

TEST(KivdProgram, ServesHealthHoldsTheDataFolderAndStopsOnCtrlC) {
  Home home;
  Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  std::vector<std::string> keys;
  for (const auto& m : info->as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "port", "root", "version", "startedAt", "zavava"}));
  EXPECT_EQ(*info->find("pid"), json::Value(static_cast<unsigned>(k.pid())));
  EXPECT_EQ(*info->find("root"), json::Value(home.root().string()));
  EXPECT_EQ(*info->find("version"), json::Value("0.5.4"));
  std::uint16_t port = port_of(*info);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(fs::is_directory(home.root()));

  auto health = wait_healthy(port);
  ASSERT_TRUE(health) << k.err();
  keys.clear();
  for (const auto& m : health->as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "service", "version", "features", "projectsDir", "mode", "pid",
                                            "threads", "pool", "loops", "loopsOk"}));
  EXPECT_EQ(*health->find("mode"), json::Value("headless"));
  EXPECT_EQ(*health->find("projectsDir"), json::Value(home.root().string()));
  EXPECT_EQ(*health->find("loopsOk"), json::Value(true));
  std::vector<std::string> names;
  for (const auto& row : health->find("loops")->as_array()) {
    names.push_back(row.find("name")->as_string());
    std::vector<std::string> rk;
    for (const auto& m : row.as_object()) rk.push_back(m.first);
    if (names.back() == "remote-listener")
      EXPECT_EQ(rk, (std::vector<std::string>{"name", "kind", "state", "detail"}));
    else if (const auto* d = row.find("detail"); d && d->as_string().starts_with("waits for "))
      EXPECT_EQ(rk, (std::vector<std::string>{"name", "kind", "state", "since", "restarts", "detail"})) << names.back();
    else
      EXPECT_EQ(rk, (std::vector<std::string>{"name", "kind", "state", "since", "restarts"})) << names.back();
  }
  std::vector<std::string> want = {
      "zavava",          "service-supervisor", "tools-bundle",    "remote-boot",     "executor-host",
      "orch-exec",       "card-expiry",        "ssh-live",        "handoff-watch",   "kg-doc-rev-poller",
      "startup-sweeps",  "questions-sweep",    "memory-sync",     "secrets-sync",    "vault-init",
      "change-events",   "plan-drift",         "n8n-register",    "checkpoint-pusher", "pipeline-watcher",
      "seat-watch",      "seat-supervisor",    "terminal-events", "agent-state",     "automations",
      "task-loops",      "recorder",           "agent-changes",   "data-sync",       "data-sync-loop",  "session-keeper",
      "remote-listener"};
  EXPECT_EQ(names, want);
  auto rows = health->find("loops")->as_array();
  EXPECT_EQ(*rows.back().find("state"), json::Value("idle"));

  // Other paths need a credential (the gate comes before the 404); foreign
  // hosts are refused.
  auto missing = get(port, "/api/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 401u);
  EXPECT_EQ(missing->body, "{\"error\":\"authentication required\"}");
  EXPECT_EQ(get(port, "/api/health", "attacker.example")->status, 403u);

  // A second service on the same data folder names the first.
  Child second(home, {"--data-dir", home.data().string(), "--port", "0"});
  EXPECT_EQ(second.wait(), 3);
  EXPECT_EQ(second.err(), "[kivd] kivd is already running (pid " + std::to_string(k.pid()) + ", port " +
                              std::to_string(port) + ", projects at " + home.root().string() + ")\n");

  settle();
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0) << k.err();
  std::string err = k.err();
  auto at = [&](const std::string& s) { return err.find(s); };
  EXPECT_NE(at("[kivd] REZ control plane on 127.0.0.1:" + std::to_string(port) + ", projects at "), std::string::npos);
  EXPECT_NE(at("[rez] control plane listening on http://127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos);
  ASSERT_NE(at("[kivd] Ctrl-C\n"), std::string::npos) << err;
  EXPECT_LT(at("[kivd] Ctrl-C\n"), at("[kivd] stopping\n"));
  EXPECT_LT(at("[kivd] stopping\n"),
            at("[kivd] journal written: 0 pane(s) in 0 file(s), 0 history file(s) (0 bytes), 0 ms\n"));
  EXPECT_FALSE(fs::exists(home.data() / "kivd.json"));

  // The data folder is free again; SIGTERM is the shutdown event.
  Child again(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"});
  auto info2 = wait_info(home.data());
  ASSERT_TRUE(info2) << again.err();
  ASSERT_TRUE(wait_healthy(port_of(*info2)));
  settle();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0);
  EXPECT_TRUE(again.err_has("[kivd] shutdown\n[kivd] stopping\n"));
}

TEST(KivdProgram, RelativeFoldersAreSettledOnceAtStart) {
  Home home;
  const fs::path here = fs::canonical(home.dir.path());
  // Relative folders, as a person types them in a terminal.
  Child k(home, {"--root", "rr", "--data-dir", "d", "--port", "0"}, {{"MACHINE_TOKEN", kToken}}, {}, here);
  auto info = wait_info(here / "d");
  ASSERT_TRUE(info) << k.err();
  EXPECT_EQ(*info->find("root"), json::Value((here / "rr").string()));
  const std::uint16_t port = port_of(*info);
  auto health = wait_healthy(port);
  ASSERT_TRUE(health) << k.err();
  EXPECT_EQ(*health->find("projectsDir"), json::Value((here / "rr").string()));

  // The write lock of the new project is one lock whatever its spelling:
  // the create answers at once rather than after the lock's 30 s wait.
  auto made = call_within(std::chrono::seconds(10), port, "POST", "/api/projects", R"({"id":"p1","title":"P1"})");
  ASSERT_TRUE(made) << "no answer within 10 s\n" << k.err();
  EXPECT_EQ(made->status, 200u) << made->body;
  EXPECT_TRUE(fs::is_regular_file(here / "rr" / "p1" / "project.json"));
  auto again = call_within(std::chrono::seconds(10), port, "POST", "/api/projects", R"({"id":"p1","title":"P1"})");
  ASSERT_TRUE(again) << "no answer within 10 s";
  // The second create of the id is refused at once, by its sentence.
  EXPECT_EQ(again->status, 400u) << again->body;
  EXPECT_EQ(again->body, R"({"error":"project 'p1' already exists"})");
  settle();
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0) << k.err();
}

TEST(KivdProgram, EachStoreClearsWhatAKilledWriterLeftStagedOnItsFirstWriteAfterAStart) {
  Home home;
  const std::vector<std::string> args{"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"};
  const std::map<std::string, std::string> token{{"MACHINE_TOKEN", kToken}};
  auto write_each_store = [&](std::uint16_t port) {
    EXPECT_EQ(call(port, "POST", "/api/projects/p1/c/bugs", R"({"title":"a bug"})")->status, 200u);
    EXPECT_EQ(call(port, "POST", "/api/projects/p1/kg/shares", R"({"name":"s"})")->status, 201u);
    EXPECT_EQ(call(port, "POST", "/api/memory", R"({"title":"a note","body":"b"})")->status, 200u);
  };
  {
    Child k(home, args, token);
    auto info = wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    const auto port = port_of(*info);
    ASSERT_TRUE(wait_healthy(port)) << k.err();
    ASSERT_EQ(call(port, "POST", "/api/projects", R"({"id":"p1","title":"P1"})")->status, 200u);
    EXPECT_EQ(call(port, "POST", "/api/projects/p1/c/adr", R"({"title":"a decision"})")->status, 200u);
    write_each_store(port);
    k.signal(SIGKILL);
    k.wait();
  }
  fs::remove(home.data() / "kivd.json");  // the killed run's, naming its port
  // What writers killed between their write and their rename leave, in
  // each store's own form of staging name; and one of a writer still alive.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string d = std::to_string(dead);
  const fs::path p1 = home.root() / "p1";
  const std::vector<fs::path> left{
      p1 / "kg" / ("shares.json." + d + "-3.tmp"),
      home.root() / "memory" / ("a-note.md." + d + "-1.tmp"),
      p1 / "records" / "bugs" / ("bugs_x.mdx.tmp." + d + ".2"),
      p1 / "records" / "adr" / ("adr_x.mdx.tmp." + d + ".5"),  // a folder the next run does not write to
  };
  const fs::path alive = p1 / "records" / "adr" / ("adr_y.mdx.tmp." + std::to_string(::getpid()) + ".1");
  for (const auto& f : left) {
    ASSERT_TRUE(fs::is_directory(f.parent_path())) << f;
    rez::testing::write_file(f, "half");
  }
  rez::testing::write_file(alive, "in flight");

  Child k(home, args, token);
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  const auto port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port)) << k.err();
  write_each_store(port);
  for (const auto& f : left) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(alive));
  settle();
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0) << k.err();
}

TEST(KivdProgram, ATakenPortNamesItsHolder) {
  Home a, b;
  Child first(a, {"--data-dir", a.data().string(), "--port", "0"});
  auto info = wait_info(a.data());
  ASSERT_TRUE(info);
  std::uint16_t port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port));
  Child second(b, {"--data-dir", b.data().string(), "--port", std::to_string(port)});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_TRUE(second.err().starts_with("[kivd] bind 127.0.0.1:" + std::to_string(port) + ": ")) << second.err();
  EXPECT_NE(second.err().find("[kivd] a REZ control plane (headless mode, pid " + std::to_string(first.pid()) +
                              ") already answers on port " + std::to_string(port) +
                              "; close it, or pick another port with --port\n"),
            std::string::npos)
      << second.err();
  EXPECT_FALSE(fs::exists(b.data() / "kivd.json"));
  EXPECT_TRUE(fs::exists(a.data() / "kivd.json")) << "the other service is untouched";

  // A listener that is not a control plane.
  asio::io_context io;
  tcp::acceptor other(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::uint16_t op = other.local_endpoint().port();
  std::thread answer([&] {
    tcp::socket s(io);
    boost::system::error_code ec;
    other.accept(s, ec);
    std::string bye = "HTTP/1.1 500 No\r\nContent-Length: 0\r\n\r\n";
    if (!ec) asio::write(s, asio::buffer(bye), ec);
  });
  Child third(b, {"--data-dir", b.data().string(), "--port", std::to_string(op)});
  EXPECT_EQ(third.wait(), 1);
  answer.join();
  EXPECT_NE(third.err().find("[kivd] something else holds port " + std::to_string(op) + "; pick another with --port\n"),
            std::string::npos)
      << third.err();
}

TEST(KivdProgram, RemoteListenerStartsFromAnOwnerOnlySettingsFile) {
  Home home;
  std::uint16_t rport = free_port();
  fs::path file = home.config() / "rez-zevireru/remote.json";
  std::string text = R"({"hostId":"abcdefgh","hostName":"test","ownerSub":null,"serve":{"enabled":true,"port":)" +
                     std::to_string(rport) + R"(,"bind":"127.0.0.1","advertise":null},"grants":[],"hosts":[]})";
  rez::testing::write_file(file, text);
  ::chmod(file.c_str(), 0600);
  {
    Child k(home, {"--data-dir", home.data().string(), "--port", "0"});
    auto info = wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    std::string addr = "127.0.0.1:" + std::to_string(rport);
    ASSERT_TRUE(k.err_has("[remote] serving on http://" + addr + "\n")) << k.err();
    auto health = wait_healthy(port_of(*info));
    ASSERT_TRUE(health);
    const auto& last = health->find("loops")->as_array().back();
    EXPECT_EQ(*last.find("state"), json::Value("running"));
    EXPECT_EQ(*last.find("detail"), json::Value(addr));
    auto remote = get(rport, "/api/remote/hello", "workbench.example");
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->status, 200u) << "the remote listener serves the same control plane";
    // Over the network only the remote hello is public.
    EXPECT_EQ(get(rport, "/api/health", "workbench.example")->status, 403u);
    settle();
    k.signal(SIGINT);
    EXPECT_EQ(k.wait(), 0);
    EXPECT_NE(k.err().find("[remote] stopped serving on http://" + addr + "\n"), std::string::npos) << k.err();
    EXPECT_FALSE(get(rport, "/api/health")) << "the remote listener stops with the service";
  }
  EXPECT_EQ(rez::testing::read_file(file), text) << "a good file is not rewritten";

  // A damaged file, or a symbolic link (to a good file): not used, not
  // rewritten, and said on the console. A loose file of the user's own is
  // tightened to 0600 and used.
  rez::testing::write_file(home.dir / "elsewhere.json", text);
  ::chmod((home.dir / "elsewhere.json").c_str(), 0600);
  struct Case {
    std::string content;  // empty: a link to elsewhere.json
    unsigned mode;
    bool serves;
    std::string line;
  } cases[] = {
      {"{\"hostId\": broken", 0600, false, "[remote] remote.json cannot be read ("},
      {"", 0600, false, "[remote] " + file.string() + " is a symbolic link, so it is not used; "},
      {text, 0644, true, "[remote] " + file.string() + " was readable by others; its mode is now 0600\n"},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    if (c.content.empty()) {
      fs::create_symlink(home.dir / "elsewhere.json", file);
    } else {
      rez::testing::write_file(file, c.content);
      ::chmod(file.c_str(), c.mode);
    }
    Child k(home, {"--data-dir", home.data().string(), "--port", "0"});
    auto info = wait_info(home.data());
    ASSERT_TRUE(info);
    EXPECT_TRUE(k.err_has(c.line)) << k.err();
    if (c.serves) EXPECT_TRUE(k.err_has("[remote] serving on http://")) << k.err();
    auto health = wait_healthy(port_of(*info));
    ASSERT_TRUE(health);
    EXPECT_EQ(*health->find("loops")->as_array().back().find("state"), json::Value(c.serves ? "running" : "idle"))
        << c.line;
    EXPECT_EQ(get(rport, "/api/health").has_value(), c.serves);
    settle();
    k.signal(SIGINT);
    EXPECT_EQ(k.wait(), 0);
    if (c.content.empty()) {
      EXPECT_TRUE(fs::is_symlink(file));
    } else {
      EXPECT_EQ(rez::testing::read_file(file), c.content);
      struct stat st{};
      ::stat(file.c_str(), &st);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

TEST(KivdProgram, EachConsoleEventNamesItselfAndStopsInOrder) {
  struct Case {
    int sig;
    std::string line;
  } cases[] = {{SIGQUIT, "[kivd] Ctrl-Break\n"}, {SIGHUP, "[kivd] the console closed\n"}};
  for (const auto& c : cases) {
    Home home;
    Child k(home, {"--data-dir", home.data().string(), "--port", "0"}, {{"REZ_JOURNAL", " OFF "}, {"REZ_RESTORE", "no"}});
    auto info = wait_info(home.data());
    ASSERT_TRUE(info);
    ASSERT_TRUE(wait_healthy(port_of(*info)));
    settle();
    k.signal(c.sig);
    EXPECT_EQ(k.wait(), 0) << c.line;
    EXPECT_NE(k.err().find(c.line + "[kivd] stopping\n[kivd] journal written: 0 pane(s)"), std::string::npos)
        << k.err();
    EXPECT_FALSE(fs::exists(home.data() / "kivd.json"));
    EXPECT_EQ(k.err().find("[kivd] restored "), std::string::npos) << "restore is switched off";
    // The journal switched off is noted in the log.
    std::string logs;
    for (const auto& f : fs::directory_iterator(home.dir / "logs")) logs += rez::testing::read_file(f.path());
    EXPECT_NE(logs.find(R"("scope":"journal","message":"REZ_JOURNAL is off: no journal is kept")"), std::string::npos)
        << logs;
  }
}

TEST(KivdProgram, AskpassModeIgnoresTheCommandLine) {
  Home home;
  // A stand-in control plane that answers the helper's question.
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::uint16_t port = acc.local_endpoint().port();
  std::string seen;
  std::thread server([&] {
    tcp::socket s(io);
    boost::system::error_code ec;
    acc.accept(s, ec);
    boost::beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    if (!ec) bhttp::read(s, buf, req, ec);
    if (ec) {
      seen = "no request: " + ec.message();
      return;
    }
    seen = std::string(req.target()) + " " + req.body();
    bhttp::response<bhttp::string_body> res(bhttp::status::ok, 11);
    res.body() = "hunter2";
    res.prepare_payload();
    bhttp::write(s, res, ec);
  });
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/ssh/askpass";
  Child ok(home, {"Password for x:", "-V"}, {{"REZ_SSH_ASKPASS_URL", url}, {"REZ_SSH_ASKPASS_NONCE", "n1"}});
  EXPECT_EQ(ok.wait(), 0) << ok.err();
  server.join();
  EXPECT_EQ(ok.out(), "hunter2\n");
  EXPECT_EQ(seen, R"(/api/ssh/askpass {"nonce":"n1","prompt":"Password for x:"})");

  for (std::string bad : {"http://example.com:1/api/ssh/askpass", "http://127.0.0.1:/api/ssh/askpass",
                          "http://127.0.0.1:80/api/ssh/askpass/x"}) {
    Child k(home, {"-V"}, {{"REZ_SSH_ASKPASS_URL", bad}, {"REZ_SSH_ASKPASS_NONCE", ""}});
    EXPECT_EQ(k.wait(), 1) << bad;
    EXPECT_EQ(k.err(), "REZ askpass: the address is not REZ's own\n");
    EXPECT_EQ(k.out(), "");
  }
}

TEST(KivdProgram, ProjectsFolderFailureAndTheGraphDaemonInstall) {
  Home home;
  rez::testing::write_file(home.dir / "a-file", "x");
  Child bad(home, {"--data-dir", home.data().string(), "--root", (home.dir / "a-file/projects").string()});
  EXPECT_EQ(bad.wait(), 1);
  EXPECT_TRUE(bad.err().starts_with("[kivd] cannot create the projects folder " +
                                    (home.dir / "a-file/projects").string() + ": "))
      << bad.err();
  EXPECT_FALSE(fs::exists(home.data() / "kivd.json"));

  // The one-shot install takes no lock and makes no projects folder, even
  // while a service holds the data folder.
  Child k(home, {"--data-dir", home.data().string(), "--port", "0"});
  ASSERT_TRUE(wait_info(home.data()));
  Child z(home, {"--data-dir", home.data().string(), "--root", (home.dir / "elsewhere").string(), "--ensure-zavava"});
  // Nothing is installed and no copy is carried beside this kivd.
  EXPECT_EQ(z.wait(), 1);
  EXPECT_TRUE(z.err().starts_with("doz-irodaz: doz-irodaz is not installed at ")) << z.err();
  EXPECT_EQ(z.out(), "");
  EXPECT_FALSE(fs::exists(home.dir / "elsewhere"));
}

TEST(KivdProgram, AFatalSignalLeavesACrashFileInTheLogFolder) {
  Home home;
  // 25 crash files from earlier runs and one whose name has no number.
  fs::create_directories(home.dir / "logs");
  for (int i = 0; i < 25; ++i)
    rez::testing::write_file(home.dir / "logs" / ("crash-" + std::to_string(1'700'000'000'000LL + i) + ".txt"), "old");
  rez::testing::write_file(home.dir / "logs" / "crash-notes.txt", "notes");
  Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
          {{"MACHINE_TOKEN", kToken}});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info);
  k.signal(SIGSEGV);
  const int ended = k.wait();
#if defined(REZ_ADDRESS_SANITIZER)
  EXPECT_NE(ended, 0) << "the sanitizer's own handler, handed over to, ends the process";
#else
  EXPECT_EQ(ended, 128 + SIGSEGV);
#endif
  std::vector<std::string> crashes;
  std::string newest;
  for (const auto& f : fs::directory_iterator(home.dir / "logs")) {
    const std::string name = f.path().filename().string();
    if (!name.starts_with("crash-")) continue;
    crashes.push_back(name);
    if (name > newest) newest = name;
  }
  EXPECT_EQ(crashes.size(), 20u);
  EXPECT_FALSE(fs::exists(home.dir / "logs" / "crash-notes.txt"));
  EXPECT_FALSE(fs::exists(home.dir / "logs" / "crash-1700000000005.txt")) << "the six oldest went";
  EXPECT_TRUE(fs::exists(home.dir / "logs" / "crash-1700000000006.txt"));
  ASSERT_NE(newest, "crash-1700000000024.txt") << "a new crash file";
  const std::string text = rez::testing::read_file(home.dir / "logs" / newest);
  const std::string first = text.substr(0, text.find('\n'));
  EXPECT_TRUE(rez::testing::matches(first, R"(^Rez Zevireru [0-9.]+ \(linux\) crashed$)")) << first;
  EXPECT_NE(text.find("\n\nfatal signal SIGSEGV (11)\nat thread \""), std::string::npos) << text;
  EXPECT_NE(text.find(", sent by process " + std::to_string(::getpid()) + "\n\n"), std::string::npos) << text;
  EXPECT_TRUE(k.err_has("Details were saved to:\n" + (home.dir / "logs" / newest).string())) << k.err();
}

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The status of one request with the machine-token header (none when empty).
unsigned status_with_token(std::uint16_t port, const std::string& target, const std::string& token) {
  try {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    bhttp::request<bhttp::empty_body> req(bhttp::verb::get, target, 11);
    req.set(bhttp::field::host, "127.0.0.1");
    if (!token.empty()) req.set("x-rez-token", token);
    bhttp::write(s, req);
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    return res.result_int();
  } catch (...) {
    return 0;
  }
}

const json::Value* loop_row(const json::Value& health, std::string_view name) {
  for (const auto& row : health.find("loops")->as_array())
    if (*row.find("name") == json::Value(std::string(name))) return &row;
  return nullptr;
}

// Sets the process's umask for one scope; children started meanwhile
// inherit it.
struct Umask {
  mode_t old;
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
};

using rez::kivd_fixture::kResidentSizesMeanSomething;
using rez::kivd_fixture::rss_kb;

}  // namespace

TEST(KivdProgram, UnderUmaskZeroAFreshStartMakesOwnerOnlyFoldersAndTightensTheSecretsFile) {
  Home home;
  const fs::path secrets = home.config() / "rez-zevireru/secrets.json";
  rez::testing::write_file(secrets, std::string(R"({"MACHINE_TOKEN":")") + kToken + "\"}\n");
  ::chmod(secrets.c_str(), 0644);
  std::uint16_t port = 0;
  {
    Umask open_to_all(0);
    Child k(home, {"--data-dir", home.data().string(), "--port", "0"});
    auto info = wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    port = port_of(*info);
    ASSERT_TRUE(wait_healthy(port)) << k.err();
    for (const fs::path& folder : {home.data(), home.data() / "projects", home.dir / "logs"})
      EXPECT_EQ(mode_of(folder), 0700u) << folder;
    EXPECT_EQ(mode_of(secrets), 0600u);
    EXPECT_EQ(mode_of(home.data() / "kivd.lock"), 0600u);
    EXPECT_TRUE(k.err_has("[machine-token] " + secrets.string() + " was readable by others; its mode is now 0600\n"))
        << k.err();
    // The file's token is the owner's credential.
    EXPECT_EQ(status_with_token(port, "/api/nothing", kToken), 404u);
    EXPECT_EQ(status_with_token(port, "/api/nothing", ""), 401u);
    // A crash file is as private as the other logs.
    k.signal(SIGSEGV);
    EXPECT_EQ(k.wait(), 128 + SIGSEGV);
  }
  std::size_t crashes = 0;
  for (const auto& f : fs::directory_iterator(home.dir / "logs")) {
    EXPECT_EQ(mode_of(f.path()), 0600u) << f.path();
    crashes += f.path().filename().string().starts_with("crash-");
  }
  EXPECT_EQ(crashes, 1u);
}

// Under umask 000 with a bash terminal open (its shell integration written,
// its actions logged): nothing the service made under the user's folders is
// writable by group or others, and a shell-integration folder another user
// could write is made again before a shell loads it.
TEST(KivdProgram, UnderUmaskZeroNothingItMakesIsWritableByOthers) {
  using namespace std::chrono_literals;
  Home home;
  fs::create_directories(home.dir / "home");
  // As an older build left it.
  fs::create_directories(home.data());
  ::chmod(home.data().c_str(), 0777);
  const auto loose = [&] {
    std::vector<std::string> out;
    for (const fs::path& top : {home.dir / "home", home.dir / "logs"}) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 022) != 0)
          out.push_back(it->path().string() + " " + std::to_string(st.st_mode & 0777));
      }
    }
    return out;
  };
  Umask open_to_all(0);
  Child k(home, {"--data-dir", home.data().string(), "--port", "0"}, {{"MACHINE_TOKEN", kToken}});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  const auto port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port)) << k.err();
  EXPECT_EQ(mode_of(home.data()), 0700u);
  EXPECT_TRUE(k.err_has("[kivd] the data folder " + home.data().string() +
                        " was open to others (mode 0777); its mode is now 0700\n"))
      << k.err();
  auto open_bash = [&] {
    auto opened = call(port, "POST", "/api/terminals", R"({"command":["bash","-i"],"keepOpen":true})");
    EXPECT_TRUE(opened && opened->status == 200u) << (opened ? opened->body : "no answer");
    auto v = opened ? opened->json() : json::Value();
    const json::Value* t = v.find("terminal");
    const json::Value* pty = t ? t->find("pty") : nullptr;
    return pty && pty->is_string() ? pty->as_string() : std::string();
  };
  const std::string pty = open_bash();
  ASSERT_FALSE(pty.empty());
  auto sent = call(port, "POST", "/api/terminals/" + pty + "/send", R"({"text":"echo marked\n"})");
  ASSERT_TRUE(sent && sent->status == 200u) << (sent ? sent->body : "no answer");
  const fs::path share = home.dir / "home/.local/share";
  for (int i = 0; i < 100 && !fs::exists(share / "terminal-actions.jsonl"); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(share / "terminal-actions.jsonl"));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(loose(), std::vector<std::string>{});

  // Another user's write access to the scripts' folder: the next shell gets
  // a folder of the owner's alone.
  fs::path scripts;
  for (const auto& e : fs::directory_iterator(share / "shell-integration")) scripts = e.path();
  ASSERT_FALSE(scripts.empty());
  ::chmod(scripts.c_str(), 0777);
  rez::testing::write_file(scripts / "rez.bash", "touch '" + (home.dir / "planted-ran").string() + "'\n");
  ::chmod((scripts / "rez.bash").c_str(), 0666);
  ASSERT_FALSE(open_bash().empty());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(loose(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(home.dir / "planted-ran")) << "the shell read a script others could write";
}

// Under umask 000 the folders the service makes under the projects root
// (its `.rez`, `memory`, `workspace` and `agent-roles`, a project's `.rez`,
// `records` and `kg`) and everything it makes inside them are the owner's
// alone; a project's own folders keep the usual mode.
TEST(KivdProgram, UnderUmaskZeroTheServiceFoldersUnderTheRootAreOwnerOnly) {
  Home home;
  Umask open_to_all(0);
  Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
          {{"MACHINE_TOKEN", kToken}});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  const auto port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port)) << k.err();
  auto made = call(port, "POST", "/api/projects", R"({"id":"p1","title":"P1"})");
  ASSERT_TRUE(made && made->status == 200u) << (made ? made->body : "no answer");
  auto noted = call(port, "POST", "/api/memory", R"({"title":"A note","body":"kept"})");
  ASSERT_TRUE(noted && noted->status == 200u) << (noted ? noted->body : "no answer");
  auto listed = call(port, "GET", "/api/agent-roles");
  ASSERT_TRUE(listed && listed->status == 200u) << (listed ? listed->body : "no answer");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<std::string> loose, seen;
  const fs::path root = home.root();
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const fs::path rel = fs::relative(it->path(), root);
    auto part = rel.begin();
    const std::string first = part->string();
    const std::string second = ++part == rel.end() ? "" : part->string();
    const bool at_root = first == ".rez" || first == "memory" || first == "workspace" || first == "agent-roles";
    const bool in_project = fs::exists(root / first / "project.json") &&
                            (second == ".rez" || second == "records" || second == "kg");
    if (!at_root && !in_project) continue;
    if (std::distance(rel.begin(), rel.end()) <= 2) seen.push_back(rel.string());
    if ((st.st_mode & 07777) != 0700) loose.push_back(rel.string() + " " + std::to_string(st.st_mode & 0777));
  }
  EXPECT_EQ(loose, std::vector<std::string>{}) << k.err();
  for (const char* want : {".rez", "memory", "workspace", "p1/kg"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), want), seen.end()) << want << " was not made";
  EXPECT_EQ(mode_of(root / "p1"), 0777u) << "a project's own folder keeps the usual mode";
}

TEST(KivdProgram, ASecretsFileThatCannotBeUsedIsShownInHealthAndLeftAsItIs) {
  struct Case {
    std::string name;
    std::string content;  // "->": a symbolic link to a good file
    std::string said;     // on the console, after "[machine-token] " and the file's name
  } cases[] = {
      {"damaged", "{\"MACHINE_TOKEN\": \"5a1e", " is not JSON ("},
      {"link", "->", " is a symbolic link, so it is not used; keep it as a plain file of your own"},
  };
  for (const auto& c : cases) {
    Home home;
    const fs::path secrets = home.config() / "rez-zevireru/secrets.json";
    const fs::path good = home.dir / "good.json";
    rez::testing::write_file(good, std::string(R"({"MACHINE_TOKEN":")") + kToken + "\"}");
    ::chmod(good.c_str(), 0600);
    if (c.content == "->") {
      fs::create_directories(secrets.parent_path());
      fs::create_symlink(good, secrets);
    } else {
      rez::testing::write_file(secrets, c.content);
      ::chmod(secrets.c_str(), 0600);
    }
    Child k(home, {"--data-dir", home.data().string(), "--port", "0"});
    auto info = wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    auto health = wait_healthy(port_of(*info), /*need_ok=*/false);
    ASSERT_TRUE(health) << k.err();
    EXPECT_TRUE(k.err_has("[machine-token] could not persist the token: " + secrets.string() + c.said)) << k.err();
    if (c.content != "->")
      EXPECT_NE(k.err().find("it is left as it is: mend it or move it away, then start kivd again"), std::string::npos)
          << "the console says what to do: " << k.err();
    EXPECT_EQ(*health->find("ok"), json::Value(true)) << "the service goes on";
    EXPECT_EQ(*health->find("loopsOk"), json::Value(false)) << c.name;
    const json::Value* row = loop_row(*health, "machine-token");
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(*row->find("kind"), json::Value("once"));
    EXPECT_EQ(*row->find("state"), json::Value("failed"));
    const std::string detail = row->find("detail")->as_string();
    EXPECT_NE(detail.find(secrets.string() + c.said), std::string::npos) << detail;
    EXPECT_NE(detail.find("every machine-token credential is refused"), std::string::npos) << detail;
    EXPECT_EQ(status_with_token(port_of(*info), "/api/nothing", kToken), 401u) << "nothing from the file is used";
    settle();
    k.signal(SIGINT);
    EXPECT_EQ(k.wait(), 0) << k.err();
    if (c.content == "->") {
      EXPECT_TRUE(fs::is_symlink(secrets));
      EXPECT_EQ(rez::testing::read_file(good), std::string(R"({"MACHINE_TOKEN":")") + kToken + "\"}");
    } else {
      EXPECT_EQ(rez::testing::read_file(secrets), c.content) << "never overwritten";
    }
  }
}

TEST(KivdProgram, AStoredTokenWithWhiteSpaceIsUsedAsStoredAndNamedAtStart) {
  Home home;
  const fs::path secrets = home.config() / "rez-zevireru/secrets.json";
  const std::string text = std::string(R"({"MACHINE_TOKEN":" )") + kToken + " \"}";
  rez::testing::write_file(secrets, text);
  ::chmod(secrets.c_str(), 0600);
  Child k(home, {"--data-dir", home.data().string(), "--port", "0"});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  auto health = wait_healthy(port_of(*info));
  ASSERT_TRUE(health) << k.err();
  EXPECT_TRUE(k.err_has("[machine-token] the MACHINE_TOKEN in " + secrets.string() +
                        " has white space around it; it is used as stored"))
      << k.err();
  EXPECT_FALSE(loop_row(*health, "machine-token")) << "a token is there";
  // A header value loses its surrounding white space on the way, so the
  // token without it does not match the stored one.
  EXPECT_EQ(status_with_token(port_of(*info), "/api/nothing", kToken), 401u);
  EXPECT_EQ(rez::testing::read_file(secrets), text) << "the value is kept as stored";
}

TEST(KivdProgram, ABurstOfLongPathFailuresKeepsMemoryAndTheDayFileBounded) {
  Home home;
  // Today's file starts 100 KB short of its cap (a sparse file).
  char day[16];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
  const fs::path today = home.dir / "logs" / (std::string("app-") + day + ".jsonl");
  rez::testing::write_file(today, "");
  ::chmod(today.c_str(), 0600);
  const std::uintmax_t cap = 20u << 20;
  fs::resize_file(today, cap - 100'000);

  Child k(home, {"--data-dir", home.data().string(), "--port", "0"}, {{"MACHINE_TOKEN", kToken}});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  const std::uint16_t port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port)) << k.err();
  const std::size_t before = rss_kb(k.pid());
  ASSERT_GT(before, 0u);

  // POSTs to a route served later, each with a 60 KB project id (a byte
  // that is not UTF-8 in some), each answered 501 and logged: as rows of
  // the route, not of each path, within their own day budget.
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&, t] {
      try {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        boost::beast::flat_buffer buf;
        for (int i = 0; i < 700; ++i) {
          std::string id = std::to_string(t) + "-" + std::to_string(i) + (i % 2 ? "\xff" : "") + std::string(60'000, 'x');
          bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/api/projects/" + id + "/checks", 11);
          req.set(bhttp::field::host, "127.0.0.1");
          req.set("x-rez-token", kToken);
          req.set(bhttp::field::content_type, "application/json");
          req.body() = "{}";
          req.prepare_payload();
          bhttp::write(s, req);
          bhttp::response<bhttp::string_body> res;
          bhttp::read(s, buf, res);
          if (res.result_int() >= 500) ++answered;
          else ++failed;
        }
      } catch (...) {
        ++failed;
      }
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), 2800);
  EXPECT_EQ(failed.load(), 0);
  ASSERT_TRUE(wait_healthy(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the writer catches up

  const std::size_t after = rss_kb(k.pid());
  // The rows whole would take 2,000 x 120 KB in the ring alone.
  if (kResidentSizesMeanSomething) {
    EXPECT_LT(after, before + 64 * 1024) << before << " kB before, " << after << " kB after";
  }
  // A caller with the machine token still gets its failure into the file.
  auto bad = request(port, "POST", "/api/projects", "127.0.0.1", {{"x-rez-token", kToken}}, "not json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto size = fs::file_size(today);
  EXPECT_LT(size, cap) << "the flood did not fill the day";
  EXPECT_LT(size - (cap - 100'000), (1u << 20) + 8'192) << "it kept to its own budget";

  // Every line written is valid JSON; the byte that is not UTF-8 is U+FFFD.
  std::ifstream in(today, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(cap - 100'000));
  std::string line;
  int lines = 0, replaced = 0, route_rows = 0, owner_rows = 0;
  while (std::getline(in, line)) {
    ++lines;
    auto v = json::parse(line);
    ASSERT_TRUE(v) << line.substr(0, 200);
    EXPECT_LT(line.size(), 4096u);
    if (line.find("\xEF\xBF\xBD") != std::string::npos) ++replaced;
    const std::string scope = v->find("scope")->as_string();
    if (scope == "POST /api/projects/:id/checks") ++route_rows;
    if (scope == "POST /api/projects") ++owner_rows;
  }
  EXPECT_GT(lines, 10);
  EXPECT_GT(replaced, 0);
  EXPECT_GT(route_rows, 10);
  EXPECT_LT(route_rows, 100) << "the flood folded into rows of its route";
  EXPECT_EQ(owner_rows, 1);
  settle();
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0) << k.err().substr(0, 2000);
}

// A running service with one request held open mid-body (the drain must
// wait for it); fails the calling test when either cannot be had.
struct ServiceHoldingARequest {
  Home home;
  Child k;
  std::unique_ptr<HeldRequest> held;
  bool ready = false;
  // drain_ms: the stop's wait for open requests (REZ_STOP_DRAIN_MS); empty: its 5 s.
  explicit ServiceHoldingARequest(std::string drain_ms = "")
      : k(home, {"--data-dir", home.data().string(), "--port", "0"},
          drain_ms.empty() ? std::map<std::string, std::string>{{"MACHINE_TOKEN", kToken}}
                           : std::map<std::string, std::string>{{"MACHINE_TOKEN", kToken},
                                                                {"REZ_STOP_DRAIN_MS", drain_ms}}) {
    auto info = wait_info(home.data());
    if (!info || !wait_healthy(port_of(*info))) return;
    held = std::make_unique<HeldRequest>(port_of(*info));
    if (!held->error.empty()) return;
    settle();
    ready = true;
  }
};

TEST(KivdProgram, AStopLeavesARequestStillOpenAfterFiveSeconds) {
  // The tests' setting shortens the drain; the default is checked in StopDrainSetting.
  ServiceHoldingARequest svc("300");
  ASSERT_TRUE(svc.ready) << svc.k.err();
  Home& home = svc.home;
  Child& k = svc.k;

  auto sent = std::chrono::steady_clock::now();
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(std::chrono::seconds(30)), 0) << k.err();
  auto took = std::chrono::steady_clock::now() - sent;
  // The drain has a limit of its own: the stop waits that long and then goes
  // on, not sooner and not much later.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(900) * rez::testing::kTimeScale);
  EXPECT_NE(k.err().find("[kivd] Ctrl-C\n[kivd] stopping\n[kivd] requests still open after 5s; leaving them\n"
                         "[kivd] journal written: "),
            std::string::npos)
      << k.err();
  EXPECT_EQ(k.err().find("[kivd] control plane ended with an error"), std::string::npos);
  EXPECT_FALSE(fs::exists(home.data() / "kivd.json"));
}

TEST(KivdProgram, ASecondConsoleEventDuringTheStopEndsTheProcessAtOnce) {
  for (int second : {SIGINT, SIGTERM}) {
    ServiceHoldingARequest svc;
    ASSERT_TRUE(svc.ready) << svc.k.err();
    Home& home = svc.home;
    Child& k = svc.k;

    k.signal(SIGINT);
    ASSERT_TRUE(k.err_has("[kivd] stopping\n")) << k.err();
    // The drain now waits for the held request; nothing listens any more.
    k.signal(second);
    EXPECT_EQ(k.wait(std::chrono::seconds(3)), 128 + second) << k.err();
    std::string err = k.err();
    EXPECT_EQ(err.find("[kivd] requests still open"), std::string::npos) << err;
    EXPECT_EQ(err.find("[kivd] journal written"), std::string::npos) << "the closing never ran";
    EXPECT_EQ(err.find("[kivd] shutdown"), std::string::npos) << "the second event is not reported";
    EXPECT_TRUE(fs::exists(home.data() / "kivd.json")) << "the lock was never released";

    // The lock died with the process: the next start takes the folder.
    Child again(home, {"--data-dir", home.data().string(), "--port", "0"});
    const json::Value mine(static_cast<unsigned>(again.pid()));
    std::optional<json::Value> info2;
    for (int i = 0; i < 1000 && !(info2 && *info2->find("pid") == mine); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      info2 = wait_info(home.data());
    }
    ASSERT_TRUE(info2 && *info2->find("pid") == mine) << again.err();
    ASSERT_TRUE(wait_healthy(port_of(*info2)));
    settle();
    again.signal(SIGINT);
    EXPECT_EQ(again.wait(), 0) << again.err();
  }
}

namespace {

// A blocking loopback connection whose reads and writes give up after the
// limit; -1 when it cannot connect.
int connect_to(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends the bytes and gives everything the service answers until it closes
// the connection (or the limit passes).
std::string converse(std::uint16_t port, std::string_view bytes) {
  int fd = connect_to(port);
  if (fd < 0) return "(no connection)";
  send_all(fd, bytes);
  std::string heard;
  char b[4096];
  for (;;) {
    auto n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    heard.append(b, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return heard;
}

std::size_t count_of(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

bool crash_file_in(const fs::path& logs) {
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(logs, ec))
    if (f.path().filename().string().starts_with("crash-")) return true;
  return false;
}

}  // namespace

// Requests no service can read safely, without a credential, on the public
// hook: each gets its one answer and a close, and the service goes on.
TEST(KivdProgram, HostileRequestsEndTheirOwnConnectionOnly) {
  Home home;
  Child k(home, {"--data-dir", home.data().string(), "--port", "0"});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  const std::uint16_t port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port));
  const std::string hook = "POST /api/automations/a1/hook HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string chunked = hook + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n";
  const std::string inner = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::string status_line;
  } cases[] = {
      {"a trailer value of 65,534 bytes", chunked + "X-T: " + std::string(65534, 'v') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"a trailer name of 70 KB", chunked + std::string(70000, 'n') + ": v\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"a body framed by gzip that is itself a request",
       hook + "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"the same with no length", hook + "Transfer-Encoding: gzip\r\n\r\n" + inner, "HTTP/1.1 400 Bad Request\r\n"},
      {"lines ended by bare line feeds", "GET /api/health HTTP/1.1\nHost: 127.0.0.1\n\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    std::string heard = converse(port, c.bytes);
    EXPECT_TRUE(heard.starts_with(c.status_line)) << c.name << ": " << heard.substr(0, 200);
    EXPECT_EQ(count_of(heard, "HTTP/1.1 "), 1u) << c.name << ": one answer only";
    auto after = get(port, "/api/health");
    ASSERT_TRUE(after) << c.name << ": " << k.err();
    EXPECT_EQ(after->status, 200u);
  }
  EXPECT_EQ(k.wait(std::chrono::milliseconds(1)), -1) << "still running";
  EXPECT_FALSE(crash_file_in(home.dir / "logs"));
  settle();
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0) << k.err();
}

// One GET /api/health on a fresh connection: how long until its status
// line came, or none when it did not come within the limit.
std::optional<std::chrono::steady_clock::duration> health_within(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto t0 = std::chrono::steady_clock::now();
  int fd = connect_to(port, limit);
  if (fd < 0) return std::nullopt;
  std::string answer;
  if (send_all(fd, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    char b[4096];
    while (answer.find("\r\n") == std::string::npos) {
      auto n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      answer.append(b, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!answer.starts_with("HTTP/1.1 200 ")) return std::nullopt;
  return std::chrono::steady_clock::now() - t0;
}

// No token, and more clients than the connection cap, each sending a body
// of 100,000 bytes one byte at a time: health is still answered within a
// second, at the cap a service held to 1,024 descriptors takes (384), at
// the largest cap (4,096, where the descriptors allow) and at a small one
// set by hand. The dripping bodies are the connections that make room.
// A service held to 1,024 descriptors, and 1,100 clients that send a head
// one byte a second: a new client is still answered within a second, and
// the slow ones are closed (by the head deadline, set short here; the
// oldest idle ones sooner, to make room).
TEST(KivdProgram, SlowHeadsDoNotCrowdOutANewClient) {
  constexpr int kSlow = 1100;
  if (!raise_descriptors(kSlow + 200)) GTEST_SKIP() << "this test needs " << kSlow + 200 << " descriptors";

  Home home;
  Child k(home, {"--data-dir", home.data().string(), "--port", "0"}, {{"REZ_HTTP_HEAD_TIMEOUT_MS", "3000"}},
          {"prlimit", "--nofile=1024:1024", "--"});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  const std::uint16_t port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port));

  const std::string head = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(64, 's') + "\r\n\r\n";
  struct Slow {
    int fd = -1;
    std::size_t sent = 0;
    bool closed = false;
    std::string heard;
  };
  std::vector<Slow> slow(kSlow);
  for (auto& c : slow) {
    c.fd = connect_to(port);
    ASSERT_GE(c.fd, 0);
    ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
  }
  auto tick = [&] {
    for (auto& c : slow) {
      if (c.closed) continue;
      if (c.sent < head.size() && ::send(c.fd, head.data() + c.sent, 1, MSG_NOSIGNAL) == 1) ++c.sent;
      char b[512];
      for (;;) {
        auto n = ::recv(c.fd, b, sizeof b, 0);
        if (n > 0) {
          c.heard.append(b, static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) c.closed = true;
        break;
      }
    }
  };
  auto open_count = [&] {
    return std::count_if(slow.begin(), slow.end(), [](const Slow& c) { return !c.closed; });
  };

  const auto start = std::chrono::steady_clock::now();
  tick();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  tick();

  // The new client, with one second to be answered.
  {
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(1) *
                                                                            rez::testing::kTimeScale);
    const auto took = health_within(port, limit);
    ASSERT_TRUE(took) << "no health answer";
    EXPECT_LT(*took, limit);
  }

  // One byte a second until every slow client has been closed; the head
  // deadline is 3 s, so 8 s is ample.
  while (open_count() > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    tick();
  }
  EXPECT_EQ(open_count(), 0) << "slow clients still open";
  auto timed_out = std::count_if(slow.begin(), slow.end(),
                                 [](const Slow& c) { return c.heard.starts_with("HTTP/1.1 408 "); });
  EXPECT_GT(timed_out, 0) << "the ones kept were closed by the head deadline";
  auto completed = std::count_if(slow.begin(), slow.end(), [&](const Slow& c) { return c.sent >= head.size(); });
  EXPECT_EQ(completed, 0) << "no slow head was ever complete";
  for (const auto& c : slow) ::close(c.fd);
  auto after = get(port, "/api/health");
  ASSERT_TRUE(after) << k.err();
  EXPECT_EQ(after->status, 200u);
  settle();
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0) << k.err();
}

TEST(KivdProgram, SlowBodiesDoNotCrowdOutANewClient) {
  const std::vector<std::string> held_to_1024 = {"prlimit", "--nofile=1024:1024", "--"};
  struct Run {
    std::string name;
    std::size_t cap;
    std::map<std::string, std::string> env;
    std::vector<std::string> before;
  } runs[] = {
      {"the cap of 1,024 descriptors", 384, {}, held_to_1024},
      {"the largest cap", 4096, {{"REZ_HTTP_MAX_CONNECTIONS", "4096"}}, {}},
      {"a cap of 24", 24, {{"REZ_HTTP_MAX_CONNECTIONS", "24"}}, held_to_1024},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    if (!raise_descriptors(run.cap + 10 + 300)) {
      std::printf("skipped %s: it needs %zu descriptors\n", run.name.c_str(), run.cap + 10 + 300);
      continue;
    }
    Home home;
    Child k(home, {"--data-dir", home.data().string(), "--port", "0"}, run.env, run.before);
    auto info = wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    const std::uint16_t port = port_of(*info);
    ASSERT_TRUE(wait_healthy(port));
    // The floor: health on an idle service.
    std::chrono::steady_clock::duration floor{};
    for (int i = 0; i < 5; ++i) {
      auto t = health_within(port, std::chrono::seconds(5));
      ASSERT_TRUE(t);
      floor = std::max(floor, *t);
    }
    const auto bound = std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(1) * rez::testing::kTimeScale,
                                                                     50 * floor);

    const std::string head =
        "POST /api/automations/a1/hook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 100000\r\n\r\n";
    struct Drip {
      int fd = -1;
      bool closed = false;
    };
    std::vector<Drip> drips(run.cap + 10);
    for (auto& d : drips) {
      d.fd = connect_to(port);
      ASSERT_GE(d.fd, 0);
      send_all(d.fd, head);
      ::fcntl(d.fd, F_SETFL, O_NONBLOCK);
    }
    auto tick = [&] {
      for (auto& d : drips) {
        if (d.closed) continue;
        char b[512];
        auto n = ::recv(d.fd, b, sizeof b, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          d.closed = true;
          continue;
        }
        if (::send(d.fd, "x", 1, MSG_NOSIGNAL) != 1 && errno != EAGAIN) d.closed = true;
      }
    };
    auto closed_count = [&] { return std::count_if(drips.begin(), drips.end(), [](const Drip& d) { return d.closed; }); };
    // Once the service has taken the whole burst, the ten past the cap have
    // made room by closing the slowest others.
    const auto burst = std::chrono::steady_clock::now();
    while (closed_count() < 10 && std::chrono::steady_clock::now() - burst < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      tick();
    }
    ASSERT_GE(closed_count(), 10) << "the clients past the cap were never taken";
    // A byte from every client each second, and health asked four times a
    // second, for five seconds.
    const auto start = std::chrono::steady_clock::now();
    auto next_tick = start;
    int probes = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
      if (std::chrono::steady_clock::now() >= next_tick) {
        tick();
        next_tick += std::chrono::seconds(1);
      }
      auto t = health_within(port, std::chrono::duration_cast<std::chrono::milliseconds>(bound) + std::chrono::seconds(1));
      ++probes;
      ASSERT_TRUE(t) << "probe " << probes << " had no answer";
      EXPECT_LT(*t, bound) << "probe " << probes;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_GE(probes, 5) << "health was asked through the run";
    for (const auto& d : drips) ::close(d.fd);
    ASSERT_TRUE(health_within(port, std::chrono::seconds(5)));
    settle();
    k.signal(SIGINT);
    EXPECT_EQ(k.wait(), 0) << k.err().substr(0, 2000);
  }
}

// No hook token, 64 clients posting 2 MiB of small JSON members to the
// hook intake for three seconds: every one is refused 401 from its head
// (not 413 for its length, not after reading), and the service's memory
// stays near where it was.
TEST(KivdProgram, HookPostsWithoutTheTokenAreRefusedBeforeTheirBodies) {
  Home home;
  Child k(home, {"--data-dir", home.data().string(), "--port", "0"});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  const std::uint16_t port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port));
  const std::size_t idle = rss_kb(k.pid());
  ASSERT_GT(idle, 0u);

  std::string body = "{";
  for (int i = 0; body.size() < (2u << 20) - 16; ++i) body += "\"k" + std::to_string(i) + "\":0,";
  body += "\"end\":0}";
  const std::string head = "POST /api/hooks/claude HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0}, other{0};
  std::atomic<std::size_t> peak{idle};
  std::thread sampler([&] {
    while (!stop) {
      peak = std::max(peak.load(), rss_kb(k.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < 64; ++c)
    clients.emplace_back([&] {
      while (!stop) {
        int fd = connect_to(port, std::chrono::seconds(2) * rez::testing::kTimeScale);
        if (fd < 0) {
          ++other;
          return;
        }
        send_all(fd, head + body.substr(0, 65536));
        std::string answer;
        char b[1024];
        while (answer.find("\r\n\r\n") == std::string::npos) {
          auto n = ::recv(fd, b, sizeof b, 0);
          if (n <= 0) break;
          answer.append(b, static_cast<std::size_t>(n));
        }
        if (answer.starts_with("HTTP/1.1 401 ")) ++refused;
        else ++other;
        send_all(fd, std::string_view(body).substr(65536));  // the rest anyway, as far as it goes
        ::close(fd);
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  for (auto& c : clients) c.join();
  sampler.join();
  EXPECT_GT(refused.load(), 64);
  EXPECT_EQ(other.load(), 0);
  if (kResidentSizesMeanSomething) {
    EXPECT_LT(peak.load(), idle + 64 * 1024) << idle << " kB idle, " << peak.load() << " kB at the most";
  }
  ASSERT_TRUE(health_within(port, std::chrono::seconds(5)));
  settle();
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0) << k.err().substr(0, 2000);
}

// The system bar against the real machine: the first reading has no
// processor figure yet (the machine sample has been taken once); one taken
// two seconds later has it.
// A burst of 2,000 connections, each holding 8 KB of a head it never
// finishes: once the head deadline has closed them, the memory they held
// is given back (their buffers are not kept, and the allocator returns
// its free pages).
TEST(KivdProgram, ABurstOfHalfSentHeadsLeavesLittleMemoryBehind) {
  constexpr int kBurst = 2000;
  if (!raise_descriptors(kBurst + 200)) GTEST_SKIP() << "this test needs " << kBurst + 200 << " descriptors";

  Home home;
  Child k(home, {"--data-dir", home.data().string(), "--port", "0"}, {{"REZ_HTTP_HEAD_TIMEOUT_MS", "1500"}});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  const std::uint16_t port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port));
  const std::size_t before = rss_kb(k.pid());

  const std::string part = "POST /api/automations/a1/hook HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(8000, 'x');
  std::vector<int> fds;
  for (int i = 0; i < kBurst; ++i) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, part));
    fds.push_back(fd);
  }
  // The service closes each when its head deadline passes.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t open = fds.size();
  while (open > 0 && std::chrono::steady_clock::now() < until) {
    open = 0;
    for (int fd : fds) {
      char b[512];
      auto n = ::recv(fd, b, sizeof b, MSG_DONTWAIT | MSG_PEEK);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(open, 0u);
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the allocator is asked a second after

  const std::size_t after = rss_kb(k.pid());
  // Kept whole, the burst's buffers alone would be 2,000 x 24 KB.
  if (kResidentSizesMeanSomething) {
    EXPECT_LT(after, before + 24 * 1024) << before << " kB before, " << after << " kB after";
  }
  ASSERT_TRUE(get(port, "/api/health"));
  settle();
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0) << k.err();
}

TEST(KivdProgram, BatchesPostedFlatOutLeaveWholeLines) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  const auto port = svc.port;
  const fs::path logs = svc.home.dir / "logs";

  constexpr int kClients = 16, kBatches = 40;
  std::atomic<int> accepted{0}, failed{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      try {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        boost::beast::flat_buffer buf;
        for (int b = 0; b < kBatches; ++b) {
          std::string body = R"({"entries":[)";
          for (int i = 0; i < 50; ++i)
            body += std::string(i ? "," : "") + R"({"level":"info","source":"hook","scope":"flood","message":"c)" +
                    std::to_string(c) + " b" + std::to_string(b) + " r" + std::to_string(i) + R"(","detail":{"pad":")" +
                    std::string(300, 'p') + "\"}}";
          body += "]}";
          bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/api/logs", 11);
          req.set(bhttp::field::host, "127.0.0.1");
          req.set("x-rez-token", kToken);
          req.set("x-rez-client", "cli");
          req.set(bhttp::field::content_type, "application/json");
          req.body() = std::move(body);
          req.prepare_payload();
          bhttp::write(s, req);
          bhttp::response<bhttp::string_body> res;
          bhttp::read(s, buf, res);
          if (res.result_int() == 200 && res.body() == R"({"accepted":50})")
            accepted += 50;
          else
            ++failed;
        }
      } catch (...) {
        ++failed;
      }
    });
  // Meanwhile another client is answered, over and over.
  int health_ok = 0, health_bad = 0;
  std::thread watcher([&] {
    while (!done) {
      auto r = get(port, "/api/health");
      (r && r->status == 200 ? health_ok : health_bad)++;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (auto& c : clients) c.join();
  done = true;
  watcher.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(accepted.load(), kClients * kBatches * 50);
  EXPECT_GT(health_ok, 0);
  EXPECT_EQ(health_bad, 0);

  // The writer catches up; a file row may be lost when its queue was full,
  // but no line is ever cut or mixed with another.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  svc.stop();  // the files are final
  std::size_t flood = 0;
  for (const auto& f : fs::directory_iterator(logs)) {
    if (f.path().extension() != ".jsonl") continue;
    const std::string text = rez::testing::read_file(f.path());
    EXPECT_TRUE(text.empty() || text.back() == '\n') << f.path();
    for (const auto& l : rez::testing::read_lines(f.path())) {
      auto v = json::parse(l);
      ASSERT_TRUE(v) << l.substr(0, 200);
      if (*v->find("scope") == json::Value("flood")) ++flood;
    }
  }
  EXPECT_GT(flood, 10'000u);
}
