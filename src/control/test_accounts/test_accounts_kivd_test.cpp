// The Test accounts page's routes on the real program, with the vault in
// the local file: the overview of the catalogue, pasting (with Cloudflare's
// check against a loopback stand-in) and removal, who may store and remove,
// the seed key made by the real age-keygen and handed over once, and the
// bundle file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;
namespace json = rez::json;

namespace {

// Returns a pointer into the overview it was given, so the caller must keep that value alive in a
// variable for as long as it uses the row. Null comes back when "rows" is absent or not an array,
// or when no row has the id.
const json::Value* ta_row_of(const json::Value& overview, const std::string& id) {
  if (const json::Value* rows = overview.find("rows"); rows && rows->is_array())
    for (const auto& r : rows->as_array())
      if (kf::str(r, "id") == id) return &r;
  return nullptr;
}

// Collects the keys whose "present" is the boolean true, in the order the response lists them.
// Callers compare the result with a whole vector, so both an extra field and a changed order fail
// the test.
std::vector<std::string> ta_present_fields(const json::Value& row) {
  std::vector<std::string> out;
  for (const auto& f : kf::member(row, "fields").as_array())
    if (kf::member(f, "present").is_bool() && kf::member(f, "present").as_bool()) out.push_back(kf::str(f, "key"));
  return out;
}

// Looks in two fixed places and does not search PATH. An empty result means neither file exists,
// and the tests assert against it before they hand the path to the program.
std::string ta_age_keygen() {
  for (const char* p : {"/usr/bin/age-keygen", "/usr/local/bin/age-keygen"})
    if (fs::exists(p)) return p;
  return "";
}

// What a command prints on its standard output.
std::string ta_output_of(const std::string& command) {
  std::string out;
  // popen runs the text through the shell, so it must already be a valid shell line. A command
  // that cannot be started yields an empty string, and the exit status is dropped: a caller
  // notices a failure through the missing output.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// A PATH folder holding everything /usr/bin has but age-keygen.
fs::path ta_bin_without_age_keygen(const fs::path& at) {
  // The folder has to exist before the links are made inside it.
  fs::create_directories(at);
  // Iterating an absolute folder yields absolute paths, so the links resolve from the temporary
  // folder too. A name already present there makes create_symlink throw, hence the need for a
  // fresh folder.
  for (const auto& e : fs::directory_iterator("/usr/bin"))
    if (e.path().filename() != "age-keygen") fs::create_symlink(e.path(), at / e.path().filename());
  return at;
}

}  // namespace

TEST(TestAccountsOnKivd, OverviewPasteAndRemoveKeepOnlyTheRowsOwnFieldsAndNeverShowAValue) {
  // The verify route refuses one token, "cf-bad", and reports any other as active with a fixed
  // expiry. The accounts route supplies the id that is later expected in the account_id field, and
  // any other target gets a 404.
  rez::testing::HttpStub cloudflare([](const rez::testing::HttpStub::Seen& seen) {
    rez::testing::HttpStub::Reply r;
    const std::string auth = seen.header("authorization");
    if (seen.target == "/client/v4/user/tokens/verify") {
      if (auth == "Bearer cf-bad") return rez::testing::HttpStub::Reply{401, "application/json", "{}", "Unauthorized"};
      r.body = R"({"result":{"status":"active","expires_on":"2027-06-30T00:00:00Z"}})";
    } else if (seen.target == "/client/v4/accounts?per_page=5") {
      r.body = R"({"result":[{"id":"acc-from-cf"}]})";
    } else {
      r.status = 404;
    }
    return r;
  });
  // The base address already ends in /client/v4, which is why the targets matched in the stub
  // start with that prefix while the program adds just the part after it.
  kf::Served s({{"MACHINE_TOKEN", kf::kToken},
                {"REZ_KEYCHAIN", "memory"},
                {"REZ_CLOUDFLARE_API_BASE", "http://127.0.0.1:" + std::to_string(cloudflare.port()) + "/client/v4"}});
  ASSERT_TRUE(s.healthy) << s.k.err();

  auto empty = s.call("GET", "/api/test-accounts");
  ASSERT_EQ(empty.status, 200u) << empty.body;
  const json::Value all = empty.json();
  // Pins the size of the catalogue: adding or dropping an account there means changing this
  // number.
  ASSERT_EQ(kf::member(all, "rows").as_array().size(), 30u);
  for (const auto& r : kf::member(all, "rows").as_array()) {
    // On an empty vault every row is still listed, as "missing". The one exception is
    // openbao/owner, which has its own state whatever the vault holds.
    EXPECT_EQ(kf::str(r, "state"), kf::str(r, "id") == "openbao/owner" ? "people-only" : "missing") << kf::str(r, "id");
    EXPECT_TRUE(ta_present_fields(r).empty());
    EXPECT_TRUE(kf::member(r, "source").is_null());
    // The storage path is the id behind a fixed prefix, for example "rez/test/stripe/keys".
    EXPECT_EQ(kf::str(r, "path"), "rez/test/" + kf::str(r, "id"));
  }
  EXPECT_EQ(kf::str(kf::member(all, "backend"), "backend"), "local");
  EXPECT_FALSE(kf::member(all, "ownerOnly").as_bool());
  // Compared as written text to show that recipient and exported are left out while there is no
  // key, rather than sent as null or false.
  EXPECT_EQ(json::write(kf::member(all, "seedKey")), R"({"present":false})");
  EXPECT_FALSE(kf::member(kf::member(all, "bundle"), "exists").as_bool());
  // A bundle that does not exist has null bytes, not 0, so it cannot be mistaken for an empty
  // file.
  EXPECT_TRUE(kf::member(kf::member(all, "bundle"), "bytes").is_null());

  // Only the row's own fields are kept; a later paste adds to them, a blank
  // one never empties a stored field.
  auto first = s.call("PUT", "/api/test-accounts/stripe/keys", R"({"fields":{"secret_key":"sk_1","extra":"x"}})");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.body, R"({"stored":"stripe/keys","expiresAt":null,"notes":[]})");
  // The blank secret_key leaves the stored "sk_1" in place while webhook_secret is added. The
  // expiry is trimmed at both ends but keeps its +02:00 offset as typed; it is not converted to
  // UTC.
  auto second = s.call("PUT", "/api/test-accounts/stripe/keys",
                       R"({"fields":{"webhook_secret":"w","secret_key":"  "},"expiresAt":" 2026-12-31T10:00:00+02:00 "})");
  ASSERT_EQ(second.status, 200u) << second.body;
  EXPECT_EQ(kf::str(second.json(), "expiresAt"), "2026-12-31T10:00:00+02:00");

