// The access rule, the body reader, the flag reader and the failure form.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "ssh/ssh_routes/access.hpp"
#include "ssh/ssh_routes/routes.hpp"
#include "ssh/ssh_routes/view.hpp"

namespace sr = rez::ssh_routes;
namespace json = rez::json;

// One table drives both functions: each row gives the caller and header, then the refusal's status
// or the agent expected to act. Every admitted row is also put to require_owner.
TEST(SshAccess, CallersAndTheAgentHeader) {
  // The values follow Caller's field order: other, terminal, agent. Swapping the two bools in the
  // struct would still compile but would exchange the remote and terminal cases.
  const sr::Caller owner{}, remote{true, false, {}}, terminal{false, true, {}}, grant{false, false, "builder"};
  struct Case {
    sr::Caller caller;
    std::optional<std::string> header;
    int status;                 // 0: admitted
    std::optional<std::string> agent;  // who acts when admitted
  };
  // An expected agent of "" differs from nullopt: the first is the terminal credential acting as a
  // nameless agent, the second is the owner.
  const std::vector<Case> cases = {
      {owner, std::nullopt, 0, std::nullopt},
      {owner, "reviewer", 0, "reviewer"},
      {owner, "  reviewer\t", 0, "reviewer"},
      {owner, "   ", 0, std::nullopt},
      {owner, "rev\xc3\xa9wer", 0, std::nullopt},  // a byte above 0x7E: ignored
      {owner, "Reviewer", 400, std::nullopt},
      {grant, "other", 0, "builder"},  // the grant's name, the header unread
      {terminal, std::nullopt, 0, ""},
      {terminal, "Reviewer", 0, ""},
      {remote, "reviewer", 403, std::nullopt},
  };
  for (const auto& c : cases) {
    // The view points into the row's own string, which lives as long as the table.
    auto got = sr::caller_agent(c.caller, c.header ? std::optional<std::string_view>(*c.header) : std::nullopt);
    const std::string what = c.header.value_or("<none>");
    if (c.status) {
      // Stops the test here if the caller was admitted, because the next line reads an error that
      // would not exist.
      ASSERT_FALSE(got) << what;
      EXPECT_EQ(got.error().status, c.status) << what;
      continue;
    }
    ASSERT_TRUE(got) << what << " " << got.error().message;
    EXPECT_EQ(got->agent, c.agent) << what;
    // Being admitted is not enough: the owner with the header "reviewer" passes caller_agent but
    // must fail here, because an agent then acts.
    EXPECT_EQ(static_cast<bool>(sr::require_owner(c.caller, c.header ? std::optional<std::string_view>(*c.header)
                                                                      : std::nullopt)),
              !c.agent)
        << what;
  }
  auto bad = sr::caller_agent(owner, std::string_view("Reviewer"));
  EXPECT_EQ(bad.error().code, "bad_request");
  // rfind with position 0 tests for a prefix, so the list of allowed characters can be reworded
  // without breaking this.
  EXPECT_EQ(bad.error().message.rfind("X-REZ-Agent \"Reviewer\" is not an agent's name (", 0), 0u) << bad.error().message;
  auto far = sr::caller_agent(remote, std::nullopt);
  EXPECT_EQ(far.error().code, "owner_only");
  // The terminal credential is admitted by caller_agent, so this refusal comes from require_owner
  // itself.
  auto refused = sr::require_owner(terminal, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "this changes or reads a connection's details: it is the owner's, not an agent's");
}

