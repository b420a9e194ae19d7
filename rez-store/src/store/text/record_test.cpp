/*
 * Pins down how record files are read, normalised, reordered and written, by comparing whole texts
 * and exact error sentences. Most tests go through two helpers that wrap parse, one expecting
 * success and one expecting a failure, and then look at the fields, the body or the text that
 * render gives back. Several run the full circle of render, parse and render again, because a
 * stored record must not change merely by being read and rewritten. The later tests cover the
 * line-by-line field update, the splitting of a body into sections, and the key order chosen from
 * a path.
 */
#include "store/text/record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/testing.hpp"

namespace rez::store::record {
namespace {

using yaml::Map;
using yaml::Value;

// A failed parse is recorded without stopping the test, and an empty record is returned so that
// the checks that follow still run.
RecordFile parse_ok_record(std::string_view text) {
  auto r = parse(text);
  EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error().to_string());
  return r ? *r : RecordFile{};
}

// Gives the error in its printed form, "line N: message", or an empty string when the parse
// unexpectedly succeeds; no expected sentence is empty, so the comparison then fails too.
std::string parse_err_record(std::string_view text) {
  auto r = parse(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().to_string();
}

// Keys in stored order, so that a test can compare order alone and ignore the values.
std::vector<std::string> keys_of(const Map& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(Record, FencesAndTheirErrors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "line 1: the file does not start with a `---` line (front matter)"},
      {" ---\nid: a\n---\n", "line 1: the file does not start with a `---` line (front matter)"},
      {"----\n---\n", "line 1: the file does not start with a `---` line (front matter)"},
      {"---\nid: a\ntitle: x\n", "line 4: the front matter is not closed by a `---` line"},
      {"---\nid: a\n ---\n----\n", "line 5: the front matter is not closed by a `---` line"},
      {"---\nid: a\nid: b\n---\n", "line 3: duplicate key `id`"},
      {"---\nid: a\n  x: 1\n---\nbody\n", "line 3: unexpected indentation"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_err_record(c.text), c.want) << c.text;

  RecordFile empty = parse_ok_record("---\n---\n");
  EXPECT_TRUE(empty.fields.empty());
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(render(empty), "---\n---\n");
  // The closing fence may be the last thing in the file, with no line feed after it.
  EXPECT_EQ(parse_ok_record("---\nid: a\n---").body, "");
  // Spaces and tabs after a fence are accepted, unlike the leading space refused above.
  EXPECT_EQ(parse_ok_record("---   \nid: a\n---\t \nBody\n").body, "Body\n");
  // The body is kept as it stands, fence-like lines included.
  EXPECT_EQ(parse_ok_record("---\nid: a\n---\n\n---\nx\n").body, "\n---\nx\n");
}

// Each variant differs from the clean text only in line ends, byte order mark or composition, so
// all must parse to an equal record. The last one combines a byte order mark with CRLF.
TEST(Record, CrlfBomAndDecomposedTextReadAsClean) {
  const std::string clean = "---\nid: a\ntitle: Caf\xC3\xA9\n---\nBody\nmore\n";
  const std::string crlf = "---\r\nid: a\r\ntitle: Caf\xC3\xA9\r\n---\r\nBody\r\nmore\r\n";
  const std::string bom = "\xEF\xBB\xBF" + clean;
  const std::string cr = "---\rid: a\rtitle: Caf\xC3\xA9\r---\rBody\rmore\r";
  const std::string decomposed = "---\nid: a\ntitle: Cafe\xCC\x81\n---\nBody\nmore\n";
  RecordFile want = parse_ok_record(clean);
  for (const std::string& t : {crlf, bom, cr, decomposed, "\xEF\xBB\xBF" + crlf}) {
    EXPECT_EQ(parse_ok_record(t), want) << t;
  }
  EXPECT_EQ(want.fields.find("title")->as_string(), "Caf\xC3\xA9");
  EXPECT_FALSE(needs_normalizing(clean));
  for (const std::string& t : {crlf, bom, cr, decomposed}) EXPECT_TRUE(needs_normalizing(t));
  EXPECT_EQ(normalize_text(crlf), clean);
  EXPECT_EQ(normalize_text(clean), clean);
}

TEST(Record, RenderOrdersKeys) {
  RecordFile r;
  for (const char* k : {"title", "hlc", "id", "zeta", "status", "kind"}) r.fields.push_back(k, Value("v"));
  const std::string_view status[] = {"status"};
  std::string text = render(r, status);
  // "parent" is missing and simply leaves no gap. "zeta" is in no list, so it lands after the
  // caller's keys and before the closing group, of which only "hlc" is present.
  EXPECT_EQ(keys_of(parse_ok_record(text).fields), (std::vector<std::string>{"id", "kind", "title", "status", "zeta", "hlc"}));

  RecordFile full;
  for (const char* k : {"updatedAt", "rank", "extra", "createdAt", "parent", "status", "hlc", "title", "kind", "id",
                        "labels"}) {
    full.fields.push_back(k, Value("v"));
  }
  auto order = keys_of(parse_ok_record(render(full, key_order_for_path("tasks/t_1.md"))).fields);
  // The path's list places status, labels and rank; "extra" is unknown to it and follows them.
  EXPECT_EQ(order, (std::vector<std::string>{"id", "kind", "parent", "title", "status", "labels", "rank", "extra",
                                              "createdAt", "updatedAt", "hlc"}));
  // A last-three key that the caller lists keeps the caller's place.
  const std::vector<std::string> caller = {"hlc", "status"};
  // The unlisted keys rank, extra and labels keep the order in which they were pushed, which is
  // why this order differs from the one above.
  EXPECT_EQ(keys_of(parse_ok_record(render(full, caller)).fields),
            (std::vector<std::string>{"id", "kind", "parent", "title", "hlc", "status", "rank", "extra", "labels",
                                      "createdAt", "updatedAt"}));
}

TEST(Record, RenderExampleAndBody) {
  RecordFile r;
  r.fields.push_back("hlc", Value("1735787045000-0000-abcd1234"));
  r.fields.push_back("updatedAt", Value("2025-01-02T03:04:05Z"));
  r.fields.push_back("status", Value("open"));
  r.fields.push_back("title", Value("Write the parser"));
  r.fields.push_back("createdAt", Value("2025-01-02T03:04:05Z"));
  r.fields.push_back("kind", Value("task"));
  r.fields.push_back("id", Value("task_1"));
  // The two leading line feeds survive rendering, while the run at the end shrinks to a single
  // one.
  r.body = "\n\nBody text.\n\n\n";
  const std::string want =
      "---\n"
      "id: task_1\n"
      "kind: task\n"
      "title: Write the parser\n"
      "status: open\n"
      "createdAt: 2025-01-02T03:04:05Z\n"
      "updatedAt: 2025-01-02T03:04:05Z\n"
      "hlc: 1735787045000-0000-abcd1234\n"
      "---\n"
      "\n\nBody text.\n";
  EXPECT_EQ(render(r, key_order_for_path("tasks/task_1.md")), want);
  // Reading and writing again changes nothing.
  EXPECT_EQ(render(parse_ok_record(want), key_order_for_path("tasks/task_1.md")), want);
  // Decomposed and CRLF input is written normalised.
  RecordFile d;
  d.fields.push_back("title", Value("e\xCC\x81"));
  d.body = "a\r\nb\r\n";
  // Field values and the body are both normalised on writing, so a record built in memory need not
  // be clean beforehand.
  EXPECT_EQ(render(d), "---\ntitle: \xC3\xA9\n---\na\nb\n");
}

TEST(Record, FilesOnDiskRoundTrip) {
  rez::testing::TempDir dir;
  RecordFile r;
  r.fields.push_back("id", Value("note_1"));
  // The number is unsigned because the reader yields an unsigned value for an integer that is not
  // negative, and the record is compared with what was read.
  r.fields.push_back("fields", Value(Map{{"size", Value(3u)}, {"tags", Value(yaml::List{Value("x"), Value("y")})}}));
  r.fields.push_back("rank", Value("a0V"));
  r.body = "## Goal\n\nShip it.\n";
  const auto path = dir / "records/notes/note_1.md";
  rez::testing::write_file(path, render(r, key_order_for_path("records/notes/note_1.md")));
  EXPECT_EQ(parse_ok_record(rez::testing::read_file(path)), r);
}

// A record written with awkward text in its fields reads back as written,
// and writing it again gives the same file.
TEST(Record, AwkwardFieldTextReadsBack) {
  // Texts that would change meaning if written bare: quotes inside words, a colon before a quote,
  // separators and brackets, words and digits that read as null or a number, a line break, and
  // outer spaces.
  const std::vector<std::vector<std::string>> tag_sets = {
      {"it's"},
      {"it's", "a\"b"},
      {"rock 'n' roll", "say \"hi\"", "a:'b"},
      {"x: y", "#tag", "---", "a, b", "[x]", "null", "12"},
      {"caf\xC3\xA9", "line\nbreak", " padded "},
  };
  for (const auto& tags : tag_sets) {
    RecordFile r;
    r.fields.push_back("id", Value("task_1"));
    r.fields.push_back("title", Value(tags.front() + " and " + tags.back()));
    yaml::List list;
    for (const std::string& t : tags) list.emplace_back(t);
    r.fields.push_back("labels", Value(list));
    // The same strings are placed in a top-level list, in a list inside a map and as a scalar
    // inside a map, since the writer picks the form of each separately.
    r.fields.push_back("fields", Value(Map{{"tags", Value(list)}, {"note", Value(tags.front())}}));
    // The body ends in exactly one line feed; render would otherwise alter it and the equality
    // below would fail.
    r.body = "Body " + tags.front() + "\n";
    const std::string text = render(r, key_order_for_path("tasks/task_1.md"));
    RecordFile back = parse_ok_record(text);
    EXPECT_EQ(back, r) << text;
    EXPECT_EQ(render(back, key_order_for_path("tasks/task_1.md")), text);
  }
}

TEST(Record, CommentsAndInPlaceUpdates) {
  const std::string text = "---\nid: a\n# keep me\nstatus: open\n---\nBody\n";
  EXPECT_TRUE(has_comment_lines(text));
  EXPECT_TRUE(has_comment_lines("---\nid: a\n   # indented\n---\n"));
  EXPECT_FALSE(has_comment_lines("---\nid: a\n---\n# heading in the body\n"));
  EXPECT_FALSE(has_comment_lines("no front matter"));

  EXPECT_EQ(set_fields_in_place(text, {{"status", "done"}}), "---\nid: a\n# keep me\nstatus: done\n---\nBody\n");
  // A key that is not there yet is added as the last line before the closing fence.
  EXPECT_EQ(set_fields_in_place(text, {{"owner", "x"}}), "---\nid: a\n# keep me\nstatus: open\nowner: x\n---\nBody\n");
  // A value with a line break turns one line into a literal block; "|-" records that the value has
  // no final line feed.
  EXPECT_EQ(set_fields_in_place(text, {{"status", "two\nlines"}}),
            "---\nid: a\n# keep me\nstatus: |-\n  two\n  lines\n---\nBody\n");
  // Quoted, because a bare true would read back as a boolean.
  EXPECT_EQ(set_fields_in_place(text, {{"status", "true"}}), "---\nid: a\n# keep me\nstatus: \"true\"\n---\nBody\n");

  // Cases where replacing one line would not be enough or not be clear: CRLF text, values that run
  // over several lines, a key given twice, and a text without front matter.
  const char* refused[] = {
      "---\r\nid: a\r\nstatus: open\r\n---\r\n",
      "---\nstatus:\n  - a\n---\n",
      "---\nstatus: |\n  x\n---\n",
      "---\nstatus: >\n  x\n---\n",
      "---\nstatus: x\n  y\n---\n",
      "---\nstatus: x\n- y\n---\n",
      "---\nstatus: a\nstatus: b\n---\n",
      "no front matter",
  };
  for (const char* t : refused) EXPECT_FALSE(set_fields_in_place(t, {{"status", "done"}}).has_value()) << t;
  EXPECT_EQ(render_field("k", "a: b"), "k: \"a: b\"\n");
}

TEST(Record, Sections) {
  const std::string body = "Intro\n## goal\nDo it\n## Other\nx\n## Notes\nfirst\n## Notes\nsecond\n";
  auto s = split_sections(body, {"Goal", "Notes"});
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].first, "Goal");
  // "## goal" matches "Goal" despite its case. Text before the first heading joins the first
  // requested section, and the unrequested "## Other" stays inside the section it stands in.
  EXPECT_EQ(s[0].second, "Intro\n\nDo it\n## Other\nx");
  // Sections that repeat a name are joined with a blank line between them.
  EXPECT_EQ(s[1].second, "first\n\nsecond");

