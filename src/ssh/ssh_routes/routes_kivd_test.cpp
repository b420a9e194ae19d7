// Saving, reading and changing SSH connections on the real program: the
// file they go to, the refusals that leave it as it was, and who sees what.
#include <gtest/gtest.h>

#include "bridge/remote/tokens.hpp"

#include <csignal>
#include <regex>
#include <tuple>
#include <thread>
#include <tuple>

#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "base/text/text.hpp"
#include "fixture.hpp"
#include "sshlib/session/sshd_test.hpp"
#include "kivd_test_support.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;
using rez::ssh_kivd_test::me;
using rez::ssh_kivd_test::SshdAndService;
using rez::ssh_kivd_test::ssh_env;
using rez::ssh_kivd_test::trusted_web;

namespace {

// The mask keeps the permission bits together with setuid, setgid and sticky, so the result
// compares directly with an octal literal such as 0600u. A path that does not exist has unknown
// permissions, which mask to 07777, so a missing file fails those comparisons too.
unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask); }

// Makes the call in an agent's name by adding the x-rez-agent header; the plain s.call used
// elsewhere acts as the owner. When no answer arrives, an empty Answer comes back, so the caller's
// status check fails instead of an empty optional being read.
kf::Answer as_agent(const kf::Served& s, const std::string& agent, const std::string& method, const std::string& target,
                    const std::string& body = "") {
  auto a = kf::call_within(std::chrono::seconds(10), s.port, method, target, body, {{"x-rez-agent", agent}});
  return a ? *a : kf::Answer{};
}

// Every regular file under `root` whose bytes hold `needle`.
std::vector<std::string> files_holding(const fs::path& root, const std::string& needle) {
  // The error_code overloads keep the walk from throwing while the service creates and removes
  // files under it. A missing root gives an empty list, the same result as no match, so a caller
  // that asserts absence needs a root known to exist.
  std::vector<std::string> hits;
  std::error_code ec;
  if (!fs::exists(root, ec)) return hits;
  // If a step fails, the iterator becomes the end iterator: the walk stops there and the hits
  // found so far are returned.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec) && rez::testing::read_file(it->path()).find(needle) != std::string::npos)
      hits.push_back(it->path().string());
  return hits;
}

// Whether the service's log files come to hold `text` within a few seconds
// (entries reach the file a moment after they are made).
bool logged(const kf::Served& s, const std::string& text) {
  // The steady clock does not jump when the system time is set, and the factor stretches the five
  // seconds on slow runs: with a scale of 4 the wait is up to 20 seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5 * rez::testing::kTimeScale);
  // The search comes before the look at the clock, so text already written passes at once, and the
  // files are read at least once however short the limit.
  while (files_holding(s.home.dir / "logs", text).empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A check of the connection at `at`: its answer's JSON, 200 expected.
json::Value pinged(const kf::Served& s, const std::string& at, const std::string& body = "{}") {
  // The status is checked with EXPECT because gtest's ASSERT macros return without a value and so
  // cannot stand in a function that returns something. After a failure the body is still parsed
  // and handed back.
  const kf::Answer a = s.call("POST", at + "/ping", body);
  EXPECT_EQ(a.status, 200u) << a.body;
  return a.json();
}

}  // namespace

// One service carries the whole story, and later steps build on earlier ones: "Web" (id) stays
// closed to agents while "alpha" is opened to them. The agent and terminal checks below compare
// these two, so changing either record's agentAccess changes what those checks mean.
TEST(SshRoutesOnKivd, SavedReadChangedAndRefused) {
  rez::testing::TempDir t;
  // The service is declared after the temporary folder and is therefore destroyed before it, so
  // the folder its environment was built from outlives it.
  kf::Served s(ssh_env(t.path()));
  ASSERT_TRUE(s.healthy);

  const std::string web = R"({"name":"Web","host":"127.0.0.1","port":2201,"user":"root","auth":"key","keyPath":"/k/id"})";
  const kf::Answer made = s.call("POST", "/api/ssh/connections", web);
  ASSERT_EQ(made.status, 201u) << made.body;
  const json::Value c = kf::member(made.json(), "connection");
  std::vector<std::string> keys;
  // Members are collected in the order the object yields them, and the vector comparison below
  // checks that order as well as the names. A field added to the view has to be added to the list
  // at the same place.
  for (const auto& [k, _] : c.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "host", "port", "user", "alias", "jumps", "auth", "keyPath",
                                            "secrets", "tags", "projects", "notes", "agentAccess", "monitor",
                                            "monitorSecs", "forwards", "health", "pendingKey", "createdAt",
                                            "updatedAt", "version", "label", "live"}));
  const std::string id = kf::str(c, "id");
  // The id is "ssh_" and twelve lowercase hex digits. The ssh_000000000000 used further down has
  // this same shape, so the 404 it gets is for an unused id and not for a malformed one.
  EXPECT_TRUE(std::regex_match(id, std::regex("^ssh_[0-9a-f]{12}$"))) << id;
  // The label is put together from user, host and port. Once the PATCH below resets the port to
  // null, the ":2201" part disappears from it.
  EXPECT_EQ(kf::str(c, "label"), "root@127.0.0.1:2201");
  EXPECT_EQ(json::write(kf::member(c, "live")), R"({"status":"idle","forwards":[]})");
  EXPECT_EQ(kf::member(c, "version").as_uint(), 1u);

  const fs::path file = s.home.config() / "rez-zevireru/ssh/connections.json";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  // This snapshot is taken after the one successful save and is compared again once the refused
  // requests have been sent.
  const std::string before = rez::testing::read_file(file);

  // Refusals leave the file byte for byte as it was.
  struct Refusal {
    // One refused request: the body sent, the status and code expected, and a fragment looked for
    // anywhere in the error sentence, so the wording around the fragment stays free.
    std::string body;
    unsigned status;
    std::string code, message_part;
  };
  // The first body collides with "Web" although it says "web": names are compared without regard
  // to case. The "color" body also lacks a host, yet the unknown field is what gets reported. The
  // "[]" body is valid JSON and is refused for not being an object.
  const std::vector<Refusal> refusals = {
      {R"({"name":"web","host":"127.0.0.2","user":"u"})", 409, "name_taken", "web"},
      {R"({"name":"Opt","host":"-oProxyCommand=x","user":"u"})", 400, "bad_request",
       " starts with '-': it would be read as an option"},
      {R"({"name":"Col","color":"red"})", 400, "bad_request", "\"color\" is not a field of a connection"},
      {R"({"host":"h"})", 400, "bad_request", "the connection: "},
      {"[]", 400, "bad_request", "the body is a JSON object"},
  };
  for (const auto& r : refusals) {
    const kf::Answer a = s.call("POST", "/api/ssh/connections", r.body);
    EXPECT_EQ(a.status, r.status) << r.body << " " << a.body;
    EXPECT_EQ(kf::str(a.json(), "code"), r.code) << a.body;
    EXPECT_NE(kf::str(a.json(), "error").find(r.message_part), std::string::npos) << a.body;
  }
  // A single comparison after the loop covers the five refusals together: a write by one of them
  // would show here, though not which one made it.
  EXPECT_EQ(rez::testing::read_file(file), before);

  // A view read earlier, renamed, saves a new record; the list goes by name.
  json::Value again = c;
  // The body is the complete view as it was read, including id, version, label and live. These are
  // accepted, unlike "color" above, and the id sent does not decide the id of the new record.
  again.as_object().set("name", json::Value("alpha"));
  again.as_object().set("agentAccess", json::Value(true));
  // A note with text in it gives the agent's view below something to leave out.
  again.as_object().set("notes", json::Value("the owner's"));
  const kf::Answer copy = s.call("POST", "/api/ssh/connections", json::write(again));
  ASSERT_EQ(copy.status, 201u) << copy.body;
  const std::string alpha = kf::str(kf::member(copy.json(), "connection"), "id");
  EXPECT_NE(alpha, id);
  const kf::Answer list = s.call("GET", "/api/ssh/connections");
  ASSERT_EQ(list.status, 200u) << list.body;
  // The parsed answer gets a name of its own because the array below is used by reference and must
  // stay alive through the checks that follow.
  const json::Value listed = list.json();
  const auto& all = kf::member(listed, "connections").as_array();
  ASSERT_EQ(all.size(), 2u);
  // "alpha" was saved second and still comes first, so the list is not in order of creation. Plain
  // byte order would put "Web" first, as 'W' is 0x57 and 'a' is 0x61, so the sorting ignores case.
  EXPECT_EQ(kf::str(all[0], "name"), "alpha");
  EXPECT_EQ(kf::str(all[1], "name"), "Web");

  // PATCH: null resets the port, version goes up; a clash in other case is 400.
  const kf::Answer patched = s.call("PATCH", "/api/ssh/connections/" + id, R"({"port":null,"notes":"n"})");
  // The request changes two fields, and the version moves from 1 to 2: it counts saves and not
  // fields.
  ASSERT_EQ(patched.status, 200u) << patched.body;
  const json::Value p = kf::member(patched.json(), "connection");
  EXPECT_TRUE(kf::member(p, "port").is_null());
  EXPECT_EQ(kf::member(p, "version").as_uint(), 2u);
  EXPECT_EQ(kf::str(p, "label"), "root@127.0.0.1");
  // "ALPHA" clashes with the saved "alpha". The same kind of clash is 409 name_taken when creating
  // and 400 bad_request when changing, so a client cannot rely on one code for both.
  const kf::Answer clash = s.call("PATCH", "/api/ssh/connections/" + id, R"({"name":"ALPHA"})");
  EXPECT_EQ(clash.status, 400u) << clash.body;
  EXPECT_EQ(kf::str(clash.json(), "code"), "bad_request");
  // Null resets an optional field such as the port; the name has no empty state to return to, so
  // null is refused there.
  const kf::Answer nameless = s.call("PATCH", "/api/ssh/connections/" + id, R"({"name":null})");
  EXPECT_EQ(nameless.status, 400u) << nameless.body;
  EXPECT_EQ(s.call("GET", "/api/ssh/connections/ssh_000000000000").status, 404u);

  // An agent (named by the owner's side) sees only what was opened to agents.
  const kf::Answer seen = as_agent(s, "reviewer", "GET", "/api/ssh/connections");
  // "alpha" was saved with agentAccess true and "Web" without it, so one of the two saved
  // connections is listed for the agent.
  ASSERT_EQ(seen.status, 200u) << seen.body;
  const json::Value seen_json = seen.json();
  const auto& theirs = kf::member(seen_json, "connections").as_array();
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(kf::str(theirs[0], "id"), alpha);
  // The members must be missing altogether: a null or an emptied value would still satisfy
  // contains() and fail the check.
  for (const char* hidden : {"notes", "keyPath", "secrets", "pendingKey"})
    EXPECT_FALSE(theirs[0].as_object().contains(hidden)) << hidden;
  // The agent gets 404 and "no connection", the answer for an id that does not exist, so it does
  // not learn from the reply that the owner has this connection.
  const kf::Answer hidden = as_agent(s, "reviewer", "GET", "/api/ssh/connections/" + id);
  EXPECT_EQ(hidden.status, 404u);
  EXPECT_EQ(kf::str(hidden.json(), "error"), "no connection " + id);
  const kf::Answer refused = as_agent(s, "reviewer", "POST", "/api/ssh/connections", R"({"name":"X"})");
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(kf::str(refused.json(), "code"), "owner_only");
  EXPECT_EQ(kf::str(refused.json(), "error"),
            "this changes or reads a connection's details: it is the owner's, not an agent's");
  // The capital letter makes the name invalid, and the request is refused instead of falling back
  // to the owner's rights. Here and below, rfind(text, 0) == 0 means "starts with text"; the
  // expected part ends at the bracket, so the rule quoted inside it is left open.
  const kf::Answer misnamed = as_agent(s, "Reviewer", "GET", "/api/ssh/connections");
  EXPECT_EQ(misnamed.status, 400u);
  EXPECT_EQ(kf::str(misnamed.json(), "error").rfind("X-REZ-Agent \"Reviewer\" is not an agent's name (", 0), 0u);

  // A copy takes the next free name, without secrets or health.
  const std::vector<std::pair<std::string, std::string>> copies = {
      {"{}", "Web copy"}, {"", "Web copy 2"}, {R"({"name":5})", "Web copy 3"}, {R"({"name":"Spare"})", "Spare"}};
  // The order of the rows matters because each copy is saved: "Web copy" is free for the first,
  // taken for the second, which becomes "Web copy 2", and so on to 3. An empty body and a name
  // that is not text both count as no name given, while "Spare" is used as it stands.
  for (const auto& [body, name] : copies) {
    const kf::Answer d = s.call("POST", "/api/ssh/connections/" + id + "/duplicate", body);
    ASSERT_EQ(d.status, 201u) << d.body;
    const json::Value dc = kf::member(d.json(), "connection");
    EXPECT_EQ(kf::str(dc, "name"), name);
    EXPECT_NE(kf::str(dc, "id"), id);
    EXPECT_TRUE(kf::member(dc, "health").is_null());
    // The answer says by two booleans whether a secret is kept; the secrets themselves have no
    // place in it.
    EXPECT_EQ(json::write(kf::member(dc, "secrets")), R"({"password":false,"passphrase":false})");
  }
  const kf::Answer fw = s.call("GET", "/api/ssh/connections/" + id + "/forwards");
  ASSERT_EQ(fw.status, 200u) << fw.body;
  EXPECT_EQ(fw.body, R"({"forwards":[],"live":{"status":"idle","forwards":[]}})");
  // The connection was idle, as the live part just above shows, and disconnecting it is still
  // answered with ok.
  const kf::Answer dis = s.call("POST", "/api/ssh/connections/" + id + "/disconnect");
  EXPECT_EQ(dis.body, R"({"ok":true})");
  // "alpha" is visible to the agent, so the refusal is 403 and not 404: being opened to agents
  // lets them see a connection, not drop it.
  EXPECT_EQ(as_agent(s, "reviewer", "POST", "/api/ssh/connections/" + alpha + "/disconnect").status, 403u);
  EXPECT_EQ(s.call("POST", "/api/ssh/connections/ssh_000000000000/duplicate", "{}").status, 404u);

  // The terminal credential counts as an agent: owner routes are refused.
  const std::string term = s.terminal_credential();
  // When the fixture has no terminal credential this block is skipped and the rest of the test
  // still counts.
  if (!term.empty()) {
    // The two connections tell two refusals apart: changing the visible "alpha" is 403, reading
    // the hidden "Web" is 404. The credential alone brings this about, with no x-rez-agent header
    // in the call.
    const kf::Answer t1 = kf::call_as(s.port, term, "PATCH", "/api/ssh/connections/" + alpha, R"({"notes":"x"})");
    EXPECT_EQ(t1.status, 403u) << t1.body;
    const kf::Answer t2 = kf::call_as(s.port, term, "GET", "/api/ssh/connections/" + id);
    EXPECT_EQ(t2.status, 404u) << t2.body;
    // Both routes would change what the service relies on for signing in, a kept secret and a
    // trusted host key. They are refused as owner_only even on the connection that agents can see.
    for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"PUT", "/secret/passphrase", R"({"value":"x"})"}, {"POST", "/trust", R"({"fingerprint":"SHA256:x"})"}}) {
      const kf::Answer t3 = kf::call_as(s.port, term, method, "/api/ssh/connections/" + alpha + path, body);
      EXPECT_EQ(t3.status, 403u) << path << " " << t3.body;
      EXPECT_EQ(kf::str(t3.json(), "code"), "owner_only") << t3.body;
    }
    const kf::Answer t4 = kf::call_as(s.port, term, "POST", "/api/ssh/connections/" + id + "/ping", "{}");
    EXPECT_EQ(t4.status, 404u) << t4.body;
    EXPECT_EQ(kf::str(t4.json(), "error"), "no connection " + id);
  }
}

