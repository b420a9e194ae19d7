// The vault's routes on the real program: entries written, listed, looked
// up, revealed and deleted; what an agent's grant and the terminal
// credential may not reach; the back end's status; and no value in the
// file or the log.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "secrets/openbao/fake_openbao.hpp"

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;
namespace json = rez::json;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_object())
    for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

std::vector<std::string> services_listed(const kf::Answer& a) {
  std::vector<std::string> out;
  const json::Value j = a.json();
  if (const json::Value* es = j.find("entries"); es && es->is_array())
    for (const auto& e : es->as_array()) out.push_back(kf::str(e, "service"));
  return out;
}

bool any_file_holds(const fs::path& dir, const std::string& needle) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file() && rez::testing::read_file(it->path()).find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(VaultOnKivd, EntriesAreKeptListedRevealedAndNeverShownInTheFileOrLog) {
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  const fs::path cfg = s.home.config() / "rez-zevireru";

  auto made = s.call("POST", "/api/vault", R"({"name":"TOKEN","service":"github","value":"s3cr3t-A1"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const json::Value entry = made.json();
  EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"id", "name", "service", "scope", "tags", "createdAt",
                                                      "updatedAt", "sync", "remote"}));
  const std::string id = kf::str(entry, "id");
  ASSERT_EQ(id.size(), 34u);
  EXPECT_TRUE(id.starts_with("v-"));
  EXPECT_EQ(json::write(*entry.find("scope")), R"({"type":"global"})");
  EXPECT_EQ(kf::str(entry, "sync"), "local");
  EXPECT_TRUE(entry.find("remote")->is_null());
  EXPECT_EQ(mode_of(cfg / "vault.json"), 0600u);
  EXPECT_EQ(mode_of(cfg), 0700u);
  EXPECT_EQ(rez::testing::read_file(cfg / "vault.json").find("s3cr3t-A1"), std::string::npos);

  auto again = s.call("POST", "/api/vault", R"({"name":"TOKEN","service":"github","value":"s3cr3t-A1"})");
  EXPECT_EQ(kf::str(again.json(), "id"), id);
  auto in_project = s.call("POST", "/api/vault",
                           R"({"name":"TOKEN","service":"github","scope":{"type":"project","id":"p1"},"value":"p"})");
  ASSERT_EQ(in_project.status, 200u) << in_project.body;
  EXPECT_NE(kf::str(in_project.json(), "id"), id);

  struct Case {
    const char* what;
    std::string method, target, body;
    unsigned status;
    std::string answer;  // the whole body; "" when only the status is checked
  };
  const std::vector<Case> cases = {
      {"blank name", "POST", "/api/vault", R"({"name":"  ","service":"x","value":""})", 400,
       R"({"error":"name and service are required"})"},
      {"a slash", "POST", "/api/vault", R"({"name":"n","service":"a/b","value":"v"})", 400,
       R"({"error":"a vault service or name cannot contain '/'"})"},
      {"no value member", "POST", "/api/vault", R"({"name":"n","service":"s"})", 422, ""},
      {"an unknown scope", "POST", "/api/vault", R"({"name":"n","service":"s","value":"v","scope":{"type":"x"}})",
       422, ""},
      {"an id no entry has", "GET", "/api/vault/nope", "", 404, R"({"error":"no such vault entry"})"},
      {"revealing an id no entry has", "POST", "/api/vault/nope/reveal", "", 404,
       R"({"error":"no such vault entry: 'nope'"})"},
      {"deleting an id no entry has", "DELETE", "/api/vault/nope", "", 200, R"({"ok":true})"},
      {"a keep that is neither side", "POST", "/api/vault/nope/resolve", R"({"keep":"theirs"})", 422, ""},
      {"sharing an id no entry has", "POST", "/api/vault/nope/share", R"({"shared":true})", 404,
       R"({"error":"no such vault entry: 'nope'"})"},
      {"the local back end", "GET", "/api/vault/backend", "", 200, R"({"backend":"local","state":"ready"})"},
  };
  for (const auto& c : cases) {
    auto got = s.call(c.method, c.target, c.body);
    EXPECT_EQ(got.status, c.status) << c.what << ": " << got.body;
    if (!c.answer.empty()) EXPECT_EQ(got.body, c.answer) << c.what;
  }

  // Every route of the vault answers, and the schema names each.
  auto schema = s.call("GET", "/api/schema");
  ASSERT_EQ(schema.status, 200u);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/vault/" + id}, {"POST", "/api/vault/" + id + "/share"}, {"POST", "/api/vault/" + id + "/resolve"},
           {"POST", "/api/vault/backend/copy-back"}, {"DELETE", "/api/vault/backend/switched-back"},
           {"POST", "/api/vault/backend/recheck"}, {"GET", "/api/vault/import/dadiravov"}}) {
    EXPECT_NE(s.call(method, path, method == "POST" ? "{}" : "").status, 501u) << method << " " << path;
  }
  for (const char* path : {"/api/vault/:id/reveal", "/api/vault/share-all", "/api/vault/backend/copy-back",
                           "/api/vault/backend/switched-back", "/api/vault/import/dadiravov"})
    EXPECT_NE(schema.body.find(std::string("\"") + path + "\""), std::string::npos) << path;

  // Filters: a project's entries alone, the global ones alone, or all.
  EXPECT_EQ(services_listed(s.call("GET", "/api/vault?projectId=p1&scope=global")).size(), 1u);
  EXPECT_EQ(services_listed(s.call("GET", "/api/vault?scope=global")).size(), 1u);
  EXPECT_EQ(services_listed(s.call("GET", "/api/vault?scope=Global")).size(), 2u);
  EXPECT_EQ(keys_of(s.call("GET", "/api/vault/" + id).json()), keys_of(entry));

  // A reveal answers the value and hides it in every later log line.
  auto revealed = s.call("POST", "/api/vault/" + id + "/reveal");
  ASSERT_EQ(revealed.status, 200u) << revealed.body;
  EXPECT_EQ(revealed.body, R"({"value":"s3cr3t-A1"})");
  auto logged = s.call("POST", "/api/logs",
                       R"({"entries":[{"level":"warn","source":"cli","scope":"check","message":"leak s3cr3t-A1 here"}]})");
  EXPECT_LT(logged.status, 300u) << logged.body;
  auto logs = s.call("GET", "/api/logs");
  EXPECT_NE(logs.body.find("leak [vault:redacted] here"), std::string::npos) << logs.body;
  EXPECT_NE(logs.body.find("revealed TOKEN (github)"), std::string::npos);
  EXPECT_EQ(logs.body.find("s3cr3t-A1"), std::string::npos);
  EXPECT_FALSE(any_file_holds(s.home.dir / "logs", "s3cr3t-A1"));

  // Shared and local again; no conflict to settle.
  EXPECT_EQ(kf::str(s.call("POST", "/api/vault/" + id + "/share", R"({"shared":true})").json(), "sync"), "shared");
  auto resolve = s.call("POST", "/api/vault/" + id + "/resolve", R"({"keep":"local"})");
  EXPECT_EQ(resolve.status, 400u);
  EXPECT_EQ(resolve.body, R"({"error":"vault entry ')" + id + R"(' has no conflict to resolve"})");
  EXPECT_EQ(kf::str(s.call("POST", "/api/vault/" + id + "/share", R"({"shared":false})").json(), "sync"), "local");

  EXPECT_EQ(s.call("POST", "/api/vault/share-all").body, R"({"shared":2})");
  EXPECT_EQ(s.call("POST", "/api/vault/share-all").body, R"({"shared":0})");

  // The dadiravov store: none yet, then its profiles without values, then
  // imported (a member naming another path is ignored).
  const fs::path store = s.home.config() / "dadiravov/credentials.local.json";
  EXPECT_EQ(s.call("GET", "/api/vault/import/dadiravov").body,
            R"({"available":false,"path":")" + store.string() + R"(","profiles":[]})");
  fs::create_directories(store.parent_path());
  rez::testing::write_file(store, R"({"profiles":{"npm":{"env":{"NPM_TOKEN":"npm-9x"}}}})");
  ::chmod(store.c_str(), 0644);
  auto loose = s.call("GET", "/api/vault/import/dadiravov");
  EXPECT_EQ(loose.status, 400u);
  EXPECT_NE(loose.body.find(store.string() + " (mode 0644)"), std::string::npos) << loose.body;
  EXPECT_EQ(mode_of(store), 0644u);
  ::chmod(store.c_str(), 0600);
  auto shown = s.call("GET", "/api/vault/import/dadiravov");
  EXPECT_EQ(shown.body, R"({"available":true,"path":")" + store.string() + R"(","profiles":[{"name":"npm","keys":["NPM_TOKEN"]}]})");
  EXPECT_EQ(shown.body.find("npm-9x"), std::string::npos);
  EXPECT_EQ(s.call("POST", "/api/vault/import/dadiravov", R"({"path":"/etc/passwd"})").body,
            R"({"imported":1,"skipped":0,"profiles":["npm"]})");

  EXPECT_EQ(s.call("DELETE", "/api/vault/" + id).body, R"({"ok":true})");
  EXPECT_EQ(s.call("GET", "/api/vault/" + id).status, 404u);
}

