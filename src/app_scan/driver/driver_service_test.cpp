// A scan saved through a real code-graph service (doz_irodaz on port 0 in
// the projects root), a scan whose service is gone, and the developers'
// command's model scan through this process's own local gateway to a stub of
// Anthropic's messages API, and the command's scan on the light tier's model.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <set>
#include <thread>

#include "ai/acp_gateway/keys.hpp"
#include "ai/ai_gateway/gateway.hpp"
#include "app_scan/driver/command.hpp"
#include "app_scan/driver/driver.hpp"
#include "app_scan/model/messages_stub.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"

extern char** environ;

namespace rez::driver {
namespace {

using testing::TempDir;
using testing::write_file;

struct GraphService {
  fs::path root;
  pid_t pid = -1;
  explicit GraphService(fs::path r) : root(std::move(r)) {}
  ~GraphService() { stop(); }
  bool start() {
    std::vector<std::string> args = {(testing::bin_dir() / "doz_irodaz").string(), "--root", root.string(), "--port", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = (root / "z.log").string();
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 1000; ++i) {
      if (testing::read_file(root / "z.log").find("\"msg\":\"listening\"") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
    pid = -1;
  }
  std::string get(const std::string& path) {
    const auto port = testing::read_file(root / ".rez/zavava/port");
    const auto token = testing::read_file(root / ".rez/zavava/token");
    return testing::run_shell("curl -s -H 'X-ZID-Edada-Token: " + std::string(text_trim(token)) + "' http://127.0.0.1:" +
                              std::string(text_trim(port)) + path)
        .out;
  }
  static std::string_view text_trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    return s;
  }
};

void make_application(const fs::path& root) {
  const fs::path repo = root / "app/repo";
  write_file(repo / "src/routes/home.tsx", "import { Card } from '../ui/card';\nexport function Home() { return Card(); }\n");
  write_file(repo / "src/ui/card.tsx", "export function Card() { return null; }\n");
  write_file(repo / "src/db/store.ts", "export function render() { return 1; }\nexport function render() { return 2; }\n");
  write_file(repo / "package.json", R"({"name":"app","description":"A small app."})");
  write_file(repo / "docker-compose.yml", "services:\n  web:\n    build: .\n");
  write_file(repo / "README.md", "# App\n\nIt shows cards.\n");
  write_file(repo / ".env", "API_KEY=abcdefghijkl\n");
  write_file(repo / "id_rsa", "-----BEGIN KEY-----\n");
  ASSERT_EQ(testing::run_shell("cd '" + repo.string() +
                               "' && git init -q && git add -A && git -c user.email=t@t -c user.name=t commit -qm init")
                .code,
            0);
  write_file(root / "app/project.json",
             json::write(json::Value(json::Object{{"meta", json::Object{{"id", "app"},
                                                                       {"title", "app"},
                                                                       {"repo", repo.string()},
                                                                       {"application", json::Object{{"enabled", true}}}}}})));
}

TEST(ScanDriverService, SavedThroughTheGraphService) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  testing::ScopedEnv db("REZ_SPEND_DB", (root / "spend.sqlite").string());
  make_application(root);
  GraphService svc(root);
  ASSERT_TRUE(svc.start()) << testing::read_file(root / "z.log");
  auto sources = application_sources(root, "app");
  ASSERT_TRUE(sources) << sources.error().message;
  ASSERT_EQ(sources->size(), 1u);
  ScanJob job;
  job.project_id = "app";
  job.application_name = "app";
  job.sources = *sources;
  job.dir = root / "xdg/app";
  job.scan_id = scan_files::new_scan_id();
  job.save = [&](const json::Value& g) { return save_to_service(root, "app", g); };
  Opts det;
  det.mode = "deterministic";
  auto r = run_job(job, det);
  ASSERT_EQ(r.outcome.state, Outcome::State::Done) << r.outcome.text;
  ASSERT_TRUE(r.outcome.saved);
  EXPECT_EQ(generation_id(*r.outcome.saved), std::optional<std::int64_t>(1));

  Opts light;
  light.mode = "light";
  job.scan_id = scan_files::new_scan_id();
  job.model = model::fake_model("claude-haiku-4-5", 0);
  r = run_job(job, light);
  ASSERT_EQ(r.outcome.state, Outcome::State::Done) << r.outcome.text;
  EXPECT_EQ(generation_id(*r.outcome.saved), std::optional<std::int64_t>(2));
  auto layers = json::parse(svc.get("/v1/projects/app/app/layers"));
  ASSERT_TRUE(layers) << svc.get("/v1/projects/app/app/layers");
  const std::string text = json::write(*layers);
  const auto interface = text.find("\"Interface\""), core = text.find("\"Core\"");
  ASSERT_NE(interface, std::string::npos) << text;
  ASSERT_NE(core, std::string::npos) << text;
  EXPECT_LT(interface, core);