// A check against a private sshd: an unknown key waits for the owner, who
// trusts it by its fingerprint; then the check signs in and probes. A new
// key on the same port is refused until the old one is forgotten.
TEST(SshRoutesOnKivd, PingTrustAndForgetAgainstARealSshd) {
  namespace st = rez::ssh::testing_sshd;
  // The rig is made with its default key, whose private file lies at "k" in its folder; the
  // keyPath sent below names that file.
  SshdAndService rig;
  ASSERT_TRUE(rig.ready());
  // The names refer to the rig's own members and copy nothing, so the rig has to stay alive for
  // the whole test. They bind by position: reordering the members of SshdAndService would change
  // what each name means here.
  auto& [t, sshd, key, pub, s] = rig;
  // The leading :: is needed because the new variable is already in scope in its own initialiser
  // and hides the function of the same name.
  const std::string me = ::me();
  const std::string port = std::to_string(sshd.port());
  const kf::Answer made = s.call("POST", "/api/ssh/connections",
                                 R"({"name":"Web","host":"127.0.0.1","port":)" + port + R"(,"user":")" + me +
                                     R"(","auth":"key","keyPath":")" + (t / "k").string() + R"("})");
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string id = kf::str(kf::member(made.json(), "connection"), "id");
  const std::string at = "/api/ssh/connections/" + id;
  // The expected fingerprint is computed from the server's public key file and not taken from an
  // answer, which makes it an independent value to compare the service's with.
  const std::string fp = st::fingerprint(sshd.host_pub());

  // Trust works on a key that an earlier check has met. No check has run yet, so even the right
  // fingerprint is refused: the service does not record a key merely because a caller names it.
  const kf::Answer early = s.call("POST", at + "/trust", R"({"fingerprint":")" + fp + R"("})");
  EXPECT_EQ(early.status, 409u) << early.body;
  EXPECT_EQ(kf::str(early.json(), "code"), "no_pending_key");
  EXPECT_EQ(kf::str(early.json(), "error"), "no host key is waiting to be trusted; check the connection first");
  const kf::Answer first = s.call("POST", at + "/ping", "{}");
  // A check that fails is still a successful request. The outcome is in health: ok says whether it
  // passed, stage where it stopped, and keyState what was wrong with the host key.
  ASSERT_EQ(first.status, 200u) << first.body;
  const json::Value f = first.json();
  EXPECT_FALSE(kf::member(kf::member(f, "health"), "ok").as_bool()) << first.body;
  EXPECT_EQ(kf::str(kf::member(f, "health"), "stage"), "hostkey");
  EXPECT_EQ(kf::str(kf::member(f, "health"), "keyState"), "unknown");
  // The key met by the check is kept on the connection itself, and this is what the trust calls
  // below are compared with.
  const json::Value& waiting = kf::member(kf::member(f, "connection"), "pendingKey");
  EXPECT_EQ(kf::str(waiting, "state"), "unknown");
  EXPECT_EQ(kf::str(waiting, "fingerprint"), fp);

  // A wrong fingerprint does not discard the waiting key: the correct one is accepted a few lines
  // down without another check in between.
  const kf::Answer wrong = s.call("POST", at + "/trust", R"({"fingerprint":"SHA256:x"})");
  EXPECT_EQ(wrong.status, 409u) << wrong.body;
  EXPECT_EQ(kf::str(wrong.json(), "code"), "fingerprint_mismatch");
  EXPECT_EQ(kf::str(wrong.json(), "error"),
            "the key waiting is " + fp + ", not SHA256:x: check the connection again and compare");
  const kf::Answer nofp = s.call("POST", at + "/trust", R"({"fingerprint":5})");
  EXPECT_EQ(nofp.status, 400u) << nofp.body;
  // The fingerprint is sent with a blank on either side and is accepted, so surrounding space from
  // copying does not count as a mismatch.
  const kf::Answer trusted = s.call("POST", at + "/trust", R"({"fingerprint":" )" + fp + R"( "})");
  ASSERT_EQ(trusted.status, 200u) << trusted.body;
  EXPECT_TRUE(kf::member(kf::member(trusted.json(), "connection"), "pendingKey").is_null());
  const fs::path own = s.home.config() / "rez-zevireru/ssh/known_hosts";
  const auto lines = rez::testing::read_lines(own);
  ASSERT_EQ(lines.size(), 1u);
  // The [host]:port form is how OpenSSH writes an entry for a port other than 22, and it ties the
  // key to this one server on the shared address 127.0.0.1.
  EXPECT_EQ(lines[0].rfind("[127.0.0.1]:" + port + " ssh-ed25519 ", 0), 0u) << lines[0];
  EXPECT_EQ(mode_of(own), 0600u);
  // Trusting writes to the service's own known_hosts, checked above; this other file must not come
  // into being.
  EXPECT_FALSE(fs::exists(t / "user_kh"));
  EXPECT_TRUE(logged(s, "trusted the host key " + fp + " of 127.0.0.1:" + port + " for Web"));

  const kf::Answer ok = s.call("POST", at + "/ping", "{}");
  ASSERT_EQ(ok.status, 200u) << ok.body;
  const json::Value o = ok.json();
  const json::Value& h = kf::member(o, "health");
  EXPECT_TRUE(kf::member(h, "ok").as_bool()) << ok.body;
  EXPECT_EQ(kf::str(h, "stage"), "ok");
  EXPECT_EQ(kf::str(kf::member(h, "probe"), "kernel"), "Linux");
  EXPECT_EQ(kf::str(kf::member(h, "probe"), "user"), me);
  // The private sshd runs on this machine, so the processor count found by the remote probe has to
  // equal the local one. The trim removes the newline that nproc prints.
  const std::string nproc = rez::testing::run_shell("nproc").out;
  EXPECT_EQ(std::to_string(kf::num(kf::member(h, "probe"), "cpus")), std::string(rez::text::trim(nproc)));
  EXPECT_TRUE(kf::member(h, "signInMs").is_integer());
  // Both sides are written out as JSON text before they are compared, so they must agree in type
  // as well as in value.
  EXPECT_EQ(json::write(kf::member(kf::member(kf::member(o, "connection"), "health"), "lastSeen")),
            json::write(kf::member(h, "at")));
  // An empty object asks for the full check with probe and sign-in time. The text "no" is not a
  // boolean and yields the light check, the kind that {"full":false} asks for in the forwarding
  // test.
  const kf::Answer light = s.call("POST", at + "/ping", R"({"full":"no"})");
  ASSERT_EQ(light.status, 200u) << light.body;
  const json::Value l = light.json();
  EXPECT_TRUE(kf::member(kf::member(l, "health"), "ok").as_bool()) << light.body;
  EXPECT_TRUE(kf::member(kf::member(l, "health"), "probe").is_null());
  EXPECT_TRUE(kf::member(kf::member(l, "health"), "signInMs").is_null());
  // The light check reports no probe of its own, and the probe saved by the full check before it
  // stays on the connection instead of being overwritten with null.
  EXPECT_EQ(kf::str(kf::member(kf::member(kf::member(l, "connection"), "health"), "probe"), "kernel"), "Linux");

  // An agent may check a connection opened to agents only, and types no secret.
  EXPECT_EQ(as_agent(s, "reviewer", "POST", at + "/ping", "{}").status, 404u);
  // Until this change the agent's check is answered 404, as for an unknown connection. Afterwards
  // its refusals are 403, for what it tries to do.
  ASSERT_EQ(s.call("PATCH", at, R"({"agentAccess":true})").status, 200u);
  const kf::Answer typed = as_agent(s, "reviewer", "POST", at + "/ping", R"({"password":"x"})");
  EXPECT_EQ(typed.status, 403u) << typed.body;
  EXPECT_EQ(kf::str(typed.json(), "error"), "an agent does not supply a connection's secrets");
  EXPECT_EQ(as_agent(s, "reviewer", "POST", at + "/trust", R"({"fingerprint":"x"})").status, 403u);

  // The server's key changes.
  sshd.restart(true, true);
  // The server comes back on its former port with another host key. The line on record therefore
  // still applies to it but no longer matches, which is "changed" and not "unknown".
  ASSERT_TRUE(sshd.ok());
  const kf::Answer changed = s.call("POST", at + "/ping", "{}");
  ASSERT_EQ(changed.status, 200u) << changed.body;
  const json::Value changed_json = changed.json();
  const json::Value& ch = kf::member(changed_json, "health");
  EXPECT_EQ(kf::str(ch, "stage"), "hostkey") << changed.body;
  EXPECT_EQ(kf::str(ch, "keyState"), "changed");
  EXPECT_NE(kf::str(ch, "error").find("has CHANGED"), std::string::npos) << changed.body;
  // The fingerprint sent here is the new key's correct one, and it is refused all the same.
  // Replacing a recorded key takes two deliberate steps, forgetting the old one and then trusting
  // the new one.
  const kf::Answer refused = s.call("POST", at + "/trust", R"({"fingerprint":")" + st::fingerprint(sshd.host_pub()) + R"("})");
  EXPECT_EQ(refused.status, 409u) << refused.body;
  EXPECT_EQ(kf::str(refused.json(), "code"), "host_key_changed");
  EXPECT_EQ(kf::str(refused.json(), "error"),
            "this key has CHANGED from the one on record and is refused; if the server was replaced on purpose, "
            "forget the old key first");
  const kf::Answer forgot = s.call("POST", at + "/forget-key");
  ASSERT_EQ(forgot.status, 200u) << forgot.body;
  // The last part uses the delimiter x because its text contains a closing bracket followed by a
  // quote, which would end a plain raw string too early.
  EXPECT_EQ(forgot.body, R"({"forgotten":1,"host":"127.0.0.1","port":)" + port +
                             R"(,"yourKnownHosts":"your own known_hosts is not touched: if it also has a line for this )"
                             R"x(host, remove it yourself (ssh-keygen -R <host>)"})x");
  // Forgetting when nothing is on record is no error: the status stays 200, the count is 0 and the
  // sentence says so.
  const kf::Answer none = s.call("POST", at + "/forget-key");
  ASSERT_EQ(none.status, 200u) << none.body;
  EXPECT_EQ(kf::member(none.json(), "forgotten").as_uint(), 0u);
  EXPECT_EQ(kf::str(none.json(), "yourKnownHosts").rfind("nothing of REZ's was there to drop", 0), 0u);
  // With the old line gone the same new key counts as "unknown" instead of "changed", so it could
  // now be trusted in the usual way.
  const kf::Answer fresh = s.call("POST", at + "/ping", "{}");
  EXPECT_EQ(kf::str(kf::member(fresh.json(), "health"), "keyState"), "unknown") << fresh.body;
}