  struct Refused {
    const char* method;
    const char* target;
    const char* body;
    unsigned status;
    const char* error;
  };
  // Each case breaks a single rule and expects its own sentence. A time without a zone is refused
  // as a date, a body holding just an unknown field counts as empty, and "Stripe/keys" fails on
  // its capital letter with the message about the id's form, not the one about the catalogue.
  const std::vector<Refused> refused = {
      {"PUT", "/api/test-accounts/stripe/keys", R"({"fields":{"secret_key":"a"},"expiresAt":"2026-12-31T10:00"})", 400,
       "'2026-12-31T10:00' is not a date — write the expiry as 2026-12-31 or 2026-12-31T00:00:00Z"},
      {"PUT", "/api/test-accounts/os/tester", R"({"fields":{"password":"p"}})", 400,
       "os/tester is made by Tarnwell: it is not pasted here"},
      {"PUT", "/api/test-accounts/postgres/app_tester", R"({"fields":{"password":"p"}})", 400,
       "postgres/app_tester is generated by Rez Zevireru (use Create for me): it is not pasted here"},
      {"PUT", "/api/test-accounts/nope/thing", R"({"fields":{"a":"b"}})", 400,
       "nope/thing is not a test account in the catalog"},
      {"PUT", "/api/test-accounts/resend/test", R"({"fields":{"other":"b"}})", 400,
       "resend/test: nothing to store — every field is empty"},
      {"DELETE", "/api/test-accounts/nope/thing", "", 400,
       "nope/thing is not a test account in the catalog — it is not removed here"},
      {"DELETE", "/api/test-accounts/openbao/owner", "", 400,
       "openbao/owner is not stored under rez/test: it is not removed here"},
      {"DELETE", "/api/test-accounts/Stripe/keys", "", 400,
       "'Stripe/keys' is not a test-account id (lowercase letters, digits, '-' and '_')"},
  };
  // The checks are EXPECTs, so one wrong answer does not hide the remaining cases; the target in
  // the message tells which one failed.
  for (const auto& c : refused) {
    auto a = s.call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << ": " << a.body;
    EXPECT_EQ(kf::str(a.json(), "error"), c.error) << c.target;
  }

  // Storing and removing secrets is the person's: a grant and the
  // terminal credential are refused whatever client they name.
  const std::string grant = s.grant_token("tess", R"(["vault"])");
  const std::string terminal = s.terminal_credential();
  // Without these two checks an empty token could earn the 403 below for the wrong reason, and the
  // test would say nothing about grants or the terminal credential.
  ASSERT_FALSE(terminal.empty());
  ASSERT_FALSE(grant.empty());
  // The listing further down still finds both stripe fields, which also shows that the refused
  // DELETE calls removed nothing.
  for (const std::string& token : {grant, terminal}) {
    auto put = kf::call_as(s.port, token, "PUT", "/api/test-accounts/stripe/keys", R"({"fields":{"secret_key":"sk_2"}})");
    EXPECT_EQ(put.status, 403u) << put.body;
    auto del = kf::call_as(s.port, token, "DELETE", "/api/test-accounts/stripe/keys");
    EXPECT_EQ(del.status, 403u) << del.body;
  }

  // Cloudflare: a refused token is stored with the note; a good one gets
  // its expiry and account id from Cloudflare.
  auto bad = s.call("PUT", "/api/test-accounts/cloudflare/token", R"({"fields":{"token":"cf-bad"}})");
  // A failed check at Cloudflare does not fail the paste: the answer is still 200 and the refusal
  // travels in notes.
  ASSERT_EQ(bad.status, 200u) << bad.body;
  ASSERT_TRUE(kf::member(bad.json(), "notes").is_array()) << bad.body;
  ASSERT_EQ(kf::member(bad.json(), "notes").as_array().size(), 1u) << bad.body;
  // The note is compared at its two ends because the address in the middle contains the stub's
  // port, which is not known in advance.
  const std::string note = kf::member(bad.json(), "notes").as_array()[0].as_string();
  EXPECT_TRUE(note.starts_with("the token was stored, but Cloudflare could not confirm it: ")) << note;
  EXPECT_TRUE(note.ends_with("/user/tokens/verify answered 401 Unauthorized")) << note;
  // The new token replaces the refused one. No expiry was sent, so the one from the verify answer
  // is stored, and notes is empty because the check succeeded.
  auto good = s.call("PUT", "/api/test-accounts/cloudflare/token", R"({"fields":{"token":"cf-good"}})");
  ASSERT_EQ(good.status, 200u) << good.body;
  EXPECT_EQ(good.body, R"({"stored":"cloudflare/token","expiresAt":"2027-06-30T00:00:00Z","notes":[]})");
  // Empty fields are accepted here because a token is already stored, unlike the resend/test case
  // above where nothing was. An expiry the person gives wins over the 2027-06-30 that Cloudflare
  // reported.
  auto kept = s.call("PUT", "/api/test-accounts/cloudflare/token", R"({"fields":{},"expiresAt":"2099-01-01"})");
  EXPECT_EQ(kf::str(kept.json(), "expiresAt"), "2099-01-01") << kept.body;
  // The prefix fits both "cf-bad" and "cf-good", so this proves that no request reached the stub
  // without one of the pasted tokens.
  for (const auto& seen : cloudflare.seen()) EXPECT_TRUE(seen.header("authorization").starts_with("Bearer cf-"));

