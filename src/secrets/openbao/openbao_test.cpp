// The OpenBao contract and client. OpenBao cannot run here: the server is a
// loopback HTTP stub (fake_openbao.hpp, or a stub of the test's own) that
// answers as the server does and keeps what it was asked.
#include "secrets/openbao/openbao.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "secrets/openbao/fake_openbao.hpp"

using namespace rez;
namespace fb = rez::fake_openbao;

namespace {

// Fills the contract in memory, so parse_contract and its checks are bypassed and the fields not
// set here keep their defaults. The secret-id file need not exist yet, which one test uses to make
// connect fail.
openbao::Contract contract_of(const std::string& addr, const std::filesystem::path& secret_file) {
  openbao::Contract c;
  c.addr = addr;
  c.approles[std::string(openbao::kAppRole)] = {"role-1", secret_file.string()};
  return c;
}

// An absent note and a note that is not text both give an empty string, so a caller's comparison
// fails cleanly instead of following a null pointer.
std::string kf_note(const json::Value& report) {
  const json::Value* n = report.find("note");
  return n && n->is_string() ? n->as_string() : "";
}

// The object check comes before find because a path without a description can yield a value that
// is not an object; that too reads as an empty creator.
std::string kf_created_by(const json::Value& custom) {
  const json::Value* n = custom.is_object() ? custom.find("createdBy") : nullptr;
  return n && n->is_string() ? n->as_string() : "";
}

}  // namespace

TEST(OpenBaoContract, AcceptsLoopbackHttpAndAnyHttpsAndRefusesTheRest) {
  const std::filesystem::path file = "/cfg/tarnwell/openbao.json";
  // A fragment without outer braces, spliced in after the addr of each case. The case that leaves
  // it out is the one that must report the absent approles entry.
  const std::string role = R"("approles":{"rez-platform":{"roleId":"r","secretIdFile":"/s"}})";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"addr":"http://127.0.0.1:8200",)" + role + "}", ""},
      {R"({"addr":"http://localhost:8200/",)" + role + "}", ""},
      {R"({"addr":"http://[::1]:8200",)" + role + "}", ""},
      {R"({"addr":"https://bao.example.org",)" + role + "}", ""},
      {R"({"addr":"http://bao.example.org",)" + role + "}",
       "vault backend unavailable: /cfg/tarnwell/openbao.json has addr 'http://bao.example.org' — plain http is only "
       "accepted for 127.0.0.1; use https (with a caFile for a private CA)"},
      {R"({"addr":"ftp://127.0.0.1",)" + role + "}",
       "vault backend unavailable: /cfg/tarnwell/openbao.json has addr 'ftp://127.0.0.1', which is not an http(s) "
       "address"},
      {R"({"addr":"http://127.0.0.1:8200"})",
       "vault backend unavailable: /cfg/tarnwell/openbao.json has no approles.rez-platform entry"},
      {R"({"mode":"local",)" + role + "}", "vault backend unavailable: parse /cfg/tarnwell/openbao.json: missing field `addr`"},
      {"not json", "vault backend unavailable: parse /cfg/tarnwell/openbao.json: "},
  };
  // Accepted and refused texts share one loop: an empty error string selects the success branch.
  for (const auto& c : cases) {
    auto got = openbao::parse_contract(c.text, file);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      // No case text names a mount, so "rez" here has to be the parser's default.
      EXPECT_EQ(got->mount, "rez");
      EXPECT_EQ(got->approles.at("rez-platform").secret_id_file, "/s");
    } else {
      ASSERT_FALSE(got) << c.text;
      // Only the start is compared, because the "not json" case ends in the JSON parser's own
      // wording, which this test does not pin down.
      EXPECT_TRUE(got.error().message.starts_with(c.error)) << got.error().message;
    }
  }
}

TEST(OpenBaoContract, UrlsPolicyNames) {
  // The trailing slash of the address must not double up with the slash that joins the first
  // segment.
  EXPECT_EQ(*openbao::build_url("http://127.0.0.1:8200/", {"v1", "rez", "metadata", "global", "github", "token"}),
            "http://127.0.0.1:8200/v1/rez/metadata/global/github/token");
  // A path in the base address is kept and each segment is escaped by itself: "a b?" becomes
  // a%20b%3F, and the slash inside "x/y" becomes %2F so that it stays one segment. An empty last
  // segment leaves a trailing slash.
  EXPECT_EQ(*openbao::build_url("https://h/prefix", {"v1", "a b?", "x/y", ""}), "https://h/prefix/v1/a%20b%3F/x%2Fy/");

  // Exactly the longest id allowed; the refused list below holds the same letter 65 times, so both
  // sides of the limit are checked.
  const std::string s64(64, 'a');
  for (const std::string& ok : std::vector<std::string>{"web-app", "a.b_c", s64})
    EXPECT_EQ(*openbao::policy_name(ok), "agent-project-" + ok);
  // One id for each way to fail: an upper-case letter, a space, a letter outside ASCII, a leading
  // dot, nothing at all, and one character too many. "a.b_c" above shows that a dot is refused
  // only in first place.
  for (const std::string& bad : std::vector<std::string>{"Web", "a b", "é", ".hidden", "", std::string(65, 'a')}) {
    auto got = openbao::policy_name(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message, "project id '" + bad +
                                       "' cannot name an OpenBao policy (lowercase letters, digits, '-', '_' and '.' "
                                       "only, 64 at most)");
  }
}