// An encrypted key's passphrase: typed for one check, kept when asked and
// the check signs in, then read from the vault by the next check; the secret
// routes' refusals; deleting a connection takes its vault entries along.
TEST(SshRoutesOnKivd, SecretsKeptInTheVaultAndGoneWithTheConnection) {
  namespace st = rez::ssh::testing_sshd;
  // The key file "k2" is encrypted with this passphrase. The text is unusual enough to be searched
  // for later in answers and files.
  SshdAndService rig("k2", "pp-7391");
  ASSERT_TRUE(rig.ready());
  auto& [t, sshd, key, pub, s] = rig;
  const std::string me = ::me();
  const std::string port = std::to_string(sshd.port());
  const kf::Answer made = s.call("POST", "/api/ssh/connections",
                                 R"({"name":"Enc","host":"127.0.0.1","port":)" + port + R"(,"user":")" + me +
                                     R"(","auth":"key","keyPath":")" + (t / "k2").string() + R"("})");
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string id = kf::str(kf::member(made.json(), "connection"), "id");
  const std::string at = "/api/ssh/connections/" + id;
  // The first check stops at the unknown host key and leaves it waiting for the trust call after
  // it. Without these two calls the checks below would end at "hostkey" and not get as far as the
  // encrypted key.
  ASSERT_EQ(s.call("POST", at + "/ping", "{}").status, 200u);
  ASSERT_EQ(s.call("POST", at + "/trust", R"({"fingerprint":")" + st::fingerprint(sshd.host_pub()) + R"("})").status, 200u);

  const kf::Answer needs = s.call("POST", at + "/ping", "{}");
  // Health tells the client what to ask for: stage "auth" with needs "passphrase" means that the
  // server was reached and its key accepted, and that the local key file could not be opened.
  const json::Value nh = kf::member(needs.json(), "health");
  EXPECT_EQ(kf::str(nh, "stage"), "auth") << needs.body;
  EXPECT_EQ(kf::str(nh, "needs"), "passphrase");
  EXPECT_EQ(kf::str(nh, "error"), me + "@127.0.0.1:" + port + ": the key " + (t / "k2").string() +
                                      " is encrypted and needs its passphrase");
  // A wrong passphrase with save: nothing is kept.
  const kf::Answer wrong = s.call("POST", at + "/ping", R"({"passphrase":"nope","save":true})");
  // Saving depends on the sign-in having worked. Otherwise a mistyped passphrase would be kept and
  // used by later checks.
  EXPECT_FALSE(kf::member(kf::member(wrong.json(), "health"), "ok").as_bool()) << wrong.body;
  EXPECT_FALSE(kf::member(kf::member(kf::member(wrong.json(), "connection"), "secrets"), "passphrase").as_bool());
  // Typed without save: this check only.
  const kf::Answer once = s.call("POST", at + "/ping", R"({"passphrase":"pp-7391"})");
  EXPECT_TRUE(kf::member(kf::member(once.json(), "health"), "ok").as_bool()) << once.body;
  // The check after the successful one sends no passphrase and stops at "auth" again, which shows
  // that the typed one was not remembered.
  EXPECT_EQ(kf::str(kf::member(s.call("POST", at + "/ping", "{}").json(), "health"), "stage"), "auth");
  const kf::Answer kept = s.call("POST", at + "/ping", R"({"passphrase":"pp-7391","save":true})");
  ASSERT_EQ(kept.status, 200u) << kept.body;
  EXPECT_TRUE(kf::member(kf::member(kept.json(), "health"), "ok").as_bool()) << kept.body;
  EXPECT_TRUE(kf::member(kf::member(kf::member(kept.json(), "connection"), "secrets"), "passphrase").as_bool());
  // This body carries no secret, so the sign-in can succeed only with the passphrase kept by the
  // check before it.
  const kf::Answer later = s.call("POST", at + "/ping", "{}");
  EXPECT_TRUE(kf::member(kf::member(later.json(), "health"), "ok").as_bool()) << later.body;
  EXPECT_EQ(kept.body.find("pp-7391"), std::string::npos);
  // Not in any file of the service's home: configuration, data, logs.
  EXPECT_EQ(files_holding(s.home.dir.path(), "pp-7391"), std::vector<std::string>{});

  // The secret routes' refusals, case by case, then a password set and removed.
  struct Case {
    // kind is placed in the URL as the last part of the path, not in the body. error is the whole
    // sentence expected, compared for equality.
    std::string method, kind, body;
    unsigned status;
    std::string error;
  };
  // The two "Password" rows show the order of the checks: with a value sent, the wrong kind is
  // reported, and with an empty body the missing value comes first. An empty text has a sentence
  // of its own, apart from a missing or non-text value. DELETE needs no value, so its kind is
  // judged directly, and "pass" is not taken as an abbreviation.
  const std::vector<Case> cases = {
      {"PUT", "Password", R"({"value":"x"})", 400, "a secret is password or passphrase, not \"Password\""},
      {"PUT", "password", "{}", 400, "value is the secret"},
      {"PUT", "Password", "", 400, "value is the secret"},
      {"PUT", "password", R"({"value":42})", 400, "value is the secret"},
      {"PUT", "password", R"({"value":""})", 400, "an empty password is not kept"},
      {"DELETE", "pass", "", 400, "a secret is password or passphrase, not \"pass\""},
  };
  for (const auto& c : cases) {
    const kf::Answer a = s.call(c.method, at + "/secret/" + c.kind, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.kind << " " << a.body;
    EXPECT_EQ(kf::str(a.json(), "error"), c.error);
  }
  EXPECT_EQ(s.call("PUT", "/api/ssh/connections/ssh_000000000000/secret/password", R"({"value":"x"})").status, 404u);
  // This connection was not opened to agents, yet the answer is 403 and not 404: an owner's route
  // refuses the agent for its role, whichever connection is named.
  EXPECT_EQ(as_agent(s, "reviewer", "PUT", at + "/secret/password", R"({"value":"x"})").status, 403u);
  const kf::Answer put = s.call("PUT", at + "/secret/password", R"({"value":"  pw-5512 "})");
  ASSERT_EQ(put.status, 200u) << put.body;
  EXPECT_TRUE(kf::member(kf::member(kf::member(put.json(), "connection"), "secrets"), "password").as_bool());
  // The search leaves out the blanks that were sent around the value, so it would find the
  // password in the answer whether or not they had been trimmed.
  EXPECT_EQ(put.body.find("pw-5512"), std::string::npos);
  for (int i = 0; i < 2; ++i) {  // removing twice is no error
    const kf::Answer del = s.call("DELETE", at + "/secret/password");
    ASSERT_EQ(del.status, 200u) << del.body;
    EXPECT_FALSE(kf::member(kf::member(kf::member(del.json(), "connection"), "secrets"), "password").as_bool());
  }

  // Deleting: the record, then both vault entries; a second delete is 404.
  const fs::path vault = s.home.config() / "rez-zevireru/vault.json";
  // The vault names its entries by connection id and kind, and those names are readable in the
  // file while the secret is not. Finding the entry before the delete is what gives its absence
  // afterwards a meaning.
  ASSERT_TRUE(fs::exists(vault));
  EXPECT_NE(rez::testing::read_file(vault).find(id + "-passphrase"), std::string::npos);
  const kf::Answer gone = s.call("DELETE", at);
  ASSERT_EQ(gone.status, 200u) << gone.body;
  EXPECT_EQ(gone.body, R"({"deleted":")" + id + R"(","name":"Enc"})");
  EXPECT_EQ(rez::testing::read_file(vault).find(id + "-passphrase"), std::string::npos);
  EXPECT_EQ(s.call("DELETE", at).status, 404u);
  EXPECT_EQ(s.call("GET", at).status, 404u);
}

