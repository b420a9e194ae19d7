// The design tool against the fake docker, a loopback stand-in of its RPC
// interface, and the vault file under a test home.
#include "local/penpot/penpot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "secrets/vault/local_file.hpp"
#include "storedb/containers/containers.hpp"
#include "storedb/provision/fake_docker.hpp"

namespace rez::penpot {
namespace {

namespace fs = std::filesystem;
using Reply = testing::HttpStub::Reply;

// Every variable a test here may set. A test that sets another one has to add it, or the value
// leaks into the tests that follow in the same process.
const char* const kVars[] = {"REZ_PENPOT_HOME", "PENPOT_URL", "REZ_PENPOT_COMPOSE_URL", "REZ_KEYCHAIN",
                             "XDG_CONFIG_HOME"};

// Declared first in a test, so it is destroyed last and the settings hold until the other locals
// are gone. It points the state, the vault's configuration and the docker command at throwaway
// places.
struct Home {
  testing::TempDir dir;
  testing::FakeDocker docker;
  Home() {
    env::set_process("REZ_PENPOT_HOME", (dir / "penpot").string());
    env::set_process("REZ_KEYCHAIN", "memory");
    env::set_process("XDG_CONFIG_HOME", (dir / "config").string());
    // Whether docker is usable is remembered between calls; an answer from an earlier test must
    // not decide this one, nor this one's answer a later test.
    containers::forget_docker_available();
  }
  ~Home() {
    for (const char* v : kVars) env::unset_process(v);
    containers::forget_docker_available();
  }
};

// The design tool's stand-in: each request gets the reply `answer` gives
// for it; every request is kept.
struct Penpot {
  std::mutex m;
  std::vector<testing::HttpStub::Seen> seen;
  // Starts as a default reply and is replaced by tests between calls. The assignment takes no
  // lock, so it must not happen while a request is being answered.
  std::function<Reply(const testing::HttpStub::Seen&)> answer = [](const testing::HttpStub::Seen&) { return Reply{}; };
  // The stub is the last data member on purpose: its handler uses m, seen and answer, which are
  // built before it and destroyed after it. The handler holds m while answer runs, so an answer
  // must not call count() or last().
  testing::HttpStub stub{[this](const testing::HttpStub::Seen& s) {
    std::lock_guard hold(m);
    seen.push_back(s);
    return answer(s);
  }};
  std::string url() const { return "http://127.0.0.1:" + std::to_string(stub.port()); }
  std::size_t count() {
    std::lock_guard hold(m);
    return seen.size();
  }
  // Returns a copy, so the caller can look at it without the lock. At least one request must have
  // arrived, since back() on an empty vector is undefined.
  testing::HttpStub::Seen last() {
    std::lock_guard hold(m);
    return seen.back();
  }
};

// Flags already present keep their place and the missing ones follow in the order of all. With
// enable-cors there, the other five are appended; with nothing there, all six are. Quotes stay
// around the list, and a double space between flags shrinks to one.
TEST(Penpot, TheFlagsLinesGetWhatThisProgramNeeds) {
  const std::string all = "enable-registration enable-login-with-password enable-access-tokens enable-cors "
                          "enable-webhooks disable-email-verification";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"x:\n      PENPOT_FLAGS: enable-cors\n",
       "x:\n      PENPOT_FLAGS: enable-cors enable-registration enable-login-with-password enable-access-tokens "
       "enable-webhooks disable-email-verification"},
      {"  PENPOT_FLAGS: \"enable-smtp  enable-cors\"", "  PENPOT_FLAGS: \"enable-smtp enable-cors enable-registration "
                                                        "enable-login-with-password enable-access-tokens "
                                                        "enable-webhooks disable-email-verification\""},
      {"PENPOT_FLAGS:", "PENPOT_FLAGS: " + all},
      {"a: 1\r\n  PENPOT_FLAGS: 'x'\r\nb: 2\r\n", "a: 1\n  PENPOT_FLAGS: 'x " + all + "'\nb: 2"},
      {"no flags here\r\nat all\n", "no flags here\r\nat all\n"},
      {"PENPOT_FLAGS: a\nPENPOT_FLAGS: b", "PENPOT_FLAGS: a " + all + "\nPENPOT_FLAGS: b " + all},
  };
  // Rewriting also settles line ends: CRLF becomes LF and the final newline goes, as in the fourth
  // case. Text with no flags line comes back byte for byte, CRLF included. Each flags line is
  // completed, not just the first.
  for (const auto& c : cases) EXPECT_EQ(with_needed_flags(c.in), c.out) << c.in;
}