  // Admitted as the routes admit it: on a thread of its own, into the registry.
  {
    testing::ScopedEnv xdg("XDG_DATA_HOME", (root / "xdg2").string());
    auto rec = start_application_scan(root, "app", det, "");
    ASSERT_TRUE(rec) << rec.error().message;
    for (int i = 0; i < 500 && scan_record("app", rec->id)->state == "running"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto done = scan_record("app", rec->id);
    EXPECT_EQ(done->state, "done") << done->error.value_or("");
    EXPECT_EQ(done->generation, std::optional<std::uint64_t>(3));
    EXPECT_TRUE(fs::exists(root / "xdg2/rez-platform/app-scan/app/state.json"));
    Opts light_gpt;
    light_gpt.mode = "light";
    testing::ScopedEnv nofake("REZ_APP_SCAN_MODEL", std::nullopt);
    auto refused = start_application_scan(root, "app", light_gpt, "gpt-4o");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with(
        "the scan's model passes speak Anthropic's API, and the tier's model 'gpt-4o' is not a Claude model: "));
  }

  // The developers' command writes its scan folder under the data folder it
  // is given, in the per-user data folder's place, and reads its history there.
  {
    const fs::path data = root / "data";
    const std::string env = "XDG_DATA_HOME='" + (root / "xdg3").string() + "' REZ_SPEND_DB='" +
                            (root / "spend.sqlite").string() + "' '" + (testing::bin_dir() / "rezdev").string() +
                            "' app-scan ";
    const auto ran = testing::run_shell(env + "run '" + root.string() + "' app --mode deterministic --data-dir '" +
                                        data.string() + "'");
    const auto out = json::parse(ran.out);
    ASSERT_TRUE(out) << ran.out << ran.err;
    EXPECT_EQ(*out->find("state"), json::Value("done")) << ran.out;
    EXPECT_TRUE(fs::exists(data / "rez-platform/app-scan/app/state.json"));
    EXPECT_FALSE(fs::exists(root / "xdg3"));
    const auto history = json::parse(
        testing::run_shell(env + "history '" + root.string() + "' app 5 --data-dir '" + data.string() + "'").out);
    ASSERT_TRUE(history && history->is_array());
    EXPECT_EQ(history->as_array().size(), 1u);
    EXPECT_NE(testing::run_shell(env + "run '" + root.string() + "' app --mode deterministic --data-dir ''").code, 0);
  }