  auto after = s.call("GET", "/api/test-accounts");
  ASSERT_EQ(after.status, 200u) << after.body;
  const json::Value listed = after.json();
  const json::Value* stripe = ta_row_of(listed, "stripe/keys");
  ASSERT_NE(stripe, nullptr);
  // Both pastes are merged: secret_key from the first, webhook_secret from the second, and no
  // "extra".
  EXPECT_EQ(ta_present_fields(*stripe), (std::vector<std::string>{"secret_key", "webhook_secret"}));
  EXPECT_EQ(kf::str(*stripe, "state"), "expired");  // its expiry has passed
  EXPECT_EQ(kf::str(*stripe, "source"), "pasted");
  const json::Value* cf = ta_row_of(listed, "cloudflare/token");
  ASSERT_NE(cf, nullptr);
  // account_id was not pasted; it was filled in from the stub's accounts answer and stored beside
  // the token.
  EXPECT_EQ(ta_present_fields(*cf), (std::vector<std::string>{"token", "account_id"}));
  EXPECT_EQ(kf::str(*cf, "state"), "seeded");
  // The value w is searched for with its quotes, since the bare letter occurs in ordinary words of
  // the response. The account id counts as a value too, although the person did not type it.
  for (const char* secret : {"sk_1", "cf-good", "acc-from-cf", "\"w\""})
    EXPECT_EQ(after.body.find(secret), std::string::npos) << secret;

  auto removed = s.call("DELETE", "/api/test-accounts/stripe/keys");
  EXPECT_EQ(removed.body, R"({"ok":true})");
  // Removing is repeatable: deleting what is already gone gives the same answer, so a client can
  // retry without a special case.
  auto again = s.call("DELETE", "/api/test-accounts/stripe/keys");
  EXPECT_EQ(again.body, R"({"ok":true})");
  const json::Value gone = s.call("GET", "/api/test-accounts").json();
  // Removal clears the stored values, not the catalogue entry, so the row must still be found. The
  // assert also guards the dereference on the next line.
  ASSERT_NE(ta_row_of(gone, "stripe/keys"), nullptr);
  EXPECT_EQ(kf::str(*ta_row_of(gone, "stripe/keys"), "state"), "missing");
}