TEST(OpenBaoClient, LogsInCreatesAgentTokensUnderTheProjectPolicyAndRevokesThem) {
  fb::FakeOpenBao bao;
  rez::testing::TempDir home;
  bao.write_contract(home.path());
  // The contract goes through the real file and parser here, unlike the tests that use
  // contract_of. The "x" is just the file name that a parse error would mention.
  auto contract = openbao::parse_contract(
      [&] {
        std::ifstream in(home.path() / "tarnwell/openbao.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
      }(),
      "x");
  ASSERT_TRUE(contract) << contract.error().message;
  auto c = openbao::connect(*contract);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ((*c)->addr(), bao.addr());
  EXPECT_FALSE((*c)->ca_file());
  // Connecting costs two requests, the health check and then the login. The size is asserted, not
  // just expected, because the next lines index into the list.
  ASSERT_EQ(bao.seen().size(), 2u);
  // The query sets the status codes the server answers with, so a sealed server (503) and one
  // never initialised (501) can be told apart, while a standby counts as healthy.
  EXPECT_EQ(bao.seen()[0].target, "/v1/sys/health?standbyok=true&sealedcode=503&uninitcode=501");
  EXPECT_EQ(bao.seen()[1].body, R"({"role_id":"role-1","secret_id":"s3cret-id"})");

  // The project's policy is written the first time only.
  auto t1 = openbao::create_agent_token(**c, "w1", std::string("web-app"));
  ASSERT_TRUE(t1) << t1.error().message;
  EXPECT_EQ(t1->client_token, fb::FakeOpenBao::token(1));
  EXPECT_EQ(t1->accessor, "acc-1");
  // 28800 seconds is the eight hours that the request body below asks for as its ttl.
  EXPECT_EQ(t1->lease_duration, 28800u);
  auto puts = bao.to("/v1/sys/policies/acl/agent-project-web-app");
  // Two requests reach the policy path: a look for the policy, which finds none, and then the PUT
  // that writes it. The variable therefore holds both, and the PUT is at index 1.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1].method, "PUT");
  // Both sides are written as JSON so that a mismatch shows the quotes and line breaks escaped.
  // The policy gives full use of the project's data but only read and list on its metadata, so a
  // token under it cannot rewrite descriptions.
  EXPECT_EQ(json::write(*json::parse(puts[1].body)->find("policy")),
            json::write(json::Value(
                "path \"rez/data/projects/web-app/*\" { capabilities = [\"create\", \"read\", \"update\", \"delete\", "
                "\"list\"] }\npath \"rez/metadata/projects/web-app/*\" { capabilities = [\"read\", \"list\"] }\n")));
  const auto created = bao.to("/v1/auth/token/create/agent");
  ASSERT_EQ(created.size(), 1u);
  // The agent's token is created with the service token from the login, and that token travels in
  // the header.
  EXPECT_EQ(created[0].header("x-vault-token"), fb::kServiceToken);
  // The body is compared as text, so the order of the members matters as well as their values.
  EXPECT_EQ(created[0].body,
            R"({"policies":["agent-base","agent-project-web-app"],"ttl":"8h","explicit_max_ttl":"24h","renewable":true,)"
            R"("display_name":"agent-w1","meta":{"agent":"w1","project":"web-app"}})");
  // A second agent in the same project gets its own token under the policy that already exists.
  ASSERT_TRUE(openbao::create_agent_token(**c, "w2", std::string("web-app")));
  EXPECT_EQ(bao.to("/v1/sys/policies/acl/agent-project-web-app").size(), 3u);  // one more GET, no PUT

  // No project: no policy request, the base policy alone.
  const auto before = bao.seen().size();
  ASSERT_TRUE(openbao::create_agent_token(**c, "w3", std::nullopt));
  // Exactly one request more than before: the token creation itself, with no look at a policy. The
  // body then has neither a project policy nor a project in its meta.
  ASSERT_EQ(bao.seen().size(), before + 1);
  EXPECT_EQ(bao.seen().back().body,
            R"({"policies":["agent-base"],"ttl":"8h","explicit_max_ttl":"24h","renewable":true,)"
            R"("display_name":"agent-w3","meta":{"agent":"w3"}})");

  // Revoking takes the accessor, not the token, so whoever ends an agent's access need not hold
  // its token.
  ASSERT_TRUE(openbao::revoke_agent_token(**c, "acc-1"));
  EXPECT_EQ(bao.revoked(), std::vector<std::string>{"acc-1"});
  EXPECT_EQ(bao.to("/v1/auth/approle/login").size(), 1u);  // the service token was kept
}

TEST(OpenBaoClient, ABadServiceTokenIsReplacedOnceAndFailuresAreSentences) {
  rez::testing::TempDir home;
  std::ofstream(home.path() / "secret") << "sid";
  // A server that has forgotten the first service token.
  std::atomic<int> logins = 0;
  // The stub hands out t1, t2 and so on, one for each login, and honours t2 alone. The first token
  // is thus bad from its first use, and a client that never signed in again could not get through.
  rez::testing::HttpStub stub([&](const rez::testing::HttpStub::Seen& s) -> rez::testing::HttpStub::Reply {
    if (s.target.starts_with("/v1/sys/health")) return {200, "application/json", "{}"};
    if (s.target == "/v1/auth/approle/login")
      return {200, "application/json",
              R"({"auth":{"client_token":"t)" + std::to_string(++logins) + R"(","lease_duration":600}})"};
    // This check stands before the remaining routes, so lookup-self is refused for t1 as well.
    // That is what shows the token itself to be bad, and not merely lacking a right.
    if (s.header("x-vault-token") != "t2") return {403, "application/json", R"({"errors":["permission denied"]})"};
    // Reached only with the good token, so the failure tested further down is the server's own and
    // not a denial.
    if (s.target == "/v1/auth/token/revoke-accessor") return {500, "application/json", R"({"errors":["a","b"]})"};
    return {200, "application/json", "{}"};
  });
  const std::string addr = "http://127.0.0.1:" + std::to_string(stub.port());
  auto c = openbao::connect(contract_of(addr, home.path() / "secret"));
  ASSERT_TRUE(c) << c.error().message;
  // The caller sees one successful answer; the refusal, the new login and the repeat all happen
  // inside this call.
  auto a = (*c)->send_authed("GET", {"v1", "sys", "policies", "acl", "x"}, std::nullopt);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->status, 200);
  // One login from connect and one for the replacement. A third would mean that the client keeps
  // signing in.
  EXPECT_EQ(logins, 2);
  ASSERT_EQ(stub.seen().size(), 6u);  // health, login, 403, lookup-self, login, the same request again
  // The question about the token comes between the 403 and the new login. Without it, a plain
  // policy denial could not be told from a token the server has forgotten.
  EXPECT_EQ(stub.seen()[3].target, "/v1/auth/token/lookup-self");

  auto r = openbao::revoke_agent_token(**c, "acc");
  ASSERT_FALSE(r);
  // The server's two error texts are joined with "; " after the status and the name of the
  // operation.
  EXPECT_EQ(r.error().message, "vault backend error: OpenBao answered 500 revoking an agent token: a; b");

  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused
  // at once and the test need not wait for a timeout.
  auto gone = openbao::connect(contract_of("http://127.0.0.1:1", home.path() / "secret"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message,
            "vault backend unavailable: OpenBao at http://127.0.0.1:1 is unreachable (connection refused or no route) — "
            "is the openbao service running?");
  // The server is up for this one, so the failure comes from the secret-id file alone. Only the
  // start of the sentence is checked, since the rest carries a temporary path.
  auto no_secret = openbao::connect(contract_of(addr, home.path() / "missing"));
  ASSERT_FALSE(no_secret);
  EXPECT_TRUE(no_secret.error().message.starts_with("vault backend unavailable: the rez-platform secret-id file "))
      << no_secret.error().message;
}

namespace {

// A caFile that is too large, or a folder, is refused before anything is
// asked of the server.
TEST(OpenBaoClient, ACaFileIsBoundedAndPlain) {
  rez::testing::TempDir t;
  const auto big = t / "big.pem";
  // 1 << 20 is 1048576, so this file is a single byte over the limit named in the message.
  rez::testing::write_file(big, std::string((1u << 20) + 1, 'A'));
  for (const auto& [ca, why] : {std::pair{big.string(), std::string("it is larger than 1048576 bytes")},
                                std::pair{t.path().string(), std::string("it is not a regular file")}}) {
    // The path is pasted into the JSON unescaped, which works as long as the temporary folder's
    // name has no quote or backslash.
    auto contract = openbao::parse_contract(
        R"({"mode":"local","addr":"https://bao.example:8200","caFile":")" + ca +
            R"(","approles":{"rez-platform":{"roleId":"r","secretIdFile":"/nowhere"}}})",
        "x");
    // Parsing accepts the contract, because the CA file is not opened until connect.
    ASSERT_TRUE(contract) << contract.error().message;
    auto c = openbao::connect(*contract);
    // The secret-id file /nowhere is not there either, yet the error below is about the CA file,
    // so the CA file is dealt with first.
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message.find("read the CA file " + ca + ": " + why), std::string::npos) << c.error().message;
    EXPECT_TRUE(c.error().message.starts_with("vault backend unavailable")) << c.error().message;
  }
}

}  // namespace

