/*
 * Runs the whole-file loaders and the line-based log helpers against real files in a temporary
 * folder, made anew for each test that needs one. The loader tests separate three outcomes: an
 * empty default for a missing file, a "read" error, and a "does not parse" error that leaves the
 * file's bytes alone. The log tests expect the opposite temper: failed appends, bad lines and
 * unreadable files are passed over without an error. Lease and its two converters serve as the
 * sample document for both groups.
 */
#include <gtest/gtest.h>

#include "base/json_file/json_file.hpp"
#include "base/json_file/jsonl.hpp"
#include "base/testing/testing.hpp"

namespace fs = std::filesystem;
using rez::testing::TempDir;
using rez::testing::read_file;
using rez::testing::write_file;
using namespace rez;

namespace {

// A small document: {"holder": "...", "n": 1}, empty by default.
struct Lease {
  std::string holder;
  std::uint64_t n = 0;
  bool operator==(const Lease&) const = default;
};

// Strict about the outer shape but lenient about fields: an absent holder or n keeps its default,
// so {"holder":"b"} gives {"b", 0}.
Result<Lease, std::string> lease_from(const json::Value& v) {
  const json::Object* o = v.get_object();
  if (!o) return std::unexpected(std::string("invalid type: expected struct Lease"));
  Lease l;
  if (const auto* h = o->find("holder"); h && h->get_string()) l.holder = *h->get_string();
  if (const auto* n = o->find("n")) n->get_u64(l.n);
  return l;
}

// Adapts lease_from to the tail reader, which takes an optional: a wrong shape and an empty holder
// both become nullopt, and the line is left out.
std::optional<Lease> lease_opt(const json::Value& v) {
  auto l = lease_from(v);
  if (!l || l->holder.empty()) return std::nullopt;
  return *l;
}

// Starts with the parenthesis that closes the complaint, so expected messages are built as prefix,
// complaint, kTail with no ")" of their own.
const std::string kTail = ") \u2014 fix or move the file; it is not overwritten";

}  // namespace

TEST(JsonFile, MissingIsEmptyAndGoodParses) {
  TempDir t;
  EXPECT_EQ(json_file::load_or_default<Lease>(t / "lead.json", lease_from), Lease{});
  EXPECT_EQ(json_file::load_or_default<Lease>(t / "no/project/.rez/lead.json", lease_from), Lease{});
  write_file(t / "lead.json", "  {\"holder\": \"ana\", \"n\": 4}\n");
  EXPECT_EQ(json_file::load_or_default<Lease>(t / "lead.json", lease_from), (Lease{"ana", 4}));
  EXPECT_EQ(json_file::load_object_or_default(t / "gone.json"), json::Object{});
}

// The "null" case is valid JSON, so its complaint comes from lease_from; the other cases fail in
// the parser. Both kinds must end up in the same wrapper text.
TEST(JsonFile, DamagedFilesAreReportedAndKept) {
  TempDir t;
  struct Case {
    const char* name;
    std::string content;
    std::string complaint_has;  // part of the reader's complaint
  } cases[] = {
      {"empty", "", "line 1 column 0"},
      {"two-values", "{} {}", "trailing characters"},
      {"trailing-text", "{\"holder\":\"a\"} x", "trailing characters"},
      {"bom", "\xEF\xBB\xBF{}", "line 1"},
      {"null", "null", "expected struct Lease"},
      {"lead", "{", "line 1 column 1"},
  };
  for (const auto& c : cases) {
    const fs::path p = t / c.name;
    write_file(p, c.content);
    auto r = json_file::load_or_default<Lease>(p, lease_from);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(p.string() + " does not parse (")) << r.error();
    EXPECT_TRUE(r.error().ends_with(kTail)) << r.error();
    EXPECT_NE(r.error().find(c.complaint_has), std::string::npos) << r.error();
    // The failed load must leave the damaged content byte for byte as it was.
    EXPECT_EQ(read_file(p), c.content);
  }
  // A document that must be an object refuses other shapes, null included.
  write_file(t / "arr.json", "[]");
  auto o = json_file::load_object_or_default(t / "arr.json");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), (t / "arr.json").string() + " does not parse (invalid type: array, expected an object" + kTail);
}

