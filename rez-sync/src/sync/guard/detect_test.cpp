// The detectors, the plausibility checks, excerpts, fingerprints and
// redaction, over plain texts.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "store/digest/digest.hpp"
#include "sync/guard/detect.hpp"
#include "sync/guard/patterns.hpp"

namespace rez::guard {
namespace {

std::string rep(char c, std::size_t n) { return std::string(n, c); }

TEST(GuardFiles, SecretFileNames) {
  struct Case {
    const char* path;
    bool secret;
  } cases[] = {
      {".env", true}, {"prod.env", true}, {".env.local", true}, {"config/.env.production", true},
      {".env.example", false}, {".env.sample", false}, {".env.template", false}, {".env.dist", false},
      {"app.example.env", false}, {"id_ed25519", true}, {"id_rsa_old", true}, {"id_rsa.pub", false},
      {"Deploy.PEM", true}, {"certs/server.key", true}, {"infra/prod.tfstate.backup", true},
      {"home/user/.ssh/config", true}, {".aws/credentials", true}, {"x/.kube/cache", true},
      {"/.local/machine.json", true}, {"a/.docker/config.json", true}, {"_netrc", true},
      {"dir/credentials.json", true}, {"notes/credentials.md", false}, {"tasks/t1.md", false},
      {"./.rez/history/changes/a.patch", true}, {".rez/history/changes", false}, {"docs/env.md", false},
      {".rez/review-runs/rv0011aabb.json", true}, {"docs/.rez/review-runs/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_secret_file(c.path), c.secret) << c.path;
}

TEST(GuardFiles, ChangeStore) {
  EXPECT_TRUE(in_change_store("./././.rez/history/changes/x"));
  EXPECT_TRUE(in_change_store(".rez/history/changes/a.patch"));
  EXPECT_FALSE(in_change_store(".rez/history/changes"));
  EXPECT_FALSE(in_change_store("x/.rez/history/changes/a"));
}

TEST(GuardPatterns, TableIsBuiltOnceInOrder) {
  auto a = credential_kinds();
  auto b = credential_kinds();
  EXPECT_EQ(a.data(), b.data());
  std::vector<std::string> ids;
  for (const auto& k : a) ids.emplace_back(k.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"private-key", "token-prefix", "jwt", "url-password", "env-line",
                                           "bearer-header", "keyword-entropy"}));
}

// Texts and the (rule, value) pairs the scan accepts in them.
TEST(GuardScan, DetectorsAndChecks) {
  const std::string gh = "ghp_" + std::string("aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC1dE3f");
  const std::string aws = "AKIA" + std::string("IOSFODNN7EXAMPLQ");
  const std::string ant = "sk-ant-" + std::string("api03-AbCdEfGh12345678xyzQ");
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N";
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> found;
  } cases[] = {
      {"-----BEGIN OPENSSH PRIVATE KEY-----", {{"private-key", "-----BEGIN OPENSSH PRIVATE KEY-----"}}},
      {"-----BEGIN PRIVATE KEY-----", {{"private-key", "-----BEGIN PRIVATE KEY-----"}}},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----", {{"private-key", "-----BEGIN PGP PRIVATE KEY BLOCK-----"}}},
      {"-----begin private key-----", {}},
      {"token " + gh, {{"token-prefix", gh}}},
      {"x=" + aws + "ZZZ", {{"token-prefix", aws}}},  // exactly 16, whatever follows
      {"key: " + ant, {{"token-prefix", ant}}},       // the Anthropic alternative before OpenAI's
      {"Authorization: " + jwt, {{"jwt", jwt}}},
      // an address: only the password, at least 3 characters, no stop value
      {"postgres://app:s3cr3tPw@db/x", {{"url-password", "s3cr3tPw"}}},
      {"https://user:ab@host/x", {}},
      {"https://user:pass@host/x", {}},
      // settings named as secrets
      {"DB_PASSWORD=hunter22x", {{"env-line", "hunter22x"}}},
      {"export DB_PASSWORD=\"password\"", {}},
      {"API_TOKEN=your-token-here", {}},
      {"SECRET_KEY=$OTHER_VALUE", {}},
      {"SECRET_KEY={template}", {}},
      {"MY_TOKEN=abcdef", {}},
      {"MY_TOKEN=abcdefg", {{"env-line", "abcdefg"}}},
      // bearer credentials: 20 characters, random-looking
      {"Authorization: Bearer Xy7Kq2Lm9Pz4Rt8Vn3Bw", {{"bearer-header", "Xy7Kq2Lm9Pz4Rt8Vn3Bw"}}},
      {"BEARER Xy7Kq2Lm9Pz4Rt8Vn3Bw", {{"bearer-header", "Xy7Kq2Lm9Pz4Rt8Vn3Bw"}}},
      {"Bearer Xy7Kq2Lm9Pz4Rt8Vn3B", {}},
      // a keyword and a long value, then the value's checks
      {"api_key: \"Q9x2Lm7Pz4Rt8Vn3Bw6Kj1\"", {{"keyword-entropy", "Q9x2Lm7Pz4Rt8Vn3Bw6Kj1"}}},
      {"token: my-service-name-for-builds", {}},     // short words, no digits
      {"token: /usr/local/share/some/Path12345", {}},  // a path
      {"token: abc//Def12345678901234567", {}},       // an address piece
      {"token: " + rep('a', 20), {}},                  // one character repeated
      {"password = aaaaaaaaaaaaaaaaaaaaaaaaa1", {}},   // too little entropy
      // a prefixed token inside a keyed setting is reported once, by its prefix
      {"GITHUB_TOKEN=" + gh, {{"token-prefix", gh}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& m : scan_text(c.text)) got.emplace_back(m.rule, m.value);
    EXPECT_EQ(got, c.found) << c.text;
  }
}

// The pre-check may only say "nothing here" where no detector's pattern
// matches at all: every substring of texts holding each kind of credential,
// as written and with its letters' case flipped, is checked against the
// patterns themselves.
TEST(GuardScan, PreCheckNeverPassesOverAMatch) {
  const std::vector<std::string> samples = {
      "-----BEGIN OPENSSH PRIVATE KEY-----",
      "key sk_live_" + rep('a', 16) + " rk_live_b1C2d3E4f5G6h7J8 whsec_Z9y8X7w6V5u4T3s2",
      "ghp_aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC1dE3f gho_" + rep('Q', 30) + " ghr_" + rep('7', 30),
      "github_pat_" + rep('x', 40) + " ASIAIOSFODNN7EXAMPLQ",
      "xoxb-1234567890 AIza" + rep('S', 35) + " sk-ant-api03-AbCdEfGh12345678xyzQ",
      "sk-proj-" + rep('k', 40) + " glpat-" + rep('g', 20) + " npm_" + rep('n', 36),
      "SG." + rep('s', 22) + "." + rep('t', 43) + " ya29." + rep('y', 30) + " hf_" + rep('h', 34),
      "Authorization: eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N",
      "postgres://app:s3cr3tPw@db/x",
      "export DB_PASSWORD=hunter22x; MY_API_KEY=abcdefg; ACCESSKEY=q1w2e3r4; PRIVATE_KEY=zzzzzzz",
      "GH_TOKEN=abcdefg SECRET=1234567",
      "Authorization: Bearer Xy7Kq2Lm9Pz4Rt8Vn3Bw",
      "api_key: \"Q9x2Lm7Pz4Rt8Vn3Bw6Kj1\" auth-key=Q9x2Lm7Pz4Rt8Vn3Bw6Kj1 credential=Q9x2Lm7Pz4Rt8Vn3Bw6Kj1",
      "passwd: Q9x2Lm7Pz4Rt8Vn3Bw6Kj1 private key: Q9x2Lm7Pz4Rt8Vn3Bw6Kj1 secret=Q9x2Lm7Pz4Rt8Vn3Bw6Kj1",
      "to\u212Aen: Q9x2Lm7Pz4Rt8Vn3Bw6Kj1",  // a Kelvin sign, a K to a caseless match
  };
  auto flipped = [](std::string t) {
    for (char& c : t)
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) c ^= 0x20;
    return t;
  };
  std::size_t matched = 0;
  for (const auto& base : samples)
    for (const std::string& text : {base, flipped(base)})
      for (std::size_t i = 0; i < text.size(); ++i)
        for (std::size_t j = i + 1; j <= text.size(); ++j) {
          const std::string_view sub = std::string_view(text).substr(i, j - i);
          bool any = false;
          for (const auto& kind : credential_kinds()) any = any || kind.pattern->find(sub, 0, kind.group).has_value();
          matched += any;
          if (any) {
            ASSERT_TRUE(may_hold_credential(sub)) << sub;
          }
        }
  EXPECT_GT(matched, 1000u);
  // Plain texts of a working turn pass without a scan.
  for (const char* t : {"", "ls src/dir_5", "{\"file_path\":\"src/file_0.cpp\"}", "make test -j4",
                        "error: undefined reference to foo_5 at src/a.c:12", "echo hi > notes.txt"})
    EXPECT_FALSE(may_hold_credential(t)) << t;
  EXPECT_TRUE(may_hold_credential("caf\u00e9"));
}

TEST(GuardScan, LabelsAndLimit) {
  auto m = scan_text("-----BEGIN RSA PRIVATE KEY-----");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].label, "a private key");
  // 400,000 bytes are scanned; one more byte and nothing is.
  std::string body = "DB_PASSWORD=hunter22x\n";
  std::string at_limit = body + rep(' ', kScanLimit - body.size());
  EXPECT_EQ(scan_text(at_limit).size(), 1u);
  EXPECT_TRUE(scan_text(at_limit + " ").empty());
  // Invalid UTF-8 does not stop a scan.
  EXPECT_EQ(scan_text("\xff\xfe DB_PASSWORD=hunter22x").size(), 0u);  // not at a line start
  EXPECT_EQ(scan_text("\xff\n DB_PASSWORD=hunter22x").size(), 1u);
}

