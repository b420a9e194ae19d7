// The checks of a stored connection: the token rule's sentences, the jump
// texts, and the order in which the checks speak.
#include <gtest/gtest.h>

#include <functional>

#include "ssh/store/checks.hpp"

namespace rez::ssh_store {
namespace {

// An accepted value gives an empty string, so one error column serves both outcomes and a wrong
// refusal shows its sentence.
std::string why(const Status& s) { return s ? "" : s.error().message; }

// The rows test both the limits and the order of the rule. 253 and 254 letters lie on either side
// of the length limit. "-oProxyCommand=x" also holds a forbidden "=", yet must be refused for its
// dash. In the row a$b" the "$" passes for a user, and the quote is escaped inside the quoted
// value but shown plain as the single character.
TEST(SshStoreChecks, TheTokenRuleRefusesWhatCouldBecomeAnOption) {
  struct Case {
    std::string label, value, error;
  } cases[] = {
      {"host", "web-1.example.com", ""},
      {"host", "fe80::1%eth0", ""},
      {"user", "svc$", ""},
      {"host", "", "host is empty"},
      {"host", "-oProxyCommand=x", "host \"-oProxyCommand=x\" starts with '-': it would be read as an option"},
      {"host", "-o x", "host \"-o x\" starts with '-': it would be read as an option"},  // the dash speaks first
      {"host", std::string(253, 'a'), ""},
      {"host", std::string(254, 'a'), "host is longer than 253 characters"},
      {"host", "my host", "host \"my host\" has ' ' in it, which a host name, user or alias does not"},
      {"user", "bob!", "user \"bob!\" has '!' in it, which a host name, user or alias does not"},
      {"alias", "a:b", "alias \"a:b\" has ':' in it, which a host name, user or alias does not"},
      {"user", "a$b\"", "user \"a$b\\\"\" has '\"' in it, which a host name, user or alias does not"},
      {"host", "x\ny", "host \"x\\ny\" has '\\n' in it, which a host name, user or alias does not"},
      {"host", "h\x01", "host \"h\\u{1}\" has '\\u{1}' in it, which a host name, user or alias does not"},
  };
  for (const auto& c : cases) EXPECT_EQ(why(token_rule(c.label, c.value)), c.error) << c.label << " " << c.value;
}

TEST(SshStoreChecks, JumpTextsAndIds) {
  // Runs through every step: the prefix is dropped, the user split off at "@", then the port at
  // the only colon.
  EXPECT_EQ(jump_text("ssh://deploy@bastion:2222"), (JumpText{"deploy", "bastion", 2222}));
  EXPECT_EQ(jump_text("a@b@host"), (JumpText{"a@b", "host", std::nullopt}));
  // A "+" before the digits is dropped, so the port is 22.
  EXPECT_EQ(jump_text("host:+22"), (JumpText{std::nullopt, "host", 22}));
  // Five digits, but above 65535: the text is not cut and stays the host, colon included.
  EXPECT_EQ(jump_text("host:99999"), (JumpText{std::nullopt, "host:99999", std::nullopt}));
  EXPECT_EQ(jump_text("fe80::1"), (JumpText{std::nullopt, "fe80::1", std::nullopt}));
  EXPECT_TRUE(is_connection_id("ssh_0123456789AB"));
  // 13 digits make 17 characters, one more than an id has; the next row has the right length but a
  // "g".
  EXPECT_FALSE(is_connection_id("ssh_0123456789abc"));
  EXPECT_FALSE(is_connection_id("ssh_0123456789ag"));
  const std::string id = new_connection_id();
  EXPECT_TRUE(is_connection_id(id));
  // The prefix has no capitals, so the whole id can be searched.
  EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
  // Two ids of 48 random bits are equal once in 2^48 pairs, so a failure here points to the
  // generator and not to chance.
  EXPECT_NE(id, new_connection_id());
}

// Each row changes one valid record and names the exact sentence expected. The sentence shows
// which check spoke, not merely that one did.
TEST(SshStoreChecks, ChecksSpeakInTheirOrder) {
  Connection ok;
  // The id is needed by the "jump self" row: with an empty one the check for a jump through itself
  // is skipped.
  ok.id = "ssh_aaaaaaaaaaaa";
  ok.name = "Web";
  ok.host = "127.0.0.1";
  ok.user = "root";
  // The base record must pass first; otherwise a row's sentence could come from the base and not
  // from its change.
  EXPECT_TRUE(check(ok));
  // "option host first" breaks host and port together, and the host must speak. The 80 wide
  // characters take 160 bytes, so they pass only if characters are counted. "jump id" passes
  // although no such connection is stored, because only the form of the id counts. In "C1 control"
  // the literal is split before "b", which would otherwise be read as a further hex digit of \x85.
  struct Case {
    std::string what;
    // Changes the copy in place, so a row states only what differs from the valid record and may
    // set several fields.
    std::function<void(Connection&)> change;
    std::string error;
  } cases[] = {
      {"blank name", [](Connection& c) { c.name = "   "; }, "a name is 1 to 80 characters with no control characters"},
      {"80 wide characters", [](Connection& c) { c.name.clear(); for (int i = 0; i < 80; ++i) c.name += "ж"; }, ""},
      {"81 characters", [](Connection& c) { c.name = std::string(81, 'n'); }, "a name is 1 to 80 characters with no control characters"},
      {"C1 control", [](Connection& c) { c.name = "a\xC2\x85" "b"; }, "a name is 1 to 80 characters with no control characters"},
      {"no host", [](Connection& c) { c.host.clear(); }, "a connection needs a host (or an alias of the ssh_config)"},
      {"no user", [](Connection& c) { c.user.clear(); }, "a connection needs a user (or an alias of the ssh_config that names one)"},
      {"alias alone", [](Connection& c) { c.host.clear(); c.user.clear(); c.alias = "work"; }, ""},
      {"bad alias", [](Connection& c) { c.alias = "-F/tmp/x"; }, "alias \"-F/tmp/x\" starts with '-': it would be read as an option"},
      {"option host first", [](Connection& c) { c.host = "-oProxyCommand=x"; c.port = 0; }, "host \"-oProxyCommand=x\" starts with '-': it would be read as an option"},
      {"port 0", [](Connection& c) { c.port = 0; }, "port 0"},
      {"five jumps", [](Connection& c) { c.jumps.assign(5, "j"); }, "at most 4 jump hosts"},
      {"jump user", [](Connection& c) { c.jumps = {"ba d@j"}; }, "user \"ba d\" has ' ' in it, which a host name, user or alias does not"},
      {"jump port 0", [](Connection& c) { c.jumps = {"j:0"}; }, "jump \"j:0\": port 0"},
      {"jump host", [](Connection& c) { c.jumps = {"-J"}; }, "jump \"-J\": host \"-J\" starts with '-': it would be read as an option"},
      {"jump self", [](Connection& c) { c.jumps = {c.id}; }, "a connection cannot jump through itself"},
      {"jump id", [](Connection& c) { c.jumps = {"ssh_BBBBBBBBBBBB"}; }, ""},
      {"key path", [](Connection& c) { c.key_path = "-i"; }, "keyPath is a file path"},
      {"key without path", [](Connection& c) { c.auth = AuthMethod::Key; }, "sign-in by key needs keyPath (a private key file, which stays where it is)"},
      {"long tag", [](Connection& c) { c.tags = {std::string(41, 't')}; }, "tags: at most 20, each 1 to 40 characters"},
      {"notes", [](Connection& c) { c.notes = std::string(4001, 'n'); }, "notes: at most 4000 characters"},
      {"monitor", [](Connection& c) { c.monitor_secs = 29; }, "monitorSecs is at least 30"},
      {"forward id", [](Connection& c) { c.forwards = {{"a-b", ForwardKind::Local, "127.0.0.1", 0, "db", 5432, true, ""}}; }, "a forward's id is letters, digits and _"},
      {"forward target", [](Connection& c) { c.forwards = {{"db", ForwardKind::Local, "127.0.0.1", 0, "-x", 5432, true, ""}}; }, "forward target: host \"-x\" starts with '-': it would be read as an option"},
      {"forward port", [](Connection& c) { c.forwards = {{"db", ForwardKind::Local, "127.0.0.1", 0, "db", 0, true, ""}}; }, "forward target: port 0"},
      {"forward listen", [](Connection& c) { c.forwards = {{"db", ForwardKind::Remote, "", 0, "db", 1, true, ""}}; }, "forward listen address: host is empty"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one row's change out of the next.
    Connection x = ok;
    c.change(x);
    // An empty error means that the changed record must still be accepted.
    EXPECT_EQ(why(check(x)), c.error) << c.what;
  }
}

}  // namespace
}  // namespace rez::ssh_store