TEST(OpenBaoEntries, PathsIdsAndDescriptions) {
  // Without a project the entry lives under global/, with one under projects/ and the project's
  // id. The service and the name always follow as the last two parts.
  EXPECT_EQ(*openbao::entry_path(std::nullopt, "github", "TOKEN"), "global/github/TOKEN");
  EXPECT_EQ(*openbao::entry_path(std::string("p1"), "gh", "T"), "projects/p1/gh/T");
  struct Bad {
    std::optional<std::string> project;
    // The last member is the word the message must use for the offending part. In the final case
    // both service and name are bad and the service is the one reported, which fixes the order of
    // the checks. The bytes c2 85 are the control character U+0085 in UTF-8, so looking for bytes
    // below 0x20 would not be enough.
    std::string service, name, what;
  } bad[] = {{std::nullopt, "", "n", "service"},     {std::nullopt, "a/b", "n", "service"},
             {std::nullopt, "s", "..", "name"},      {std::nullopt, "s", "a\x01", "name"},
             {std::nullopt, "s", "a\xc2\x85", "name"}, {std::string("."), "s", "n", "project id"},
             {std::nullopt, "..", "/", "service"}};
  for (const auto& b : bad)
    EXPECT_EQ(openbao::entry_path(b.project, b.service, b.name).error().message,
              "a vault " + b.what + " cannot be empty, '.', '..' or contain '/' or control characters");
  // The counterpart to the control character above: bytes outside ASCII are fine when they spell a
  // letter.
  EXPECT_TRUE(openbao::valid_path_part("naïve"));

  // The lengths are 19, 16, 11 and 11 bytes, which leave one or two bytes over after groups of
  // three. Those are the cases where base64 would normally be padded.
  for (const std::string path : {"global/github/TOKEN", "projects/p1/gh/T", "global/s/é", "global/a/bc"}) {
    const std::string id = openbao::entry_id(path);
    EXPECT_TRUE(id.starts_with("o-"));
    // The padding is dropped, so an id holds no '=' and has one spelling only.
    EXPECT_EQ(id.find('='), std::string::npos);
    EXPECT_EQ(openbao::path_of_id(id), std::optional<std::string>(path)) << id;
  }
  // Ten bytes are 80 bits, spread over 14 base64 characters of 6 bits, so the last character has 4
  // spare bits, which are zero here.
  EXPECT_EQ(openbao::entry_id("global/a/b"), "o-Z2xvYmFsL2EvYg");
  // An id must be exactly what entry_id would give. The padded form is refused, and so is the one
  // ending in h instead of g: it differs only in a spare bit, so a lax decoder would read the same
  // path from two ids. A foreign prefix and a bare "o-" are refused too.
  for (const std::string id : {"o-", "v-0123", "o-Z2xvYmFsL2EvYg==", "o-Z2xvYmFsL2EvYh", "o-bm90LWFuLWVudHJ5",
                               "o-Z2xvYmFsL2E", "x"})
    EXPECT_FALSE(openbao::path_of_id(id)) << id;

  // The values of the description are texts, so the tag list is stored as JSON inside a string.
  // The sync state "pending" is stored as the share "shared".
  auto custom = openbao::custom_metadata("gh", "T", {"a", "b"}, "pending", "rez-platform");
  ASSERT_TRUE(custom);
  EXPECT_EQ(json::write(*custom),
            R"({"service":"gh","name":"T","tags":"[\"a\",\"b\"]","share":"shared","createdBy":"rez-platform"})");
  // "never" has no share value of its own: it is stored as "local" plus an observed mark, and
  // entry_from_metadata further down turns that pair back into "never".
  EXPECT_EQ(json::write(*openbao::custom_metadata("gh", "T", {}, "never", "import")),
            R"({"service":"gh","name":"T","tags":"[]","share":"local","createdBy":"import","observed":"true"})");
  // The limit applies to the JSON text and not to the tag: 600 characters plus two quotes and two
  // brackets make 604 bytes.
  EXPECT_EQ(openbao::custom_metadata("gh", "T", {std::string(600, 'x')}, "local", "x").error().message,
            "a vault entry's tags are too long to store (500 bytes of JSON at most)");
  // An entry without any description counts as local, so nothing is taken to be shared by default.
  EXPECT_EQ(openbao::sync_from_metadata(nullptr), "local");
  EXPECT_EQ(openbao::sync_from_metadata(&*custom), "shared");

  auto meta = json::parse(
      R"({"created_time":"c","custom_metadata":{"tags":"[\"x\",1]","share":"local","observed":"true"}})");
  // The description has no service or name and the answer has no updated time: the project is
  // taken from the path, and the created time stands in for the time of update.
  auto e = openbao::entry_from_metadata("projects/p1/gh/T", *meta);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->project, std::optional<std::string>("p1"));
  // A single element that is not text empties the whole list; the good "x" is not kept.
  EXPECT_TRUE(e->tags.empty());  // not an array of texts
  EXPECT_EQ(e->updated_at, "c");
  EXPECT_EQ(e->sync, "never");
  // A path under neither global/ nor projects/ is no entry, whatever its metadata says.
  EXPECT_FALSE(openbao::entry_from_metadata("other/x", *meta));
}

