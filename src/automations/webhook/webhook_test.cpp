// The webhook's proof, payload and call, with a store of the test's own for
// the secrets and automation files in a temporary folder.
#include <gtest/gtest.h>

#include <map>

#include "automations/webhook/webhook.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "net/http/http.hpp"

#include <filesystem>

namespace rez::webhook {
namespace {

namespace fs = std::filesystem;

// Fixed, because kGoodSig was worked out with it: a change to this secret, the id, the timestamp
// or the body needs a new signature.
const std::string kSecret = "whwbn_VTCAUcQZGirHPOhTDV9KFkBOHzTRRYVOZLoaArlwGp6=";
const std::string kGoodSig = "v1,AMaOha7DUT/0J0JMycRuYOBSvbx3WtwLd2khXXbaVj4=";  // over msg_1.1700000000.{"a":1}

http::Headers headers(std::initializer_list<std::pair<std::string, std::string>> hs) {
  http::Headers h;
  for (const auto& [k, v] : hs) h.add(k, v);
  return h;
}

// The places are tried in turn and the first that holds a secret decides: a wrong bearer is
// refused although the query has the right one. An Authorization header of another scheme is
// passed over, and one with only spaces after "Bearer" counts as no secret, while an empty secret
// in the query counts as a wrong one. The scheme is taken as "Bearer" or "bearer" but not as
// "BEARER".
TEST(WebhookProof, UnsignedPlaces) {
  struct Case {
    http::Headers h;
    Query q;
    // The reason expected; none means the call proved the secret.
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {headers({{"authorization", "Bearer " + kSecret + "   "}}), {}, std::nullopt},
      {headers({{"authorization", "bearer " + kSecret}}), {}, std::nullopt},
      {headers({{"authorization", "BEARER " + kSecret}}), {}, "no secret"},
      {headers({{"authorization", "Basic abc"}, {"x-rez-webhook-secret", kSecret}}), {}, std::nullopt},
      {headers({}), {{"secret", kSecret}}, std::nullopt},
      {headers({}), {{"secret", ""}}, "a wrong secret"},
      {headers({{"authorization", "Bearer    "}}), {}, "no secret"},
      {headers({{"authorization", "Bearer nope"}}), {{"secret", kSecret}}, "a wrong secret"},
  };
  for (const auto& c : cases) EXPECT_EQ(unsigned_proof(c.h, c.q, kSecret), c.refused);
}

TEST(WebhookProof, StandardWebhooksSignature) {
  const std::string body = R"({"a":1})";
  // The body above and this second are the ones kGoodSig covers; the checks move the clock around
  // them.
  const std::int64_t t = 1'700'000'000;
  // The id stays msg_1 because kGoodSig covers it, leaving the timestamp and the signature to
  // vary.
  auto signed_headers = [&](std::string ts, std::string sig) {
    return headers({{"webhook-id", "msg_1"}, {"webhook-timestamp", ts}, {"webhook-signature", sig}});
  };
  EXPECT_EQ(signed_proof(signed_headers("1700000000", kGoodSig), body, t, kSecret), std::nullopt);
  // The signature was made over "1700000000" and still matches with the plus sign, so the signed
  // text is built from the parsed number and not from the header as sent. 300 s late is still
  // inside the tolerance, and the next check shows the same for 300 s early.
  EXPECT_EQ(signed_proof(signed_headers("+1700000000", kGoodSig), body, t + 300, kSecret), std::nullopt);
  EXPECT_EQ(signed_proof(signed_headers("1700000000", kGoodSig), body, t - 300, kSecret), std::nullopt);
  // One second past the edge; the signature is right, so the clock alone refuses it.
  EXPECT_EQ(signed_proof(signed_headers("1700000000", kGoodSig), body, t + 301, kSecret),
            "a timestamp outside the five minutes");
  // As a floating-point number 17e8 is exactly 1,700,000,000 and would pass the clock, so this
  // shows that only whole decimal digits are read.
  EXPECT_EQ(signed_proof(signed_headers("17e8", kGoodSig), body, t, kSecret), "a timestamp that is not a number");
  EXPECT_EQ(signed_proof(signed_headers("-", kGoodSig), body, t, kSecret), "a timestamp that is not a number");
  // Twenty digits are too many for a signed 64-bit integer; the overflow is reported as not a
  // number rather than wrapped or clamped.
  EXPECT_EQ(signed_proof(signed_headers("99999999999999999999", kGoodSig), body, t, kSecret),
            "a timestamp that is not a number");
  EXPECT_EQ(signed_proof(headers({{"authorization", "Bearer " + kSecret}}), body, t, kSecret),
            "a signed webhook needs webhook-id, webhook-timestamp and webhook-signature");
  // A short token first is skipped; a v2 token alone is wrong; one byte of
  // the body changed is wrong.
  EXPECT_EQ(signed_proof(signed_headers("1700000000", "v1,AAAA " + kGoodSig), body, t, kSecret), std::nullopt);
  // substr(3) drops "v1,", so the right signature stands under another version's name and is still
  // not accepted.
  EXPECT_EQ(signed_proof(signed_headers("1700000000", "v2," + kGoodSig.substr(3)), body, t, kSecret),
            "a wrong signature");
  EXPECT_EQ(signed_proof(signed_headers("1700000000", kGoodSig), R"({"a":2})", t, kSecret), "a wrong signature");
  // A secret whose tail is not Base64 is its own key, prefix and all.
  EXPECT_TRUE(verify_signature("whsec_notbase64!", "msg_1", t, body, "v1,IrwNyWnoXjbPNQl3a6wGteP7p7Fzk2udXorvRq9VAMs="));
  // Two characters carry 12 bits, of which one byte uses 8. In "QQ==" the four left over are zero;
  // in "QR==" they are 0001, so a lax decoder would read both as "A".
  EXPECT_EQ(base64_decode("QQ=="), "A");
  EXPECT_EQ(base64_decode("QR=="), std::nullopt);  // stray bits
  EXPECT_EQ(base64_decode("QQ="), std::nullopt);
  const std::string made = new_secret();
  EXPECT_EQ(made.size(), 50u);
  EXPECT_TRUE(made.starts_with("whsec_") && made.ends_with("="));
  // Shows that the part after the prefix passes the strict decoder and gives the full 32-byte key.
  EXPECT_EQ(base64_decode(made.substr(6))->size(), 32u);
}

TEST(WebhookPayload, BodiesHeadersAndCut) {
  // The content type comes out twice: in lower case as contentType and as it was sent under
  // headers. The authorization and the signature are there to be left out of the payload.
  const auto h = headers({{"Content-Type", "Application/JSON; Charset=UTF-8"},
                          {"authorization", "Bearer x"},
                          {"webhook-signature", "v1,x"},
                          {"x-github-event", "push"}});
  // Declared as JSON but not parseable, so the body stays text and json is false instead of the
  // call failing. The query loses its secret and keeps ref, and time 0 makes receivedAt the start
  // of 1970.
  json::Value p = build_payload(h, {{"secret", "s"}, {"ref", "main"}}, R"(not json)", std::nullopt, false, 0);
  EXPECT_EQ(json::write(p),
            R"({"deliveryId":null,"receivedAt":"1970-01-01T00:00:00.000Z","bytes":8,)"
            R"("contentType":"application/json; charset=utf-8","json":false,"body":"not json",)"
            R"("headers":{"content-type":"Application/JSON; Charset=UTF-8","x-github-event":"push"},)"
            R"("query":{"ref":"main"},"viaRemotePort":false})");
  // No content type at all: the body is parsed as JSON anyway, leading spaces included, and
  // contentType is an empty string rather than missing.
  p = build_payload(headers({}), {}, "  [1,2]", "d1", true, 0);
  EXPECT_EQ(json::write(*p.find("body")), "[1,2]");
  EXPECT_EQ(p.find("contentType")->as_string(), "");
  EXPECT_EQ(p.find("deliveryId")->as_string(), "d1");
  // The byte 0xFF is never valid UTF-8; it becomes U+FFFD, three bytes, so that the payload can be
  // written as JSON.
  p = build_payload(headers({{"content-type", "text/plain"}}), {}, "\xff{", std::nullopt, false, 0);
  EXPECT_EQ(p.find("body")->as_string(), "\xEF\xBF\xBD{");

  // Quotes double under escaping: cut to fit, whole characters, marked.
  p = build_payload(headers({}), {}, std::string(65'536, '"'), std::nullopt, false, 0);
  EXPECT_LE(json::write(p).size(), kPayloadLimit);
  EXPECT_TRUE(p.find("bodyCut") && p.find("bodyCut")->as_bool());
  // The size as received, not what was left after the cut.
  EXPECT_EQ(p.find("bytes")->as_uint(), 65'536u);
  EXPECT_LT(p.find("body")->as_string().size(), 65'536u);
  // 6 + 65,520 + 2 = 65,528 bytes with nothing to escape, which leaves some 10,000 for the other
  // fields: a large JSON body that fits is kept whole and parsed.
  p = build_payload(headers({}), {}, R"({"t":")" + std::string(65'520, 'a') + R"("})", std::nullopt, false, 0);
  EXPECT_FALSE(p.find("bodyCut"));
  EXPECT_TRUE(p.find("json")->as_bool());
}

// Secrets in memory; the automation files in a temporary folder.
struct Fixture {
  testing::TempDir dir;
  std::map<std::string, std::string, std::less<>> secrets;
  // The functions stand in SecretStore's order: reveal, exists, store, remove. They hold this, so
  // a Fixture must not be copied or moved. There is no cache in between, so a test can change
  // secrets directly and the registry sees it at the next call.
  Registry registry{SecretStore{
      [this](std::string_view id) -> std::optional<std::string> {
        auto it = secrets.find(id);
        return it == secrets.end() ? std::nullopt : std::optional<std::string>(it->second);
      },
      [this](std::string_view id) { return secrets.contains(id); },
      [this](std::string_view id, const std::string& s) -> Status {
        secrets[std::string(id)] = s;
        return {};
      },
      [this](std::string_view id) { secrets.erase(std::string(id)); }}};
  automations::Store store;
  Fixture() {
    store.machine_folder = dir.path() / "automations";
    store.approvals = dir.path() / "approved.json";
    // No projects exist here, so the automations live in the machine folder, which is why write()
    // gives them a null project.
    store.projects = [] { return std::vector<automations::ProjectFolder>{}; };
    store.project_folder = [](std::string_view) -> Result<fs::path> { return fail("no projects here"); };
  }
  // Writes the file under the id's name and reads it back through the store, so the entry handed
  // to arm() went through the same reading as a real one. The document's problems are printed if
  // it was not accepted.
  automations::AutomationEntry write(const std::string& id, const std::string& trigger, bool enabled = true) {
    testing::write_file(store.machine_folder / (id + ".json"),
                        R"({"version":1,"id":")" + id + R"(","name":"Hook","scope":{"project":null},"enabled":)" +
                            (enabled ? "true" : "false") + R"(,"trigger":)" + trigger +
                            R"(,"action":{"kind":"script","script":"hello"},"createdBy":"owner",)"
                            R"("createdAt":"2026-01-01T00:00:00.000Z","updatedAt":"2026-01-01T00:00:00.000Z"})");
    auto e = automations::find_by_id(store, id);
    EXPECT_TRUE(e && e->document) << (e ? (e->problems.empty() ? "" : e->problems[0]) : "none");
    return *e;
  }
  // The clock is an argument, so a test can cross the 60 s and 600 s windows without waiting.
  // Calls that leave it out all happen at the same millisecond, 1,000,000.
  Answer call(std::string_view id, const http::Headers& h, std::string_view body = "{}", Query q = {},
              std::int64_t now = 1'000'000, bool remote = false) {
    return handle_call(registry, store, id, remote, h, q, body, now);
  }
};

// One registry serves the whole test, so delivery ids and refusals carry over from call to call;
// the order of the calls and their times matter.
TEST(WebhookCall, AnswersInOrder) {
  Fixture f;
  // Shared with the registry as the sender, so the test can take out the starts that accepted
  // calls put in.
  auto inbox = std::make_shared<trigger_sources::Inbox>();
  const auto hook = f.write("auto_hook01", R"({"kind":"webhook"})");
  f.write("auto_sched1", R"({"kind":"schedule","every":"1h"})");
  f.write("auto_off001", R"({"kind":"webhook"})", false);
  const auto right = headers({{"authorization", "Bearer s3cret"}});
  const auto wrong = headers({{"authorization", "Bearer nope"}});

  EXPECT_EQ(f.call("auto_a", right).status, 404);
  // An automation of another kind gets the same sentence as an unknown id, so a caller cannot
  // learn that it exists.
  EXPECT_EQ(f.call("auto_sched1", right).body.find("error")->as_string(), "no such webhook");
  // No secret yet: refused like a wrong one.
  EXPECT_EQ(f.call("auto_off001", right).status, 401);
  f.secrets["auto_off001"] = "s3cret";
  // Refused for the secret and not with 409: the proof comes before the state of the automation,
  // so only a caller with the secret learns that it is switched off.
  EXPECT_EQ(f.call("auto_off001", wrong, "{}", {}, 2'000'000).status, 401);
  const Answer off = f.call("auto_off001", right);
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(off.body.find("error")->as_string(), "this automation is switched off");

  f.secrets["auto_hook01"] = "s3cret";
  EXPECT_EQ(f.call("auto_hook01", right).status, 409);  // not armed yet
  ASSERT_TRUE(f.registry.arm(hook, inbox));
  EXPECT_EQ(f.call("auto_hook01", right, std::string(65'537, 'x')).status, 413);
  // Exactly at the limit, and not JSON; neither keeps it from being accepted.
  EXPECT_EQ(f.call("auto_hook01", right, std::string(65'536, 'x')).status, 202);
  // The last argument marks the call as coming through the remote port, which this trigger does
  // not allow; the right secret does not change that.
  const Answer remote = f.call("auto_hook01", right, "{}", {}, 1'000'000, true);
  EXPECT_EQ(remote.status, 403);
  EXPECT_EQ(remote.body.find("code")->as_string(), "loopback_only");

  const auto d1 = headers({{"authorization", "Bearer s3cret"}, {"webhook-id", "d1"}});
  EXPECT_EQ(f.call("auto_hook01", d1).status, 202);
  const Answer again = f.call("auto_hook01", d1);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(json::write(again.body), R"({"accepted":false,"duplicate":true,"deliveryId":"d1"})");
  EXPECT_EQ(f.call("auto_hook01", d1, "{}", {}, 1'000'000 + 600'001).status, 202);  // forgotten after 600 s

  auto starts = inbox->take_starts();
  // The 65,536-byte body, d1, and d1 again after 600 s. The refused calls and the repeat leave
  // nothing in the inbox.
  ASSERT_EQ(starts.size(), 3u);
  // With a delivery id the key is built from it. The first call had none, so only the prefix of
  // its key can be checked.
  EXPECT_EQ(starts[1].slot_key, "key:hook:d1");
  EXPECT_TRUE(starts[0].slot_key.starts_with("key:hook:"));
  EXPECT_EQ(starts[0].trigger_kind, "webhook");

  // Ten refusals answered 401, then 429; the right secret still gets in.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(f.call("auto_hook01", wrong, "{}", {}, 5'000'000 + i).status, 401) << i;
  const Answer many = f.call("auto_hook01", wrong, "{}", {}, 5'000'020);
  EXPECT_EQ(many.status, 429);
  EXPECT_EQ(many.body.find("error")->as_string(), "too many refused calls for this webhook; try again in a minute");
  EXPECT_EQ(f.call("auto_hook01", right, "{}", {}, 5'000'030).status, 202);
  // The last of the ten was at 5,000,009, now 60,002 ms ago, so all ten have dropped out. Even if
  // the call answered 429 at 5,000,020 still counts, one is far below ten.
  EXPECT_EQ(f.call("auto_hook01", wrong, "{}", {}, 5'000'000 + 60'011).status, 401);

  f.registry.disarm("auto_hook01");
  EXPECT_FALSE(f.registry.is_listening("auto_hook01"));
}

TEST(WebhookSecret, MadeOnceRotatedAndDescribed) {
  Fixture f;
  f.write("auto_hook02", R"({"kind":"webhook","signature":"hmac"})");
  f.write("auto_sched2", R"({"kind":"schedule","every":"1h"})");
  // The owner is told that the automation is of another kind, and gets 404 for an unknown id; a
  // sender's call does not make that difference.
  EXPECT_EQ(make_secret(f.registry, f.store, "auto_sched2", false).body.find("code")->as_string(), "not_a_webhook");
  EXPECT_EQ(make_secret(f.registry, f.store, "auto_none01", false).status, 404);
  const Answer made = make_secret(f.registry, f.store, "auto_hook02", false);
  ASSERT_EQ(made.status, 200);
  EXPECT_TRUE(made.body.find("made")->as_bool());
  const std::string first = made.body.find("secret")->as_string();
  EXPECT_EQ(f.secrets["auto_hook02"], first);
  const Answer again = make_secret(f.registry, f.store, "auto_hook02", false);
  EXPECT_FALSE(again.body.find("made")->as_bool());
  EXPECT_TRUE(again.body.find("secret")->is_null());
  // Only with rotate is an existing secret replaced, and then the new one is shown as it was the
  // first time.
  const Answer rotated = make_secret(f.registry, f.store, "auto_hook02", true);
  EXPECT_TRUE(rotated.body.find("rotated")->as_bool());
  EXPECT_NE(rotated.body.find("secret")->as_string(), first);

  Answer d = describe(f.registry, f.store, "auto_hook02");
  EXPECT_EQ(d.body.find("signature")->as_string(), "hmac");
  // The webhook was never armed, so it is not listening, and it has a secret, so there is no
  // problem to report.
  EXPECT_FALSE(d.body.find("listening")->as_bool());
  EXPECT_TRUE(d.body.find("problem")->is_null());
  EXPECT_EQ(json::write(d.body).find(f.secrets["auto_hook02"]), std::string::npos);
  // Emptied behind the registry's back. Arming must still succeed, because a missing secret is a
  // problem to show in the description and not a reason to refuse the trigger.
  f.secrets.clear();
  ASSERT_TRUE(f.registry.arm(*automations::find_by_id(f.store, "auto_hook02"), std::make_shared<trigger_sources::Inbox>()));
  d = describe(f.registry, f.store, "auto_hook02");
  EXPECT_FALSE(d.body.find("secretSet")->as_bool());
  EXPECT_TRUE(d.body.find("problem")->as_string().starts_with("this webhook has no secret yet"));
}

}  // namespace
}  // namespace rez::webhook