// Every route of the vault and of its sync is in the schema, and each answers
// something other than "not built" on a fresh service.
TEST(VaultOnKivd, EveryVaultRouteIsInTheSchemaAndAnswers) {
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto schema = s.call("GET", "/api/schema");
  ASSERT_EQ(schema.status, 200u);
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/vault"},
      {"POST", "/api/vault"},
      {"GET", "/api/vault/:id"},
      {"DELETE", "/api/vault/:id"},
      {"POST", "/api/vault/:id/reveal"},
      {"POST", "/api/vault/share-all"},
      {"POST", "/api/vault/:id/share"},
      {"POST", "/api/vault/:id/resolve"},
      {"GET", "/api/vault/backend"},
      {"POST", "/api/vault/backend/recheck"},
      {"POST", "/api/vault/backend/copy-back"},
      {"DELETE", "/api/vault/backend/switched-back"},
      {"GET", "/api/vault/import/dadiravov"},
      {"POST", "/api/vault/import/dadiravov"},
      {"GET", "/api/vault/sync/target"},
      {"PUT", "/api/vault/sync/target"},
      {"DELETE", "/api/vault/sync/target"},
      {"POST", "/api/vault/sync/test"},
      {"POST", "/api/vault/sync/run"},
      {"GET", "/api/vault/sync/status"},
  };
  for (const auto& [method, path] : routes) {
    EXPECT_NE(schema.body.find("\"" + path + "\""), std::string::npos) << path;
    std::string target = path;
    if (const auto at = target.find(":id"); at != std::string::npos) target.replace(at, 3, "nope");
    const bool with_body = method == "POST" || method == "PUT";
    auto got = s.call(method, target, with_body ? "{}" : "");
    EXPECT_NE(got.status, 501u) << method << " " << path << ": " << got.body;
    EXPECT_LT(got.status, 500u) << method << " " << path << ": " << got.body;
  }
}