TEST(OpenBaoEntries, KeyValueOperationsOnTheServer) {
  rez::testing::TempDir t;
  fb::FakeOpenBao bao;
  const auto secret = t.path() / "secret-id";
  std::ofstream(secret) << fb::kSecretId;
  auto c = openbao::connect(contract_of(bao.addr(), secret));
  ASSERT_TRUE(c) << c.error().message;
  const auto& client = **c;

  // Compared only as "greater" later on, because the count may move by more than one for each
  // write.
  const auto before = openbao::change_count();
  // One description serves several paths below. That does no harm to the project checks, since an
  // entry's project comes from its path.
  auto custom = *openbao::custom_metadata("github", "TOKEN", {"t"}, "local", "rez-platform");
  ASSERT_TRUE(openbao::write_value(client, "global/github/TOKEN", "v-one", custom));
  ASSERT_TRUE(openbao::write_value(client, "global/github/TOKEN", "v-two", custom));
  ASSERT_TRUE(openbao::write_value(client, "projects/p1/gh/T", "pv", custom));
  // These two are put straight into the stub, one path too short for an entry and one too deep.
  // The listing below must pass over both and still succeed.
  bao.put_entry("global/readme", "not an entry", json::Value());
  bao.put_entry("global/github/nested/deep", "skipped", json::Value());
  EXPECT_GT(openbao::change_count(), before);
  EXPECT_EQ(bao.value_at("global/github/TOKEN"), "v-two");
  // Two layers are unwrapped: the outer one says whether the request worked, the inner one whether
  // the field exists. The next line has a request that worked and a field that is absent.
  EXPECT_EQ(**openbao::read_field(client, "global/github/TOKEN", "value"), "v-two");
  EXPECT_FALSE(*openbao::read_field(client, "global/github/NONE", "value"));
  // A folder the server does not know is an empty list and not an error.
  EXPECT_TRUE(openbao::list_keys(client, "nowhere")->empty());

  auto all = openbao::list_vault_entries(client, {});
  ASSERT_TRUE(all) << all.error().message;
  // Two out of four stored paths, the global entry ahead of the project's. The checks by index
  // rely on that order.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].name, "TOKEN");
  EXPECT_EQ((*all)[0].tags, std::vector<std::string>{"t"});
  EXPECT_EQ((*all)[1].project, std::optional<std::string>("p1"));
  // With the flag false the second member chooses the scope: no project means the global entries
  // alone, a project means that project's alone.
  auto global = openbao::list_vault_entries(client, {false, std::nullopt});
  ASSERT_EQ(global->size(), 1u);
  auto project = openbao::list_vault_entries(client, {false, std::string("p1")});
  ASSERT_EQ(project->size(), 1u);
  EXPECT_EQ(openbao::list_vault_entries(client, {false, std::string("..")}).error().message,
            "a vault project id cannot be empty, '.', '..' or contain '/' or control characters");

  // A second listing within two seconds asks the server nothing; a change
  // empties the cache.
  const auto asked = bao.seen().size();
  ASSERT_EQ(openbao::list_vault_entries(client, {})->size(), 2u);
  EXPECT_EQ(bao.seen().size(), asked);
  // The second call finds nothing to remove and still succeeds, so a caller may repeat a delete
  // after an unclear answer.
  ASSERT_TRUE(openbao::delete_entry(client, "projects/p1/gh/T"));
  ASSERT_TRUE(openbao::delete_entry(client, "projects/p1/gh/T"));  // gone already: still fine
  openbao::invalidate(client);
  EXPECT_EQ(openbao::list_vault_entries(client, {})->size(), 1u);

  // A denied description: a path this write made is taken back, an older
  // one keeps its new version.
  bao.deny_metadata_writes(true);
  auto fresh = openbao::write_value(client, "global/x/NEW", "n", custom);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message,
            "vault backend error: OpenBao denied the rez-platform token writing metadata/global/x/NEW — its policy "
            "does not allow it");
  EXPECT_FALSE(*openbao::read_metadata(client, "global/x/NEW"));
  // A failed write does not mean an unchanged value: this path existed before, so the new value
  // stays although the caller gets an error.
  EXPECT_FALSE(openbao::write_value(client, "global/github/TOKEN", "v-three", custom));
  EXPECT_EQ(bao.value_at("global/github/TOKEN"), "v-three");
  bao.deny_metadata_writes(false);

  EXPECT_EQ(json::write(openbao::status_json(client)),
            R"({"backend":"openbao","state":"ready","addr":")" + bao.addr() +
                R"(","mode":"","mount":"rez","version":"2.1.0","error":null,"import":null})");
  // 503 is also the code the health query asks for when the server is sealed. It must come out as
  // "unavailable" and not as a plain backend error.
  bao.fail_kv_with(503);
  auto sealed = openbao::read_metadata(client, "global/github/TOKEN");
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(sealed.error().message.starts_with("vault backend unavailable")) << sealed.error().message;
  // Looks through every request of the test: the service token must not turn up in a body.
  for (const auto& s : bao.seen()) EXPECT_EQ(s.body.find(fb::kServiceToken), std::string::npos);
}