TEST(SshAccess, BodiesFlagsKindsAndTheFailureForm) {
  // An empty body and one of blanks alone both read as an object without members.
  for (std::string_view empty : {"", "\r\n  "}) {
    auto b = sr::json_body(empty);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->empty());
  }
  // Valid JSON that is not an object and text that does not parse give different messages.
  EXPECT_EQ(sr::json_body("[]").error().message, "the body is a JSON object");
  EXPECT_EQ(sr::json_body("{").error().message.rfind("the body: ", 0), 0u);
  auto members = sr::json_body(R"({"b":1,"a":2})");
  ASSERT_TRUE(members);
  // Members keep the order of the text: "b" stays ahead of "a".
  EXPECT_EQ(members->members().front().first, "b");

  // Each text is parsed as JSON first, so 1 is a number and "\"1\"" a string. Numbers must be
  // whole and above zero, and only three strings in exact case count as true.
  const std::vector<std::pair<std::string, bool>> flags = {{"true", true}, {"1", true},      {"7", true},
                                                           {"\"yes\"", true}, {"\"1\"", true}, {"\"true\"", true},
                                                           {"\"Yes\"", false}, {"1.0", false}, {"-1", false},
                                                           {"\"\"", false}, {"null", false}, {"[1]", false},
                                                           {"0", false}, {"\"on\"", false}};
  for (const auto& [text, want] : flags) {
    auto v = json::parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(sr::flag(&*v), want) << text;
  }
  // A null pointer stands for a member that the body does not have.
  EXPECT_FALSE(sr::flag(nullptr));

  EXPECT_TRUE(sr::secret_kind("password"));
  EXPECT_TRUE(sr::secret_kind("passphrase"));
  EXPECT_EQ(sr::secret_kind("Password").error().message, "a secret is password or passphrase, not \"Password\"");

  // Both values lie outside 100 to 999, one on each side, and must come out as 500.
  for (std::uint16_t status : {0, 1000}) {
    auto r = sr::error_body(sr::ApiError{status, "weird", "it broke", {}});
    EXPECT_EQ(static_cast<int>(r.status), 500);
    EXPECT_EQ(r.body, R"({"error":"it broke","code":"weird"})");
  }
  sr::ApiError detailed{409, "host_key_unknown", "look first", {}};
  // The detail has the same name as the general code. The expected body shows it replacing that
  // value in place, without a second "code" member.
  detailed.details.push_back("code", json::Value("replaced"));
  detailed.details.push_back("hostKey", json::Value("k"));
  auto r = sr::error_body(detailed);
  EXPECT_EQ(static_cast<int>(r.status), 409);
  EXPECT_EQ(r.body, R"({"error":"look first","code":"replaced","hostKey":"k"})");

  // A failed session's error carries what the person needs to go on.
  rez::ssh::SshError needs;
  needs.kind = rez::ssh::SshError::Kind::NeedsSecret;
  needs.label = "root@h:22";
  // The key file is what makes from_ssh ask for a passphrase here; the path itself does not appear
  // in the details.
  needs.key_file = "/k/id";
  EXPECT_EQ(json::write(json::Value(sr::from_manager(rez::ssh_manager::from_ssh(needs)).details)),
            R"({"needed":"passphrase","hop":"root@h:22"})");
  rez::ssh::SshError changed;
  changed.kind = rez::ssh::SshError::Kind::HostKeyChanged;
  changed.label = "root@h:22";
  // The fifth value, the key itself, is left out of the expected details; the fingerprint stands
  // for it.
  changed.key = {"h", 22, "ssh-ed25519", "SHA256:abc", "ssh-ed25519 AAAA"};
  changed.file = "/own/known_hosts";
  changed.line = 3;
  const sr::ApiError ce = sr::from_manager(rez::ssh_manager::from_ssh(changed));
  EXPECT_EQ(ce.code, "host_key_changed");
  // The whole text is compared, so a change in the order of the details fails as well.
  EXPECT_EQ(json::write(json::Value(ce.details)),
            R"({"hop":"root@h:22","hostKey":{"host":"h","port":22,"algorithm":"ssh-ed25519","fingerprint":"SHA256:abc",)"
            R"("state":"changed"},"knownHostsFile":"/own/known_hosts","line":3})");
}

TEST(SshView, LabelsAndOrder) {
  rez::ssh_store::Connection c;
  c.user = "deploy";
  c.alias = "homelab";
  c.port = 22;
  // With no host the alias is shown, and port 22 is left out.
  EXPECT_EQ(sr::label(c), "deploy@homelab");
  c.host = "10.0.0.5";
  c.port = 2222;
  // Once a host is set it takes the alias's place, and a port other than 22 is added.
  EXPECT_EQ(sr::label(c), "deploy@10.0.0.5:2222");

  std::vector<rez::ssh_store::Connection> list(5);
  // The literals are split after the escapes because a hex escape takes in every hex digit that
  // follows, and "b" and "e" are such digits.
  const char* names[] = {"Gamma", "\xc3\xbc" "ber", "alpha", "\xc3\x9c" "ber", "Beta"};
  for (int i = 0; i < 5; ++i) {
    list[i].name = names[i];
    // Creation times run from 10 to 14 in list order, so the lowercase "über" gets 11 and the
    // capital one 13.
    list[i].created_at = 10 + i;
  }
  sr::order(list);
  std::vector<std::string> got;
  for (const auto& x : list) got.push_back(x.name);
  // "Beta" falls between "alpha" and "Gamma", so ASCII case is ignored. By bytes alone the capital
  // "Über" would precede the lowercase one; here the earlier created stands first.
  EXPECT_EQ(got, (std::vector<std::string>{"alpha", "Beta", "Gamma", "\xc3\xbc" "ber", "\xc3\x9c" "ber"}));
}

// A download's name comes from the path as typed: nothing in it can start a
// header line of its own, and a name beyond ASCII keeps its UTF-8 form.
TEST(SshDownloadName, NoHeaderCanBeInjected) {
  // Line breaks, quotes, backslashes and control characters are dropped. The two bytes of é become
  // one underscore in the plain name, and filename* carries them as %C3%A9 with the space as %20.
  // A path ending in a slash gives an empty name.
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/a.txt", R"(attachment; filename="a.txt")"},
      {"a.txt", R"(attachment; filename="a.txt")"},
      {"/x/a\r\nSet-Cookie:x", R"(attachment; filename="aSet-Cookie:x")"},
      {"/x/say \"hi\".txt", R"(attachment; filename="say hi.txt")"},
      {"/x/back\\slash", R"(attachment; filename="backslash")"},
      {"/x/tab\there\x7f", R"(attachment; filename="tabhere")"},
      {"/x/caf\xc3\xa9 1.txt", "attachment; filename=\"caf_ 1.txt\"; filename*=UTF-8''caf%C3%A9%201.txt"},
      {"/x/", R"(attachment; filename="")"},
  };
  for (const auto& [path, header] : cases) {
    const std::string h = rez::ssh_routes::attachment_header(path);
    EXPECT_EQ(h, header) << path;
    // Checked apart from the exact text, so a wrong expectation added to the table cannot let a
    // line break through.
    EXPECT_EQ(h.find_first_of("\r\n"), std::string::npos);
  }
}
