// The webhook on the real program: the owner makes the secret, a sender
// calls with it (or signs the call as Standard Webhooks describes, the
// signature worked out by python3), and the body becomes the run's payload;
// repeats, refusals and sizes get their answers, and no log holds a secret.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

// The script id "hello" is the one hook_doc's action names, so the two must change together.
const std::string kScripts = R"({"scripts":[{"id":"hello","command":"echo hello"}]})";

// The extra text lands inside the trigger object right after the kind, so it must begin with its
// own comma: `,"signature":"hmac"` gives `{"kind":"webhook","signature":"hmac"}`. Left empty, it
// gives the plain trigger, which takes the secret itself as proof.
std::string hook_doc(const std::string& extra = "") {
  return R"({"name":"Hook","scope":{"project":"p1"},"trigger":{"kind":"webhook")" + extra +
         R"(},"action":{"kind":"script","script":"hello"}})";
}

// Posts the document as the owner and gives back the new automation's id. The status check is an
// EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
std::string made(const kf::Served& s, const std::string& doc) {
  const kf::Answer a = s.call("POST", "/api/automations", doc);
  EXPECT_EQ(a.status, 200u) << a.body;
  return kf::str(kf::member(a.json(), "automation"), "id");
}

// Waits up to 20 s for the engine to arm the trigger, which happens some time after the automation
// is saved; a call with the right secret before that is answered 409. The ASSERT ends this helper
// only, not the test that called it.
void wait_listening(const kf::Served& s, const std::string& id) {
  const json::Value d = s.poll(
      "/api/automations/" + id + "/webhook",
      [](const json::Value& v) { return kf::member(v, "listening").is_bool() && kf::member(v, "listening").as_bool(); },
      std::chrono::seconds(20));
  ASSERT_TRUE(kf::member(d, "listening").as_bool()) << json::write(d);
}

// Plays the outside sender: it goes through kf::request with just the headers given, not through
// s.call as the owner's requests do. When no answer comes back it returns a default Answer,
// leaving the caller's status check to judge it.
kf::Answer hook(const kf::Served& s, const std::string& id, const kf::Fields& headers, const std::string& body = "{}",
                const std::string& query = "") {
  auto a = kf::request(s.port, "POST", "/api/automations/" + id + "/hook" + query, "127.0.0.1", headers, body);
  return a ? *a : kf::Answer{};
}

std::vector<json::Value> runs_of(const kf::Served& s, const std::string& id) {
  const kf::Answer a = s.call("GET", "/api/automations/" + id + "/runs");
  std::vector<json::Value> out;
  if (const json::Value& r = kf::member(a.json(), "runs"); r.is_array())
    for (const auto& v : r.as_array()) out.push_back(v);
  return out;
}

// Works the signature out apart from the program's own HMAC and Base64, so a mistake there cannot
// hide on both sides. The key is the Base64 after the six characters of "whsec_", decoded, and the
// signed text is id, timestamp and body joined by dots, as in `msg_1.1700000000.{"b":2}`. The
// arguments stand in single quotes for the shell, so none may hold a single quote.
std::string python_signature(const std::string& secret, const std::string& msg_id, std::int64_t ts,
                             const std::string& body) {
  const rez::testing::Ran r = rez::testing::run_shell(
      "python3 -c 'import sys,hmac,hashlib,base64; s,i,t,b=sys.argv[1:5]; "
      "k=base64.b64decode(s[6:]); "
      "print(base64.b64encode(hmac.new(k,(i+\".\"+t+\".\"+b).encode(),hashlib.sha256).digest()).decode())' '" +
      secret + "' '" + msg_id + "' '" + std::to_string(ts) + "' '" + body + "'");
  EXPECT_EQ(r.code, 0) << r.err;
  // Python's print ends with a newline, which has to go before the text becomes a header value.
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return "v1," + out;
}

}  // namespace