// An array that starts with "^ " is a map of alternating keys and values. In keys "~:" is dropped;
// in values "~u" is dropped and "~m" with digits becomes a number, so "~m+12" gives 12 while
// "~mabc" and "~m-" stay text.
TEST(Penpot, TransitAnswersReadAsPlainJson) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(["^ ","~:name","Home","~:id","~u6a1b"])", R"({"name":"Home","id":"6a1b"})"},
      {R"(["~m1700000000000","~mabc","~m-","~m+12","x","~"])", R"([1700000000000,"~mabc","~m-",12,"x","~"])"},
      {R"(["~#set",["~ua","~ub"]])", R"(["~ua","~ub"])"},
      {R"(["^ ","~:a",1,"~:b"])", R"({"a":1})"},
      {R"(["^ ",7,"seven","~uk","v","~:a",1,"~:a",2])", R"({"7":"seven","~uk":"v","a":2})"},
      {R"({"id":"~u1","x":["^ ","~:y",1]})", R"({"id":"~u1","x":["^ ","~:y",1]})"},
      {R"(["^ "])", R"({})"},
      {R"([["^ ","~:teams",[["^ ","~:id","~ut1"]]]])", R"([{"teams":[{"id":"t1"}]}])"},
  };
  // The edges: a last key without a value is dropped, a repeated key keeps its last value, the
  // number key 7 becomes "7", and a "~u" key stays as written. A set yields its inner array
  // undecoded. A plain object is left alone, even where it holds a transit map, but a plain array
  // is searched for maps at any depth shown.
  for (const auto& c : cases) EXPECT_EQ(json::write(decode_transit(*json::parse(c.in))), c.out) << c.in;
}

