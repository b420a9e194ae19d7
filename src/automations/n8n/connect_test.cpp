// The one-press connect and the connection status against a running fake
// n8n (a real child process on a loopback port that keeps its owner, keys
// and MCP token): the first press makes everything, the second keeps it,
// concurrent presses make one owner and one key per label, and no secret
// value reaches an answer.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "automations/n8n/connect.hpp"
#include "automations/n8n/test_secrets.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/script_stand_in.hpp"

namespace {

namespace n = rez::n8n;
namespace json = rez::json;
using rez::n8n::testing::MemorySecrets;
using rez::testing::ScopedEnv;
using rez::testing::ScriptStandIn;

// The MCP server catalogue, kept in memory.
struct Catalogue {
  // Held by both catalogue callbacks, because the concurrent test runs connect on eight threads
  // against one catalogue. The tests read entries without it, which is sound once every press has
  // returned.
  std::mutex mu;
  std::vector<n::McpEntry> entries;
  // The callbacks capture this, so a Catalogue must stay alive and in place while connect, status
  // or register_mcp_server may run. Both ignore the projects root they are given, hence the
  // placeholder path in the tests.
  Catalogue() {
    n::set_mcp_catalogue({[this](const std::filesystem::path&) {
                            std::lock_guard lk(mu);
                            return entries;
                          },
                          [this](const std::filesystem::path&, const n::McpEntry& e) -> rez::Status {
                            std::lock_guard lk(mu);
                            // Replaces instead of appending: an entry with the same id in "data"
                            // goes first, so registering twice leaves one entry. An entry with the
                            // same id in another catalogue survives, which the last test depends
                            // on.
                            std::erase_if(entries, [&](const n::McpEntry& x) { return x.id == e.id && x.catalogue == "data"; });
                            entries.push_back(e);
                            return {};
                          }});
  }
  // The hooks are process-wide. Empty ones are put back so that no later test calls into a
  // destroyed object.
  ~Catalogue() { n::set_mcp_catalogue({}); }
};

// Flattens one member of each step into a list in report order, so a single comparison checks both
// the values and the sequence. The report must have a steps array whose members are strings, since
// the pointers from find are dereferenced unchecked.
std::vector<std::string> column(const json::Value& report, const char* member) {
  std::vector<std::string> out;
  for (const auto& s : report.find("steps")->as_array()) out.push_back(s.find(member)->as_string());
  return out;
}

// Counts the requests the fake n8n logged with exactly this method and path, which shows what was
// really sent and not just what the report claims.
int count(const ScriptStandIn& n8n, const std::string& method, const std::string& path) {
  int c = 0;
  for (const auto& e : n8n.log())
    if (e.find("method")->as_string() == method && e.find("path")->as_string() == path) ++c;
  return c;
}

TEST(N8nConnect, TheFirstPressMakesEverythingAndTheSecondKeepsIt) {
  ScriptStandIn n8n(n::testing::fake_n8n_script());
  ASSERT_GT(n8n.port(), 0);
  // Must follow the fake's construction, because its base address carries the port that was
  // obtained at run time.
  ScopedEnv url("REZ_N8N_URL", n8n.base());
  Catalogue catalogue;
  MemorySecrets secrets;
  auto first = n::connect("/unused", secrets, false);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->find("connected")->as_bool()) << json::write(*first);
  EXPECT_EQ(column(*first, "id"), (std::vector<std::string>{"reach", "owner", "api-key", "mcp-access", "mcp-token",
                                                             "agent-key", "register"}));
  EXPECT_EQ(column(*first, "state"), (std::vector<std::string>{"kept", "done", "done", "done", "done", "done", "done"}));
  EXPECT_TRUE(first->find("needs")->is_null());
  // A copy of the vault after the first press. The real values in it are what the answers are
  // searched for below, here and again in the status text.
  const auto held = secrets.all();
  for (const char* name : {"api_key", "agent_api_key", "mcp_token", "owner_email", "owner_password", "url"})
    ASSERT_TRUE(held.contains(name)) << name;
  EXPECT_EQ(held.at("owner_email"), "owner@n8n.rez.local");
  EXPECT_EQ(held.at("url"), n8n.base());
  // The whole answer is searched as text, nested status included, so a secret is caught in
  // whichever member it turns up. The address and owner email are left out of the search because
  // they are not secret.
  const std::string text = json::write(*first);
  for (const char* name : {"api_key", "agent_api_key", "mcp_token", "owner_password"})
    EXPECT_EQ(text.find(held.at(name)), std::string::npos) << name << " leaked into the answer";
  ASSERT_EQ(catalogue.entries.size(), 1u);
  EXPECT_EQ(catalogue.entries[0].url, n8n.base() + "/mcp-server/http");
  EXPECT_EQ(catalogue.entries[0].headers, n::mcp_server_headers());
  // The agents' key was asked without any delete scope.
  for (const auto& e : n8n.log()) {
    if (e.find("path")->as_string() != "/rest/api-keys" || e.find("method")->as_string() != "POST") continue;
    const auto* body = e.find("body");
    const bool agents = body->find("label")->as_string() == "Rez Zevireru (agents)";
    // Both keys are minted through the same path and told apart by label; the agents' key carries
    // nine scopes fewer, 47 - 38.
    EXPECT_EQ(body->find("scopes")->as_array().size(), agents ? 38u : 47u);
  }