// The person's ssh_config: its Host blocks listed, the chosen ones saved,
// ProxyCommand never run.
TEST(SshRoutesOnKivd, ImportFromTheSshConfig) {
  rez::testing::TempDir t;
  // The ProxyCommand in the configuration below would create this file if anything ran it; the
  // last line of the test checks that it is not there.
  const fs::path pwned = t / "pwned";
  // The blocks cover the cases the listing must tell apart. "Host web db" gives two entries,
  // "*.lan" is a pattern and is left out while web2 on the same line is kept, "Host *" and the
  // Match block give none, and box has no settings of its own. Expected in file order: web, db,
  // web2, box.
  rez::testing::write_file(t / "ssh_config", "Host web db\n  User deploy\n  HostName 127.0.0.1\n  Port 2222\n"
                                             "Host *.lan web2\n  ProxyCommand touch " + pwned.string() + "\n"
                                             "Host *\n  ServerAliveInterval 5\nMatch host x\n  User y\nHost box\n");
  kf::Served s(ssh_env(t.path()));
  ASSERT_TRUE(s.healthy);
  // This record differs from the "web" block in port and user but shares its name apart from case,
  // which sets up the clash when that block is imported.
  ASSERT_EQ(s.call("POST", "/api/ssh/connections", R"({"name":"Web","host":"127.0.0.1","user":"u"})").status, 201u);
  const kf::Answer listed = s.call("GET", "/api/ssh/import");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const json::Value l = listed.json();
  EXPECT_EQ(kf::str(l, "file"), (t / "ssh_config").string());
  std::vector<std::string> aliases;
  for (const auto& h : kf::member(l, "hosts").as_array()) aliases.push_back(kf::str(h, "alias"));
  EXPECT_EQ(aliases, (std::vector<std::string>{"web", "db", "web2", "box"}));
  const auto& hosts = kf::member(l, "hosts").as_array();
  // Index 2 is web2, whose block sets ProxyCommand. The listing says that the setting is ignored,
  // and the entry remains available for import.
  EXPECT_TRUE(kf::member(hosts[2], "proxyCommandIgnored").as_bool());
  EXPECT_FALSE(kf::member(hosts[0], "proxyCommandIgnored").as_bool());
  // A connection named "Web" is already saved and exists is still false, so the flag does not go
  // by the name. It turns true further down, after the alias has been imported.
  EXPECT_FALSE(kf::member(hosts[0], "exists").as_bool());

  const kf::Answer none = s.call("POST", "/api/ssh/import", R"({"aliases":[]})");
  // An empty list is a request to import nothing and is answered as a success; it does not mean
  // "import everything".
  EXPECT_EQ(none.status, 201u);
  EXPECT_EQ(none.body, R"({"imported":[]})");
  // The 7 is not an alias and is passed over without spoiling the rest, so three items give two
  // connections.
  const kf::Answer two = s.call("POST", "/api/ssh/import", R"({"aliases":["web","web2",7]})");
  ASSERT_EQ(two.status, 201u) << two.body;
  const json::Value tj = two.json();
  const auto& made = kf::member(tj, "imported").as_array();
  ASSERT_EQ(made.size(), 2u);
  // "web" would clash with the saved "Web", so the import picks the next free name by appending a
  // number.
  EXPECT_EQ(kf::str(made[0], "name"), "web 2");
  EXPECT_EQ(kf::str(made[0], "user"), "deploy");
  EXPECT_EQ(kf::member(made[0], "port").as_uint(), 2222u);
  EXPECT_EQ(kf::str(made[1], "name"), "web2");
  EXPECT_EQ(json::write(kf::member(made[1], "tags")), R"(["imported"])");
  // The ignored ProxyCommand is recorded in the notes, so the owner can see why the connection may
  // behave differently from plain ssh.
  EXPECT_EQ(kf::str(made[1], "notes").rfind("The ssh_config sets ProxyCommand (", 0), 0u);
  // Importing the same aliases a second time adds nothing: the import skips what it has already
  // brought in instead of making a "web 3".
  EXPECT_EQ(s.call("POST", "/api/ssh/import", R"({"aliases":["web","web2"]})").body, R"({"imported":[]})");
  EXPECT_TRUE(kf::member(kf::member(s.call("GET", "/api/ssh/import").json(), "hosts").as_array()[0], "exists").as_bool());
  // A text in place of the list imports the rest.
  const kf::Answer rest = s.call("POST", "/api/ssh/import", R"({"aliases":"web"})");
  // Of the four aliases listed, web and web2 were imported above, which leaves db and box, hence
  // 2. The latter counts although its block has no HostName.
  EXPECT_EQ(kf::member(rest.json(), "imported").as_array().size(), 2u) << rest.body;
  EXPECT_EQ(as_agent(s, "reviewer", "GET", "/api/ssh/import").status, 403u);
  // The check stands at the end so that it covers listing and importing alike.
  EXPECT_FALSE(fs::exists(pwned));
}