TEST(JsonFile, ReadFailuresAreNotParseFailures) {
  TempDir t;
  // The stray byte sits inside a JSON string, yet the error is a read failure because read_text
  // checks UTF-8 before the parser sees the text.
  write_file(t / "bad.json", "{\"holder\": \"\xFF\"}");
  auto r = json_file::load_or_default<Lease>(t / "bad.json", lease_from);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read " + (t / "bad.json").string() + ": stream did not contain valid UTF-8");

  // The path exists, so it must not pass for a missing file and yield an empty Lease. Only the
  // prefix is compared, as the rest is the system's own error text.
  fs::create_directories(t / "dir.json");
  r = json_file::load_or_default<Lease>(t / "dir.json", lease_from);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("read " + (t / "dir.json").string() + ": ")) << r.error();

  // A plain file where a folder should be is not "missing".
  write_file(t / "plain", "x");
  r = json_file::load_or_default<Lease>(t / "plain/lead.json", lease_from);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("read ")) << r.error();
}

TEST(Jsonl, AppendCreatesFoldersAndIsForgiving) {
  TempDir t;
  const fs::path log = t / "p/.rez/canary.jsonl";
  jsonl::append_line(log, "{\"a\":1}");
  EXPECT_EQ(read_file(log), "{\"a\":1}\n");

  write_file(t / "plain", "x");
  jsonl::append_line(t / "plain/under/log.jsonl", "lost");  // nothing happens, nothing thrown
  EXPECT_FALSE(fs::exists(t / "plain/under"));
  EXPECT_EQ(read_file(t / "plain"), "x");

  // A record that cannot be written is left out; the rest still land.
  std::vector<Lease> batch = {{"a", 1}, {"", 0}, {"c", 3}};
  jsonl::append_records(t / "uses.jsonl", batch, [](const Lease& l) -> std::optional<json::Value> {
    if (l.holder.empty()) return std::nullopt;
    return json::Value(json::Object{{"holder", l.holder}, {"n", l.n}});
  });
  // The middle record gave nullopt and leaves no blank line behind.
  EXPECT_EQ(read_file(t / "uses.jsonl"), "{\"holder\":\"a\",\"n\":1}\n{\"holder\":\"c\",\"n\":3}\n");
}

TEST(Jsonl, ReadTailKeepsLastLinesAndSkipsBadOnes) {
  TempDir t;
  const fs::path log = t / "log.jsonl";
  std::string text;
  for (int i = 1; i <= 60; ++i) {
    text += (i == 55) ? "{not json" : "{\"holder\":\"h" + std::to_string(i) + "\",\"n\":" + std::to_string(i) + "}";
    text += (i % 2 == 0) ? "\r\n" : "\n";  // CRLF and LF read the same
  }
  write_file(log, text);
  auto got = jsonl::read_tail<Lease>(log, 50, lease_opt);
  ASSERT_EQ(got.size(), 49u);
  EXPECT_EQ(got.front().n, 11u);
  EXPECT_EQ(got.back().n, 60u);
  for (const auto& l : got) EXPECT_NE(l.n, 55u);

  EXPECT_TRUE(jsonl::read_tail<Lease>(log, 0, lease_opt).empty());
  // A limit beyond the file's length takes all 60 lines, less the broken one.
  EXPECT_EQ(jsonl::read_tail_values(log, 1000).size(), 59u);

  // A last line without a line feed is a line; a half-written one is skipped.
  write_file(t / "partial.jsonl", "{\"holder\":\"a\"}\n{\"holder\":\"b\"}\n{\"hol");
  // The half-written line uses up one of the two places, so only "b" comes back and "a" stays out.
  EXPECT_EQ(jsonl::read_tail<Lease>(t / "partial.jsonl", 2, lease_opt), (std::vector<Lease>{{"b", 0}}));

  write_file(t / "empty.jsonl", "");
  // The first line is good by itself, but one invalid byte further on makes the whole read come
  // back empty.
  write_file(t / "binary.jsonl", "{\"a\":1}\n\xFF\n");
  for (const char* name : {"missing.jsonl", "empty.jsonl", "binary.jsonl"})
    EXPECT_TRUE(jsonl::read_tail_values(t / name, 10).empty()) << name;
}

// Spaces around a value are accepted and a bare number counts as a value, while a trailing comma
// or a second value spoils the whole line.
TEST(Jsonl, ALineIsOneWholeValueOrNothing) {
  struct Case {
    const char* line;
    std::optional<std::string> value;  // written compact
  } cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {R"( [1, 2] )", "[1,2]"},
      {"3", "3"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {",", std::nullopt},
      {R"({"a":1},)", std::nullopt},
      {R"({"a":1} {"b":2})", std::nullopt},
      {R"({"a":)", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto v = jsonl::parse_line(c.line);
    // Comparing the compact text hides spacing, so " [1, 2] " matches "[1,2]"; nullopt on both
    // sides means the line was refused.
    EXPECT_EQ(v ? std::optional<std::string>(json::write(*v)) : std::nullopt, c.value) << c.line;
  }
}