  // The status of the first press signed in once to read n8n's version.
  const int logins = count(n8n, "POST", "/rest/login");
  auto second = n::connect("/unused", secrets, false);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(second->find("connected")->as_bool());
  // With working keys the sequence differs from the first press: sign-in replaces owner, there is
  // no mcp-access step, and agent-key comes before mcp-token.
  EXPECT_EQ(column(*second, "id"),
            (std::vector<std::string>{"reach", "sign-in", "api-key", "agent-key", "mcp-token", "register"}));
  EXPECT_EQ(column(*second, "state"), (std::vector<std::string>{"kept", "skipped", "kept", "kept", "kept", "kept"}));
  EXPECT_EQ(second->find("steps")->as_array()[1].find("detail")->as_string(),
            "the stored API keys and MCP token still work");
  EXPECT_EQ(count(n8n, "POST", "/rest/owner/setup"), 1);
  EXPECT_EQ(count(n8n, "POST", "/rest/login"), logins) << "the version is kept, the owner not asked again";

  // The status says the same, with entry ids and no values.
  const auto st = n::status("/unused", secrets);
  EXPECT_TRUE(st.find("connected")->as_bool());
  EXPECT_FALSE(st.find("canConnect")->as_bool());
  EXPECT_EQ(st.find("version")->as_string(), "1.123.81");
  // The status points to the vault entry by its id, so a reader can find the key without being
  // shown it.
  EXPECT_EQ(st.find("signIn")->find("apiKeyEntryId")->as_string(), "id-api_key");
  const std::string st_text = json::write(st);
  for (const char* name : {"api_key", "agent_api_key", "mcp_token", "owner_password"})
    EXPECT_EQ(st_text.find(held.at(name)), std::string::npos) << name;
}

TEST(N8nConnect, ConcurrentPressesMakeOneOwnerAndOneKeyPerLabel) {
  ScriptStandIn n8n(n::testing::fake_n8n_script());
  ScopedEnv url("REZ_N8N_URL", n8n.base());
  Catalogue catalogue;
  MemorySecrets secrets;
  // Declared after everything the presses capture by reference, so it is destroyed first. Futures
  // from std::async wait in their destructor, and no press outlives the secrets or the catalogue.
  std::vector<std::future<bool>> presses;
  for (int i = 0; i < 8; ++i)
    presses.push_back(std::async(std::launch::async, [&] {
      auto r = n::connect("/unused", secrets, false);
      // A failed result short-circuits to false, so the error case is never dereferenced.
      return r && r->find("connected")->as_bool();
    }));
  for (auto& p : presses) EXPECT_TRUE(p.get());
  EXPECT_EQ(count(n8n, "POST", "/rest/owner/setup"), 1);
  // Two labels, one key each: eight presses that each minted their own would have logged 16
  // requests.
  EXPECT_EQ(count(n8n, "POST", "/rest/api-keys"), 2);
}

TEST(N8nConnect, AnOwnerWithoutAStoredSignInNeedsThePerson) {
  // The seed gives the fake an owner before the first request. The stream is a temporary, closed
  // at the end of its statement, so the file is complete when the callback returns.
  ScriptStandIn n8n(n::testing::fake_n8n_script(), {}, [](const std::filesystem::path& dir) {
    std::ofstream(dir / "seed.json") << R"({"owner":{"email":"me@x","password":"theirs"}})";
  });
  ScopedEnv url("REZ_N8N_URL", n8n.base());
  Catalogue catalogue;
  MemorySecrets secrets;
  auto r = n::connect("/unused", secrets, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("needs")->as_string(), "owner-credentials");
  EXPECT_EQ(column(*r, "id"), (std::vector<std::string>{"reach", "owner", "sign-in", "register"}));
  EXPECT_EQ(column(*r, "state"), (std::vector<std::string>{"kept", "kept", "failed", "skipped"}));
  EXPECT_FALSE(r->find("connected")->as_bool());
  EXPECT_TRUE(r->find("status")->find("needsSignIn")->as_bool());

  // A wrong stored sign-in is n8n's refusal, and nothing is minted.
  MemorySecrets wrong({{"owner_email", "me@x"}, {"owner_password", "mine"}});
  auto refused = n::connect("/unused", wrong, false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->find("steps")->as_array()[2].find("detail")->as_string(),
            "n8n refused the stored owner sign-in (vault n8n/owner_email, owner_password) — it was changed in n8n; "
            "update the vault entries");
  // The log covers both presses, as they share one fake: neither the missing nor the wrong sign-in
  // led to a key request.
  EXPECT_EQ(count(n8n, "POST", "/rest/api-keys"), 0);
}