// A local forward added through the API carries real traffic, comes back by
// itself after the server's sessions were dropped and the server restarted,
// and stops when asked; a server without port forwarding refuses it with
// the reason while the forward stays saved.
TEST(SshRoutesOnKivd, ForwardsCarryTrafficAndComeBack) {
  namespace st = rez::ssh::testing_sshd;
  rez::testing::TempDir t;
  st::Sshd sshd(t / "sshd");
  // The second argument makes this server refuse port forwarding; it is used in the last part of
  // the test.
  st::Sshd closed(t / "closed", false);
  ASSERT_TRUE(sshd.ok() && closed.ok());
  const std::string pub = st::keygen(t / "k");
  sshd.authorize(pub);
  closed.authorize(pub);
  st::HelloServer hello;
  const std::string me = ::me();
  kf::Served s(ssh_env(t.path()));
  ASSERT_TRUE(s.healthy);
  // Saves a connection to the given server, has its host key trusted and returns the connection's
  // path for later calls. The check in the middle is expected to stop at the unknown key, so its
  // answer is not looked at; it has to run because trust needs a waiting key.
  auto saved = [&](const std::string& name, const st::Sshd& server) {
    const kf::Answer made = s.call("POST", "/api/ssh/connections",
                                   R"({"name":")" + name + R"(","host":"127.0.0.1","port":)" +
                                       std::to_string(server.port()) + R"(,"user":")" + me +
                                       R"(","auth":"key","keyPath":")" + (t / "k").string() + R"("})");
    EXPECT_EQ(made.status, 201u) << made.body;
    const std::string id = kf::str(kf::member(made.json(), "connection"), "id");
    s.call("POST", "/api/ssh/connections/" + id + "/ping", R"({"full":false})");
    EXPECT_EQ(s.call("POST", "/api/ssh/connections/" + id + "/trust",
                     R"({"fingerprint":")" + st::fingerprint(server.host_pub()) + R"("})")
                  .status,
              200u);
    return "/api/ssh/connections/" + id;
  };
  const std::string web = saved("Web", sshd);
  const std::string target = std::to_string(hello.port());

  // The body's refusals save nothing.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"{}", "targetPort is the port to reach"},
      {R"({"targetPort":"8x"})", "targetPort is the port to reach"},
      {R"({"targetPort":70000})", "a port is 1 to 65535 (listenPort 0 asks for a free one)"},
      {R"({"targetPort":80,"kind":"sideways"})", "kind is local or remote, not sideways"},
      {R"({"targetPort":80,"targetHost":"-oProxyCommand=x"})", "forward target: "},
  };
  // The sentences are compared as beginnings, since the one about the target host continues with
  // details. "8x" is refused like a missing port, while 70000 is a number and is refused for its
  // range.
  for (const auto& [body, sentence] : refused) {
    const kf::Answer a = s.call("POST", web + "/forwards", body);
    EXPECT_EQ(a.status, 400u) << body << " " << a.body;
    EXPECT_EQ(kf::str(a.json(), "error").rfind(sentence, 0), 0u) << a.body;
  }
  // The position matters: index 1 is directly after the opening brace, where the saved list
  // stands. The live part carries a "forwards" list too, so merely finding the text would not show
  // that nothing was saved.
  EXPECT_EQ(s.call("GET", web + "/forwards").body.find("\"forwards\":[]"), 1u);

  // listenPort 0 leaves the choice of a free port to the system, so the port really in use has to
  // be read from the live rows in the answer.
  const kf::Answer added = s.call("POST", web + "/forwards",
                                  R"({"kind":"local","listenPort":0,"targetHost":"127.0.0.1","targetPort":)" + target + "}");
  ASSERT_EQ(added.status, 201u) << added.body;
  const json::Value aj = added.json();
  const std::string fid = kf::str(kf::member(aj, "forward"), "id");
  EXPECT_TRUE(std::regex_match(fid, std::regex("^fw_[0-9a-f]{8}$"))) << fid;
  // The request does not mention auto: a forward added this way is automatic unless it is stopped,
  // as happens further down.
  EXPECT_TRUE(kf::member(kf::member(aj, "forward"), "auto").as_bool());
  const json::Value& live = kf::member(aj, "live");
  EXPECT_EQ(kf::str(live, "status"), "up") << added.body;
  const auto& rows = kf::member(live, "forwards").as_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(kf::member(rows[0], "up").as_bool());
  const auto port = static_cast<std::uint16_t>(kf::member(rows[0], "port").as_uint());
  // The question goes to the forward's local port and the hello server's text comes back, so data
  // really passes through the SSH connection and the row's "up" is not taken on trust.
  EXPECT_EQ(st::ask(port), "hello-fwd");

  // The server's sessions dropped and the server restarted: the live task
  // signs in again and the forward answers again on a port of its own.
  sshd.drop_sessions();
  // Unlike the restart in the test of changed keys, the first argument is false and the host key
  // stays the same. With a new key the automatic sign-in would be refused and the forward could
  // not return.
  sshd.restart(false, true);
  ASSERT_TRUE(sshd.ok());
  std::string back;
  json::Value now;
  // The loop ends as soon as the forward answers and gives up after 15 seconds; it asks about five
  // times a second.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (back != "hello-fwd" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    now = kf::member(s.call("GET", web + "/forwards").json(), "live");
    // Until the counter has moved, the rows may still describe the connection from before the
    // drop, so they are not used yet.
    if (kf::member(now, "reconnects").as_uint() < 1) continue;
    // The port is read again on each round because a forward asked for with port 0 can come back
    // on a different one.
    for (const auto& r : kf::member(now, "forwards").as_array())
      if (kf::member(r, "up").as_bool()) back = st::ask(static_cast<std::uint16_t>(kf::member(r, "port").as_uint()));
  }
  EXPECT_EQ(back, "hello-fwd") << json::write(now);
  EXPECT_GE(kf::member(now, "reconnects").as_uint(), 1u);
  EXPECT_FALSE(files_holding(s.home.dir / "logs", "Web: the connection ended, reconnecting").empty());

  // Stopped: no longer automatic, nothing listens.
  const kf::Answer stopped = s.call("POST", web + "/forwards/" + fid + "/stop");
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  // Stopping takes the row out of the live part, while the saved forward stays in the list with
  // auto off, so it can be started again by its id.
  EXPECT_EQ(json::write(kf::member(kf::member(stopped.json(), "live"), "forwards")), "[]");
  const kf::Answer listed = s.call("GET", web + "/forwards");
  EXPECT_FALSE(kf::member(kf::member(listed.json(), "forwards").as_array().at(0), "auto").as_bool());
  // now still holds the rows read before the stop, so their ports are the ones that have to be
  // silent. An empty text from ask means that no answer came.
  for (const auto& r : kf::member(now, "forwards").as_array())
    EXPECT_EQ(st::ask(static_cast<std::uint16_t>(kf::member(r, "port").as_uint())), "");
  // An unknown forward on a known connection is 400 for start, whereas an unknown connection is
  // 404 even when deleting a forward.
  EXPECT_EQ(s.call("POST", web + "/forwards/fw_00000000/start").status, 400u);
  const kf::Answer restarted = s.call("POST", web + "/forwards/" + fid + "/start");
  ASSERT_EQ(restarted.status, 200u) << restarted.body;
  EXPECT_EQ(kf::member(kf::member(restarted.json(), "live"), "forwards").as_array().size(), 1u);
  for (int i = 0; i < 2; ++i) {  // deleting twice answers the same
    const kf::Answer del = s.call("DELETE", web + "/forwards/" + fid);
    EXPECT_EQ(del.body, R"({"removed":")" + fid + R"("})");
  }
  EXPECT_EQ(s.call("DELETE", "/api/ssh/connections/ssh_000000000000/forwards/" + fid).status, 404u);
  EXPECT_EQ(as_agent(s, "reviewer", "POST", web + "/forwards", R"({"targetPort":80})").status, 403u);

  // A server that allows no forwarding: 502 with the reason, kept saved.
  const std::string off = saved("Closed", closed);
  // Saving comes before opening: the 502 reports that the server refused, the answer still
  // contains the forward, and the list afterwards has one entry that can be tried again.
  const kf::Answer no = s.call("POST", off + "/forwards", R"({"targetPort":)" + target + "}");
  EXPECT_EQ(no.status, 502u) << no.body;
  EXPECT_EQ(kf::str(no.json(), "code"), "forward_failed");
  EXPECT_EQ(kf::str(no.json(), "error"), me + "@127.0.0.1:" + std::to_string(closed.port()) + " cannot reach 127.0.0.1:" +
                                             target + ": the SSH server does not allow port forwarding (AllowTcpForwarding)");
  EXPECT_TRUE(kf::member(no.json(), "forward").is_object());
  EXPECT_EQ(kf::member(s.call("GET", off + "/forwards").json(), "forwards").as_array().size(), 1u);
}

// Remote files over SFTP on a private sshd: an upload is written whole
// beside its target and renamed into place, refused over an existing file
// without overwrite; a download carries its name safely; the removal rule
// keeps the root, top-level folders and the login folder.
TEST(SshRoutesOnKivd, RemoteFilesOverSftp) {
  namespace st = rez::ssh::testing_sshd;
  SshdAndService rig;
  ASSERT_TRUE(rig.ready());
  auto& [t, sshd, key, pub, s] = rig;
  const std::string me = ::me();
  // Before the key is trusted: the check's refusal passes through.
  {
    // This connection is separate from the one used later and its host key is not trusted here,
    // which is the situation the block needs.
    const kf::Answer made = s.call("POST", "/api/ssh/connections",
                                   R"({"name":"Early","host":"127.0.0.1","port":)" + std::to_string(sshd.port()) +
                                       R"(,"user":")" + me + R"(","auth":"key","keyPath":")" + (t / "k").string() + R"("})");
    const std::string early = "/api/ssh/connections/" + kf::str(kf::member(made.json(), "connection"), "id");
    // No check was made first. The file route meets the unknown key itself and returns what a
    // client needs for asking the owner: the hop, the key and a ready question.
    const kf::Answer refused = s.call("GET", early + "/sftp?path=/");
    EXPECT_EQ(refused.status, 409u) << refused.body;
    // The refusal names the hop and the key met there, and asks the question.
    const json::Value r = refused.json();
    const std::string hop = me + "@127.0.0.1:" + std::to_string(sshd.port());
    const std::string fp = rez::ssh::testing_sshd::fingerprint(sshd.host_pub());
    EXPECT_EQ(kf::str(r, "code"), "host_key_unknown");
    EXPECT_EQ(kf::str(r, "hop"), hop) << refused.body;
    const json::Value& key = kf::member(r, "hostKey");
    EXPECT_EQ(kf::str(key, "fingerprint"), fp);
    EXPECT_EQ(kf::str(key, "state"), "unknown");
    EXPECT_EQ(kf::num(key, "port"), static_cast<std::int64_t>(sshd.port()));
    // The question repeats the hop and the fingerprint from the same answer, so the text shown to
    // the owner and the separate fields have to agree.
    EXPECT_EQ(kf::str(r, "question"), "Trust the SSH host key of " + hop + "? It shows " + fp +
                                          ". Compare it with the one your provider or the server's own `ssh-keygen "
                                          "-lf /etc/ssh/ssh_host_*_key.pub` prints; trust it only when they are the same.");
  }
  const std::string at = trusted_web(s, sshd, t / "k");

  // The private sshd works on this machine's files, so what the service does over SFTP can be
  // checked directly on the disk.
  const fs::path x = t / "remote";
  fs::create_directories(x);
  const std::string file = at + "/sftp/file?path=" + x.string() + "/a.txt";
  const kf::Answer up = s.call("PUT", file, "0123456789");
  ASSERT_EQ(up.status, 201u) << up.body;
  EXPECT_EQ(up.body, R"({"path":")" + x.string() + R"(/a.txt","bytes":10})");
  const kf::Answer again = s.call("PUT", file, "other");
  EXPECT_EQ(again.status, 409u) << again.body;
  EXPECT_EQ(kf::str(again.json(), "code"), "exists");
  EXPECT_EQ(rez::testing::read_file(x / "a.txt"), "0123456789");
  // The old and the new content are both ten bytes long. Only comparing the text itself, as done
  // here, shows that the file was replaced; its size would not.
  const kf::Answer over = s.call("PUT", file + "&overwrite=1", "new bytes!");
  ASSERT_EQ(over.status, 201u) << over.body;
  EXPECT_EQ(rez::testing::read_file(x / "a.txt"), "new bytes!");
  // An upload first goes to another name beside the target. Finding a.txt as the single entry
  // shows that neither the finished uploads nor the refused one left such a file behind.
  std::vector<std::string> names;
  for (const auto& d : fs::directory_iterator(x)) names.push_back(d.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
  // A new folder on the way is made.
  ASSERT_EQ(s.call("PUT", at + "/sftp/file?path=" + x.string() + "/deep/er/b.bin", "").status, 201u);
  // The body was empty, so this also shows that a file of zero bytes is created and not taken for
  // a missing upload.
  EXPECT_TRUE(fs::is_regular_file(x / "deep/er/b.bin"));
  EXPECT_EQ(s.call("PUT", at + "/sftp/file", "x").status, 400u);

  const kf::Answer got = s.call("GET", file);
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.body, "new bytes!");
  EXPECT_EQ(got.header("content-disposition").value_or(""), R"(attachment; filename="a.txt")");
  // Asking for a folder as a file is answered 502 with the reason, as a failure on the remote
  // side, and no download is started.
  const kf::Answer folder = s.call("GET", at + "/sftp/file?path=" + x.string());
  EXPECT_EQ(folder.status, 502u);
  EXPECT_EQ(kf::str(folder.json(), "error"), x.string() + " is a folder");
  // A carriage return and a newline are allowed in a file name on Linux. Copied unchanged into the
  // content-disposition header, they would end it and turn the rest of the name into a Set-Cookie
  // header.
  rez::testing::write_file(x / "a\r\nSet-Cookie:x", "c");
  const kf::Answer injected = s.call("GET", at + "/sftp/file?path=" + x.string() + "/a%0d%0aSet-Cookie:x");
  EXPECT_EQ(injected.status, 200u) << injected.body;
  EXPECT_FALSE(injected.header("set-cookie").has_value());
  std::size_t dispositions = 0;
  // Each match adds 1, since the comparison's true counts as one; header names are compared
  // without regard to case. The expected total of 1 means that the name did not produce a second
  // header.
  for (const auto& [k, v] : injected.headers) dispositions += rez::text::ascii_iequals(k, "content-disposition");
  EXPECT_EQ(dispositions, 1u);
  // The two control characters are dropped from the offered name and the rest is kept. The listing
  // below still shows the real name, so the file can be addressed.
  EXPECT_EQ(injected.header("content-disposition").value_or(""), R"(attachment; filename="aSet-Cookie:x")");

  const kf::Answer listed = s.call("GET", at + "/sftp?path=" + x.string());
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const json::Value lj = listed.json();
  EXPECT_EQ(kf::str(lj, "parent"), x.parent_path().string());
  std::vector<std::string> order;
  for (const auto& e : kf::member(lj, "entries").as_array()) order.push_back(kf::str(e, "name"));
  // Folders first, then by lowercase name byte by byte ("\r" before ".").
  EXPECT_EQ(order, (std::vector<std::string>{"deep", "a\r\nSet-Cookie:x", "a.txt"}));
  const auto& first = kf::member(lj, "entries").as_array()[0];
  EXPECT_TRUE(kf::member(first, "isDir").as_bool());
  // Nine characters are three groups of read, write and execute for owner, group and others,
  // without the type letter that ls puts in front; isDir carries that instead.
  EXPECT_EQ(kf::str(first, "permissions").size(), 9u);

  // The four paths are the root, a top-level folder, the login folder and a path containing "..".
  // The last one leads back to the test's own folder, so it is refused for how it is written, not
  // for being near the root.
  for (const std::string& refused : std::vector<std::string>{"/", "/tmp", "~", x.string() + "/../remote"}) {
    const kf::Answer r = s.call("DELETE", at + "/sftp?path=" + refused);
    EXPECT_EQ(r.status, 400u) << refused << " " << r.body;
    EXPECT_EQ(kf::str(r.json(), "code"), "refused_path");
  }
  // The folder n does not exist yet and is created on the way to m, as the upload above did for
  // its own parents.
  const kf::Answer mk = s.call("POST", at + "/sftp/mkdir", R"({"path":")" + x.string() + R"(/n/m"})");
  ASSERT_EQ(mk.status, 200u) << mk.body;
  EXPECT_TRUE(fs::is_directory(x / "n/m"));
  EXPECT_EQ(s.call("POST", at + "/sftp/mkdir", R"({"path":")" + x.string() + R"(/a.txt"})").status, 502u);
  // The folder still holds er/b.bin, so the removal takes the whole tree and not just empty
  // folders.
  const kf::Answer gone = s.call("DELETE", at + "/sftp?path=" + x.string() + "/deep");
  ASSERT_EQ(gone.status, 200u) << gone.body;
  EXPECT_FALSE(fs::exists(x / "deep"));
  EXPECT_EQ(as_agent(s, "reviewer", "GET", at + "/sftp?path=/").status, 403u);
}