TEST(OpenBaoEntries, TheImportCopiesWhatIsMissingAndStopsWhenTheServerDoes) {
  rez::testing::TempDir t;
  fb::FakeOpenBao bao;
  const auto secret = t.path() / "secret-id";
  std::ofstream(secret) << fb::kSecretId;
  auto c = openbao::connect(contract_of(bao.addr(), secret));
  ASSERT_TRUE(c) << c.error().message;
  // Importing nothing still gives a full report, so a reader finds the failed list without
  // checking for it.
  auto empty = openbao::import_entries(**c, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::write(*empty->find("failed")), "[]");

  bao.put_entry("global/gh/THERE", "server-copy", json::Value());
  // One entry is on the server already, two are new and two cannot be stored: a project id with a
  // slash, and a seed key without its recipient. These make up the counts of 1, 2 and 2 below.
  const std::vector<openbao::PlainEntry> entries = {
      {std::nullopt, "gh", "THERE", {}, "local", "local-copy"},
      {std::nullopt, "gh", "NEW", {"x"}, "shared", "v1"},
      {std::string("p1"), "db", "URL", {}, "local", "v2"},
      {std::string("a/b"), "db", "URL", {}, "local", "v3"},
      {std::nullopt, "seed", "age-key", {}, "local", R"({"value":"AGE-SECRET-KEY-1X"})"},
  };
  auto report = openbao::import_entries(**c, entries);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(json::write(*report->find("imported")), "2");
  EXPECT_EQ(json::write(*report->find("skipped")), "1");
  // An entry that cannot be stored is listed with its reason and the run goes on. The label is
  // service and name only, so the bad project id is not repeated.
  EXPECT_EQ(json::write(*report->find("failed")),
            R"(["db/URL: a vault project id cannot be empty, '.', '..' or contain '/' or control characters",)"
            R"("seed/age-key: the local seed key has no value or recipient"])");
  EXPECT_EQ(kf_note(*report), std::string(openbao::kImportNote));
  EXPECT_EQ(bao.value_at("global/gh/THERE"), "server-copy");  // never overwritten
  EXPECT_EQ(kf_created_by(bao.custom_at("global/gh/NEW")), "import");
  EXPECT_EQ(json::write(*bao.custom_at("global/gh/NEW").find("share")), R"("shared")");

  // This entry is treated apart: its value is itself JSON and it goes to machine/seed/age-key
  // instead of global/.
  const std::vector<openbao::PlainEntry> seed = {
      {std::nullopt, "seed", "age-key", {}, "local", R"({"value":"AGE-SECRET-KEY-1X","recipient":"age1r","exported":true})"}};
  ASSERT_TRUE(openbao::import_entries(**c, seed));
  const auto wrote = bao.to("/v1/rez/data/machine/seed/age-key");
  // The list covers the whole test, so a single request also shows that the refused seed key of
  // the first run sent nothing to this path.
  ASSERT_EQ(wrote.size(), 1u);
  // Only the value and the recipient go into the secret. The exported flag moves to the
  // description, where true has to become the text "true".
  EXPECT_EQ(wrote[0].body, R"({"data":{"value":"AGE-SECRET-KEY-1X","recipient":"age1r"}})");
  EXPECT_EQ(json::write(bao.custom_at("machine/seed/age-key")), R"({"createdBy":"import","exported":"true"})");
  EXPECT_FALSE(bao.value_at("global/seed/age-key").size());

  // A server that fails is not the fault of one entry, so the run ends with an error instead of
  // listing every entry as failed.
  bao.fail_kv_with(503);
  auto stopped = openbao::import_entries(**c, entries);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().message.starts_with("vault backend unavailable")) << stopped.error().message;
}

