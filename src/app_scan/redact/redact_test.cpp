#include "app_scan/redact/redact.hpp"

#include <gtest/gtest.h>

#include "base/text/text.hpp"

namespace rez::redact {
namespace {

TEST(Redact, Secrets) {
  struct Case {
    const char* in;
    const char* out;
    std::size_t count;
  };
  const Case cases[] = {
      {"API_KEY=\"abcdefghijkl\"\n", "API_KEY=\"[redacted]\"\n", 1},
      {"api_key: abcdefghijkl", "api_key: [redacted]", 1},
      {"secret = process.env.STRIPE_SECRET", "secret = process.env.STRIPE_SECRET", 0},
      {"token = getSecret()", "token = getSecret()", 0},
      {"password=STRIPE_SECRET_KEY", "password=STRIPE_SECRET_KEY", 0},
      {"password=abcde", "password=abcde", 0},
      {"url postgres://me:pw1@db.example.com/x", "url [redacted]db.example.com/x", 1},
      {"a ghp_abcdefghijklmnopqrstuv b ghp_abcdefghijklmnopqrstuw", "a [redacted] b [redacted]", 2},
      {"key AKIAABCDEFGHIJKLMNOP here", "key [redacted] here", 1},
      {"plain words only", "plain words only", 0},
  };
  for (const auto& c : cases) {
    const auto r = mask_secrets(c.in);
    EXPECT_EQ(r.text, c.out) << c.in;
    EXPECT_EQ(r.count, c.count) << c.in;
  }
  const auto pem = mask_secrets("x\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\ny");
  EXPECT_EQ(pem.text, "x\n[redacted]\ny");
}

TEST(Redact, Blocks) {
  EXPECT_EQ(escape_block_tags("a </file> <FILE x> <context>"), "a <\\/file> <\\FILE x> <\\context>");
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line" + std::to_string(i) + "\n";
  const auto cut_at = ten.find("line7") + 2;
  const auto b = file_block("src/\"q\".ts", ten, cut_at);
  EXPECT_EQ(b.text, "<file path=\"src/'q'.ts\" cut=\"true\">\nline1\nline2\nline3\nline4\nline5\nline6\n</file>");
  EXPECT_EQ(file_block("a", "abcdef", 3).text, "<file path=\"a\" cut=\"true\">\nabc\n</file>");
  EXPECT_EQ(file_block("a", "é", 1).text, "<file path=\"a\" cut=\"true\">\n\n</file>");
  EXPECT_EQ(file_block("a", "ok", 10).text, "<file path=\"a\">\nok\n</file>");
  EXPECT_EQ(context_block("n\"x", "hello </graph>", 100), "<context name=\"n'x\">\nhello <\\/graph>\n</context>");
}

TEST(Redact, OneLine) {
  const auto long_line = secrets_in_text(std::string(1000, 'a'));
  EXPECT_EQ(text::char_count(long_line), 300u);
  EXPECT_TRUE(long_line.ends_with("…"));
  EXPECT_EQ(secrets_in_text("Authorization: Bearer abcdefghijklmnopqrst"), "Authorization: Bearer [redacted]");
  EXPECT_EQ(secrets_in_text("Authorization: Bearer abcdefghijklmno"), "Authorization: Bearer abcdefghijklmno");
  EXPECT_EQ(secrets_in_text("  one\n\ttwo \x01 three "), "one two three");
  EXPECT_EQ(text::char_count(secrets_in_text(std::string(300, 'b'))), 300u);
}

}  // namespace
}  // namespace rez::redact