// An SSH terminal: Open issues a ticket; the terminal of its profile runs
// the system ssh, which signs in with an encrypted key whose passphrase the
// askpass helper (the service's own program) gets from the vault; the
// askpass route answers only its nonce, three times in a window.
TEST(SshRoutesOnKivd, TerminalSignsInThroughAskpass) {
  namespace st = rez::ssh::testing_sshd;
  SshdAndService rig("k2", "pp-7391");
  ASSERT_TRUE(rig.ready());
  auto& [t, sshd, key, pub, s] = rig;
  const std::string me = ::me();
  const std::string port = std::to_string(sshd.port());
  const kf::Answer made = s.call("POST", "/api/ssh/connections",
                                 R"({"name":"Web","host":"127.0.0.1","port":)" + port + R"(,"user":")" + me +
                                     R"(","auth":"key","keyPath":")" + (t / "k2").string() + R"("})");
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string id = kf::str(kf::member(made.json(), "connection"), "id");
  const std::string at = "/api/ssh/connections/" + id;

  // Not trusted yet: 409 with the key, and no ticket.
  const kf::Answer unknown = s.call("POST", at + "/open");
  // Opening meets the unknown key on its own, without a check before it, and leaves it waiting:
  // the trust call below succeeds straight away.
  EXPECT_EQ(unknown.status, 409u) << unknown.body;
  EXPECT_EQ(kf::str(unknown.json(), "code"), "host_key_unknown");
  EXPECT_EQ(kf::str(kf::member(unknown.json(), "hostKey"), "fingerprint"), st::fingerprint(sshd.host_pub()));
  ASSERT_EQ(s.call("POST", at + "/trust", R"({"fingerprint":")" + st::fingerprint(sshd.host_pub()) + R"("})").status, 200u);
  // The passphrase goes into the vault before the terminal is opened, because the ssh started
  // there has nobody to type it and asks the helper instead.
  ASSERT_EQ(s.call("PUT", at + "/secret/passphrase", R"({"value":"pp-7391"})").status, 200u);

  // With run=1 the answer also contains the command line and environment that ssh would get, which
  // lets the lines below examine them without starting a terminal.
  const kf::Answer opened = s.call("POST", at + "/open?run=1");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const json::Value o = opened.json();
  const std::string profile = kf::str(o, "profile");
  // The profile joins the connection's id and a ticket of 32 hex digits. The terminal is later
  // asked for by this text, so guessing the id alone does not open one.
  EXPECT_TRUE(std::regex_match(profile, std::regex("^ssh:" + id + ":[0-9a-f]{32}$"))) << profile;
  EXPECT_EQ(kf::str(o, "title"), "SSH \u00b7 Web");
  EXPECT_EQ(kf::str(o, "command"), "ssh " + me + "@127.0.0.1:" + port);
  const auto& argv = kf::member(kf::member(o, "run"), "argv").as_array();
  // 17 is the program plus eight pairs of "-o" and a setting, 1 + 8 × 2. The loop looks at the odd
  // places 1 to 15, and the settings themselves stand at the even ones.
  ASSERT_GE(argv.size(), 17u);
  EXPECT_TRUE(argv[0].as_string().ends_with("/ssh")) << argv[0].as_string();
  for (std::size_t i = 1; i < 17; i += 2) EXPECT_EQ(argv[i].as_string(), "-o");
  EXPECT_EQ(argv[2].as_string().rfind("UserKnownHostsFile=\"" + (s.home.config() / "rez-zevireru/ssh/known_hosts").string(), 0), 0u);
  // With this setting ssh refuses a host key that is not on record instead of asking about it, so
  // the decision to trust stays with the service's own trust step.
  EXPECT_EQ(argv[6].as_string(), "StrictHostKeyChecking=yes");
  const json::Value& env = kf::member(kf::member(o, "run"), "env");
  const std::string nonce = kf::str(env, "REZ_SSH_ASKPASS_NONCE");
  EXPECT_EQ(nonce.size(), 32u);
  // "force" makes ssh use the askpass program even though it has a terminal; otherwise it would
  // put the passphrase question on the screen.
  EXPECT_EQ(kf::str(env, "SSH_ASKPASS_REQUIRE"), "force");
  EXPECT_EQ(opened.body.find("pp-7391"), std::string::npos);

  // A made-up nonce opens nothing.
  const kf::Answer fake = s.call("POST", "/api/terminals", R"({"profile":"ssh:)" + id + R"(:0123"})");
  EXPECT_NE(fake.status, 200u) << fake.body;
  // The profile has the right connection but a ticket that was not issued, and the refusal
  // explains this in words about the tab.
  EXPECT_NE(fake.body.find("this tab"), std::string::npos) << fake.body;

  const kf::Answer term = s.call("POST", "/api/terminals", R"({"profile":")" + profile + R"("})");
  ASSERT_EQ(term.status, 200u) << term.body;
  const std::string pty = kf::str(kf::member(term.json(), "terminal"), "pty");
  std::string screen;
  bool sent = false;
  // Up to 150 rounds of at least 100 ms give the sign-in some 15 seconds, and the loop ends as
  // soon as the expected text is on the screen.
  for (int i = 0; i < 150 && screen.find("ok-42") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    screen = json::write(s.call("GET", "/api/terminals/" + pty + "/screen").json());
    // Once the remote shell answers, one command through it.
    if (!sent && (screen.find("$ ") != std::string::npos || screen.find("# ") != std::string::npos) && i > 10) {
      // The shell computes the number: the typed line shows up on the screen as "ok-$((6*7))", so
      // "ok-42" can only come from the command having run. The \r is a JSON escape inside the raw
      // string and stands for the Enter key. sent keeps the command from being typed twice.
      s.call("POST", "/api/terminals/" + pty + "/send", R"({"text":"echo ok-$((6*7))\r"})");
      sent = true;
    }
  }
  EXPECT_NE(screen.find("ok-42"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("pp-7391"), std::string::npos);
  s.call("DELETE", "/api/terminals/" + pty);

  // The askpass route: the nonce of another run answers its passphrase
  // question three times, then refuses; an unknown nonce is refused.
  const std::string ask = R"({"nonce":")" + nonce + R"(","prompt":"Enter passphrase for key ')" + (t / "k2").string() + R"(': "})";
  // The nonce comes from the run=1 answer. Four equal requests are sent: the first three get the
  // passphrase and the fourth gets 403 with its own sentence.
  std::vector<unsigned> statuses;
  kf::Answer first;
  for (int i = 0; i < 4; ++i) {
    const kf::Answer a = s.call("POST", "/api/ssh/askpass", ask);
    if (i == 0) first = a;
    statuses.push_back(a.status);
    if (i == 3) EXPECT_EQ(kf::str(a.json(), "error"), "that ssh has asked too many times just now");
  }
  // The body is the bare passphrase and not JSON, as the helper passes it on to ssh. The no-store
  // header tells clients and proxies not to keep a copy.
  EXPECT_EQ(first.body, "pp-7391");
  EXPECT_EQ(first.header("cache-control").value_or(""), "no-store");
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 200, 200, 403}));
  const kf::Answer stranger = s.call("POST", "/api/ssh/askpass", R"({"nonce":"nope","prompt":"x's password:"})");
  EXPECT_EQ(stranger.status, 403u);
  EXPECT_EQ(kf::str(stranger.json(), "error"), "no ssh of REZ's is waiting for that");
}