// A sign-in or renewal answer read into the token and its two instants, and
// each malformed answer refused with the operation named.
TEST(OpenBaoAuthAnswer, ReadsTokenLeaseAndRenewalAndRefusesWhatLacksThem) {
  using namespace std::chrono;
  // The moment is passed in, not read inside parse_auth, so both instants can be measured from it
  // exactly.
  const auto now = steady_clock::now();
  struct Case {
    const char* answer;
    const char* operation;
    const char* error;  // empty: read
    double lease;
    bool renewable;
  };
  // A lease of zero, below zero, of the wrong type or absent becomes one second, so a token never
  // starts out expired. Only a JSON true makes it renewable; the text "yes" does not.
  const Case cases[] = {
      {R"({"auth":{"client_token":"t1","lease_duration":3600,"renewable":true}})", "login", "", 3600, true},
      {R"({"auth":{"client_token":"t1","lease_duration":0}})", "renew", "", 1, false},
      {R"({"auth":{"client_token":"t1","lease_duration":-5,"renewable":"yes"}})", "login", "", 1, false},
      {R"({"auth":{"client_token":"t1","lease_duration":"60"}})", "login", "", 1, false},
      {R"({"auth":{"client_token":"t1"}})", "renew", "", 1, false},
      {R"({"data":{}})", "login", "vault backend error: OpenBao's login answer had no auth block", 0, false},
      {R"({"auth":null})", "renew", "vault backend error: OpenBao's renew answer had no auth block", 0, false},
      {R"([1])", "login", "vault backend error: OpenBao's login answer had no auth block", 0, false},
      {R"({"auth":{"client_token":7}})", "renew", "vault backend error: OpenBao's renew answer had no client_token", 0,
       false},
      {R"({"auth":{}})", "login", "vault backend error: OpenBao's login answer had no client_token", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto v = json::parse(c.answer);
    ASSERT_TRUE(v);
    auto a = openbao::parse_auth(*v, c.operation, now);
    // Tests the first character, so an empty error text means that the answer must be read.
    if (*c.error) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->token, "t1");
    EXPECT_EQ(a->renewable, c.renewable);
    const double expires = duration<double>(a->expires_at - now).count();
    const double renew = duration<double>(a->renew_at - now).count();
    EXPECT_NEAR(expires, c.lease, 1e-6);
    // Renewal falls at two thirds of the lease: 2400 seconds for 3600, about 0.667 for the floor
    // of one. The tolerance covers the rounding to clock ticks.
    EXPECT_NEAR(renew, c.lease * 2 / 3, 1e-6);
  }
}

