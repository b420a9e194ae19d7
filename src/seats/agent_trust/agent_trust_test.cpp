// The trust editors on real files in a temporary folder.
#include "seats/agent_trust/agent_trust.hpp"

#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace at = rez::agent_trust;
namespace json = rez::json;
namespace fs = std::filesystem;
using rez::testing::read_file;
using rez::testing::write_file;

namespace {

struct Files {
  rez::testing::TempDir t;
  fs::path folder = t / "work/proj";
  at::AgentTrustPaths paths{t / ".claude.json", t / ".codex/config.toml", t / "agy/settings.json"};
  Files() { fs::create_directories(folder); }
};

json::Value parsed_agent_trust(const fs::path& p) { return *json::parse(read_file(p)); }

}  // namespace

TEST(AgentTrust, CodexAddsOneTrustedTableOrLeavesTheFileAlone) {
  struct Case {
    std::string before;
    at::CodexEdit::Kind kind;
  };
  const std::string key = "/w/a\\b\"c";
  const std::string table = "[projects." + at::toml_basic_string(key) + "]\n";
  const Case cases[] = {
      {"model = \"x\"", at::CodexEdit::Kind::NewText},
      {"", at::CodexEdit::Kind::NewText},
      {table + "trust_level = \"trusted\"\n", at::CodexEdit::Kind::AlreadyTrusted},
      {table + "trust_level = \"untrusted\"\n", at::CodexEdit::Kind::Refused},
      {table + "other = 1\n", at::CodexEdit::Kind::Refused},
      {"projects = [1]\n", at::CodexEdit::Kind::Refused},
      {"this is = not [toml", at::CodexEdit::Kind::Refused},
  };
  for (const auto& c : cases) {
    const auto e = at::codex_add_trust(c.before, key);
    EXPECT_EQ(e.kind, c.kind) << c.before;
    if (e.kind == at::CodexEdit::Kind::NewText) {
      EXPECT_TRUE(e.text.starts_with(c.before)) << e.text;
      EXPECT_EQ(at::codex_trust_level(e.text, key), "trusted") << "the escaped key reads back: " << e.text;
    }
  }
  EXPECT_EQ(at::toml_basic_string("a\\\"b"), "\"a\\\\\\\"b\"");
}

TEST(AgentTrust, CodexFileGetsItsBackupOnceAndIsNotRewrittenWhenTrusted) {
  Files f;
  EXPECT_EQ(at::codex_trust(f.paths, f.folder), at::TrustOutcome::NoConfigFile);
  EXPECT_FALSE(fs::exists(f.t / ".codex/config.toml.rez-backup"));
  write_file(f.paths.codex, "model = \"x\"");
  EXPECT_EQ(at::codex_trust(f.paths, f.folder), at::TrustOutcome::Granted);
  const auto text = read_file(f.paths.codex);
  EXPECT_EQ(text, "model = \"x\"\n\n[projects.\"" + fs::canonical(f.folder).string() + "\"]\ntrust_level = \"trusted\"\n");
  EXPECT_EQ(read_file(f.t / ".codex/config.toml.rez-backup"), "model = \"x\"");
  const auto before = fs::last_write_time(f.paths.codex);
  EXPECT_EQ(at::codex_trust(f.paths, f.folder), at::TrustOutcome::AlreadyTrusted);
  EXPECT_EQ(fs::last_write_time(f.paths.codex), before);
  // A second folder keeps the first backup.
  fs::create_directories(f.t / "work/other");
  EXPECT_EQ(at::codex_trust(f.paths, f.t / "work/other"), at::TrustOutcome::Granted);
  EXPECT_EQ(read_file(f.t / ".codex/config.toml.rez-backup"), "model = \"x\"");
}

TEST(AgentTrust, ClaudeMarksTheFolderAndRecordsOnlyTheKeyTail) {
  Files f;
  write_file(f.paths.claude, "{\"projects\":{}}\n");
  const std::string key = "sk-test-0123456789abcdefghijKLMN";
  const auto tail = at::key_tail(key);
  ASSERT_EQ(tail, "456789abcdefghijKLMN");
  EXPECT_EQ(at::claude_trust(f.paths, f.folder, tail), at::TrustOutcome::Granted);
  const auto doc = parsed_agent_trust(f.paths.claude);
  const auto forms = at::folder_forms(f.folder);
  EXPECT_EQ(json::write(*doc.find("projects")->find(forms.front())), R"({"hasTrustDialogAccepted":true})");
  EXPECT_EQ(json::write(*doc.find("customApiKeyResponses")), R"({"approved":["456789abcdefghijKLMN"],"rejected":[]})");
  EXPECT_EQ(read_file(f.paths.claude).find(key), std::string::npos);
  EXPECT_EQ(read_file(f.paths.claude).back(), '\n');
  EXPECT_EQ(read_file(f.t / ".claude.json.rez-backup"), "{\"projects\":{}}\n");
  EXPECT_EQ(at::claude_trust(f.paths, f.folder, tail), at::TrustOutcome::AlreadyTrusted);
}