// Installing on a host: the plan names itself by a hash; a run carries that
// hash, runs only the person's own line and reports its steps.
TEST(SshRoutesOnKivd, BootstrapRunsOnlyTheApprovedLine) {
  namespace st = rez::ssh::testing_sshd;
  SshdAndService rig;
  ASSERT_TRUE(rig.ready());
  auto& [t, sshd, key, pub, s] = rig;
  const std::string me = ::me();
  const std::string at = trusted_web(s, sshd, t / "k");

  // No install command is given, so this plan has nothing that could be run. It still has a hash
  // and the result of the probe.
  const kf::Answer plan = s.call("POST", at + "/bootstrap/plan", "{}");
  ASSERT_EQ(plan.status, 200u) << plan.body;
  const json::Value pj = plan.json();
  const std::string hash = kf::str(pj, "planHash");
  EXPECT_TRUE(std::regex_match(hash, std::regex("^[0-9a-f]{64}$")));
  EXPECT_EQ(kf::str(kf::member(pj, "probe"), "kernel"), "Linux");
  EXPECT_FALSE(kf::member(kf::member(pj, "commands").as_array()[0], "runnable").as_bool());

  // A refused approval returns the hash of the current plan, so the client can show that plan and
  // ask again.
  const kf::Answer wrong = s.call("POST", at + "/bootstrap/run", R"({"approve":"x"})");
  EXPECT_EQ(wrong.status, 409u);
  EXPECT_EQ(kf::str(wrong.json(), "code"), "plan_changed");
  EXPECT_EQ(kf::str(wrong.json(), "planHash"), hash);
  // The blanks around the hash are ignored and it matches, so the refusal moves on to the next
  // reason: the approved plan contains no runnable line.
  const kf::Answer nothing = s.call("POST", at + "/bootstrap/run", R"({"approve":" )" + hash + R"( "})");
  EXPECT_EQ(nothing.status, 409u);
  EXPECT_EQ(kf::str(nothing.json(), "code"), "nothing_runnable");
  EXPECT_EQ(s.call("POST", at + "/bootstrap/run", "{}").status, 400u);

  // This is one JSON member without braces, so the same text can go into both the plan request and
  // the run request.
  const std::string line = R"("installCommand":"echo hi; exit 3")";
  const std::string mine = kf::str(s.call("POST", at + "/bootstrap/plan", "{" + line + "}").json(), "planHash");
  EXPECT_NE(mine, hash);
  // The command is part of what the hash covers, as the different hash above shows. It therefore
  // has to be sent again unchanged, or the run would be refused because the plan differs from the
  // approved one.
  const kf::Answer ran = s.call("POST", at + "/bootstrap/run", R"({"approve":")" + mine + R"(",)" + line + "}");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  const json::Value rj = ran.json();
  // The request itself succeeded and is answered 200. That the command failed is told by ok and by
  // the step's exit code, the 3 from "exit 3".
  EXPECT_FALSE(kf::member(rj, "ok").as_bool());
  const json::Value& step = kf::member(rj, "steps").as_array().at(0);
  EXPECT_EQ(kf::member(step, "exitCode").as_uint(), 3u);
  EXPECT_EQ(kf::str(step, "stdout"), "hi\n");
  // The log names the line's length, never its text.
  EXPECT_FALSE(files_holding(s.home.dir / "logs", "(15 characters)").empty());
  // "echo hi; exit 3" is 15 characters long, which is the number looked for above. Finding that
  // entry first shows that the log was already written when the text is found to be missing.
  EXPECT_TRUE(files_holding(s.home.dir / "logs", "echo hi; exit 3").empty());
  EXPECT_EQ(as_agent(s, "reviewer", "POST", at + "/bootstrap/plan", "{}").status, 403u);
}

// A connection through a jump host: the target's key waits like any other
// (the check names the first hop's key it passed), is trusted, and the
// check signs in through the jump; a jump host that forwards nothing is a
// network failure that says where it stopped.
TEST(SshRoutesOnKivd, AConnectionThroughAJumpHost) {
  namespace st = rez::ssh::testing_sshd;
  rez::testing::TempDir t;
  st::Sshd target(t / "s");
  st::Sshd jump(t / "j");
  ASSERT_TRUE(target.ok() && jump.ok());
  const std::string pub = st::keygen(t / "k");
  // Both servers accept the same key because the service signs in twice, at the jump host and then
  // at the target.
  target.authorize(pub);
  jump.authorize(pub);
  const std::string me = ::me();
  kf::Served s(ssh_env(t.path()));
  ASSERT_TRUE(s.healthy);
  const std::string j = trusted_web(s, jump, t / "k", "Jump");
  // The helper returns a path; the part after its last slash is the connection's id, which is how
  // the jumps list refers to another saved connection.
  const std::string jid = j.substr(j.rfind('/') + 1);
  const std::string port = std::to_string(target.port());
  const kf::Answer made = s.call("POST", "/api/ssh/connections",
                                 R"({"name":"Inner","host":"127.0.0.1","port":)" + port + R"(,"user":")" + me +
                                     R"(","auth":"key","keyPath":")" + (t / "k").string() + R"(","jumps":[")" + jid +
                                     R"("]})");
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string at = "/api/ssh/connections/" + kf::str(kf::member(made.json(), "connection"), "id");

  const json::Value f = pinged(s, at);
  // With two servers on the way there are two keys in one answer: health names the jump host's
  // fingerprint, while the key waiting to be trusted, checked below, is the target's. Mixing them
  // up would have the owner confirm the wrong one.
  for (const auto& [key, want] : std::vector<std::pair<std::string, std::string>>{
           {"stage", "hostkey"}, {"keyState", "unknown"}, {"fingerprint", st::fingerprint(jump.host_pub())}})
    EXPECT_EQ(kf::str(kf::member(f, "health"), key), want) << json::write(f);
  const json::Value& waiting = kf::member(kf::member(f, "connection"), "pendingKey");
  EXPECT_EQ(kf::num(waiting, "port"), static_cast<std::int64_t>(target.port())) << json::write(f);
  EXPECT_EQ(kf::str(waiting, "fingerprint"), st::fingerprint(target.host_pub()));
  const kf::Answer trusted = s.call("POST", at + "/trust", R"({"fingerprint":")" + st::fingerprint(target.host_pub()) + R"("})");
  ASSERT_EQ(trusted.status, 200u) << trusted.body;
  const json::Value ok = kf::member(pinged(s, at), "health");
  EXPECT_TRUE(kf::member(ok, "ok").as_bool()) << json::write(ok);
  EXPECT_EQ(kf::str(kf::member(ok, "probe"), "user"), me);

  // The first argument keeps the jump host's key and the second turns its forwarding off. The
  // check thus still signs in at the jump host and fails at the next step.
  jump.restart(false, false);
  ASSERT_TRUE(jump.ok());
  const json::Value b = kf::member(pinged(s, at), "health");
  EXPECT_EQ(kf::str(b, "stage"), "network") << json::write(b);
  // The sentence names the target that could not be reached and says that the jump host was the
  // one that failed to reach it. What follows the last colon is left open.
  EXPECT_EQ(kf::str(b, "error").rfind("cannot reach " + me + "@127.0.0.1:" + port + ": the jump host cannot reach it: ", 0),
            0u)
      << json::write(b);

  // Forgetting the inner connection's key drops its target's line, not
  // the jump host's.
  const kf::Answer forgot = s.call("POST", at + "/forget-key");
  EXPECT_EQ(kf::num(forgot.json(), "forgotten"), 1) << forgot.body;
  EXPECT_EQ(kf::num(forgot.json(), "port"), static_cast<std::int64_t>(target.port())) << forgot.body;
  const auto kept = rez::testing::read_lines(s.home.config() / "rez-zevireru/ssh/known_hosts");
  // Two keys were on record, one for each server. The one left belongs to the jump host, which
  // other connections through it still need.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].rfind("[127.0.0.1]:" + std::to_string(jump.port()) + " ", 0), 0u) << kept[0];
}

namespace {

// kivd over a home prepared beforehand, with the ssh environment; port 0
// when it did not come up healthy.
struct Prepared {
  // The caller fills the home first and the service starts over it, so a test can have files in
  // place before the first request. The lambda builds the environment within the initialiser list,
  // and port 0 lets the service choose a free port.
  Prepared(const kf::Home& home, const fs::path& t)
      : k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"}, [&] {
          auto env = ssh_env(t);
          env["MACHINE_TOKEN"] = kf::kToken;
          return env;
        }()) {
    // The chosen port is learned from the information the service publishes, matched by its
    // process id. port is set once the service answers as healthy and otherwise stays 0, which the
    // caller has to check.
    if (auto info = kf::wait_info_of(home.data(), k.pid()))
      if (kf::wait_healthy(kf::port_of(*info), false)) port = kf::port_of(*info);
  }
  kf::Answer call(const std::string& method, const std::string& target, const std::string& body = "") const {
    auto a = kf::call(port, method, target, body);
    return a ? *a : kf::Answer{};
  }
  kf::Child k;
  std::uint16_t port = 0;
};

}  // namespace