  // The service gone: the scan fails, state.json and passes.json stay as they were.
  svc.stop();
  write_file(root / "app/repo/src/ui/card.tsx", "export function Card() { return 1; }\nexport function More() {}\n");
  const auto state_before = testing::read_file(job.dir / "state.json");
  const auto passes_before = testing::read_file(job.dir / "passes.json");
  job.scan_id = scan_files::new_scan_id();
  r = run_job(job, det);
  EXPECT_EQ(r.outcome.state, Outcome::State::Failed);
  EXPECT_TRUE(r.outcome.text.starts_with("the generation was not saved: ")) << r.outcome.text;
  EXPECT_EQ(testing::read_file(job.dir / "state.json"), state_before);
  EXPECT_EQ(testing::read_file(job.dir / "passes.json"), passes_before);
}

// A loopback port taken and let go again.
std::string free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::string port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = std::to_string(ntohs(a.sin_port));
  ::close(fd);
  return port;
}

std::string text_of_driver_service(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

// The command's model scan: refused before any call for a tier that is no
// Claude model and for the vault's placeholder key; with the real key every
// call goes through the process's own gateway (its call log holds each, not
// booked by it), and the stub gets Anthropic's request with the vault's key
// that the gateway put in place of its own credential.
TEST(ScanDriverService, TheCommandsModelScanGoesThroughTheLocalGateway) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  testing::MessagesStub stub;
  ASSERT_FALSE(stub.port.empty());
  const std::string gateway_port = free_port();
  ASSERT_FALSE(gateway_port.empty());
  testing::ScopedEnv db("REZ_SPEND_DB", (root / "spend.sqlite").string());
  testing::ScopedEnv xdg("XDG_DATA_HOME", (root / "xdg").string());
  testing::ScopedEnv cfg("XDG_CONFIG_HOME", (root / "config").string());
  testing::ScopedEnv chain("REZ_KEYCHAIN", "memory");
  testing::ScopedEnv nofake("REZ_APP_SCAN_MODEL", std::nullopt);
  testing::ScopedEnv gateway_on("REZ_GATEWAY", std::nullopt);
  testing::ScopedEnv port("REZ_GATEWAY_PORT", gateway_port);
  testing::ScopedEnv upstream("REZ_GATEWAY_UPSTREAM_ANTHROPIC", "http://127.0.0.1:" + stub.port);
  // Were the gateway not in the way, the call would go here and fail.
  testing::ScopedEnv direct("REZ_ACP_ANTHROPIC_BASE", "http://127.0.0.1:" + free_port());
  write_file(root / "config/rez-zevireru/providers.json", R"({"active":{"ai_gateway":"builtin"}})");
  write_file(root / "config/rez-zevireru/spend-prices.json", R"({"models":{"claude-haiku-4-5":{"input":1,"output":5}}})");
  make_application(root);
  GraphService svc(root);
  ASSERT_TRUE(svc.start()) << testing::read_file(root / "z.log");
  const auto* anthropic = acp_gateway::provider_preset("anthropic");
  ASSERT_TRUE(anthropic);
  constexpr const char* kKey = "sk-ant-test-0123456789abcdef";

  struct Case {
    const char* tier;
    const char* key;
    std::string state;
    std::string error;  // its start; empty: none
  };
  const Case cases[] = {
      {"gpt-4o", "", "failed",
       "the scan's model passes speak Anthropic's API, and the tier's model 'gpt-4o' is not a Claude model: set the "
       "light tier to a Claude model, or run a deterministic scan (free)"},
      {"haiku-4.5", "short", "failed",
       "the Anthropic API key in the vault (acp/anthropic) is still a placeholder: a model scan waits for the real key "
       "(Settings > API keys); a deterministic scan (structure and imports, no model) is free and runs now"},
      {"haiku-4.5", kKey, "done", ""},
  };
  Opts light;
  light.mode = "light";
  for (const auto& c : cases) {
    if (*c.key) ASSERT_TRUE(acp_gateway::store_key(*anthropic, c.key)) << c.key;
    auto out = run_to_end(root, "app", light, c.tier);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(text_of_driver_service(*out, "state"), c.state) << c.tier << ": " << json::write(*out);
    EXPECT_EQ(text_of_driver_service(*out, "error"), c.error) << c.tier;
    if (c.state != "done") EXPECT_TRUE(stub.seen().empty()) << c.tier;
  }

  const auto seen = stub.seen();
  ASSERT_FALSE(seen.empty());
  for (const auto& r : seen) {
    EXPECT_EQ(text_of_driver_service(r, "method"), "POST");
    EXPECT_EQ(text_of_driver_service(r, "path"), "/v1/messages");
    const auto* h = r.find("headers");
    ASSERT_TRUE(h);
    EXPECT_EQ(text_of_driver_service(*h, "x-api-key"), kKey);
    EXPECT_EQ(text_of_driver_service(*h, "anthropic-version"), "2023-06-01");
    for (const auto& [name, _] : h->as_object()) EXPECT_FALSE(name.starts_with("x-rez-")) << name;
    const auto* body = r.find("body");
    ASSERT_TRUE(body);
    EXPECT_EQ(text_of_driver_service(*body, "model"), "claude-haiku-4-5");
  }
  std::size_t logged = 0;
  for (const auto& c : ai_gateway::recent_requests(ai_gateway::kCallLogSize)) {
    if (!c.path.ends_with("/v1/messages")) continue;
    ++logged;
    EXPECT_EQ(c.path, "/anthropic/v1/messages");
    EXPECT_EQ(c.status, 200u);
    EXPECT_EQ(c.model.value_or(""), "claude-haiku-4-5");
    EXPECT_FALSE(c.metered);  // the scan meters its own calls
  }
  EXPECT_EQ(logged, seen.size());
  // The journal's end event of each run: the two refusals, then the scan.
  const auto ends = scan_files::scan_history(scan_files::state_dir("app"), 10);
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(text_of_driver_service(ends.back(), "state"), "done");
}

// The models of the scan's rows in a spend ledger file.
std::set<std::string> driver_service_scan_models(const fs::path& ledger) {
  std::set<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(ledger.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT DISTINCT COALESCE(model, '') FROM usage WHERE purpose = 'scan'", -1, &st,
                           nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// Without --model the command's light scan runs on the light tier's model
// of the root's workspace, as the service's scan does; --model still names
// another.
TEST(ScanDriverService, TheCommandsScanRunsOnTheLightTiersModel) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  make_application(root);
  write_file(root / "workspace.json", R"({"ai":{"tiers":{"light":{"model":"sonnet-4.5","effort":"low"}}}})");
  GraphService svc(root);
  ASSERT_TRUE(svc.start()) << testing::read_file(root / "z.log");
  struct Case {
    const char* ledger;
    const char* options;
    const char* model;
  } cases[] = {
      {"tier.sqlite", "", "claude-sonnet-4-5"},
      {"given.sqlite", " --model haiku-4.5", "claude-haiku-4-5"},
  };
  for (const auto& c : cases) {
    const fs::path ledger = root / c.ledger;
    const std::string command = "REZ_APP_SCAN_MODEL=fake REZ_GATEWAY=off XDG_DATA_HOME='" + (root / "xdg" / c.ledger).string() +
                                "' XDG_CONFIG_HOME='" + (root / "config").string() + "' REZ_SPEND_DB='" +
                                ledger.string() + "' '" + (testing::bin_dir() / "rezdev").string() +
                                "' app-scan run '" + root.string() + "' app --mode light" + c.options;
    const auto ran = testing::run_shell(command);
    const auto out = json::parse(ran.out);
    ASSERT_TRUE(out) << ran.out << ran.err;
    EXPECT_EQ(text_of_driver_service(*out, "state"), "done") << ran.out;
    EXPECT_EQ(driver_service_scan_models(ledger), std::set<std::string>{c.model}) << c.options;
  }
}

}  // namespace
}  // namespace rez::driver