// The state file is written whole in the pretty form, owner-only, and a
// second write replaces the first without leaving a temporary beside it.
TEST(OpenBaoStateFile, WritesPrettyJsonWholeAndOwnerOnly) {
  rez::testing::TempDir t;
  const auto path = t / "vault-openbao-import.json";
  json::Object first;
  first.push_back("imported", 3);
  first.push_back("skipped", 0);
  ASSERT_TRUE(openbao::write_json_file(path, json::Value(std::move(first))));
  // Two spaces of indentation, members in the order they were added, and no line break at the end.
  EXPECT_EQ(rez::testing::read_file(path), "{\n  \"imported\": 3,\n  \"skipped\": 0\n}");
  // The mask drops the file type bits and keeps every permission bit, so any right for group or
  // others fails the comparison.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  json::Object second;
  second.push_back("done", true);
  ASSERT_TRUE(openbao::write_json_file(path, json::Value(std::move(second))));
  auto back = json::parse(rez::testing::read_file(path));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->find("done"));
  // The old member is gone, so the second write replaced the document and did not merge into it.
  EXPECT_EQ(back->find("imported"), nullptr);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(t.path())) ++files;
  EXPECT_EQ(files, 1u);
  // A folder that does not exist is the writer's refusal, not a throw.
  EXPECT_FALSE(openbao::write_json_file(t / "missing" / "x.json", json::Value(true)));
}