// A connections file that does not read is never taken for an empty list:
// every route says why and the file stays as it was. A file open to others
// is tightened. A store whose file cannot be written answers 500 with the
// writer's sentence, the name clash alone staying 409.
TEST(SshRoutesOnKivd, AStoreThatDoesNotReadOrCannotBeWrittenSaysSo) {
  rez::testing::TempDir t;
  rez::testing::write_file(t / "ssh_config", "Host imp\n  HostName 127.0.0.1\n  User u\n");
  kf::Home home;
  const fs::path dir = home.config() / "rez-zevireru/ssh";
  const fs::path file = dir / "connections.json";
  fs::create_directories(dir);
  // Folder and file get the permissions the service itself uses, 0700 and 0600, so the errors
  // below come from the file's content and not from its access rights.
  fs::permissions(dir, fs::perms::owner_all);
  // This is well-formed JSON whose record is not a usable connection: it has a number as its host
  // and nothing else. The parser gets through it and the reading of the record fails.
  const std::string broken = R"({"version":1,"connections":[{"host":1}]})";
  rez::testing::write_file(file, broken);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  // The list includes an id that does not exist. It must be 500 and not 404, because a store that
  // could not be read cannot say which connections there are.
  const std::vector<std::tuple<std::string, std::string, std::string>> routes = {
      {"GET", "/api/ssh/connections", ""},
      {"POST", "/api/ssh/connections", R"({"name":"A","host":"h","user":"u"})"},
      {"GET", "/api/ssh/connections/ssh_000000000000", ""},
      {"POST", "/api/ssh/connections/ssh_000000000000/ping", "{}"},
      {"GET", "/api/ssh/import", ""},
      {"POST", "/api/ssh/import", R"({"aliases":["imp"]})"},
  };
  Prepared r(home, t.path());
  ASSERT_NE(r.port, 0u);
  for (const auto& [method, target, body] : routes) {
    const kf::Answer a = r.call(method, target, body);
    EXPECT_EQ(a.status, 500u) << method << " " << target << " " << a.body;
    EXPECT_EQ(kf::str(a.json(), "code"), "internal");
    EXPECT_EQ(kf::str(a.json(), "error").rfind("the connections store: " + file.string() + " cannot be read: ", 0), 0u)
        << a.body;
  }
  // Two of the requests would have saved something. Had the broken file been taken for an empty
  // list, they would have replaced it and lost its content.
  EXPECT_EQ(rez::testing::read_file(file), broken);

  // Mended while the service runs: the next request opens the store, and
  // the file, left open to others, is tightened.
  rez::testing::write_file(file, R"({"version":1,"connections":[]})");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // The same process that answered 500 now answers with the empty list: the failed reading was not
  // remembered, and no restart is needed.
  EXPECT_EQ(r.call("GET", "/api/ssh/connections").body, R"({"connections":[]})");
  const kf::Answer made = r.call("POST", "/api/ssh/connections", R"({"name":"Web","host":"127.0.0.1","user":"u"})");
  ASSERT_EQ(made.status, 201u) << made.body;
  // The file was left at 0644 above, and after the service has opened and saved it the rights are
  // 0600.
  EXPECT_EQ(mode_of(file), 0600u);
  const std::string id = kf::str(kf::member(made.json(), "connection"), "id");
  const std::string before = rez::testing::read_file(file);
  // The folder swapped for a file: nothing can be written under it.
  fs::rename(dir, dir.parent_path() / "kept");
  // A regular file at the folder's path makes each attempt to create something beneath it fail,
  // for root too, whom mere permission bits would not stop.
  rez::testing::write_file(dir, "not a folder");
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/api/ssh/connections", R"({"name":"B","host":"h","user":"u"})"},
           {"PATCH", "/api/ssh/connections/" + id, R"({"notes":"n"})"},
           {"POST", "/api/ssh/connections/" + id + "/duplicate", "{}"},
           {"POST", "/api/ssh/import", R"({"aliases":["imp"]})"}}) {
    // Four different ways to save go through the same failing write: creating, changing, copying
    // and importing. Each must report it and not answer with a success that did not reach the
    // disk.
    const kf::Answer a = r.call(method, target, body);
    EXPECT_EQ(a.status, 500u) << method << " " << target << " " << a.body;
    EXPECT_EQ(kf::str(a.json(), "code"), "internal") << a.body;
    EXPECT_FALSE(kf::str(a.json(), "error").empty());
  }
  // "web" collides with the saved "Web". The name is judged before anything is written, so this
  // request gets its usual 409 and not the write error.
  const kf::Answer clash = r.call("POST", "/api/ssh/connections", R"({"name":"web","host":"h","user":"u"})");
  EXPECT_EQ(clash.status, 409u) << clash.body;
  EXPECT_EQ(kf::str(clash.json(), "code"), "name_taken");
  const kf::Answer list = r.call("GET", "/api/ssh/connections");
  // The service still knows its one record although the file is out of its reach, and the four
  // failed saves have not left their records in the list.
  EXPECT_EQ(kf::member(list.json(), "connections").as_array().size(), 1u) << list.body;
  // The original file moved along with its folder, and its content must be what it was before the
  // failing requests.
  EXPECT_EQ(rez::testing::read_file(dir.parent_path() / "kept/connections.json"), before);
  r.k.signal(SIGINT);
  // An interrupt ends the service in an orderly way with exit code 0, even with its store folder
  // still replaced.
  EXPECT_EQ(r.k.wait(), 0);
}

namespace {

std::string b64url(const std::string& in) { return rez::remote::base64url(in); }

// Text that does not decode becomes an empty string, which is not valid JSON, so the parse check
// in the test reports it.
std::string unb64url(const std::string& in) { return rez::remote::from_base64url(in).value_or(""); }

// Builds a pairing code: an offer written as JSON and then encoded as base64url. The host id is
// the part that varies, so a code can be made to match the answering host or not.
std::string offer_code(const std::string& host_id) {
  return b64url(R"({"v":1,"hostId":")" + host_id +
                R"(","name":"Far","urls":["https://far.example:7422"],"token":"tok-far-secret-1"})");
}

}  // namespace

// Pairing with a service that is reached through SSH: the route opens a forward to remotePort,
// asks what answers there for its host id, compares that with the id in the code and returns the
// offer with the forward's local address in place of its own. Two small HTTP servers play the far
// side, one answering as a host and one returning a web page.
TEST(SshRoutesOnKivd, PairsWithTheHostsServiceThroughAForward) {
  namespace st = rez::ssh::testing_sshd;
  SshdAndService rig;
  ASSERT_TRUE(rig.ready());
  auto& [t, sshd, key, pub, s] = rig;
  // Answers the hello request as host "farhost2" and everything else with 404. It keeps the
  // requests it saw, which are examined below.
  rez::testing::HttpStub far([](const rez::testing::HttpStub::Seen& q) {
    if (q.target == "/api/remote/hello") return rez::testing::HttpStub::Reply{200, "application/json", R"({"hostId":"farhost2","name":"Far"})"};
    return rez::testing::HttpStub::Reply{404, "text/plain", "no", "Not Found"};
  });
  // This server answers 200, so the forward and the HTTP exchange both work; what is wrong is the
  // content, which is not JSON.
  rez::testing::HttpStub html([](const rez::testing::HttpStub::Seen&) {
    return rez::testing::HttpStub::Reply{200, "text/html", "<html></html>"};
  });
  const std::string web = trusted_web(s, sshd, t / "k");
  // The code's own address, far.example, need not be reachable: the forward goes to remotePort on
  // the sshd's machine, and that is this machine, where the stub listens.
  const std::string body = R"({"code":")" + offer_code("farhost2") + R"(","remotePort":)" + std::to_string(far.port()) + "}";

  const kf::Answer paired = s.call("POST", web + "/rez-host", body);
  ASSERT_EQ(paired.status, 200u) << paired.body;
  const json::Value pj = paired.json();
  const std::string url = kf::str(pj, "url");
  // The address is the near end of the forward, on the loopback interface and on whatever port the
  // forward got.
  EXPECT_TRUE(std::regex_match(url, std::regex(R"(^http://127\.0\.0\.1:[0-9]+$)"))) << url;
  EXPECT_TRUE(std::regex_match(kf::str(pj, "forward"), std::regex("^fw_[0-9a-f]{8}$")));
  EXPECT_EQ(kf::str(pj, "hostId"), "farhost2");
  EXPECT_EQ(kf::str(pj, "name"), "Far");
  // The code is the same offer with the forward's address as its one URL.
  auto offer = json::parse(unb64url(kf::str(pj, "code")));
  ASSERT_TRUE(offer.has_value()) << kf::str(pj, "code");
  // The far.example address is gone and the forward's address is the only one left, so a client
  // using the new code goes through the SSH connection. The token is carried over unchanged.
  EXPECT_EQ(json::write(kf::member(*offer, "urls")), R"([")" + url + R"("])");
  EXPECT_EQ(kf::str(*offer, "token"), "tok-far-secret-1");
  // The list must not be empty before its last element is read. That request carries no token
  // header: the far side is asked who it is before it is given a credential.
  ASSERT_FALSE(far.seen().empty());
  EXPECT_FALSE(far.seen().back().has("x-rez-token"));

  // Again: the same forward, the same address; one forward saved.
  const kf::Answer again = s.call("POST", web + "/rez-host", body);
  ASSERT_EQ(again.status, 200u) << again.body;
  // Pairing again reuses the forward made the first time, recognised by its id, so repeated
  // attempts do not pile up forwards or change the address handed out.
  EXPECT_EQ(kf::str(again.json(), "forward"), kf::str(pj, "forward"));
  EXPECT_EQ(kf::str(again.json(), "url"), url);
  EXPECT_EQ(kf::member(s.call("GET", web + "/forwards").json(), "forwards").as_array().size(), 1u);

  // The rows go from a wrong host through faulty input to a far side that does not answer
  // properly. The first has a working host whose id differs from the code's, and the last uses a
  // free port with nobody listening. Its sentence stops at the bracket because the reason inside
  // is left open.
  const std::vector<std::tuple<std::string, unsigned, std::string, std::string>> refused = {
      {R"({"code":")" + offer_code("otherhst") + R"(","remotePort":)" + std::to_string(far.port()) + "}", 409u, "other_host",
       R"(the Rez on this connection is host "farhost2", not the otherhst of the pairing code)"},
      {R"({"remotePort":7422})", 400u, "bad_request", "code is the pairing code the host's Rez gave"},
      {R"({"code":")" + offer_code("farhost2") + R"(","remotePort":70000})", 400u, "bad_request", "remotePort is a port number"},
      {R"({"code":")" + offer_code("farhost2") + R"(","remotePort":)" + std::to_string(html.port()) + "}", 502u,
       "host_unreachable", "the forward is up, but the host's Rez does not answer on it (not a REZ host (hello was not JSON))"},
      {R"({"code":")" + offer_code("farhost2") + R"(","remotePort":)" + std::to_string(kf::free_port()) + "}", 502u,
       "host_unreachable", "the forward is up, but the host's Rez does not answer on it ("},
  };
  for (const auto& [b, status, code, sentence] : refused) {
    const kf::Answer a = s.call("POST", web + "/rez-host", b);
    EXPECT_EQ(a.status, status) << b << " " << a.body;
    EXPECT_EQ(kf::str(a.json(), "code"), code) << a.body;
    EXPECT_EQ(kf::str(a.json(), "error").rfind(sentence, 0), 0u) << a.body;
  }
  // An agent may not pair.
  EXPECT_EQ(as_agent(s, "a1", "POST", web + "/rez-host", body).status, 403u);
  // The far side's token is in no file of the service's home (its log among them).
  for (const auto& e : fs::recursive_directory_iterator(s.home.dir.path()))
    if (e.is_regular_file() && e.file_size() < (64u << 20))
      EXPECT_EQ(rez::testing::read_file(e.path()).find("tok-far-secret-1"), std::string::npos) << e.path();
}