TEST(AgentTrust, ClaudeEditTable) {
  struct Case {
    std::string doc;
    std::optional<std::string> tail;
    int result;
    std::string after;  // when changed
  };
  const std::vector<std::string> forms{"/p"};
  const Case cases[] = {
      {"[]", std::nullopt, 2, ""},
      {R"({"projects":[]})", std::nullopt, 2, ""},
      {R"({"projects":{"/p":3}})", std::nullopt, 2, ""},
      {R"({"projects":{"/p":{"hasTrustDialogAccepted":true}}})", std::nullopt, 0, ""},
      {R"({})", std::nullopt, 1, R"({"projects":{"/p":{"hasTrustDialogAccepted":true}}})"},
      {R"({"projects":{"/p":{"hasTrustDialogAccepted":true}},"customApiKeyResponses":{"rejected":["t"]}})", "t", 0,
       ""},
      {R"({"projects":{"/p":{"hasTrustDialogAccepted":true}},"customApiKeyResponses":{"approved":{}}})", "t", 2, ""},
      {R"({"projects":{"/p":{"hasTrustDialogAccepted":true}},"oauthAccount":{"a":1}})", "t", 1,
       R"({"projects":{"/p":{"hasTrustDialogAccepted":true}},"oauthAccount":{"a":1},"customApiKeyResponses":{"approved":[],"rejected":["t"]}})"},
  };
  for (const auto& c : cases) {
    auto doc = *json::parse(c.doc);
    EXPECT_EQ(at::claude_config_edit(doc, forms, c.tail), c.result) << c.doc;
    if (c.result == 1) {
      EXPECT_EQ(json::write(doc), c.after);
    }
  }
}

TEST(AgentTrust, AntigravityAppendsTheFolderOnceAndRefusesOtherShapes) {
  Files f;
  write_file(f.paths.agy, R"({"trustedWorkspaces":["/else"]})");
  EXPECT_EQ(at::antigravity_trust(f.paths, f.folder), at::TrustOutcome::Granted);
  EXPECT_EQ(json::write(*parsed_agent_trust(f.paths.agy).find("trustedWorkspaces")),
            "[\"/else\",\"" + at::folder_forms(f.folder).front() + "\"]");
  EXPECT_EQ(at::antigravity_trust(f.paths, f.folder), at::TrustOutcome::AlreadyTrusted);
  write_file(f.paths.agy, R"({"trustedWorkspaces":[1]})");
  EXPECT_EQ(at::antigravity_trust(f.paths, f.folder), at::TrustOutcome::Refused);
  EXPECT_EQ(read_file(f.paths.agy), R"({"trustedWorkspaces":[1]})");
}

TEST(AgentTrust, ALinkedFileIsEditedAtItsTargetAndAFifoNeverBlocks) {
  Files f;
  write_file(f.t / "real/claude.json", "{}");
  fs::create_symlink(f.t / "real/claude.json", f.paths.claude);
  EXPECT_EQ(at::claude_trust(f.paths, f.folder, std::nullopt), at::TrustOutcome::Granted);
  EXPECT_TRUE(fs::is_symlink(f.paths.claude)) << "the link stays in place";
  EXPECT_NE(read_file(f.t / "real/claude.json").find("hasTrustDialogAccepted"), std::string::npos);

  // Nobody writes into these FIFOs: an editor that opened them for a
  // blocking read would never return.
  fs::remove(f.paths.claude);
  ASSERT_EQ(::mkfifo(f.paths.claude.c_str(), 0600), 0);
  fs::create_directories(f.paths.codex.parent_path());
  ASSERT_EQ(::mkfifo(f.paths.codex.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(at::claude_trust(f.paths, f.folder, std::nullopt), at::TrustOutcome::Refused);
  EXPECT_EQ(at::codex_trust(f.paths, f.folder), at::TrustOutcome::Refused);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(AgentTrust, KeyTailAndConfigPaths) {
  EXPECT_EQ(at::key_tail("  0123456789012345678  "), std::nullopt);
  EXPECT_EQ(at::key_tail("abcde01234567890123456789"), "01234567890123456789");
  EXPECT_EQ(at::key_tail("xé0123456789012345678"), "é0123456789012345678") << "characters, not bytes";
  rez::testing::TempDir t;
  rez::env::set_process("HOME", t.path().c_str());
  rez::env::unset_process("CLAUDE_CONFIG_DIR");
  rez::env::unset_process("CODEX_HOME");
  rez::env::unset_process("CLAUDE_CODE_CUSTOM_OAUTH_URL");
  auto p = at::config_paths();
  EXPECT_EQ(p.claude, t / ".claude.json");
  EXPECT_EQ(p.codex, t / ".codex/config.toml");
  EXPECT_EQ(p.agy, t / ".gemini/antigravity-cli/settings.json");
  rez::env::set_process("CLAUDE_CONFIG_DIR", (t / "cc").c_str());
  rez::env::set_process("CODEX_HOME", (t / "cx").c_str());
  EXPECT_EQ(at::config_paths().claude, t / "cc/.claude.json");
  write_file(t / "cc/.config.json", "{}");
  EXPECT_EQ(at::config_paths().claude, t / "cc/.config.json");
  EXPECT_EQ(at::config_paths().codex, t / "cx/config.toml");
  rez::env::unset_process("CLAUDE_CONFIG_DIR");
  rez::env::unset_process("CODEX_HOME");
}