// An agent's grant, and the terminal credential, never reach the secrets of
// SSH connections and connected accounts: the list leaves them out, a look
// at one is refused and nothing is changed; the window sees them all.
TEST(VaultOnKivd, AgentsAreKeptFromSshAndConnectedAccountSecrets) {
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  std::string ids[3];
  const char* services[] = {"ssh", "mcp-oauth", "github"};
  for (int i = 0; i < 3; ++i) {
    auto a = kf::call(s.port, "POST", "/api/vault",
                      std::string(R"({"name":"K","service":")") + services[i] + R"(","value":"v-)" + services[i] + R"("})",
                      "ui");
    ASSERT_TRUE(a && a->status == 200u) << (a ? a->body : "");
    ids[i] = kf::str(a->json(), "id");
  }
  auto window = kf::call(s.port, "GET", "/api/vault", "", "ui");
  ASSERT_TRUE(window);
  EXPECT_EQ(services_listed(*window), (std::vector<std::string>{"ssh", "mcp-oauth", "github"}));

  const std::string refusal =
      R"({"error":"the SSH connections' and connected accounts' secrets are not for an agent's grant","code":"ssh_secret"})";
  const std::string grant = s.grant_token("scout", R"(["vault"])");
  ASSERT_FALSE(grant.empty());
  const std::string terminal = s.terminal_credential();
  ASSERT_FALSE(terminal.empty());
  for (const auto& [who, token] : {std::pair{"a grant", grant}, std::pair{"the terminal credential", terminal}}) {
    auto listed = kf::call_as(s.port, token, "GET", "/api/vault", "", "cli");
    EXPECT_EQ(listed.status, 200u) << who << ": " << listed.body;
    EXPECT_EQ(services_listed(listed), (std::vector<std::string>{"github"})) << who;
    for (int i = 0; i < 2; ++i) {
      for (const auto& [method, path] : {std::pair{"GET", ""}, std::pair{"POST", "/reveal"}, std::pair{"DELETE", ""}}) {
        auto got = kf::call_as(s.port, token, method, "/api/vault/" + ids[i] + path, "", "cli");
        EXPECT_EQ(got.status, 403u) << who << " " << method << " " << services[i] << path;
        EXPECT_EQ(got.body, refusal) << who;
      }
      auto write = kf::call_as(s.port, token, "POST", "/api/vault",
                               std::string(R"({"name":"K2","service":")") + services[i] + R"(","value":"x"})", "cli");
      EXPECT_EQ(write.status, 403u) << who << ": " << write.body;
    }
    auto other = kf::call_as(s.port, token, "POST", "/api/vault/" + ids[2] + "/reveal", "", "cli");
    EXPECT_EQ(other.body, R"({"value":"v-github"})") << who;
  }
  // The person's routes are not a grant's.
  for (const auto& [method, path] : {std::pair{"POST", "/api/vault/share-all"}, std::pair{"GET", "/api/vault/import/dadiravov"},
                                     std::pair{"POST", "/api/vault/backend/recheck"}})
    EXPECT_EQ(kf::call_as(s.port, grant, method, path, "", "cli").status, 403u) << method << " " << path;
  // Nothing was deleted or added.
  auto after = kf::call(s.port, "GET", "/api/vault", "", "ui");
  EXPECT_EQ(services_listed(*after), (std::vector<std::string>{"ssh", "mcp-oauth", "github"}));
}

// A contract naming an OpenBao that cannot be used: the entries answer 503
// (the local file never stands in), the status 200 with the reason.
TEST(VaultOnKivd, AnUnusableOpenBaoAnswersUnavailable) {
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/vault", R"({"name":"A","service":"s","value":"v"})").status, 200u);
  fs::create_directories(s.home.config() / "tarnwell");
  rez::testing::write_file(s.home.config() / "tarnwell/openbao.json",
                           R"({"mode":"local","addr":"http://10.0.0.5:8200","approles":{}})");
  auto rechecked = s.call("POST", "/api/vault/backend/recheck");
  ASSERT_EQ(rechecked.status, 200u) << rechecked.body;
  EXPECT_EQ(kf::str(rechecked.json(), "state"), "unavailable") << rechecked.body;
  EXPECT_EQ(keys_of(rechecked.json()), (std::vector<std::string>{"backend", "state", "error"}));
  auto list = s.call("GET", "/api/vault");
  EXPECT_EQ(list.status, 503u) << list.body;
  EXPECT_TRUE(kf::str(list.json(), "error").starts_with("vault backend unavailable")) << list.body;
  EXPECT_EQ(s.call("GET", "/api/vault/backend").status, 200u);
  fs::remove(s.home.config() / "tarnwell/openbao.json");
  // Back on the local file: the notice says so until the person dismisses it.
  auto back = s.call("POST", "/api/vault/backend/recheck").json();
  EXPECT_EQ(kf::str(back, "backend"), "local");
  const json::Value* notice = back.find("switchedBack");
  ASSERT_TRUE(notice && notice->is_object()) << json::write(back);
  EXPECT_EQ(keys_of(*notice), (std::vector<std::string>{"since", "addr", "canCopy", "copied", "message"}));
  EXPECT_FALSE(notice->find("canCopy")->as_bool());
  for (const char* body : {"", "not json", R"({"overwrite":true})"}) {
    auto copy = s.call("POST", "/api/vault/backend/copy-back", body);
    EXPECT_EQ(copy.status, 400u) << body;
    EXPECT_TRUE(kf::str(copy.json(), "error").starts_with("Rez Zevireru has no connection to the OpenBao the vault left"))
        << copy.body;
  }
  EXPECT_EQ(s.call("DELETE", "/api/vault/backend/switched-back").body, R"({"backend":"local","state":"ready"})");
  EXPECT_EQ(s.call("POST", "/api/vault/backend/copy-back").body,
            R"({"error":"the vault has not gone back to the local file: there is nothing to copy"})");
  EXPECT_EQ(s.call("GET", "/api/vault/backend").body, R"({"backend":"local","state":"ready"})");
  EXPECT_NE(rez::testing::read_file(s.home.config() / "rez-zevireru/vault-backend.json").find(R"("backend":"local")"),
            std::string::npos);
  EXPECT_EQ(services_listed(s.call("GET", "/api/vault")), (std::vector<std::string>{"s"}));
}

// OpenBao cannot run here: the loopback stand-in of fake_openbao.hpp answers
// its KV v2 API as the server does and keeps every request.
TEST(VaultOnKivd, OnAUsableOpenBaoEntriesLiveOnItsMount) {
  rez::fake_openbao::FakeOpenBao bao;
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  bao.write_contract(s.home.config());
  auto ready = s.call("POST", "/api/vault/backend/recheck");
  ASSERT_EQ(ready.status, 200u) << ready.body;
  EXPECT_EQ(keys_of(ready.json()), (std::vector<std::string>{"backend", "state", "addr", "mode", "mount", "version",
                                                             "error", "import"}));
  EXPECT_EQ(kf::str(ready.json(), "state"), "ready") << ready.body;

  auto made = s.call("POST", "/api/vault", R"({"name":"TOKEN","service":"github","tags":["ci"],"value":"bao-v1"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const std::string id = kf::str(made.json(), "id");
  EXPECT_TRUE(id.starts_with("o-")) << made.body;
  EXPECT_EQ(kf::str(made.json(), "sync"), "local");
  EXPECT_EQ(bao.value_at("global/github/TOKEN"), "bao-v1");
  EXPECT_EQ(json::write(bao.custom_at("global/github/TOKEN")),
            R"({"service":"github","name":"TOKEN","tags":"[\"ci\"]","share":"local","createdBy":"rez-platform"})");
  ASSERT_EQ(s.call("POST", "/api/vault", R"({"name":"TOKEN","service":"github","value":"bao-v2"})").status, 200u);
  EXPECT_EQ(bao.value_at("global/github/TOKEN"), "bao-v2");

  auto listed = s.call("GET", "/api/vault");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_EQ(services_listed(listed), (std::vector<std::string>{"github"}));
  EXPECT_NE(listed.body.find(id), std::string::npos);
  EXPECT_EQ(s.call("GET", "/api/vault/" + id).status, 200u);
  EXPECT_EQ(s.call("GET", "/api/vault/o-Z2xvYmFsL2E").status, 404u);
  auto shown = s.call("POST", "/api/vault/" + id + "/reveal");
  EXPECT_EQ(kf::str(shown.json(), "value"), "bao-v2");
  auto shared = s.call("POST", "/api/vault/" + id + "/share", R"({"shared":true})");
  ASSERT_EQ(shared.status, 200u) << shared.body;
  EXPECT_EQ(kf::str(shared.json(), "sync"), "shared");
  EXPECT_EQ(kf::str(bao.custom_at("global/github/TOKEN"), "share"), "shared");

  auto logged = s.call("GET", "/api/logs");
  EXPECT_NE(logged.body.find("revealed TOKEN (github)"), std::string::npos);
  EXPECT_EQ(logged.body.find("bao-v2"), std::string::npos);
  EXPECT_EQ(s.call("DELETE", "/api/vault/" + id).body, R"({"ok":true})");
  EXPECT_EQ(bao.value_at("global/github/TOKEN"), "");
  EXPECT_EQ(s.call("GET", "/api/vault/" + id).status, 404u);

  // A sealed server: the vault answers unavailable, and health stays quick.
  bao.fail_kv_with(503);
  auto sealed = s.call("GET", "/api/vault");
  EXPECT_EQ(sealed.status, 503u) << sealed.body;
  EXPECT_EQ(s.call("GET", "/api/health").status, 200u);
  s.stop();
  EXPECT_FALSE(any_file_holds(s.home.dir.path(), "bao-v2"));
}

// The contract goes while OpenBao is open: what was written there meanwhile
// is copied into the local file through the route, and the notice shows it.
TEST(VaultOnKivd, EntriesWrittenToOpenBaoAreCopiedBackAfterTheContractGoes) {
  rez::fake_openbao::FakeOpenBao bao;
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  bao.write_contract(s.home.config());
  ASSERT_EQ(kf::str(s.call("POST", "/api/vault/backend/recheck").json(), "state"), "ready");
  ASSERT_EQ(s.call("POST", "/api/vault", R"({"name":"TOKEN","service":"github","value":"written-there-1"})").status,
            200u);
  fs::remove_all(s.home.config() / "tarnwell");
  auto back = s.call("POST", "/api/vault/backend/recheck").json();
  ASSERT_EQ(kf::str(back, "backend"), "local");
  ASSERT_TRUE(back.find("switchedBack") && back.find("switchedBack")->find("canCopy")->as_bool()) << json::write(back);
  EXPECT_TRUE(services_listed(s.call("GET", "/api/vault")).empty());

  auto copied = s.call("POST", "/api/vault/backend/copy-back");
  ASSERT_EQ(copied.status, 200u) << copied.body;
  EXPECT_EQ(keys_of(copied.json()),
            (std::vector<std::string>{"copied", "same", "differs", "failed", "overwrite", "at"}));
  EXPECT_EQ(copied.json().find("copied")->as_uint(), 1u) << copied.body;
  EXPECT_EQ(copied.body.find("written-there-1"), std::string::npos);
  auto listed = s.call("GET", "/api/vault");
  EXPECT_EQ(services_listed(listed), (std::vector<std::string>{"github"}));
  EXPECT_NE(listed.body.find(R"("id":"v-)"), std::string::npos) << listed.body;
  auto status = s.call("GET", "/api/vault/backend").json();
  EXPECT_EQ(json::write(*status.find("switchedBack")->find("copied")), copied.body);
  auto again = s.call("POST", "/api/vault/backend/copy-back", R"({"overwrite":true})");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(again.json().find("same")->as_uint(), 1u) << again.body;
  EXPECT_TRUE(again.json().find("backup")) << again.body;
  EXPECT_NE(s.call("GET", "/api/logs").body.find("copied 1 entries from OpenBao back to the local vault file (0 differ, 0 failed)"),
            std::string::npos);
  s.stop();
  EXPECT_FALSE(any_file_holds(s.home.dir.path(), "written-there-1"));
}

TEST(VaultOnKivd, TheLocalFileIsCopiedIntoOpenBaoOnce) {
  rez::fake_openbao::FakeOpenBao bao;
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  const fs::path cfg = s.home.config() / "rez-zevireru";
  ASSERT_EQ(s.call("POST", "/api/vault", R"({"name":"TOKEN","service":"github","value":"copied-1"})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/vault",
                   R"({"name":"URL","service":"db","scope":{"type":"project","id":"p1"},"value":"copied-2"})")
                .status,
            200u);
  bao.write_contract(s.home.config());
  ASSERT_EQ(s.call("POST", "/api/vault/backend/recheck").status, 200u);
  const json::Value status = s.poll(
      "/api/vault/backend",
      [](const json::Value& v) {
        const json::Value* i = v.find("import");
        return i && i->is_object() && i->find("imported");
      },
      std::chrono::seconds(20));
  const json::Value* import = status.find("import");
  ASSERT_TRUE(import && import->is_object() && import->find("imported")) << json::write(status);
  EXPECT_EQ(json::write(*import->find("imported")), "2");
  EXPECT_EQ(kf::str(*import, "note"),
            "vault.json is kept as a backup. The age seed key went to machine/seed/age-key, where agents cannot read it");
  const auto marker = rez::testing::read_file(cfg / "vault-openbao-import.json");
  EXPECT_NE(marker.find("\"imported\": 2"), std::string::npos) << marker;
  EXPECT_EQ(mode_of(cfg / "vault-openbao-import.json"), 0600u);
  EXPECT_EQ(bao.value_at("global/github/TOKEN"), "copied-1");
  EXPECT_EQ(bao.value_at("projects/p1/db/URL"), "copied-2");
  auto listed = s.call("GET", "/api/vault");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  for (const auto& e : listed.json().find("entries")->as_array()) EXPECT_TRUE(kf::str(e, "id").starts_with("o-"));
  EXPECT_TRUE(fs::exists(cfg / "vault.json"));  // kept as the backup

  // Opened again: the marker answers, and nothing more is written.
  const auto writes = bao.seen().size();
  auto again = s.call("POST", "/api/vault/backend/recheck");
  ASSERT_EQ(again.status, 200u);
  const json::Value after = s.poll("/api/vault/backend", [](const json::Value& v) {
    const json::Value* i = v.find("import");
    return i && i->is_object() && i->find("imported");
  });
  EXPECT_EQ(json::write(*after.find("import")->find("imported")), "2");
  const auto seen = bao.seen();
  for (std::size_t i = writes; i < seen.size(); ++i)
    EXPECT_FALSE(seen[i].method == "POST" && seen[i].target.starts_with("/v1/rez/")) << seen[i].target;

  // Started again on the same configuration: OpenBao at once, the marker's
  // summary, and still nothing written to the mount.
  s.stop();
  const auto before_restart = bao.seen().size();
  kf::Served again_served({{"MACHINE_TOKEN", kf::kToken}, {"REZ_KEYCHAIN", "memory"},
                           {"XDG_CONFIG_HOME", s.home.config().string()}});
  ASSERT_TRUE(again_served.healthy) << again_served.k.err();
  const json::Value restarted = again_served.poll("/api/vault/backend", [](const json::Value& v) {
    const json::Value* i = v.find("import");
    return i && i->is_object() && i->find("imported");
  });
  EXPECT_EQ(kf::str(restarted, "backend"), "openbao") << json::write(restarted);
  EXPECT_EQ(kf::str(restarted, "state"), "ready");
  ASSERT_TRUE(restarted.find("import") && restarted.find("import")->find("imported")) << json::write(restarted);
  EXPECT_EQ(json::write(*restarted.find("import")->find("imported")), "2");
  auto relisted = again_served.call("GET", "/api/vault");
  ASSERT_EQ(relisted.status, 200u) << relisted.body;
  EXPECT_EQ(relisted.json().find("entries")->as_array().size(), 2u) << relisted.body;
  const auto after_restart = bao.seen();
  for (std::size_t i = before_restart; i < after_restart.size(); ++i)
    EXPECT_FALSE((after_restart[i].method == "POST" || after_restart[i].method == "PUT") &&
                 after_restart[i].target.starts_with("/v1/rez/data/"))
        << after_restart[i].target;
}