  auto missing = split_sections("## Notes\n\n\n", {"Goal", "Notes", "Risks"});
  EXPECT_FALSE(missing[0].second.has_value());
  // A heading with nothing but blank lines under it counts as no section.
  EXPECT_FALSE(missing[1].second.has_value());
  EXPECT_FALSE(missing[2].second.has_value());

  auto single = split_sections("## Goal\nall of it\n\n", {"Goal"});
  // With a single name the whole body is its text, heading included; only the blank end is cut.
  EXPECT_EQ(single[0].second, "## Goal\nall of it");
  EXPECT_TRUE(split_sections(body, {}).empty());

  // The blank "Notes" text is dropped together with its heading.
  EXPECT_EQ(join_sections({{"Goal", "Do it\n"}, {"Notes", "  "}, {"Risks", "r"}}), "## Goal\n\nDo it\n\n## Risks\n\nr\n");
  // Joined sections split back to their texts.
  auto back = split_sections(join_sections({{"Goal", "a\n\nb"}, {"Risks", "c"}}), {"Goal", "Risks"});
  EXPECT_EQ(back[0].second, "a\n\nb");
  EXPECT_EQ(back[1].second, "c");
}

TEST(Record, KeyOrderForPath) {
  // The count must be changed along with the list of task keys.
  EXPECT_EQ(key_order_for_path("tasks/a.md").size(), 24u);
  EXPECT_EQ(key_order_for_path("././tasks/a.md").front(), "status");
  EXPECT_EQ(key_order_for_path("records/notes/a.md").front(), "fields");
  EXPECT_EQ(key_order_for_path("comments/c.md").front(), "target");
  EXPECT_EQ(key_order_for_path("docs/prd/x.md").front(), "level");
  EXPECT_EQ(key_order_for_path("docs/brainstorm/x.md").front(), "round");
  EXPECT_EQ(key_order_for_path("docs/scope/x.md").front(), "facet");
  // No shape matches a deeper folder, another letter case, a folder without a file, an unlisted
  // docs folder or a file at the root.
  for (const char* p : {"tasks/sub/a.md", "Tasks/a.md", "docs/prd", "docs/text/a.md", "a.md"}) {
    EXPECT_TRUE(key_order_for_path(p).empty()) << p;
  }
}

}  // namespace
}  // namespace rez::store::record