TEST(N8nConnect, NobodyAnsweringIsTheUnreachableSentenceNotAReport) {
  const auto port = rez::testing::closed_loopback_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ScopedEnv url("REZ_N8N_URL", base);
  // A stored key lets the status below separate "stored", known from the vault, from "valid",
  // which needs an answer from n8n.
  MemorySecrets secrets({{"api_key", "k"}});
  auto r = n::connect("/unused", secrets, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), n::N8nError::unreachable("n8n is not answering at " + base +
                                                " — start it (Settings ▸ Services), or set REZ_N8N_URL to where it runs"));
  const auto st = n::status("/unused", secrets);
  EXPECT_FALSE(st.find("reachable")->as_bool());
  EXPECT_TRUE(st.find("apiKey")->find("stored")->as_bool());
  // Null means unknown. With n8n silent these facts cannot be told, and false would claim that the
  // key was refused or that no owner exists.
  for (const auto* v : {st.find("apiKey")->find("valid"), st.find("mcp")->find("valid"), st.find("ownerSetUp"),
                        st.find("version")})
    EXPECT_TRUE(v->is_null());
  EXPECT_FALSE(st.find("canConnect")->as_bool());
  EXPECT_FALSE(st.find("needsSignIn")->as_bool());
}

TEST(N8nConnect, TheOwnerPasswordIsDrawnEvenlyFromItsAlphabet) {
  const std::string alphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::set<char> seen;
  // 200 passwords of 28 characters give 5600 draws, about 98 per letter, so an even draw has
  // practically no chance of missing one.
  for (int i = 0; i < 200; ++i) {
    auto p = n::owner_password();
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 28u);
    bool digit = false, upper = false, lower = false;
    for (char c : *p) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << *p;
      seen.insert(c);
      // The cast matters because the character functions are undefined for negative values, which
      // a plain char may hold.
      digit |= std::isdigit(static_cast<unsigned char>(c)) != 0;
      upper |= std::isupper(static_cast<unsigned char>(c)) != 0;
      lower |= std::islower(static_cast<unsigned char>(c)) != 0;
    }
    EXPECT_TRUE(digit && upper && lower) << *p;
  }
  EXPECT_EQ(seen.size(), alphabet.size()) << "every letter of the alphabet comes up";
  EXPECT_EQ(n::service_scopes().size(), 47u);
  EXPECT_EQ(n::agent_scopes().size(), 38u);
}

TEST(N8nConnect, AServerOfTheSameNameInAnotherCatalogueIsLeftAlone) {
  Catalogue catalogue;
  // The same id under "user" with a different address: registration has to leave it as it is and
  // report "kept", not add a second entry under "data".
  catalogue.entries.push_back({"n8n", "user", "http://elsewhere/mcp", {}});
  std::vector<n::ConnectStep> steps;
  n::register_mcp_server("/unused", "http://127.0.0.1:5", steps);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].state, "kept");
  EXPECT_EQ(steps[0].detail, "an MCP server named n8n is already defined in the user catalogue");
  EXPECT_EQ(catalogue.entries.size(), 1u);
  // Now the entry is in "data" and its headers already match, so the port, 4 against 5, is the one
  // difference that can cause the rewrite.
  catalogue.entries = {{"n8n", "data", "http://127.0.0.1:4/mcp-server/http", n::mcp_server_headers()}};
  // register_mcp_server appends to the caller's list, so without clearing it steps[0] would still
  // be the earlier "kept".
  steps.clear();
  n::register_mcp_server("/unused", "http://127.0.0.1:5", steps);
  EXPECT_EQ(steps[0].state, "done") << "a changed address rewrites the entry";
  EXPECT_EQ(catalogue.entries[0].url, "http://127.0.0.1:5/mcp-server/http");
}

}  // namespace