// The whole secret with its description read back from the data answer, and
// single fields as texts: a number as its JSON text, null as nothing, a
// field with '/' as a member of a member; a denied read names its path.
TEST(OpenBaoEntries, ReadsASecretWithItsDescriptionAndSingleFields) {
  rez::testing::TempDir t;
  fb::FakeOpenBao bao;
  const auto secret = t.path() / "secret-id";
  std::ofstream(secret) << fb::kSecretId;
  auto c = openbao::connect(contract_of(bao.addr(), secret));
  ASSERT_TRUE(c) << c.error().message;
  const auto& client = **c;

  auto data = json::parse(R"({"data":{"value":42,"gone":null,"login":{"user":"ann","otp":7},"note":"n"}})");
  ASSERT_TRUE(data);
  // Sent as a raw request because put_entry takes a single value, while this secret needs several
  // fields of different types. It also leaves the secret without a description.
  ASSERT_TRUE(client.send_authed("POST", {"v1", "rez", "data", "test", "github", "ann"}, *data));
  bao.put_entry("machine/git/agent/token", "tok", *json::parse(R"({"service":"git","size":3,"share":"false"})"));
  bao.put_entry("machine/plain", "p", json::Value());

  struct Field {
    const char* path;
    const char* field;
    std::optional<std::string> want;
  };
  // A null field, a missing field, a missing member and a missing secret all read as nothing, yet
  // each read succeeds. An object comes back as its JSON text.
  const Field fields[] = {
      {"test/github/ann", "value", "42"},
      {"test/github/ann", "gone", std::nullopt},
      {"test/github/ann", "missing", std::nullopt},
      {"test/github/ann", "login/user", "ann"},
      {"test/github/ann", "login", R"({"user":"ann","otp":7})"},
      {"test/github/ann", "login/none", std::nullopt},
      {"test/github/ann", "note", "n"},
      {"test/github/nobody", "value", std::nullopt},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(std::string(f.path) + " " + f.field);
    auto got = openbao::read_field(client, f.path, f.field);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, f.want);
  }

  auto whole = openbao::read_kv_entry(client, "test/github/ann");
  ASSERT_TRUE(whole && *whole) << (whole ? "" : whole.error().message);
  EXPECT_EQ(json::write((*whole)->data), R"({"value":42,"gone":null,"login":{"user":"ann","otp":7},"note":"n"})");
  // No description was ever written for this path, which gives an empty map and not a failure.
  EXPECT_TRUE((*whole)->custom_metadata.empty());
  EXPECT_EQ((*whole)->created_time, fb::kCreatedTime);

  auto token = openbao::read_kv_entry(client, "machine/git/agent/token");
  ASSERT_TRUE(token && *token);
  EXPECT_EQ(json::write((*token)->data), R"({"value":"tok"})");
  // The text "false" stays because it is a string; only the number 3 is dropped.
  const std::map<std::string, std::string> texts{{"service", "git"}, {"share", "false"}};
  EXPECT_EQ((*token)->custom_metadata, texts);  // the number is left out

  auto absent = openbao::read_kv_entry(client, "machine/none");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  // Only the key-value paths refuse now, so the service token itself is still good and the 403 is
  // reported as a matter of policy.
  bao.fail_kv_with(403);
  auto denied = openbao::read_kv_entry(client, "machine/plain");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message,
            "vault backend error: OpenBao denied the rez-platform token reading data/machine/plain — its policy does "
            "not allow it");
  auto denied_field = openbao::read_field(client, "machine/plain", "value");
  ASSERT_FALSE(denied_field);
  // Both readers fetch the same data path, so they must fail with the same sentence.
  EXPECT_EQ(denied_field.error().message, denied.error().message);
}

namespace {
// The threads of this process now named `name`.
int threads_named(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(t.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    n += comm == name;
  }
  return n;
}
}  // namespace

// Each request goes out on a "bao-http" thread of its own that ends with
// it; the caller waits for it, and a server that hangs past the client's
// limit gives the unreachable sentence in time, not a stuck caller.
TEST(OpenBaoClient, RequestsRunOnTheirOwnThreadAndAHangingServerIsLetGo) {
  fb::FakeOpenBao bao;
  rez::testing::TempDir home;
  bao.write_contract(home.path());
  auto c = openbao::connect(contract_of(bao.addr(), home.path() / "tarnwell" / "secret-id"));
  ASSERT_TRUE(c) << c.error().message;
  bao.put_entry("global/github/TOKEN", "v1", json::Value());

  // Long enough for the watcher to take dozens of samples at 20 ms each, yet short enough for the
  // read to succeed.
  bao.hang_kv_for(std::chrono::milliseconds(1500));
  std::atomic<int> seen_during{0};
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      // The load and the store are separate steps, which is fine because the watcher is the only
      // thread that writes this value.
      seen_during = std::max(seen_during.load(), threads_named("bao-http"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto got = openbao::read_field(**c, "global/github/TOKEN", "value");
  // The watcher is stopped and joined before the first assertion. A failed ASSERT returns from the
  // test, and destroying a thread that was not joined would end the whole process.
  done = true;
  watcher.join();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_GE(seen_during.load(), 1);
  // The request's thread ends with its answer.
  for (int i = 0; i < 100 && threads_named("bao-http") > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop above allows up to 100 waits of 20 ms, about two seconds, because the thread may
  // outlive the answer by a moment.
  EXPECT_EQ(threads_named("bao-http"), 0);

  // Longer than the 13 seconds allowed below, so at the plain time scale an answer within the
  // bound can only come from the client giving up.
  bao.hang_kv_for(std::chrono::seconds(14));
  const auto t0 = std::chrono::steady_clock::now();
  auto hung = openbao::read_field(**c, "global/github/TOKEN", "value");
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().message.starts_with("vault backend unavailable: OpenBao at " + bao.addr() + " is unreachable (timed out)"))
      << hung.error().message;
  EXPECT_LT(took, std::chrono::seconds(13) * rez::testing::kTimeScale);
  bao.hang_kv_for(std::chrono::milliseconds(0));
}