TEST(TestAccountsOnKivd, TheSeedKeyIsMadeOnceHandedOverOnceToTheWindowAndReplaced) {
  REZ_NEED_PROGRAM("age-keygen", "age");
  const std::string keygen = ta_age_keygen();
  ASSERT_FALSE(keygen.empty());
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_KEYCHAIN", "memory"}, {"REZ_AGE_KEYGEN_BIN", keygen}});
  ASSERT_TRUE(s.healthy) << s.k.err();

  // Goes through kf::call because the client name "ui" has to be given: export and rotate are open
  // to that client alone. With the right client the answer is 400 for the absent key, not the 403
  // seen further down.
  auto none = kf::call(s.port, "POST", "/api/test-accounts/seed-key/export", "", "ui");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 400u);
  EXPECT_EQ(kf::str(none->json(), "error"), "there is no seed key yet — make it first");
  // Rotation does not double as creation: with no key to replace it refuses.
  auto rotate_none = kf::call(s.port, "POST", "/api/test-accounts/seed-key/rotate", "", "ui");
  EXPECT_EQ(kf::str(rotate_none->json(), "error"), "there is no seed key to replace — make one first");

  auto made = s.call("POST", "/api/test-accounts/seed-key");
  ASSERT_EQ(made.status, 200u) << made.body;
  const json::Value m = made.json();
  EXPECT_TRUE(kf::member(m, "created").as_bool());
  EXPECT_FALSE(kf::member(m, "rotated").as_bool());
  const std::string recipient = kf::str(kf::member(m, "seedKey"), "recipient");
  EXPECT_TRUE(recipient.starts_with("age1")) << made.body;
  // The creating answer carries the public recipient but not the secret half, which leaves the
  // program through the export route.
  EXPECT_EQ(made.body.find("AGE-SECRET-KEY"), std::string::npos);
  // A second request to make the key returns the existing one: created is false and the recipient
  // is unchanged. A repeated click therefore cannot replace a key that bundles are already
  // encrypted to.
  auto twice = s.call("POST", "/api/test-accounts/seed-key");
  EXPECT_FALSE(kf::member(twice.json(), "created").as_bool());
  EXPECT_EQ(kf::str(kf::member(twice.json(), "seedKey"), "recipient"), recipient);

  // Not the window: the terminal credential saying "ui", the machine token
  // naming another client or none, and a near spelling.
  const std::string terminal = s.terminal_credential();
  ASSERT_FALSE(terminal.empty());
  // These refused calls run before the first real export on purpose. Had one of them handed the
  // key over or replaced it, the export below would answer 409 or show another recipient.
  auto as_terminal = kf::call_as(s.port, terminal, "POST", "/api/test-accounts/seed-key/export", "", "ui");
  EXPECT_EQ(as_terminal.status, 403u) << as_terminal.body;
  EXPECT_EQ(kf::str(as_terminal.json(), "error"),
            "exporting the seed key is for the person at the Test accounts page (X-REZ-Client: ui)");
  // "UI" in capitals is refused as well, so the client name is compared with its letter case.
  for (const char* client : {"cli", "UI", "mcp"}) {
    auto a = kf::call(s.port, "POST", "/api/test-accounts/seed-key/export", "", client);
    EXPECT_EQ(a->status, 403u) << client;
    auto r = kf::call(s.port, "POST", "/api/test-accounts/seed-key/rotate", "", client);
    EXPECT_EQ(kf::str(r->json(), "error"),
              "replacing the seed key is for the person at the Test accounts page (X-REZ-Client: ui)");
  }

  auto exported = kf::call(s.port, "POST", "/api/test-accounts/seed-key/export", "", "ui");
  ASSERT_EQ(exported->status, 200u) << exported->body;
  EXPECT_EQ(kf::str(exported->json(), "filename"), "rez-seed-key.txt");
  const std::string file = kf::str(exported->json(), "key");
  // The exported text is one comment line naming the public key, followed by the secret. The head
  // is asserted before the text is cut at its length, as the cut is meaningless otherwise.
  const std::string head = "# REZ seed key. Public key: " + recipient + "\n";
  ASSERT_TRUE(file.starts_with(head)) << file.substr(0, 60);
  const std::string secret = file.substr(head.size());
  EXPECT_TRUE(secret.starts_with("AGE-SECRET-KEY-1")) << secret.substr(0, 16);
  EXPECT_TRUE(secret.ends_with("\n"));
  // The first line break is also the last character, so the secret is exactly one line.
  EXPECT_EQ(secret.find('\n'), secret.size() - 1);
  // The real age-keygen agrees that the secret belongs to the recipient.
  rez::testing::TempDir t;
  // The whole export is written, comment line included. age-keygen -y reads it as a key file and
  // prints the matching public key, so the file works as handed over.
  rez::testing::write_file(t.path() / "key.txt", file);
  EXPECT_EQ(ta_output_of(keygen + " -y " + (t.path() / "key.txt").string()), recipient + "\n");

  // The handover is remembered: the same request that gave 200 now gives 409, and the listing
  // below shows exported as true.
  auto twice_out = kf::call(s.port, "POST", "/api/test-accounts/seed-key/export", "", "ui");
  EXPECT_EQ(twice_out->status, 409u);
  EXPECT_EQ(kf::str(twice_out->json(), "error"),
            "the seed key was already exported — it is handed over once; make a new key if the file is lost");
  auto listed = s.call("GET", "/api/test-accounts");
  EXPECT_EQ(json::write(kf::member(listed.json(), "seedKey")),
            R"({"present":true,"recipient":")" + recipient + R"(","exported":true})");
  EXPECT_EQ(listed.body.find("AGE-SECRET-KEY"), std::string::npos);

  auto rotated = kf::call(s.port, "POST", "/api/test-accounts/seed-key/rotate", "", "ui");
  ASSERT_EQ(rotated->status, 200u) << rotated->body;
  EXPECT_TRUE(kf::member(rotated->json(), "rotated").as_bool());
  const std::string fresh = kf::str(kf::member(rotated->json(), "seedKey"), "recipient");
  EXPECT_NE(fresh, recipient);
  // Rotation clears the handed-over mark along with the old key, so the new key can be exported
  // once in its turn. The comment line must name the new recipient.
  auto again = kf::call(s.port, "POST", "/api/test-accounts/seed-key/export", "", "ui");
  ASSERT_EQ(again->status, 200u) << again->body;
  EXPECT_TRUE(kf::str(again->json(), "key").starts_with("# REZ seed key. Public key: " + fresh + "\n"));

  // The service log never holds the secret.
  EXPECT_EQ(s.k.err().find(secret.substr(0, 30)), std::string::npos);
}