TEST(GuardScan, ParallelScansAgree) {
  const std::string text = "DB_PASSWORD=hunter22x\nBearer Xy7Kq2Lm9Pz4Rt8Vn3Bw\n";
  std::vector<std::thread> ts;
  std::vector<std::size_t> counts(8);
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) counts[i] += scan_text(text).size();
    });
  for (auto& t : ts) t.join();
  for (auto c : counts) EXPECT_EQ(c, 400u);
}

TEST(GuardScan, Placeholders) {
  for (const char* p : {"", "your-api-key", "CHANGEME123", "xxxxxxxx", "${TOKEN}", "{{ secret }}", "<token>",
                        "zzzzzzzzzzzz", "\u00e9\u00e9\u00e9\u00e9"})
    EXPECT_TRUE(looks_like_placeholder(p)) << p;
  for (const char* p : {"hunter22x", "Xy7Kq2Lm9Pz4", "ab"}) EXPECT_FALSE(looks_like_placeholder(p)) << p;
}

TEST(GuardShow, Excerpts) {
  struct Case {
    std::string value, shown;
  } cases[] = {
      {"", "\u2026(0)"},
      {"abcdefghi", "\u2026(9)"},
      {"abcdefghijk", "\u2026(11)"},
      {"abcdefghijkl", "abc\u2026(12)"},
      {"abcdefghijklmnop", "abcd\u2026(16)"},
      {rep('x', 40), "xxxx\u2026(40)"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u2026(12)"},
  };
  for (const auto& c : cases) EXPECT_EQ(excerpt(c.value), c.shown) << c.value;
}

TEST(GuardShow, Fingerprints) {
  const std::string fp = fingerprint("notes/a.md", "env-line", "  hunter22x\n");
  EXPECT_EQ(fp, store::digest::sha256_hex(std::string("notes/a.md\0env-line\0hunter22x", 29)).substr(0, 24));
  EXPECT_EQ(fp.size(), 24u);
  EXPECT_EQ(fp, fingerprint("notes/a.md", "env-line", "hunter22x"));
  EXPECT_NE(fp, fingerprint("notes/b.md", "env-line", "hunter22x"));
  EXPECT_NE(fp, fingerprint("notes/a.md", "keyword-entropy", "hunter22x"));
}

TEST(GuardRedact, Values) {
  EXPECT_EQ(redact_values("a abc abcd abcd", {"abc", "abcd"}), "a abc [redacted by REZ] [redacted by REZ]");
  EXPECT_EQ(redact_values("none here", {"abcd"}), "none here");
  EXPECT_EQ(redact_with_hits("x=hunter22x y=hunter22x", {{"env-line", "hunter22x"}}),
            "x=[redacted by REZ] y=[redacted by REZ]");
}

TEST(GuardRedact, KeyBlocks) {
  const std::string block =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----";
  EXPECT_EQ(redact_with_hits("before\n" + block + "\nafter\n" + block,
                             {{"private-key", "-----BEGIN OPENSSH PRIVATE KEY-----"}}),
            "before\n[redacted by REZ]\nafter\n[redacted by REZ]");
  // Without a closing marker the block runs to the end of the text.
  EXPECT_EQ(redact_with_hits("a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nmore\n",
                             {{"private-key", "-----BEGIN RSA PRIVATE KEY-----"}}),
            "a\n[redacted by REZ]");
  // The whole text, through the detectors, line by line.
  EXPECT_EQ(redact_text("k\n" + block + "\nDB_PASSWORD=hunter22x\n"),
            "k\n[redacted by REZ]\nDB_PASSWORD=[redacted by REZ]\n");
  EXPECT_EQ(redact_text("nothing to see\n"), "nothing to see\n");
}

}  // namespace
}  // namespace rez::guard