TEST(WebhookOnKivd, SecretCallsLimitsAndRun) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy);
  const fs::path repo = kf::new_repo(s.home.root() / "p1/repo");
  rez::testing::write_file(repo / ".rez/run.json", kScripts);
  const std::string id = made(s, hook_doc());
  const std::string path = "/api/automations/" + id + "/webhook/secret";

  // The owner makes the secret once; the terminal credential may not.
  const kf::Answer by_terminal = kf::call_as(s.port, s.terminal_credential(), "POST", path, "");
  EXPECT_EQ(by_terminal.status, 403u) << by_terminal.body;
  EXPECT_EQ(kf::str(by_terminal.json(), "code"), "owner_only");
  EXPECT_EQ(kf::str(by_terminal.json(), "error"),
            "a webhook's secret is the owner's: an agent proposes the automation and the owner makes the secret");
  const kf::Answer first = s.call("POST", path, "");
  ASSERT_EQ(first.status, 200u) << first.body;
  // Still "made" after the terminal's 403, which shows that the refused request stored no secret.
  EXPECT_EQ(json::write(kf::member(first.json(), "made")), "true");
  const std::string secret = kf::str(first.json(), "secret");
  // Six characters of prefix and 44 of Base64: 32 bytes are ten groups of three and two bytes
  // over, so eleven groups of four characters, the last ending in one "=".
  EXPECT_EQ(secret.size(), 50u);
  EXPECT_TRUE(secret.starts_with("whsec_") && secret.ends_with("=")) << secret;
  // Asking again neither changes the secret nor shows it, so the first answer is where the test
  // must take it from.
  const kf::Answer second = s.call("POST", path, "");
  EXPECT_EQ(json::write(kf::member(second.json(), "made")), "false");
  EXPECT_TRUE(kf::member(second.json(), "secret").is_null());
  wait_listening(s, id);

  const kf::Fields bearer{{"Authorization", "Bearer " + secret}};
  const kf::Answer ok = hook(s, id, bearer, R"({"a":1})");
  EXPECT_EQ(ok.status, 202u) << ok.body;
  // Without a delivery id the answer carries null and there is nothing to recognise a repeat by;
  // the later bearer calls without an id are accepted as well.
  EXPECT_EQ(ok.body, R"({"accepted":true,"duplicate":false,"deliveryId":null})");
  // The 202 says the call was accepted, not that its run is in the ledger yet, so the test polls
  // for it.
  const json::Value got = s.poll(
      "/api/automations/" + id + "/runs",
      [](const json::Value& v) { return kf::member(v, "runs").is_array() && !kf::member(v, "runs").as_array().empty(); },
      std::chrono::seconds(15));
  // Fatal, because the next line takes element 0.
  ASSERT_FALSE(kf::member(got, "runs").as_array().empty()) << json::write(got);
  const json::Value& run = kf::member(got, "runs").as_array()[0];
  EXPECT_EQ(kf::str(kf::member(run, "trigger"), "kind"), "webhook") << json::write(run);
  EXPECT_EQ(json::write(kf::member(kf::member(kf::member(run, "payload"), "body"), "a")), "1") << json::write(run);

  // A delivery id heard once.
  kf::Fields d1 = bearer;
  d1.emplace_back("webhook-id", "d1");
  EXPECT_EQ(hook(s, id, d1).status, 202u);
  const kf::Answer dup = hook(s, id, d1);
  EXPECT_EQ(dup.status, 200u);
  EXPECT_EQ(dup.body, R"({"accepted":false,"duplicate":true,"deliveryId":"d1"})");

  // Ten wrong secrets answered 401, the eleventh 429; the right one still works.
  const kf::Fields wrong{{"Authorization", "Bearer whsec_wrong"}};
  // The refusals are counted per automation over the last minute, so these ten and the eleventh
  // must all arrive within 60 s of the first.
  for (int i = 0; i < 10; ++i) {
    const kf::Answer w = hook(s, id, wrong);
    EXPECT_EQ(w.status, 401u) << i;
    EXPECT_EQ(kf::str(w.json(), "error"), "the secret or the signature did not match");
  }
  const kf::Answer many = hook(s, id, wrong);
  EXPECT_EQ(many.status, 429u);
  EXPECT_EQ(kf::str(many.json(), "error"), "too many refused calls for this webhook; try again in a minute");
  // The limit holds back only calls that fail the proof; otherwise anyone posting wrong secrets
  // could shut out the real sender.
  EXPECT_EQ(hook(s, id, bearer).status, 202u);

  // One byte over kBodyLimit (65,536).
  const kf::Answer big = hook(s, id, bearer, std::string(65'537, 'x'));
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(kf::str(big.json(), "error"), "a webhook body is at most 64 KB");
  const kf::Answer none = hook(s, "auto_abc", bearer);
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(kf::str(none.json(), "error"), "no such webhook");
  std::string escaped;  // '+', '/' and '=' of the Base64 written as %XX
  for (char c : secret) {
    if (c == '+' || c == '/' || c == '=') {
      char buf[4];
      // '+' becomes %2B, '/' %2F and '=' %3D: three characters and the terminating zero, which
      // fill buf exactly. A bare '+' in a query is commonly read as a space, which would spoil the
      // secret.
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      escaped += buf;
    } else {
      escaped += c;
    }
  }
  // No header is sent, so the secret in the query is the only proof.
  EXPECT_EQ(hook(s, id, {}, "{}", "?secret=" + escaped + "&ref=main").status, 202u);

  // The description never shows the secret; no log line holds it.
  const kf::Answer d = s.call("GET", "/api/automations/" + id + "/webhook");
  EXPECT_EQ(d.body.find(secret), std::string::npos);
  // The four calls answered 202 so far: the first bearer call, d1, the one after the 429 and the
  // one with the secret in the query.
  EXPECT_GE(kf::num(d.json(), "delivered"), 4);
  // Gives the last log lines time to reach the files before they are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string logs;
  for (const auto& f : fs::recursive_directory_iterator(s.home.dir.path() / "logs"))
    if (f.is_regular_file()) logs += rez::testing::read_file(f.path());
  // Checked before the two absences: it shows that the right files were read and that refusals are
  // logged, without which finding no secret would prove nothing.
  EXPECT_NE(logs.find("a call was refused (a wrong secret)"), std::string::npos);
  EXPECT_EQ(logs.find(secret), std::string::npos);
  // Twenty characters after the prefix, to catch a line that holds the secret cut short or without
  // "whsec_".
  EXPECT_EQ(logs.find(secret.substr(6, 20)), std::string::npos);

  // The view shows the source's health.
  const kf::Answer view = s.call("GET", "/api/automations/" + id);
  EXPECT_EQ(json::write(kf::member(kf::member(kf::member(view.json(), "automation"), "sourceHealth"), "ok")), "true")
      << view.body;
}

TEST(WebhookOnKivd, SignedCallsAndTheirClock) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy);
  const fs::path repo = kf::new_repo(s.home.root() / "p1/repo");
  rez::testing::write_file(repo / ".rez/run.json", kScripts);
  const std::string id = made(s, hook_doc(R"(,"signature":"hmac")"));
  const std::string secret = kf::str(s.call("POST", "/api/automations/" + id + "/webhook/secret", "").json(), "secret");
  ASSERT_EQ(secret.size(), 50u);
  wait_listening(s, id);

  const std::string body = R"({"b":2})";
  // The real clock, since the program compares the timestamp with its own. The same value serves
  // msg_1 and msg_3, so the test must get from here to its last call within the 300 s tolerance.
  const std::int64_t now = std::time(nullptr);
  // Signs each call afresh over its own id and timestamp, so the signature is right every time and
  // a refusal has to come from something else.
  auto signed_call = [&](const std::string& msg, std::int64_t ts) {
    return hook(s, id,
                {{"webhook-id", msg},
                 {"webhook-timestamp", std::to_string(ts)},
                 {"webhook-signature", python_signature(secret, msg, ts, body)}},
                body);
  };
  const kf::Answer good = signed_call("msg_1", now);
  EXPECT_EQ(good.status, 202u) << good.body;
  EXPECT_EQ(kf::str(good.json(), "deliveryId"), "msg_1");
  // Correctly signed but 400 s old, past the 300 s allowed.
  EXPECT_EQ(signed_call("msg_2", now - 400).status, 401u);
  // The plain secret is no proof in signed mode.
  EXPECT_EQ(hook(s, id, {{"Authorization", "Bearer " + secret}}, body).status, 401u);

  const kf::Answer d = s.call("GET", "/api/automations/" + id + "/webhook");
  EXPECT_EQ(kf::str(d.json(), "signature"), "hmac");
  EXPECT_EQ(kf::num(kf::member(d.json(), "headers"), "toleranceSeconds"), 300);

  // Deleting the automation removes its secret at once: a signed call is
  // refused even before the engine stops listening.
  EXPECT_EQ(s.call("DELETE", "/api/automations/" + id).status, 200u);
  // A new id and a timestamp still in range, so neither a repeat nor the clock explains the
  // refusal.
  EXPECT_EQ(signed_call("msg_3", now).status, 401u);
}