TEST(TestAccountsOnKivd, WithoutAgeKeygenTheKeyIsRefusedAsNotInstalledAndTheBundleIsReadWhenThere) {
  rez::testing::TempDir t;
  // The folder of links takes the place of /usr/bin in PATH, so other programs are still found
  // there. REZ_AGE_KEYGEN_BIN below names a file that is not created.
  const fs::path bin = ta_bin_without_age_keygen(t.path() / "bin");
  kf::Served s({{"MACHINE_TOKEN", kf::kToken},
                {"REZ_KEYCHAIN", "memory"},
                {"REZ_AGE_KEYGEN_BIN", (t.path() / "none").string()},
                {"PATH", "/usr/local/bin:" + bin.string()}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto made = s.call("POST", "/api/test-accounts/seed-key");
  // A tool that is not installed gives 412, which keeps it apart from the 400 used for a request
  // that cannot be met in the vault's present state.
  EXPECT_EQ(made.status, 412u) << made.body;
  EXPECT_TRUE(kf::str(made.json(), "error").starts_with("age-keygen is not installed — ")) << made.body;
  EXPECT_FALSE(kf::member(kf::member(s.call("GET", "/api/test-accounts").json(), "tools"), "ageKeygen").as_bool());

  auto missing = s.call("GET", "/api/test-accounts/bundle");
  EXPECT_EQ(missing.status, 400u);
  EXPECT_TRUE(kf::str(missing.json(), "error").starts_with("no bundle yet (")) << missing.body;
  const fs::path bundle = s.home.config() / "rez-zevireru" / "test-accounts.sops.yaml";
  // The text is written straight to the place the program reads and is no real encrypted bundle:
  // the route returns the file as it stands and does not open or check it.
  rez::testing::write_file(bundle, "sops:\n  age: []\n");
  auto there = s.call("GET", "/api/test-accounts/bundle");
  ASSERT_EQ(there.status, 200u) << there.body;
  EXPECT_EQ(there.body, R"({"filename":"test-accounts.sops.yaml","content":"sops:\n  age: []\n"})");
  const json::Value b = kf::member(s.call("GET", "/api/test-accounts").json(), "bundle");
  // The size is that of the file just written: "sops:" with its line break is 6 bytes and "  age:
  // []" with its own is 10, which makes 16.
  EXPECT_EQ(json::write(b), R"({"path":")" + bundle.string() + R"(","exists":true,"bytes":16})");
}

TEST(TestAccountsOnKivd, IdentitiesAreSignedUpOnceAndTheBusinessIsMadeWithTheOwnersSession) {
  using Stub = rez::testing::HttpStub;
  // Both values are shared between the stub's handler and the test body, so they are atomic.
  std::atomic<int> users{0};
  std::atomic<bool> refuse_staff{false};
  // Sign-ups are numbered, so the first one gets "session-1" and "u-1". A sign-in gives a fixed,
  // different token. Later checks can thus tell from the bearer alone which of the two ways a
  // session came from.
  Stub identity([&](const Stub::Seen& seen) {
    Stub::Reply r;
    const json::Value body = json::parse(seen.body).value_or(json::Value());
    if (seen.target == "/api/auth/sign-up/email") {
      // Refused before the counter moves, so a refused sign-up uses up no number.
      if (refuse_staff && kf::str(body, "name") == "Rez Test Staff")
        return Stub::Reply{422, "application/json", R"({"code":"USER_EXISTS","message":"taken"})", "Unprocessable"};
      const int n = ++users;
      r.headers = {{"set-auth-token", "session-" + std::to_string(n)}};
      r.body = R"({"user":{"id":"u-)" + std::to_string(n) + R"("}})";
    } else if (seen.target == "/api/auth/sign-in/email") {
      r.headers = {{"set-auth-token", "session-signed-in"}};
    } else if (seen.target == "/api/auth/organization/create") {
      r.body = R"({"id":"org-1"})";
    } else {
      r.status = 404;
    }
    return r;
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(identity.port());
  // The address is given with blanks around it and two trailing slashes. The answers below repeat
  // it without them, so the program must tidy it before adding its own paths.
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_KEYCHAIN", "memory"}, {"REZ_IDENTITY_URL", " " + base + "// "}});
  ASSERT_TRUE(s.healthy) << s.k.err();

  auto bad = s.call("POST", "/api/test-accounts/identity", R"({"only":["Owner"]})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(kf::str(bad.json(), "error"), "'Owner' is not one of owner, staff, customer, business");
  auto lone = s.call("POST", "/api/test-accounts/identity", R"({"only":["business"]})");
  EXPECT_EQ(kf::str(lone.json(), "error"), "the test business needs the test owner — make the owner first");
  // Both refusals are decided before anything is sent: the unknown kind (names are case-sensitive)
  // and the business without a stored owner.
  EXPECT_TRUE(identity.seen().empty());

  // An empty object means all four. The business comes last because it needs the owner's session.
  auto made = s.call("POST", "/api/test-accounts/identity", "{}");
  ASSERT_EQ(made.status, 200u) << made.body;
  // The two middle pieces use the delimiter x because their text contains a closing bracket
  // followed by a quote, which would end an ordinary raw string early.
  EXPECT_EQ(made.body,
            R"({"created":["mossgate/owner","mossgate/staff","mossgate/customer","mossgate/business"],"present":[],)"
            R"x("notes":["the test staff account is a plain account until a test needs it in the business (invite it )x"
            R"x(then)"],"identity":")x" + base + R"("})");
  const auto seen = identity.seen();
  ASSERT_EQ(seen.size(), 4u);
  std::string tag;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].target, "/api/auth/sign-up/email");
    // The Origin is an https address even though the service itself is reached over plain http on
    // loopback.
    EXPECT_EQ(seen[i].header("origin").rfind("https://", 0), 0u);
    EXPECT_FALSE(seen[i].has("authorization"));
    const json::Value b = json::parse(seen[i].body).value();
    const std::string email = kf::str(b, "email");
    const std::string kind = i == 0 ? "owner" : i == 1 ? "staff" : "customer";
    ASSERT_TRUE(email.starts_with("rez-test-" + kind + "-")) << email;
    EXPECT_TRUE(email.ends_with(".invalid")) << email;
    // The tag starts after "rez-test-" (9 characters), the kind and one dash, hence 10 +
    // kind.size(): position 15 for owner, 18 for customer. All three addresses must carry the same
    // 18 characters, so one run's accounts belong together.
    const std::string this_tag = email.substr(10 + kind.size(), 18);
    if (i == 0) tag = this_tag;
    EXPECT_EQ(this_tag, tag);
    EXPECT_EQ(kf::str(b, "password").size(), 26u);
    EXPECT_TRUE(kf::member(b, "ageConfirmed").as_bool());
  }
  EXPECT_EQ(seen[3].target, "/api/auth/organization/create");
  // The owner signs up first, so "session-1" is the owner's session; the staff's or customer's
  // token here would give the business to the wrong account.
  EXPECT_EQ(seen[3].header("authorization"), "Bearer session-1");
  EXPECT_EQ(seen[3].body, R"({"name":"Rez Test Business )" + tag + R"(","slug":"rez-test-)" + tag + R"("})");

  auto again = s.call("POST", "/api/test-accounts/identity", "{}");
  EXPECT_EQ(again.body,
            R"({"created":[],"present":["mossgate/owner","mossgate/staff","mossgate/customer","mossgate/business"],)"
            R"("notes":[],"identity":")" + base + R"("})");
  // The count has not moved from 4: accounts already in the vault are reported as present without
  // asking the service.
  EXPECT_EQ(identity.seen().size(), 4u);
  const json::Value listed = s.call("GET", "/api/test-accounts").json();
  for (const char* id : {"mossgate/owner", "mossgate/business"}) {
    ASSERT_NE(ta_row_of(listed, id), nullptr);
    EXPECT_EQ(kf::str(*ta_row_of(listed, id), "state"), "generated") << id;
  }

  // Made afresh after removal: the business signs the stored owner in; a
  // refused sign-up keeps what was made before it.
  ASSERT_EQ(s.call("DELETE", "/api/test-accounts/mossgate/business").status, 200u);
  ASSERT_EQ(s.call("DELETE", "/api/test-accounts/mossgate/staff").status, 200u);
  refuse_staff = true;
  // The business is named first, yet the staff sign-up is what fails: the program keeps its own
  // order and stops there, so no request for the business is sent. The error joins the service's
  // code and message.
  auto refused = s.call("POST", "/api/test-accounts/identity", R"({"only":["business","staff"]})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(kf::str(refused.json(), "error"), "sign-up for the test staff was refused (422): USER_EXISTS: taken");
  refuse_staff = false;
  // No owner session is left over from the earlier run, so the stored email and password are used
  // to sign in before the business is created.
  auto business = s.call("POST", "/api/test-accounts/identity", R"({"only":["business"]})");
  ASSERT_EQ(business.status, 200u) << business.body;
  const auto after = identity.seen();
  // Four requests from the first run, one refused staff sign-up, then the sign-in and the
  // creation: 4 + 1 + 2. That puts the sign-in at index 5.
  ASSERT_EQ(after.size(), 7u);
  EXPECT_EQ(after[5].target, "/api/auth/sign-in/email");
  EXPECT_EQ(after[6].header("authorization"), "Bearer session-signed-in");
  EXPECT_EQ(s.k.err().find(kf::str(json::parse(seen[0].body).value(), "password")), std::string::npos);
}

TEST(TestAccountsOnKivd, TheBundleIsEncryptedThroughAPipeAndImportedOnAnotherMachineWithoutOverwriting) {
  REZ_NEED_PROGRAM("age-keygen", "age");
  const std::string keygen = ta_age_keygen();
  ASSERT_FALSE(keygen.empty());
  rez::testing::TempDir t;
  const fs::path log = t.path() / "sops.log";
  const std::string sops = (rez::testing::source_dir() / "src/control/test_accounts/testdata/fake-sops").string();
  // Both programs below get the same settings, and so write to the same sops log.
  const std::map<std::string, std::string> env = {{"MACHINE_TOKEN", kf::kToken},
                                                   {"REZ_KEYCHAIN", "memory"},
                                                   {"REZ_AGE_KEYGEN_BIN", keygen},
                                                   {"REZ_SOPS_BIN", sops},
                                                   {"FAKE_SOPS_LOG", log.string()}};
  // Declared outside the block because it carries the encrypted text from the first program to the
  // second. The first one is gone by the time the log is read.
  std::string bundle;
  {
    kf::Served s(env);
    ASSERT_TRUE(s.healthy) << s.k.err();
    auto none = s.call("POST", "/api/test-accounts/bundle", "{}");
    EXPECT_EQ(kf::str(none.json(), "error"), "there is no seed key yet — make it first");
    ASSERT_EQ(s.call("POST", "/api/test-accounts/seed-key").status, 200u);
    ASSERT_EQ(s.call("PUT", "/api/test-accounts/stripe/keys", R"({"fields":{"secret_key":"sk_live_bundle"}})").status,
              200u);
    ASSERT_EQ(s.call("PUT", "/api/test-accounts/resend/test", R"({"fields":{"api_key":"re_1","domain":"t.dev"}})").status,
              200u);
    // Extra recipients are checked for their form before sops is run. A value with blanks and an
    // option in it is refused whole instead of being trimmed to its first word.
    auto bad = s.call("POST", "/api/test-accounts/bundle", R"({"extraRecipients":["age1x --output /tmp/x"]})");
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(kf::str(bad.json(), "error"), "'age1x --output /tmp/x' is not an age recipient (age1…)");
    const std::string extra = "age1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq";
    auto made = s.call("POST", "/api/test-accounts/bundle", R"({"extraRecipients":[")" + extra + R"("]})");
    ASSERT_EQ(made.status, 200u) << made.body;
    const fs::path file = s.home.config() / "rez-zevireru" / "test-accounts.sops.yaml";
    EXPECT_EQ(kf::str(made.json(), "path"), file.string());
    EXPECT_EQ(kf::num(made.json(), "entries"), 2);
    // The program's own recipient comes first and the extra one second, so whoever holds either
    // key is meant to open the bundle.
    EXPECT_EQ(kf::member(made.json(), "recipients").as_array().size(), 2u);
    EXPECT_EQ(kf::member(made.json(), "recipients").as_array()[1].as_string(), extra);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file-type bits of st_mode and leaves the permissions: read and write for
    // the owner, nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    bundle = rez::testing::read_file(file);
    EXPECT_EQ(bundle.find("sk_live_bundle"), std::string::npos);
    // The reported size is that of the encrypted file on disk, not of the plain text.
    EXPECT_EQ(kf::num(made.json(), "bytes"), static_cast<std::int64_t>(bundle.size()));
    // No plaintext file was ever left beside it.
    for (const auto& e : fs::recursive_directory_iterator(s.home.dir.path()))
      if (e.is_regular_file()) EXPECT_EQ(rez::testing::read_file(e.path()).find("sk_live_bundle"), std::string::npos)
          << e.path();
    // A grant for the vault is not enough to write a bundle, just as it was not enough to paste or
    // remove.
    auto grant = s.grant_token("tess", R"(["vault"])");
    EXPECT_EQ(kf::call_as(s.port, grant, "POST", "/api/test-accounts/bundle", "{}").status, 403u);
  }
  const std::string sops_log = rez::testing::read_file(log);
  EXPECT_NE(sops_log.find(R"("args": ["--encrypt", "--age", ")"), std::string::npos) << sops_log;
  // The bracket after /dev/stdin shows that it is the last argument: the plain text arrives
  // through a pipe and no file name for it appears on the command line.
  EXPECT_NE(sops_log.find(R"("/dev/stdin"])"), std::string::npos) << sops_log;
  EXPECT_EQ(sops_log.find(R"("machineToken": true)"), std::string::npos) << sops_log;

  // Another machine (the stand-in opens a bundle with any age key): one
  // account there already.
  kf::Served other(env);
  ASSERT_TRUE(other.healthy) << other.k.err();
  auto empty_content = other.call("POST", "/api/test-accounts/bundle/import", R"({"content":""})");
  EXPECT_EQ(empty_content.status, 400u);
  // A body without content may be refused with any 4xx status: the integer division turns 400 as
  // well as 422 into 4.
  EXPECT_EQ(other.call("POST", "/api/test-accounts/bundle/import", "{}").status / 100, 4u);
  ASSERT_EQ(other.call("POST", "/api/test-accounts/seed-key").status, 200u);
  // Stored before the import so that one bundle entry collides with an account this machine
  // already has.
  ASSERT_EQ(other.call("PUT", "/api/test-accounts/resend/test", R"({"fields":{"api_key":"re_mine"}})").status, 200u);
  // The bundle is placed in the body through json::write, which escapes its line breaks and
  // quotes.
  auto imported = other.call("POST", "/api/test-accounts/bundle/import",
                             json::write(json::Value(json::Object{{"content", bundle}})));
  ASSERT_EQ(imported.status, 200u) << imported.body;
  // The colliding account is reported as kept and still has the source "pasted" below, while the
  // new one is marked "seeded". An import adds accounts and does not replace them.
  EXPECT_EQ(imported.body, R"({"stored":["stripe/keys"],"kept":["resend/test"],"skipped":[]})");
  const json::Value listed = other.call("GET", "/api/test-accounts").json();
  EXPECT_EQ(kf::str(*ta_row_of(listed, "stripe/keys"), "source"), "seeded");
  EXPECT_EQ(kf::str(*ta_row_of(listed, "resend/test"), "source"), "pasted");
  EXPECT_NE(rez::testing::read_file(log).find(R"("--decrypt")"), std::string::npos);
  EXPECT_EQ(other.k.err().find("sk_live_bundle"), std::string::npos);
}

// The window signed in as the vault's test owner through the native finish
// and code exchange of a loopback identity service; a live session of the
// same address is kept, another address's is never replaced, and each
// refusal of the service has its own answer.
TEST(TestAccountsOnKivd, TheWindowSignsInFromTheVaultOnceAndNeverOverAnotherAccount) {
  using Stub = rez::testing::HttpStub;
  // Guards the three settings below, which the test changes while the stub reads them. The test
  // must release the lock before it calls sign_in: the handler takes the same lock, and the two
  // would otherwise wait for each other.
  std::mutex mu;
  std::string session_email;               // who the saved session is; empty: 401
  int finish_status = 302;                 // how /native/finish answers
  std::string finish_location = "callback";  // "callback", "error" or another address
  Stub identity([&](const Stub::Seen& seen) {
    std::lock_guard lk(mu);
    Stub::Reply r;
    if (seen.target == "/api/auth/get-session") {
      // The saved session is recognised by the token that /native/token gives out, so a check sent
      // with any other bearer is answered as nobody.
      if (session_email.empty() || seen.header("authorization") != "Bearer sess-new") return Stub::Reply{401, "application/json", "{}", "Unauthorized"};
      r.body = R"({"user":{"email":")" + session_email + R"("}})";
    } else if (seen.target == "/native/finish") {
      const json::Value b = json::parse(seen.body).value_or(json::Value());
      r.status = finish_status;
      r.reason = "Found";
      const std::string state = kf::str(b, "state");
      // The state from the request is put back into the redirect, so the program can match the
      // answer to the sign-in it started.
      if (finish_location == "callback")
        r.headers = {{"Location", "app.mossgate.rez://auth/callback?code=c-1&state=" + state}};
      else if (finish_location == "error")
        r.headers = {{"Location", "app.mossgate.rez://auth/callback?error=access_denied&error_description=no+way&state=" + state}};
      else if (!finish_location.empty())
        r.headers = {{"Location", finish_location}};
    } else if (seen.target == "/native/token") {
      const json::Value b = json::parse(seen.body).value_or(json::Value());
      // Stands for the code exchange of PKCE, whose verifier has at least 43 characters. A wrong
      // code or a shorter verifier gets 400, and no session is given out.
      if (kf::str(b, "code") != "c-1" || kf::str(b, "code_verifier").size() < 43) return Stub::Reply{400, "application/json", "{}", "Bad"};
      r.body = R"({"token":"sess-new"})";
    } else {
      // The program's later request to /api/auth/token ends here as well. The sign-in still
      // answers 200, so failing to get that JWT does not undo the session.
      r.status = 404;
    }
    return r;
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(identity.port());
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_KEYCHAIN", "memory"}, {"REZ_IDENTITY_URL", base}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto sign_in = [&](const std::string& body) { return *kf::call(s.port, "POST", "/api/account/sign-in-from-vault", body, "ui"); };

  // An empty body falls back to the owner account, as the error shows. A vault without it gives
  // 404.
  auto absent = sign_in("{}");
  EXPECT_EQ(absent.status, 404u);
  EXPECT_EQ(kf::str(absent.json(), "error"),
            "mossgate/owner is not in the vault — add the seed bundle or make the test account first");
  auto other = sign_in(R"({"service":"stripe","name":"keys"})");
  EXPECT_EQ(other.status, 400u);
  EXPECT_EQ(kf::str(other.json(), "error"),
            "only a mossgate identity account can sign Rez Zevireru in — 'stripe/keys' is not one");
  const std::string password = "Pw-secret-4711";
  ASSERT_EQ(s.call("PUT", "/api/test-accounts/mossgate/owner",
                   R"({"fields":{"email":"Owner@Rez-Test.invalid","password":")" + password + R"("}})")
                .status,
            200u);
  ASSERT_EQ(s.call("PUT", "/api/test-accounts/mossgate/staff", R"({"fields":{"email":"   ","password":"p"}})").status,
            200u);
  // Just the name is given here, so the service has its own default. The pasted email was all
  // blanks and counts as absent.
  EXPECT_EQ(kf::str(sign_in(R"({"name":"staff"})").json(), "error"),
            "mossgate/staff has no email and password to sign in with");
  // Not the window: the terminal credential saying "ui".
  auto as_terminal = kf::call_as(s.port, s.terminal_credential(), "POST", "/api/account/sign-in-from-vault", "{}", "ui");
  EXPECT_EQ(as_terminal.status, 403u) << as_terminal.body;
  // Each refusal so far was decided from the vault or the caller, before any password could be
  // sent.
  EXPECT_TRUE(identity.seen().empty());

  // The service's refusals, none of which leaves a session.
  struct Refusal {
    int status;
    std::string location;
    unsigned answer;
    std::string error;
  } refusals[] = {
      {401, "", 401, "the identity service refused that email and password"},
      {429, "", 429, "the identity service is throttling sign-in attempts — wait a minute and try again"},
      {302, "https://elsewhere.example/cb", 400, "the identity service did not complete the sign-in (302)"},
      {302, "error", 400, "the identity service refused the sign-in: access_denied: no way"},
  };
  // The statuses 401 and 429 are passed on, while both 302 cases become 400. A redirect to a
  // foreign address does not count as finished, and in the error redirect "no+way" is decoded to
  // "no way" and joined to its code.
  for (const auto& c : refusals) {
    {
      std::lock_guard lk(mu);
      finish_status = c.status;
      finish_location = c.location;
    }
    auto a = sign_in("{}");
    EXPECT_EQ(a.status, c.answer) << c.error;
    EXPECT_EQ(kf::str(a.json(), "error"), c.error);
  }
  // No refusal led to a code exchange, which is the step that would have produced a session.
  for (const auto& seen : identity.seen()) EXPECT_NE(seen.target, "/native/token");

  {
    std::lock_guard lk(mu);
    finish_status = 302;
    finish_location = "callback";
  }
  // Requests from the refused attempts are already recorded, so the positions below are counted
  // from here.
  const std::size_t before = identity.seen().size();
  // A body that is not an object is treated like an empty one: the default account is signed in.
  auto done = sign_in("[]");
  ASSERT_EQ(done.status, 200u) << done.body;
  EXPECT_EQ(done.body, R"({"signedIn":true,"email":"Owner@Rez-Test.invalid","already":false})");
  const auto seen = identity.seen();
  // No saved session to check: the finish, the exchange, then a JWT for the
  // new session.
  ASSERT_EQ(seen.size(), before + 3);
  EXPECT_EQ(seen[before + 2].target, "/api/auth/token");
  EXPECT_EQ(seen[before + 2].header("authorization"), "Bearer sess-new");
  EXPECT_EQ(seen[before].target, "/native/finish");
  const json::Value finish = json::parse(seen[before].body).value();
  std::vector<std::string> keys;
  for (const auto& [k, v] : finish.as_object()) keys.push_back(k);
  // Compared in order and in full, so a field added to what the service is sent fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "password", "state", "code_challenge", "redirect_uri"}));
  EXPECT_EQ(kf::str(finish, "password"), password);
  EXPECT_EQ(kf::str(finish, "redirect_uri"), "app.mossgate.rez://auth/callback");
  // A SHA-256 digest in base64url without padding is 43 characters long: 256 bits at 6 per
  // character, rounded up. The verifier checked below must differ from it, so the secret half is
  // not sent ahead.
  EXPECT_EQ(kf::str(finish, "code_challenge").size(), 43u);
  EXPECT_EQ(seen[before + 1].target, "/native/token");
  EXPECT_NE(kf::str(json::parse(seen[before + 1].body).value(), "code_verifier"), kf::str(finish, "code_challenge"));

  // Signed in as that address (other letter case): nothing is sent.
  {
    std::lock_guard lk(mu);
    session_email = "owner@rez-test.INVALID";
  }
  auto again = sign_in("{}");
  EXPECT_EQ(again.body, R"({"signedIn":true,"email":"Owner@Rez-Test.invalid","already":true})");
  // One request more than the three of the sign-in, and it is the session check. The answer
  // repeats the address as the vault spells it, not as the service does.
  EXPECT_EQ(identity.seen().size(), before + 4);
  EXPECT_EQ(identity.seen().back().target, "/api/auth/get-session");
  // Another address's live session is never replaced.
  {
    std::lock_guard lk(mu);
    session_email = "someone@else.invalid";
  }
  auto taken = sign_in("{}");
  EXPECT_EQ(taken.status, 409u);
  EXPECT_EQ(kf::str(taken.json(), "error"),
            "Rez Zevireru is already signed in as someone@else.invalid — sign out first (Settings, Account), then sign "
            "in from the vault");
  // The session check is still the last request, so the 409 was given without sending the vault's
  // password.
  EXPECT_EQ(identity.seen().back().target, "/api/auth/get-session");
  // A session the service no longer takes counts as nobody: the sign-in goes on.
  {
    std::lock_guard lk(mu);
    session_email.clear();
  }
  const std::size_t stale = identity.seen().size();
  EXPECT_EQ(sign_in("{}").json().find("already")->as_bool(), false);
  // Stops the test before the indexing below if fewer than three new requests came. The check, the
  // finish and the exchange must follow in that order.
  ASSERT_GT(identity.seen().size(), stale + 2);
  EXPECT_EQ(identity.seen()[stale].target, "/api/auth/get-session");
  EXPECT_EQ(identity.seen()[stale + 1].target, "/native/finish");
  EXPECT_EQ(identity.seen()[stale + 2].target, "/native/token");

  const std::string log = s.call("GET", "/api/logs?limit=2000").body;
  EXPECT_EQ(log.find(password), std::string::npos);
  // Finding this sentence also shows that the log fetched above covers the sign-in, so the
  // password's absence from it means something.
  EXPECT_NE(log.find("signed in from the vault entry mossgate/owner"), std::string::npos);
}