TEST(Penpot, InstallWritesTheBuiltInComposeAndTheStackRunsAsItsProject) {
  Home h;
  // With neither a state file nor PENPOT_URL, the address is localhost on port 9001.
  EXPECT_EQ(base_url(), "http://localhost:9001");
  auto before = service_status();
  EXPECT_FALSE(before.installed);
  EXPECT_EQ(before.port, 9001);
  EXPECT_EQ(start().error().message, "Penpot is not installed yet. Install it first.");
  // Before installation, stopping succeeds and logs are empty, while starting is an error: there
  // is nothing to stop or show, but a start could not do what was asked.
  auto stopped = stop();
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->error);
  EXPECT_EQ(logs(5).value(), "");

  auto st = install();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(st->installed);
  const std::string compose = testing::read_file(compose_path());
  // Images must carry fixed versions, so a later pull cannot silently bring in another release.
  EXPECT_EQ(compose.find(":latest"), std::string::npos);
  EXPECT_NE(compose.find("penpotapp/backend:"), std::string::npos);
  EXPECT_NE(compose.find("enable-access-tokens"), std::string::npos);
  // The compose file is 0600 and its directory 0700, so other users of the machine can read
  // neither it nor the state beside it.
  EXPECT_EQ(fs::status(compose_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(home_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(h.docker.called("compose -p rez-penpot -f " + compose_path().string() + " pull"));
  EXPECT_TRUE(load_state().installed_at);
  const std::string state = testing::read_file(state_path());
  // An absent token is written as an explicit null. The space after the colon matters to this
  // search: the state file is written indented, unlike the compact JSON of the answers.
  EXPECT_NE(state.find("\"accessToken\": null"), std::string::npos) << state;

  auto up = start();
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_TRUE(up->running);  // the compose project runs, though nothing answers on 9001 here
  EXPECT_NE(logs(2).value().find("rez-penpot | line 2"), std::string::npos);
  ASSERT_TRUE(stop());
  EXPECT_TRUE(h.docker.called("compose -p rez-penpot -f " + compose_path().string() + " down"));

  // The state's port moves the address; PENPOT_URL wins for the address only.
  PenpotState s = load_state();
  s.port = 8080;
  ASSERT_TRUE(save_state(s));
  EXPECT_EQ(base_url(), "http://localhost:8080");
  // The address from the environment is returned as given, trailing slash included. The status
  // goes on reporting the state's port, 8080, because that is where the local stack listens.
  env::set_process("PENPOT_URL", "http://127.0.0.1:7000/");
  EXPECT_EQ(base_url(), "http://127.0.0.1:7000/");
  EXPECT_EQ(service_status().port, 8080);
  // A state file that is not the record reads as the empty state.
  testing::write_file(state_path(), R"({"port":"8080"})");
  EXPECT_FALSE(load_state().port);
}

TEST(Penpot, AComposeFileNamedBySettingIsFetched) {
  Home h;
  Penpot served;
  served.answer = [](const testing::HttpStub::Seen& s) {
    if (s.target == "/compose.yaml") return Reply{200, "text/yaml", "services:\r\n  x:\r\n    PENPOT_FLAGS: enable-cors\r\n"};
    return Reply{404, "text/plain", "no", "Not Found"};
  };
  env::set_process("REZ_PENPOT_COMPOSE_URL", served.url() + "/compose.yaml");
  ASSERT_TRUE(install());
  // The fetched text goes through the same flag rewriting as above: CRLF becomes LF, the final
  // newline goes, and enable-cors is kept with the five others behind it.
  EXPECT_EQ(testing::read_file(compose_path()),
            "services:\n  x:\n    PENPOT_FLAGS: enable-cors enable-registration enable-login-with-password "
            "enable-access-tokens enable-webhooks disable-email-verification");
  // A compose file from the first install already exists, yet the install fails: it fetches anew
  // each time and doesn't fall back to the old copy.
  env::set_process("REZ_PENPOT_COMPOSE_URL", served.url() + "/gone.yaml");
  EXPECT_EQ(install().error().message, "failed to fetch compose file: HTTP 404 Not Found");
  // Nothing listens on this port, so there is no HTTP status to quote. The rest of the message
  // depends on the system, hence only its start is compared.
  env::set_process("REZ_PENPOT_COMPOSE_URL", "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()));
  EXPECT_TRUE(install().error().message.starts_with("fetching penpot's docker-compose.yaml: "));
  // The remembered answer has to be dropped, or the failure set here would go unnoticed. The
  // address still leads nowhere, yet the error is about Docker, so Docker is checked before the
  // fetch.
  h.docker.make_fail("info_fails");
  containers::forget_docker_available();
  EXPECT_EQ(install().error().message, "Docker is not installed or not usable. Install/start Docker, then retry.");
}

TEST(Penpot, AnOldPlainTokenMovesIntoTheVaultAndClearingForgetsIt) {
  Home h;
  EXPECT_EQ(json::write(config_status()),
            R"({"configured":false,"baseUrl":"http://localhost:9001","profileEmail":null,"profileId":null,)"
            R"("defaultTeamId":null,"defaultProjectId":null,"hasAccessToken":false})");
  // Clearing may be repeated: having no token is not an error.
  ASSERT_TRUE(clear_token());  // nothing to clear
  PenpotState s;
  s.access_token = "plain-token";
  s.profile_email = "me@x.test";
  ASSERT_TRUE(save_state(s));
  // A token still in the state file counts as configured, before it has been moved.
  EXPECT_EQ(config_status().find("configured")->as_bool(), true);
  // Asking for the token is what moves it: the value is returned, stored in the vault and removed
  // from the state file in the same call. The checks below look at both places.
  EXPECT_EQ(access_token().value(), "plain-token");
  EXPECT_FALSE(load_state().access_token);
  EXPECT_EQ(testing::read_file(state_path()).find("plain-token"), std::string::npos);
  auto entry = vault::find_entry(std::nullopt, "penpot", "access_token");
  ASSERT_TRUE(entry);
  EXPECT_EQ(vault::reveal_value(*entry).value(), "plain-token");
  EXPECT_EQ(access_token().value(), "plain-token");  // now from the vault
  ASSERT_TRUE(clear_token());
  EXPECT_FALSE(vault::find_entry(std::nullopt, "penpot", "access_token"));
  // No token is a successful result holding nothing, distinct from a failure to read the vault, so
  // callers have two things to check.
  EXPECT_EQ(access_token().value(), std::nullopt);
  EXPECT_EQ(config_status().find("hasAccessToken")->as_bool(), false);
  EXPECT_EQ(load_state().profile_email, "me@x.test");  // the profile stays
}

TEST(Penpot, CommandsCarryTheTokenAndSayWhyTheyFailed) {
  Home h;
  Penpot served;
  env::set_process("PENPOT_URL", served.url());
  EXPECT_EQ(get_teams().error().message,
            "Penpot is not configured yet. Run setup (email/password) first — see the Services tab or rez_penpot_setup.");
  // The missing token is noticed before anything is sent.
  EXPECT_EQ(served.count(), 0u);
  ASSERT_TRUE(vault::put_secret(std::nullopt, "penpot", "access_token", "tok-1"));

  served.answer = [](const testing::HttpStub::Seen& s) {
    if (s.target == "/api/rpc/command/get-teams")
      return Reply{200, "application/transit+json", R"([["^ ","~:id","~ut1","~:name","Mine"]])"};
    // The body is 403 bytes: 399 letters, a two-byte é, then zz. A quote of 400 bytes would split
    // the é, so the message stops at 399 and stays valid UTF-8.
    if (s.target == "/api/rpc/command/get-file") return Reply{401, "application/json", std::string(399, 'a') + "é" + "zz", "Unauthorized"};
    // A success status alone isn't enough: a body that can't be parsed turns the command into an
    // error that names it.
    if (s.target == "/api/rpc/command/get-project-files") return Reply{200, "application/json", "not json"};
    return Reply{200, "application/json", "{}"};
  };
  EXPECT_EQ(json::write(get_teams().value()), R"([{"id":"t1","name":"Mine"}])");
  const auto seen = served.last();
  EXPECT_EQ(seen.header("authorization"), "Token tok-1");
  // A command without arguments still posts an empty JSON object.
  EXPECT_EQ(seen.body, "{}");
  EXPECT_EQ(get_file("f1").error().message, "penpot RPC get-file failed: 401 Unauthorized " + std::string(399, 'a'));
  EXPECT_TRUE(get_project_files("p1").error().message.starts_with("penpot RPC get-project-files: bad JSON: "));
  EXPECT_EQ(served.last().body, R"({"project-id":"p1"})");

  const auto asked = served.count();
  // Neither the call nor the state gives a project, so the call ends before a request; the count
  // stays the same.
  EXPECT_EQ(create_file("Sketch", std::nullopt).error().message,
            "no projectId given and no default cached — run setup first");
  EXPECT_EQ(served.count(), asked);
  ASSERT_TRUE(create_file("Sketch", std::string("p9")));
  EXPECT_EQ(served.last().body, R"({"name":"Sketch","project-id":"p9"})");
  ASSERT_TRUE(rename_file("f1", "New"));
  EXPECT_EQ(served.last().body, R"({"id":"f1","name":"New"})");
  ASSERT_TRUE(delete_file("f1"));
  EXPECT_EQ(served.last().target, "/api/rpc/command/delete-file");

  // A link needs both a team and a project. The team is checked first, which is why adding only
  // the team changes the message to the one about the project.
  EXPECT_EQ(deep_link("f1").error().message, "no default team cached — run setup first");
  PenpotState s;
  s.default_team_id = "t1";
  ASSERT_TRUE(save_state(s));
  EXPECT_EQ(deep_link("f1").error().message, "no projectId given and no default cached — run setup first");
  s.default_project_id = "p1";
  ASSERT_TRUE(save_state(s));
  EXPECT_EQ(json::write(deep_link("f1").value()),
            R"({"url":")" + served.url() + R"(/#/workspace/t1/p1?file-id=f1","fileId":"f1"})");

  // The token never goes over plain http to another machine.
  env::set_process("PENPOT_URL", "http://127.example.test:" + std::to_string(served.stub.port()));
  const auto before = served.count();
  EXPECT_NE(get_teams().error().message.find("the access token is not sent there"), std::string::npos);
  EXPECT_EQ(served.count(), before);
}

TEST(Penpot, AnExportIsReadFromTheEndOfItsEventStream) {
  Home h;
  Penpot served;
  env::set_process("PENPOT_URL", served.url());
  EXPECT_EQ(export_file("f1", std::nullopt, false, true).error().message, "Penpot is not configured yet. Run setup first.");
  ASSERT_TRUE(vault::put_secret(std::nullopt, "penpot", "access_token", "tok-1"));
  // An empty answer marks the case whose message ends in the JSON parser's own words; there just
  // the start is compared.
  struct Case {
    std::string stream;
    std::string answer;
  } cases[] = {
      {"event: progress\ndata: [\"^ \",\"~:done\",1]\n\nevent: end\ndata: [\"^ \",\"~:uri\",\"http://x/a.penpot\"]\n\n",
       R"({"uri":"http://x/a.penpot"})"},
      {"event: progress\ndata: {}\n\n", "export-binfile: no `end` event in the stream"},
      {"event: end\n\n", "export-binfile: `end` event has no data"},
      {"event: end\ndata: {nope\n", ""},
      {"event: end\ndata: {\"other\":1}\n", "export-binfile: end event missing uri"},
  };
  // Progress events are passed over and the end event's data is decoded, transit or plain. The
  // last two streams stop without a blank line, and their end event is still read. An end event
  // needs a data line, valid JSON in it and a uri, each with its own message.
  for (const auto& c : cases) {
    served.answer = [&c](const testing::HttpStub::Seen&) { return Reply{200, "text/event-stream", c.stream}; };
    auto got = export_file("f1", std::nullopt, false, true);
    const std::string said = got ? json::write(*got) : got.error().message;
    if (c.answer.empty())
      EXPECT_TRUE(said.starts_with("export-binfile: parsing end event: ")) << said;
    else
      EXPECT_EQ(said, c.answer);
  }
  // Left by the last case of the loop, where no name was given, so the default "exported" is sent.
  const auto seen = served.last();
  EXPECT_EQ(seen.header("accept"), "text/event-stream");
  EXPECT_EQ(seen.body, R"({"file-id":"f1","name":"exported","include-libraries":false,"embed-assets":true})");
  served.answer = [](const testing::HttpStub::Seen&) { return Reply{500, "text/plain", "x", "Internal Server Error"}; };
  // Unlike get-file's error, this one quotes the status without the body "x".
  EXPECT_EQ(export_file("f1", std::string("n"), true, false).error().message,
            "export-binfile failed: 500 Internal Server Error");
}

// The design tool's sign-in as its stand-in answers it: the login sets a
// cookie, the token is made with that cookie, a registration is prepared
// and then completed with its own token.
Reply sign_in_answers(const testing::HttpStub::Seen& s) {
  if (s.target == "/api/rpc/command/login-with-password") {
    // There is no closing quote in the pattern, so a password that merely begins with good is
    // accepted, such as good-pw.
    if (s.body.find("\"password\":\"good") == std::string::npos) return Reply{400, "application/json", "{}", "Bad Request"};
    Reply r{200, "application/transit+json",
            R"(["^ ","~:id","~up1","~:email","me@x.test","~:default-team-id","~ut1","~:default-project-id","~up2"])"};
    // The attributes after the first semicolon are for the client alone. The check below wants
    // exactly auth-token=abc back, so they must be cut off before the cookie is returned.
    r.headers = {{"Set-Cookie", "auth-token=abc; Path=/; HttpOnly"}};
    return r;
  }
  if (s.target == "/api/rpc/command/create-access-token") {
    if (s.header("cookie") != "auth-token=abc") return Reply{401, "application/json", "{}", "Unauthorized"};
    return Reply{200, "application/transit+json", R"(["^ ","~:token","tok-new"])"};
  }
  if (s.target == "/api/rpc/command/prepare-register-profile")
    return Reply{200, "application/transit+json", R"(["^ ","~:token","reg-1"])"};
  if (s.target == "/api/rpc/command/register-profile") {
    // The whole body is compared: completing a registration sends the prepared token and nothing
    // else.
    if (s.body != R"({"token":"reg-1"})") return Reply{400, "application/json", R"({"code":"bad-token"})", "Bad Request"};
    return Reply{200, "application/json", "{}"};
  }
  return Reply{404, "text/plain", "no", "Not Found"};
}

TEST(Penpot, SetupSignsInCachesTheProfileAndKeepsOnlyTheToken) {
  Home h;
  Penpot served;
  served.answer = &sign_in_answers;
  env::set_process("PENPOT_URL", served.url());
  // A refused login ends the setup, and the message leaves out the body.
  EXPECT_EQ(setup("me@x.test", "wrong").error().message, "penpot login failed: 400 Bad Request");
  auto report = setup("me@x.test", "good-pw");
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(json::write(*report), R"({"configured":true,"baseUrl":")" + served.url() +
                                      R"(","profileEmail":"me@x.test","profileId":"p1","defaultTeamId":"t1",)"
                                      R"("defaultProjectId":"p2","hasAccessToken":true})");
  EXPECT_EQ(access_token().value(), "tok-new");
  // Creating the token is the last request of a setup; the profile in the report comes from the
  // login's answer.
  EXPECT_EQ(served.last().body, R"({"name":"rez-mcp","perms":["read","write"]})");
  const std::string state = testing::read_file(state_path());
  // In order: the session cookie's value, the password and the new token. The token is in the
  // vault and the other two are needed just during the sign-in.
  for (const char* never : {"abc", "good-pw", "tok-new"}) EXPECT_EQ(state.find(never), std::string::npos) << never;
  EXPECT_EQ(login_and_create_token("me@x.test", "good-pw").value(), "tok-new");
}

TEST(Penpot, ATestAccountIsRegisteredAndBecomesTheConfiguredProfile) {
  Home h;
  Penpot served;
  // The account's password is generated and begins with RezTest1-, which sign_in_answers would
  // refuse, so login is answered here and the rest is passed on.
  served.answer = [](const testing::HttpStub::Seen& s) {
    // Any password the registration set signs in.
    if (s.target == "/api/rpc/command/login-with-password") {
      Reply r{200, "application/transit+json", R"(["^ ","~:id","~up9","~:default-team-id","~ut9"])"};
      r.headers = {{"Set-Cookie", "auth-token=abc"}};
      return r;
    }
    return sign_in_answers(s);
  };
  env::set_process("PENPOT_URL", served.url());
  auto made = provision_test_account(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(made) << made.error().message;
  const std::string email = made->find("email")->as_string();
  EXPECT_TRUE(email.starts_with("rez-test-") && email.ends_with("@example.com")) << email;
  // The prefix rez-test- is 9 characters long, and the 12 after it are lowercase hex digits. The
  // full name and the password reuse the same suffix.
  const std::string suffix = email.substr(9, 12);
  EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos) << suffix;
  auto entry = vault::find_entry(std::nullopt, "penpot", "access_token");
  ASSERT_TRUE(entry);
  EXPECT_EQ(json::write(*made), R"({"entryId":")" + entry->id + R"(","email":")" + email + "\"}");
  EXPECT_EQ(load_state().profile_id, "p9");
  {
    // The block must end before the next command: the handler waits for this mutex, and the
    // command would wait for the handler.
    std::lock_guard hold(served.m);
    const auto& prepared = served.seen[0];
    EXPECT_EQ(prepared.target, "/api/rpc/command/prepare-register-profile");
    const auto body = *json::parse(prepared.body);
    EXPECT_EQ(*body.find("fullname"), json::Value("REZ Test Account " + suffix));
    EXPECT_EQ(body.find("password")->as_string(), "RezTest1-" + suffix + "!");
    // 9 characters of RezTest1-, 12 of suffix and the closing mark make 22.
    EXPECT_EQ(body.find("password")->as_string().size(), 22u);
  }
  // A registration the design tool refuses names its answer.
  served.answer = [](const testing::HttpStub::Seen& s) {
    // The prepared token is now "other", which sign_in_answers refuses at the second step. The
    // token arrives as plain JSON here, so both forms are read.
    if (s.target == "/api/rpc/command/prepare-register-profile")
      return Reply{200, "application/json", R"({"token":"other"})"};
    return sign_in_answers(s);
  };
  EXPECT_EQ(register_profile("a@x.test", "pw", "A").error().message,
            R"(penpot register-profile failed: 400 Bad Request {"code":"bad-token"})");
  // A password never goes over plain http to another machine.
  env::set_process("PENPOT_URL", "http://10.0.0.5:9001");
  EXPECT_NE(setup("me@x.test", "good-pw").error().message.find("the password is not sent there"), std::string::npos);
  EXPECT_NE(register_profile("a@x.test", "pw", "A").error().message.find("the password is not sent there"),
            std::string::npos);
}

}  // namespace
}  // namespace rez::penpot
