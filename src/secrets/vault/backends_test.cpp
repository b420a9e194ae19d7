// The vault's back ends slot by slot: the local file and OpenBao (a
// loopback stub of its HTTP API) answer the same calls alike, the
// unavailable one refuses each with its reason, and a call made while the
// vault moves between back ends is answered by one of them whole.
#include "secrets/vault/vault.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "secrets/openbao/fake_openbao.hpp"
#include "secrets/openbao/openbao.hpp"
#include "secrets/vault/local_file.hpp"

namespace rez::vault {
namespace {

namespace fb = rez::fake_openbao;

// Joins the ids with commas in listing order, so one comparison checks both content and order. A
// failure becomes "!" and its message, which matches no expected list and shows the cause in the
// test output.
std::string ids_of(const Result<std::vector<VaultEntry>>& listed) {
  if (!listed) return "!" + listed.error().message;
  std::string out;
  for (const auto& e : *listed) out += (out.empty() ? "" : ",") + e.id;
  return out;
}

// Takes the service first, while StoreRequest begins with the name, so the two are swapped here.
// New entries start "local" and no state is forced.
StoreRequest request(std::string service, std::string name, std::string value,
                     std::optional<std::string> project = std::nullopt) {
  return StoreRequest{std::move(name), std::move(service), std::move(value), std::move(project), {}, "local",
                      std::nullopt};
}

// Spelled out instead of taken from backends.hpp, so a change to the wording there fails the
// reveal check below.
constexpr std::string_view kSeedRefusal =
    "the age seed key cannot be revealed here: it is handed over once, from Settings > Test accounts (Export once)";

// Runs one body against both back ends. Beyond the name, the client and the form of the ids, the
// expectations are the same, so a difference in behaviour fails in one of the two rounds.
TEST(VaultBackendSlots, TheLocalFileAndOpenBaoAnswerEachOperationAlike) {
  testing::TempDir t;
  rez::env::set_process("REZ_KEYCHAIN", "memory");
  fb::FakeOpenBao bao;
  for (const bool on_openbao : {false, true}) {
    SCOPED_TRACE(on_openbao ? "openbao" : "local");
    // The home is prepared before the vault is reopened, since reopen_backend picks the back end
    // from what it finds there.
    bao.use_home(t.path(), on_openbao);
    const auto b = reopen_backend();
    EXPECT_EQ(b->name(), on_openbao ? "openbao" : "local");
    EXPECT_EQ(static_cast<bool>(b->as_openbao()), on_openbao);
    EXPECT_FALSE(b->unavailable_reason());
    EXPECT_EQ(json::write(*b->status().find("backend")), on_openbao ? "\"openbao\"" : "\"local\"");

    auto g = b->store(request("neon", "API", "g-1"));
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_TRUE(g->id.starts_with(on_openbao ? "o-" : "v-")) << g->id;
    EXPECT_EQ(g->sync, "local");
    // Same service and name as the global entry, but in a project: the scope is part of what
    // identifies an entry, so nothing is replaced.
    auto p1 = b->store(request("neon", "API", "p-1", "p1"));
    auto p2 = b->store(request("neon", "DB", "p-2", "p2"));
    ASSERT_TRUE(p1 && p2);

    // Listing: every entry, the global ones only, one project's only.
    EXPECT_EQ(ids_of(b->list(std::nullopt)), g->id + "," + p1->id + "," + p2->id);
    EXPECT_EQ(ids_of(b->list(ScopeFilter{})), g->id);
    EXPECT_EQ(ids_of(b->list(ScopeFilter{"p1"})), p1->id);
    EXPECT_EQ(ids_of(b->list_service(std::string("p2"), "neon")), p2->id);
    EXPECT_EQ(ids_of(b->list_service(std::nullopt, "github")), "");

    // A well-formed id that this back end did not issue has to read as absent in get, reveal,
    // value, set_shared and remove, not as a malformed request.
    const std::string unknown = on_openbao ? "v-0123" : "o-Z2xvYmFsL3gveQ";  // the other back end's form
    struct Lookup {
      const char* what;
      std::function<Result<std::optional<VaultEntry>>()> run;
      // None means that the lookup has to succeed and find nothing.
      std::optional<std::string> id;
    };
    const Lookup lookups[] = {
        {"get", [&] { return b->get(g->id); }, g->id},
        {"get unknown", [&] { return b->get(unknown); }, std::nullopt},
        {"find project", [&] { return b->find(std::string("p1"), "neon", "API"); }, p1->id},
        {"find global", [&] { return b->find(std::nullopt, "neon", "API"); }, g->id},
        {"find elsewhere", [&] { return b->find(std::string("p2"), "neon", "API"); }, std::nullopt},
    };
    for (const auto& l : lookups) {
      auto got = l.run();
      // Absence is a successful answer, so even the lookups that find nothing must not return an
      // error.
      ASSERT_TRUE(got) << l.what << ": " << got.error().message;
      EXPECT_EQ(*got ? std::optional((*got)->id) : std::nullopt, l.id) << l.what;
    }

    // Values: reveal remembers and refuses the seed key; value does neither.
    EXPECT_EQ(b->reveal(p1->id).value_or("!"), "p-1");
    EXPECT_EQ(redact_known_values("x p-1 y"), "x [vault:redacted] y");
    EXPECT_EQ(b->reveal(unknown).error().message, "no such vault entry: '" + unknown + "'");
    EXPECT_EQ(error_status(b->reveal(unknown).error().message), 404u);
    EXPECT_FALSE(b->value(unknown).value());
    // Stored like any other entry; the refusal concerns reveal alone, and value still returns the
    // key.
    auto seed = b->store(request("seed", "age-key", "AGE-SECRET-KEY-1SEED"));
    ASSERT_TRUE(seed);
    EXPECT_EQ(b->reveal(seed->id).error().message, kSeedRefusal);
    EXPECT_EQ(b->value(seed->id).value().value_or("-"), "AGE-SECRET-KEY-1SEED");

    // Store: a forced state on a new entry; a replaced entry keeps its id
    // and state and takes the new value and tags.
    auto forced = request("stripe", "KEY", "s-1");
    // The request itself says "local", so a "shared" result shows that the forced state wins.
    forced.forced_state = "shared";
    auto s = b->store(forced);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->sync, "shared");
    // Asks for "local" again without forcing it: the entry must stay "shared" while its value goes
    // from "s-1" to "s-2".
    auto again = request("stripe", "KEY", "s-2");
    again.tags = {"billing"};
    auto s2 = b->store(again);
    ASSERT_TRUE(s2);
    EXPECT_EQ(s2->id, s->id);
    EXPECT_EQ(s2->sync, "shared");
    EXPECT_EQ(s2->tags, std::vector<std::string>{"billing"});
    EXPECT_EQ(b->value(s->id).value().value_or("-"), "s-2");

    // Sharing: an observed entry never leaves; unsharing it changes nothing.
    ASSERT_TRUE(b->upsert_observed(std::nullopt, "convex", "URL", "c-1"));
    auto observed = b->find(std::nullopt, "convex", "URL");
    ASSERT_TRUE(observed && *observed);
    EXPECT_EQ((*observed)->sync, "never");
    // The exact sentence is compared because error_response derives the 409 from it.
    const auto refused = b->set_shared((*observed)->id, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "cannot share vault entry 'URL' (convex) — it was observed from another local service and can never "
              "leave this machine");
    EXPECT_EQ(error_response(refused.error().message).status, 409u);
    EXPECT_EQ(b->set_shared((*observed)->id, false).value().sync, "never");
    // Shares and unshares an ordinary entry, to show that the refusal above comes from the "never"
    // state.
    EXPECT_EQ(b->set_shared(g->id, true).value().sync, "shared");
    EXPECT_EQ(b->set_shared(g->id, false).value().sync, "local");
    EXPECT_EQ(b->set_shared(unknown, true).error().message, "no such vault entry: '" + unknown + "'");

    // Removing: an unknown id is a quiet success.
    EXPECT_TRUE(b->remove(unknown));
    // Another project's entry goes here, and the get that follows must then succeed with none.
    EXPECT_TRUE(b->remove(p2->id));
    EXPECT_FALSE(b->get(p2->id).value());
  }
}

TEST(VaultBackendSlots, AnUnusableOpenBaoRefusesEveryOperationWithItsReason) {
  testing::TempDir t;
  rez::env::set_process("REZ_KEYCHAIN", "memory");
  rez::env::set_process("XDG_CONFIG_HOME", t.path().c_str());
  // A contract file is present but unusable, with no roles in it. The vault must then refuse its
  // operations, not act as if no OpenBao were configured.
  testing::write_file(openbao::contract_path(), R"({"addr":"http://10.0.0.5:8200","approles":{}})");
  const auto b = reopen_backend();
  const std::string reason = b->unavailable_reason().value_or("-");
  EXPECT_TRUE(reason.starts_with("vault backend unavailable: ")) << reason;
  EXPECT_EQ(b->name(), "openbao");
  EXPECT_FALSE(b->as_openbao());
  // Each call returns its error message, so the loop can compare them all with one reason. They
  // read the error directly and so rely on the operation failing.
  const std::pair<const char*, std::function<std::string()>> calls[] = {
      {"list", [&] { return b->list(std::nullopt).error().message; }},
      {"get", [&] { return b->get("v-1").error().message; }},
      {"list_service", [&] { return b->list_service(std::nullopt, "neon").error().message; }},
      {"find", [&] { return b->find(std::nullopt, "neon", "API").error().message; }},
      {"reveal", [&] { return b->reveal("v-1").error().message; }},
      {"value", [&] { return b->value("v-1").error().message; }},
      {"store", [&] { return b->store(request("neon", "API", "x")).error().message; }},
      {"remove", [&] { return b->remove("v-1").error().message; }},
      {"set_shared", [&] { return b->set_shared("v-1", true).error().message; }},
      {"upsert_observed", [&] { return b->upsert_observed(std::nullopt, "neon", "API", "x").error().message; }},
  };
  // Compared for equality: the reason reaches the caller without a prefix or other change.
  for (const auto& [what, call] : calls) EXPECT_EQ(call(), reason) << what;
  // Status is the call that does not fail. Comparing the written JSON also fixes the order of the
  // fields.
  EXPECT_EQ(json::write(b->status()),
            json::write(json::Value(json::Object{{"backend", json::Value("openbao")},
                                                 {"state", json::Value("unavailable")},
                                                 {"error", json::Value(reason)}})));
  const auto answer = error_response(reason);
  // The status follows from the "vault backend unavailable" opening checked above.
  EXPECT_EQ(answer.status, 503u);
  EXPECT_EQ(json::write(json::Value(answer.body)), json::write(json::Value(json::Object{{"error", json::Value(reason)}})));
  EXPECT_FALSE(std::filesystem::exists(vault_file())) << "nothing written to the local file in its place";
}

// While the vault moves between the local file and OpenBao, every call is
// answered by the back end it took at its start: each write succeeds on one
// of them, none is refused as if the other were half-active.
TEST(VaultBackendSlots, ACallMadeDuringASwitchIsAnsweredByOneBackEnd) {
  testing::TempDir t;
  rez::env::set_process("REZ_KEYCHAIN", "memory");
  rez::env::set_process("XDG_CONFIG_HOME", t.path().c_str());
  fb::FakeOpenBao bao;
  // No contract file exists yet, so the run starts on the local file.
  ASSERT_EQ(reopen_backend()->name(), "local");
  // Shared between the two threads, hence atomic.
  std::atomic<bool> done{false};
  std::atomic<int> switches{0};
  std::thread flipper([&] {
    // Alternates between writing the contract file and removing its folder, reopening the vault
    // after each, so the active back end keeps changing while the main thread calls it.
    for (bool on = true; !done; on = !on) {
      if (on) bao.write_contract(t.path());
      else std::filesystem::remove_all(t.path() / "tarnwell");
      (void)reopen_backend();
      ++switches;
    }
  });
  std::vector<std::string> odd;
  // The names cycle through K0 to K4, so round 7 stores "v-7" under K2 and later rounds replace
  // entries as well as create them. The loop stops early once three failures are collected.
  for (int i = 0; i < 150 && odd.size() < 3; ++i) {
    auto stored = store_entry("neon", "K" + std::to_string(i % 5), "v-" + std::to_string(i), std::nullopt, {});
    if (!stored) odd.push_back("store: " + stored.error().message);
    // Success alone is checked: which entries are listed depends on the back end active at that
    // moment.
    auto listed = list_entries(std::nullopt);
    if (!listed) odd.push_back("list: " + listed.error().message);
  }
  // Set before the join, or the flipper's loop would not end.
  done = true;
  flipper.join();
  // Makes sure the vault did move during the calls; without switches the test would prove nothing.
  EXPECT_GT(switches.load(), 2);
  // The message is evaluated when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(odd.empty()) << odd.front();
  // Removes the contract and reopens the vault, so that later tests in this process do not start
  // on the stub server, which ends with this test.
  std::filesystem::remove_all(t.path() / "tarnwell");
  (void)reopen_backend();
}

}  // namespace
}  // namespace rez::vault
