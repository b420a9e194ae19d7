// The session index over transcripts and rollout files the tests write in
// temporary folders (the agent programs themselves do not exist here), and
// the project folders of real git repositories with a real worktree.
#include "seats/claude_sessions/claude_sessions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>

#include "seats/claude_sessions/transcript.hpp"
#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "seats/claude_sessions/prompt.hpp"
#include "seats/claude_sessions/said.hpp"
#include "base/json/pick.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"

namespace fs = std::filesystem;
using namespace rez;
namespace rt = rez::testing;
using namespace rez::claude_sessions;

namespace {

// Puts a hand-moved clock behind clock::set_source for as long as the object lives. The source
// captures this, so the object has to stay where it was built. A test moves time on by adding
// milliseconds to now, which makes an exact age such as kFreshMs - 1 possible without sleeping.
struct ManualWall {
  std::int64_t now = 1'800'000'000'000;
  ManualWall() {
    clock::set_source([this] { return now; });
  }
  // The installed lambda points at this object, so it has to be replaced before the object is
  // gone, or a later clock reading would go through a dangling pointer.
  ~ManualWall() { clock::set_source({}); }
};

// Takes whole seconds since the Unix epoch. The file clock may count from another epoch, so the
// value goes through from_sys. The summaries report milliseconds: 1'700'000'000 set here comes
// back as 1'700'000'000'000.
void set_mtime(const fs::path& p, std::int64_t secs) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(secs))));
}

// Ends each line with a line feed, the last one too, and turns an empty string into an empty line.
// The views may point at strings built inside the argument list, since those live until the whole
// call expression is done.
std::string lines_claude_sessions(std::initializer_list<std::string_view> ls) {
  std::string out;
  for (auto l : ls) {
    out.append(l);
    out.push_back('\n');
  }
  return out;
}

}  // namespace

// Runs each line through both forms of user_prompt_text, and both must agree with the table. A
// text of nullopt means the line is no prompt by a person: meta lines, tool results, injected
// tags, skill preambles and blank content all end there. A prompt that does count keeps its
// leading spaces, as "  fix it" shows.
TEST(ClaudeSessions, PromptTextOfLines) {
  struct Case {
    std::string line;
    std::optional<std::string> text;
  } cases[] = {
      {R"({"type":"user","message":{"content":"  fix it"}})", "  fix it"},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"hello"},{"type":"image"}]}})", "hello"},
      {R"({"type":"user","isMeta":true,"message":{"content":"x"}})", std::nullopt},
      {R"({"type":"user","isMeta":false,"message":{"content":"x"}})", "x"},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ok"}]}})", std::nullopt},
      {R"({"type":"user","message":{"content":"  <system-reminder>be good"}})", std::nullopt},
      {R"({"type":"user","message":{"content":"<command-name>/clear</command-name>"}})", std::nullopt},
      {R"({"type":"user","message":{"content":"Base directory for this skill: /x"}})", std::nullopt},
      {R"({"type":"user","message":{"content":" \n "}})", std::nullopt},
      {R"({"type":"user","message":{"content":[]}})", std::nullopt},
      {R"({"type":"assistant","message":{"content":"hi"}})", std::nullopt},
      {R"(["user"])", std::nullopt},
      // Repeated keys take their last value; keys spelled with escapes are
      // the same keys.
      {R"({"type":"user","message":{"content":"a"},"message":{"content":"b"}})", "b"},
      {R"({"type":"assistant","type":"user","isMeta":true,"isMeta":false,"message":{"content":"x"}})", "x"},
      {R"({"typ\u0065":"user","message":{"c\u006fntent":[{"type":"text","text":"esc\u00e9"}]}})", "esc\u00e9"},
      {R"({"type":"user","message":"just text"})", std::nullopt},
  };
  // The rule over a parsed line and over a picked one.
  static constexpr std::array<std::string_view, 3> keys{"type", "isMeta", "message"};
  for (const auto& c : cases) {
    auto v = json::parse(c.line);
    ASSERT_TRUE(v) << c.line;
    EXPECT_EQ(user_prompt_text(*v), c.text) << c.line;
    // pick fills m in the order of keys, so m[0] is the type, m[1] isMeta and m[2] the message.
    // Reordering keys means reordering the arguments of the call below.
    std::array<json::Raw, 3> m;
    ASSERT_TRUE(json::pick(c.line, keys, m)) << c.line;
    EXPECT_EQ(user_prompt_text(m[0], m[1], m[2]), c.text) << c.line;
  }
  // Runs of white space become one space and both ends are trimmed. The no-break space U+00A0
  // counts as white space, so "b", U+00A0, a space and "c" come out as "b c".
  EXPECT_EQ(collapse_spaces("  a \n\t b\u00a0 c  "), "a b c");
  EXPECT_EQ(collapse_spaces("\v\fx\x1cy\u3000\u3000z\r"), "x\x1cy z");  // U+001C is not white space
  EXPECT_TRUE(is_person_text("fix the parser"));
  // The tag is recognised behind leading spaces too, so indenting injected text does not turn it
  // into something a person wrote.
  EXPECT_FALSE(is_person_text("  <environment_context>cwd</environment_context>"));
  EXPECT_FALSE(is_person_text("<system-reminder>x"));
}

TEST(ClaudeSessions, SummaryOfOneTranscript) {
  rt::TempDir d;
  const fs::path t = d / "proj/0001-aaaa-bbbb.jsonl";
  // The doubled backslashes put JSON escapes into the line; a real line feed here would cut the
  // transcript line in two. Parsing turns them into white space, which the summary then collapses
  // together with the spaces around it.
  const std::string long_prompt = std::string(300, 'a') + "   \\n\\t  " + std::string(300, 'b');
  rt::write_file(
      t, lines_claude_sessions({
             R"({"type":"summary","sessionId":"sess-123456789","cwd":"/w/repo","version":"2.0.1"})",
             R"({"type":"user","timestamp":"2026-01-01T10:00:02Z","cwd":"/other","gitBranch":"old",)"
             R"("message":{"content":")" + long_prompt + R"("}})",
             R"({"type":"user","timestamp":"2026-01-01T10:00:01Z","isMeta":true,"message":{"content":"meta"}})",
             R"(not json at all)",
             "",
             R"({"type":"assistant","timestamp":"2026-01-01T10:00:05Z","gitBranch":"main","message":{"model":"a",)"
             R"("usage":{"input_tokens":10,"output_tokens":5,"cache_creation_input_tokens":-3,)"
             R"("cache_read_input_tokens":2.5},"content":[{"type":"tool_use"},{"type":"text"},{"type":"tool_use"}]}})",
             R"({"type":"assistant","timestamp":"2026-01-01T10:00:04Z","message":{"model":"b","usage":{"output_tokens":1}}})",
             R"({"type":"user","timestamp":"2026-01-01T10:00:06Z","message":{"content":[{"type":"text","text":"second   ask"}]}})",
             R"({"type":"system","subtype":"Session_End"})",
             R"({"type":"ai-title","aiTitle":"Generated title"})",
             R"({"type":"cost-state","totalCostUSD":2})",
             R"({"type":"last-prompt","leafUuid":"leaf-1"})",
             R"({"type":"last-prompt","leafUuid":"leaf-2"})",
         }));
  // Subagents are looked for in a folder beside the transcript that bears its name without the
  // extension. Of the two files put there only a.jsonl has the right extension, which gives the
  // count of 1 below.
  fs::create_directories(d / "proj/0001-aaaa-bbbb/subagents");
  rt::write_file(d / "proj/0001-aaaa-bbbb/subagents/a.jsonl", "{}\n");
  rt::write_file(d / "proj/0001-aaaa-bbbb/subagents/b.txt", "{}\n");
  // Has to come after the transcript is written, because writing sets the modification time anew.
  set_mtime(t, 1'700'000'000);
  auto s = summarize_claude(t);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "sess-123456789");
  EXPECT_EQ(s->agent, "claude");
  // The first cwd met stays, so "/other" on the second line changes nothing. The branch behaves
  // the other way round: "old" gives way to the later "main".
  EXPECT_EQ(s->cwd, "/w/repo");
  EXPECT_EQ(s->version, "2.0.1");
  EXPECT_EQ(s->git_branch, "main");
  EXPECT_EQ(s->model, "a");  // the later timestamp, not the later line
  // The earliest time stands on the isMeta line, which is no turn. Times are therefore gathered
  // from lines that are not counted, and by their value, not by their place: 10:00:02 comes first
  // in the file.
  EXPECT_EQ(s->created_at, "2026-01-01T10:00:01Z");
  EXPECT_EQ(s->updated_at, "2026-01-01T10:00:06Z");
  EXPECT_EQ(s->human_turns, 2u);
  EXPECT_EQ(s->assistant_turns, 2u);
  // Counts tool_use blocks, not messages: both are in the content of one assistant line.
  EXPECT_EQ(s->tool_uses, 2u);
  // 10 + 5 from the first assistant line and 1 from the second make 16. The -3 and the 2.5 are
  // left out without spoiling the good counts beside them.
  EXPECT_EQ(s->total_tokens, 16u);  // negative and fractional counts are not added
  const std::string collapsed = std::string(300, 'a') + " " + std::string(300, 'b');
  // The collapsed prompt is 300 + 1 + 300 = 601 bytes long and is cut at 400, leaving the 300 a's,
  // the space and 99 b's. Collapsing comes before cutting; the other way round the result would be
  // shorter.
  EXPECT_EQ(s->first_prompt, collapsed.substr(0, 400));
  EXPECT_EQ(s->last_prompt, "second ask");
  EXPECT_EQ(s->title, "Generated title");
  // The generated title goes before the first prompt, which this transcript has as well.
  EXPECT_EQ(s->title_source, TitleSource::Ai);
  EXPECT_EQ(s->cost_usd, 2.0);
  EXPECT_EQ(s->leaf_uuid, "leaf-2");
  // The transcript spells the subtype "Session_End", so the match does not depend on case.
  EXPECT_EQ(s->ended_cleanly, true);
  EXPECT_EQ(s->subagent_count, 1u);
  EXPECT_EQ(s->modified_at, 1'700'000'000'000);
  const std::string js = json::write(to_value(*s));
  // Pins the names and the order of the leading members, which readers of the written JSON can
  // see.
  EXPECT_TRUE(js.starts_with(R"({"id":"sess-123456789","agent":"claude","title":"Generated title","titleSource":"ai",)"))
      << js;

  struct Case {
    std::string body;
    std::string title;
    TitleSource source;
    // True when ended_cleanly must hold no value at all, which is a different answer from false:
    // the transcript says nothing about how the session ended.
    bool ended_absent;
  } titles[] = {
      {lines_claude_sessions({R"({"type":"custom-title","title":""})", R"({"type":"ai-title","aiTitle":"ai"})"}), "Claude 0002-xyz",
       TitleSource::Custom, true},
      {lines_claude_sessions({R"({"type":"custom-title","title":null,"customTitle":"mine"})"}), "mine", TitleSource::Custom, true},
      {lines_claude_sessions({R"({"type":"user","message":{"content":"just one"}})", R"({"type":"system","subtype":"compact"})"}),
       "just one", TitleSource::FirstPrompt, true},
      {lines_claude_sessions({R"({"type":"system","subtype":"hook_exited"})"}), "Claude 0002-xyz", TitleSource::Fallback, false},
  };
  // An empty custom title still claims the source Custom, though the text shown is the fallback
  // made from the id, and the ai-title after it does not step in. A null title passes on to
  // customTitle. Of the system lines, "compact" leaves the ending unknown while "hook_exited"
  // settles it.
  for (const auto& c : titles) {
    // The same path is written over in each round. These bodies name no sessionId, so the id comes
    // from the file name without its extension.
    const fs::path p = d / "proj/0002-xyz.jsonl";
    rt::write_file(p, c.body);
    auto r = summarize_claude(p);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->id, "0002-xyz");
    EXPECT_EQ(r->title, c.title) << c.body;
    EXPECT_EQ(r->title_source, c.source) << c.body;
    EXPECT_EQ(!r->ended_cleanly.has_value(), c.ended_absent) << c.body;
  }
  EXPECT_FALSE(summarize_claude(d / "proj/missing.jsonl"));
}

// Each refused line would leave a mark if any part of it were used: a cwd of its own, or one more
// human turn. The two good lines at the end carry repeated keys and supply every figure checked
// below.
TEST(ClaudeSessions, LinesTheFullParseRefusesAreSkippedWholeAndRepeatedKeysTakeTheLast) {
  rt::TempDir d;
  const fs::path t = d / "proj/0003-bad-lines.jsonl";
  rt::write_file(t, lines_claude_sessions({
                        // Cut short, a lone surrogate, a number out of range and
                        // nesting past the limit, each in a member the summary
                        // does not read: the whole line is passed over.
                        R"({"type":"user","cwd":"/cut","message":{"content":"cut short"})",
                        R"({"type":"user","cwd":"/sur","junk":"\udc00","message":{"content":"surrogate"}})",
                        R"({"type":"user","cwd":"/num","junk":1e999,"message":{"content":"range"}})",
                        R"({"type":"user","cwd":"/deep","junk":)" + std::string(200, '[') + std::string(200, ']') +
                            R"(,"message":{"content":"deep"}})",
                        // Bytes that are not UTF-8, in a string and outside one.
                        "{\"type\":\"user\",\"cwd\":\"/bad\xff\",\"message\":{\"content\":\"bad bytes\"}}",
                        "{\"type\":\"user\",\"message\":{\"content\":\"after\"}}\xC3",
                        // The last of a repeated key counts.
                        R"({"type":"assistant","cwd":"/a","cwd":"/b","type":"user","message":{"content":"kept"}})",
                        R"({"type":"user","type":"assistant","message":{"content":[{"type":"tool_use"}]}})",
                    }));
  auto s = summarize_claude(t);
  ASSERT_TRUE(s);
  // The first cwd met is the one kept, so a refused line read even in part would show here as
  // "/cut", "/sur", "/num", "/deep" or the one with the bad byte. That it is "/b" and not "/a"
  // shows the last of the repeated keys counting.
  EXPECT_EQ(s->cwd, "/b");
  EXPECT_EQ(s->human_turns, 1u);
  EXPECT_EQ(s->first_prompt, "kept");
  // This turn comes from the line whose type is first "user" and then "assistant"; the line before
  // it has them the other way round and is the one human turn.
  EXPECT_EQ(s->assistant_turns, 1u);
  EXPECT_EQ(s->tool_uses, 1u);
}

// One transcript of every kind of line the two readers treat apart: what
// the listing's reading says beside its summary is what the search's own
// reading says, and the summary is the same with or without it.
TEST(ClaudeSessions, OneReadingGivesTheSummaryAndWhatTheSessionSaid) {
  rt::TempDir d;
  const std::string mid(2u << 20, 'm');  // over the listing's 1 MiB, under the search's 4 MiB
  const fs::path t = d / "proj/0004-said.jsonl";
  rt::write_file(
      t, lines_claude_sessions({
             R"({"type":"user","sessionId":"s4","cwd":"/w","timestamp":"t1","message":{"content":"  first prompt  "}})",
             R"({"type":"user","isMeta":true,"message":{"content":"meta, never said"}})",
             R"({"type":"user","message":{"content":"<command-name>/x</command-name>"}})",
             R"({"type":"user","message":{"content":[{"type":"text","text":"as a list"},{"type":"text","text":"second part"}]}})",
             R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"out"}]}})",
             // A line with the tool-result key is passed over by the search
             // unparsed, and still counts for the listing.
             R"({"type":"user","tool_use_id":"t2","message":{"content":"beside a tool key"}})",
             R"({"type":"assistant","timestamp":"t2","message":{"model":"m1","usage":{"input_tokens":3},"content":[{"type":"text","text":"one"},{"type":"tool_use","name":"Grep"},{"type":"text","text":"two"},{"type":"text"},{"type":"text","text":7}]}})",
             R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read"}]}})",
             R"({"type":"assistant","message":{"content":[{"type":"text","text":"   "}]}})",
             R"({"type":"assistant","message":{"content":"not a list"}})",
             R"({"type":"assistant","message":"not an object"})",
             R"({"type":"assistant","timestamp":5,"message":{"content":[{"type":"text","text":"caf\u00e9 \ud83d\ude00"}]}})",
             "   " R"({"type":"user","message":{"content":"padded"}})" "\t",
             R"({"type":"user","message":{"content":"cut short"})",
             "{\"type\":\"user\",\"junk\":\"\xC0\xAF\",\"message\":{\"content\":\"bad bytes\"}}",
             R"({"type":"assistant","message":{"content":"no"},"type":"user","message":{"content":"last key"}})",
             R"({"type":"user","message":{"content":")" + std::string(5000, 'w') + R"("}})",
             R"({"type":"user","message":{"content":"long )" + mid + R"("}})",
             R"({"type":"assistant","message":{"content":[{"type":"text","text":"long )" + mid + R"("}]}})",
             R"({"type":"system","subtype":"session_end"})",
             "[1,2]",
             "",
         }));
  auto alone = summarize_claude(t);
  Said said;
  // Passing a Said only adds an output. The summary has to equal the one made without it, or a
  // listing would change according to whether a search asked for the texts.
  auto both = summarize_claude(t, &said);
  ASSERT_TRUE(alone && both);
  EXPECT_EQ(*both, *alone);
  auto own = read_said(t);
  ASSERT_TRUE(own);
  // Flattens a message to role, time or "-", and the first 40 bytes, so that a failure does not
  // print megabytes. The full texts are compared separately further down.
  auto texts = [](const Said& s) {
    std::vector<std::string> out;
    for (const auto& m : s.msgs) out.push_back(m.role + "|" + m.at.value_or("-") + "|" + m.text.substr(0, 40));
    return out;
  };
  // A user's list yields its first text alone, while an assistant's texts are joined by a blank
  // line and the blocks without a string text are left out. A timestamp that is a number counts as
  // none, hence "-" for the line with 5. Messages with only tool calls or only spaces say nothing
  // and do not appear.
  const std::vector<std::string> want{
      "user|t1|first prompt",
      "user|-|as a list",
      "assistant|t2|one\n\ntwo",
      "assistant|-|café 😀",
      "user|-|padded",
      "user|-|last key",
      "user|-|" + std::string(40, 'w'),
      "user|-|long " + std::string(35, 'm'),
      "assistant|-|long " + std::string(35, 'm'),
  };
  EXPECT_EQ(texts(*own), want);
  EXPECT_EQ(texts(said), want);
  // An ASSERT and not an EXPECT, because the loop below uses one index for both lists.
  ASSERT_EQ(said.msgs.size(), own->msgs.size());
  for (std::size_t i = 0; i < said.msgs.size(); ++i) {
    EXPECT_EQ(said.msgs[i].text, own->msgs[i].text) << i;
    EXPECT_EQ(said.msgs[i].at, own->msgs[i].at) << i;
  }
  // Each text is cut at 4000 bytes. Index 6 is the prompt of 5000 w's, index 7 the one of "long "
  // and 2 MiB of m's.
  EXPECT_EQ(own->msgs[6].text.size(), 4000u);
  EXPECT_EQ(own->msgs[7].text.size(), 4000u);
  struct stat st {};
  ASSERT_EQ(::stat(t.c_str(), &st), 0);
  // The reading carries the size and time of the file it was made from. The sink compares these
  // two later to tell whether the file is still the same.
  EXPECT_EQ(said.size, static_cast<std::uint64_t>(st.st_size));
  EXPECT_EQ(said.mtime_ms, alone->modified_at);
  EXPECT_EQ(own->size, said.size);
  EXPECT_EQ(own->mtime_ms, said.mtime_ms);
  // The listing's own figures: the long lines and the quoting prompt count
  // only as far as the listing reads them.
  EXPECT_EQ(alone->human_turns, 6u);
  // The six are the line with m1, the one calling Read, the blank text, the content that is no
  // list, the message that is no object, and the one with the numeric timestamp. An odd or empty
  // message is still a turn; the 2 MiB line is over the listing's limit and is not.
  EXPECT_EQ(alone->assistant_turns, 6u);
  EXPECT_EQ(alone->tool_uses, 2u);
  EXPECT_FALSE(read_said(d / "proj/missing.jsonl"));

  // The sink hands a reading back only for the file as it was read, once,
  // and keeps nothing past its cap.
  SaidSink sink(3 * 4000);
  // The three long texts alone come to at least 12000 bytes, which is the whole cap, and the six
  // short ones take the reading past it. It is dropped as a whole, not trimmed to fit.
  sink.keep("a", *own);  // over the cap: dropped
  EXPECT_FALSE(sink.take("a", own->mtime_ms, own->size));
  Said small{10, 20, {SaidMsg{"user", std::nullopt, "hi"}}};
  sink.keep("b", small);
  // A wrong time or a wrong size gives nothing, but neither miss throws the reading away: the
  // third call, with both right, still gets it.
  EXPECT_FALSE(sink.take("b", 11, 20));
  EXPECT_FALSE(sink.take("b", 10, 21));
  auto back = sink.take("b", 10, 20);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->msgs.at(0).text, "hi");
  // Taking a reading removes it, so the same arguments that worked a moment ago now find nothing.
  EXPECT_FALSE(sink.take("b", 10, 20));
  sink.keep("c", small);
  sink.clear();
  EXPECT_FALSE(sink.take("c", 10, 20));

  // A scan with a sink keeps what each file it read said, under its row's path.
  SaidSink from_scan(1u << 30);
  // The temporary folder itself is the root, so "proj" is the one folder level below it where
  // transcripts are looked for. No cache path is given, so the summary can only come from reading
  // the file.
  auto idx = scan_claude(d / "", std::nullopt, &from_scan);
  ASSERT_EQ(idx.rows.size(), 1u);
  auto kept = from_scan.take(idx.rows[0].file_path, idx.rows[0].modified_at, said.size);
  ASSERT_TRUE(kept);
  EXPECT_EQ(texts(*kept), want);
}

TEST(ClaudeSessions, ScanFindsOneLevelOfTranscriptsNewestFirst) {
  rt::TempDir d;
  // A root that cannot be listed is reported as one error in its own entry; the scan still returns
  // an index.
  EXPECT_EQ(scan_claude(d / "nope").roots.at(0).errors, 1u);
  const fs::path root = d / "projects";
  rt::write_file(root / "a/old.jsonl", R"({"sessionId":"old"})" "\n");
  rt::write_file(root / "b/new.jsonl", R"({"sessionId":"new"})" "\n");
  rt::write_file(root / "b/deeper/x.jsonl", R"({"sessionId":"deeper"})" "\n");
  rt::write_file(root / "b/notes.txt", "x\n");
  rt::write_file(root / "top.jsonl", R"({"sessionId":"top"})" "\n");
  // Both the link and the FIFO bear the right extension at the right depth, so only their file
  // type can rule them out. The link would give "new" a second time, and opening the FIFO could
  // block for want of a writer.
  fs::create_symlink(root / "b/new.jsonl", root / "a/link.jsonl");
  ASSERT_EQ(::mkfifo((root / "a/fifo.jsonl").c_str(), 0600), 0);
  // The files are written within moments of each other, so the order is only certain once their
  // times are set well apart.
  set_mtime(root / "a/old.jsonl", 1'600'000'000);
  set_mtime(root / "b/new.jsonl", 1'700'000'000);
  auto idx = scan_claude(root);
  ASSERT_EQ(idx.rows.size(), 2u);
  EXPECT_EQ(idx.rows[0].id, "new");
  EXPECT_EQ(idx.rows[1].id, "old");
  EXPECT_EQ(idx.roots.at(0).files, 2u);
  // What is passed over on purpose, such as the link, the FIFO and the deeper folder, is not
  // counted as an error.
  EXPECT_EQ(idx.roots.at(0).errors, 0u);
}

TEST(ClaudeSessions, TranscriptReaderNeverWaitsOnAFifoAndSkipsLongLines) {
  rt::TempDir d;
  ASSERT_EQ(::mkfifo((d / "t.jsonl").c_str(), 0600), 0);
  int calls = 0;
  // No process has the FIFO open for writing, so a plain blocking open would hang the test here.
  // The reader returns false and never calls back. Returning true from the callback, as these all
  // do, lets the reading go on.
  EXPECT_FALSE(transcript::for_each_line(d / "t.jsonl", [&](std::string_view) { return ++calls, true; }));
  EXPECT_EQ(calls, 0);

  // With a limit of 50 the line of 100 x's is left out and the reader picks up again right after
  // its line feed. "last" has no line feed behind it and is still delivered.
  rt::write_file(d / "long.jsonl", "a\n" + std::string(100, 'x') + "\nb\nlast");
  std::vector<std::string> got;
  transcript::ReadOptions small;
  small.max_line = 50;
  EXPECT_TRUE(transcript::for_each_line(
      d / "long.jsonl", [&](std::string_view l) { return got.emplace_back(l), true; }, small));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "last"}));

  // Lines across the reader's 64 KiB reads, long ones among them, an empty one, no final line feed.
  std::vector<std::string> lines;
  // The first line and its line feed fill 65531 bytes, so the 10-byte line after it runs across
  // the 65536 mark. 70000 and 140000 need more than one read, and 65536 is exactly one. Each line
  // has its own letter, from a to j, so a piece joined to the wrong line would show.
  for (std::size_t len : {65530u, 10u, 0u, 70000u, 3u, 140000u, 65536u, 1u, 39999u, 7u})
    lines.push_back(std::string(len, static_cast<char>('a' + lines.size())));
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) body += lines[i] + (i + 1 < lines.size() ? "\n" : "");
  rt::write_file(d / "wide.jsonl", body);
  // Under 1 MiB all ten lines come through. Under 40000 the lines of 65530, 70000, 140000 and
  // 65536 bytes go and six remain, the one of 39999 just inside the limit and the empty one among
  // them.
  for (std::size_t cap : {std::size_t{1} << 20, std::size_t{40000}}) {
    std::vector<std::string> want, read;
    for (const auto& l : lines)
      if (l.size() <= cap) want.push_back(l);
    transcript::ReadOptions o;
    o.max_line = cap;
    EXPECT_TRUE(transcript::for_each_line(
        d / "wide.jsonl", [&](std::string_view l) { return read.emplace_back(l), true; }, o));
    EXPECT_EQ(read, want) << "max_line " << cap;
  }

  fs::create_symlink(d / "long.jsonl", d / "link.jsonl");
  transcript::ReadOptions no_links;
  no_links.no_links = true;
  EXPECT_FALSE(transcript::for_each_line(d / "link.jsonl", [](std::string_view) { return true; }, no_links));
  EXPECT_TRUE(transcript::for_each_line(d / "link.jsonl", [](std::string_view) { return true; }));
}

TEST(ClaudeSessions, CodexRollouts) {
  rt::TempDir d;
  const fs::path root = d / "sessions";
  const std::string id = "0a1b2c3d-1111-2222-3333-444455556666";
  const std::string body = lines_claude_sessions({
      R"({"timestamp":"2026-02-01T00:00:03Z","type":"session_meta","payload":{"id":"sess_ok","timestamp":"2026-02-01T00:00:00Z",)"
      R"("cwd":"/w/repo","cli_version":"0.9","git":{"branch":"dev"},"base_instructions":{"provenance":{"model":"gpt-x"}}}})",
      R"({"timestamp":"2026-02-01T00:00:04Z","type":"event_msg","payload":{"type":"user_message","message":"<environment_context>x</environment_context>"}})",
      R"({"timestamp":"2026-02-01T00:00:05Z","type":"event_msg","payload":{"type":"user_message","message":"fix   the\nparser"}})",
      R"({"timestamp":"2026-02-01T00:00:06Z","type":"response_item","payload":{"type":"function_call","name":"shell"}})",
      R"({"timestamp":"2026-02-01T00:00:09Z","type":"response_item","payload":{"type":"message","content":"x"}})",
      R"({"timestamp":"2026-02-01T00:00:07Z","type":"event_msg","payload":{"type":"agent_message","message":"done"}})",
      R"({"timestamp":"2026-02-01T00:00:08Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":1234}}}})",
  });
  // The file name carries a UUID while the session_meta line says "sess_ok", so the id checked
  // below shows that the line goes before the name.
  const fs::path plain = root / ("2026/02/01/rollout-2026-02-01T00-00-00-" + id + ".jsonl");
  rt::write_file(plain, body);
  auto s = summarize_codex(plain);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "sess_ok");
  EXPECT_EQ(s->agent, "codex");
  EXPECT_EQ(s->cwd, "/w/repo");
  EXPECT_EQ(s->git_branch, "dev");
  EXPECT_EQ(s->version, "0.9");
  EXPECT_EQ(s->model, "gpt-x");
  // This is the time inside the meta payload, not the one on the line around it, which is three
  // seconds later.
  EXPECT_EQ(s->created_at, "2026-02-01T00:00:00Z");
  EXPECT_EQ(s->updated_at, "2026-02-01T00:00:08Z");  // the skipped response line adds nothing
  // The first user_message holds only injected context. It is neither a turn nor a title, so the
  // title comes from the second one.
  EXPECT_EQ(s->human_turns, 1u);
  EXPECT_EQ(s->assistant_turns, 1u);
  EXPECT_EQ(s->tool_uses, 1u);
  EXPECT_EQ(s->total_tokens, 1234u);
  EXPECT_EQ(s->title, "fix the parser");
  EXPECT_EQ(s->title_source, TitleSource::FirstPrompt);

  // The same rollout compressed reads the same (bar its path).
  const fs::path zst = root / ("2026/02/02/rollout-2026-02-02T00-00-00-" + id + ".jsonl.zst");
  // The zstd command writes the next file itself, so its folder has to exist beforehand. The test
  // needs that command to be installed.
  fs::create_directories(zst.parent_path());
  ASSERT_EQ(std::system(("zstd -q -o '" + zst.string() + "' '" + plain.string() + "'").c_str()), 0);
  auto z = summarize_codex(zst);
  ASSERT_TRUE(z);
  // Path and time belong to the file and not to its content, so they are made equal before the two
  // summaries are compared member by member.
  z->file_path = s->file_path;
  z->modified_at = s->modified_at;
  EXPECT_EQ(*z, *s);

  // Ids: a bad meta id falls back to the file name's; with neither the file fails.
  struct Case {
    std::string name, body;
    std::optional<std::string> id;
  } ids[] = {
      {"rollout-2025-01-02T03-04-05-" + id + ".jsonl", "", id},
      {"rollout-2025-01-02T03-04-05-" + id + ".jsonl",
       R"({"type":"session_meta","payload":{"id":"has space"}})" "\n", id},
      {"rollout-bad.name.jsonl", R"({"type":"session_meta","payload":{"id":"a.b"}})" "\n", std::nullopt},
  };
  // The empty file and the id with a space both fall back to the UUID at the end of the file name.
  // In the last case both candidates contain a dot, which an id may not, so there is no summary at
  // all.
  for (const auto& c : ids) {
    const fs::path p = d / "one" / c.name;
    rt::write_file(p, c.body);
    auto r = summarize_codex(p);
    EXPECT_EQ(r ? std::optional(r->id) : std::nullopt, c.id) << c.name;
    if (r && c.body.empty()) {
      // The fallback title uses only the first eight characters of the id, 0a1b2c3d.
      EXPECT_EQ(r->title, "Codex 0a1b2c3d");
    }
  }

  // The scan: five levels deep found, six not; one row per session id, the newest file's.
  rt::write_file(root / "1/2/3/4/5/rollout-x-deep5.jsonl", R"({"type":"session_meta","payload":{"id":"deep5"}})" "\n");
  rt::write_file(root / "1/2/3/4/5/6/rollout-x-deep6.jsonl", R"({"type":"session_meta","payload":{"id":"deep6"}})" "\n");
  rt::write_file(root / "notes.jsonl", "{}\n");
  // Both files carry the id sess_ok, and the compressed one is made 100 seconds newer, so its row
  // is the one that stays. deep5 keeps the time of its writing just now and therefore sorts first.
  set_mtime(plain, 1'700'000'000);
  set_mtime(zst, 1'700'000'100);
  auto idx = scan_codex(root);
  std::vector<std::string> got;
  for (const auto& r : idx.rows) got.push_back(r.id + (r.file_path.ends_with(".zst") ? "(zst)" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"deep5", "sess_ok(zst)"}));
  // Counts files and not rows: the plain rollout, its compressed twin and deep5. notes.jsonl does
  // not have a rollout's name and deep6 lies too deep.
  EXPECT_EQ(idx.roots.at(0).files, 3u);
  EXPECT_EQ(idx.roots.at(0).errors, 0u);
}

// Rollout lines read as the full parse reads them: a line that does not
// parse is passed over whole, whatever member holds the fault; a repeated
// key counts with its last value; bytes that are not UTF-8 are read as
// replacement characters first.
TEST(ClaudeSessions, CodexLinesTheFullParseRefusesAndRepeatedKeys) {
  rt::TempDir d;
  const fs::path p = d / "rollout-2026-03-01T00-00-00-0a1b2c3d-1111-2222-3333-444455556666.jsonl";
  rt::write_file(
      p, lines_claude_sessions({
             R"({"type":"session_meta","payload":{"id":"first","id":"codex_1","cwd":7,"cwd":"/w","git":"main","model":{"x":1},"base_instructions":{"provenance":{"model":"gpt-b"}},"timestamp":""}})",
             R"({"type":"session_meta","payload":{"cli_version":"1.0","git":{"branch":"late"}}})",
             R"({"timestamp":"2026-03-01T00:00:02Z","type":"event_msg","payload":{"type":"user_message","message":"first   words"}})",
             // Not parsed: a bad escape, a lone surrogate, nesting past the
             // limit, a cut line, text after the object.
             R"({"timestamp":"2026-03-01T00:00:09Z","type":"event_msg","junk":"\q","payload":{"type":"agent_message"}})",
             R"({"type":"event_msg","payload":{"type":"agent_message","junk":"\udc00"}})",
             R"({"type":"event_msg","payload":{"type":"agent_message","junk":)" + std::string(200, '[') +
                 std::string(200, ']') + "}}",
             R"({"type":"event_msg","payload":{"type":"agent_message"})",
             R"({"type":"event_msg","payload":{"type":"agent_message"}} x)",
             // Bytes that are not UTF-8: inside a string they read as U+FFFD, outside one the line fails.
             "{\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\",\"message\":\"caf\xE9 bytes\"}}",
             "{\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\"}}\xFF",
             // The last "type" counts, at either level.
             R"({"type":"session_meta","type":"event_msg","payload":{"type":"token_count","type":"agent_message"}})",
             R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":-5}}}})",
             R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":77,"total_tokens":88}}}})",
             R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":1.5}}}})",
             R"({"type":"event_msg","payload":"not an object"})",
             R"({"type":"response_item","payload":{"type":"custom_tool_call"}})",
             R"({"type":"response_item","payload":{"type":"_call"}})",
             "[]",
         }));
  auto s = summarize_codex(p);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "codex_1");
  EXPECT_EQ(s->cwd, "/w");
  // In the first meta line "git" is a string and not an object, so it gives no branch. The second
  // meta line fills in what the first left open, the branch and the version, without disturbing
  // the id and cwd already found.
  EXPECT_EQ(s->git_branch, "late");
  EXPECT_EQ(s->version, "1.0");
  // A "model" that is an object is passed over in favour of the name under
  // base_instructions.provenance.
  EXPECT_EQ(s->model, "gpt-b");
  // The empty timestamp in the meta payload counts as none, so the first usable time is that of
  // the first prompt. The 00:00:09 stands on a line that does not parse and must not reach
  // updated_at either.
  EXPECT_EQ(s->created_at, "2026-03-01T00:00:02Z");
  EXPECT_EQ(s->updated_at, "2026-03-01T00:00:02Z");
  EXPECT_EQ(s->human_turns, 2u);
  // The single byte E9 becomes the three bytes EF BF BD, which are U+FFFD in UTF-8. The line stays
  // valid because the byte lies inside a string.
  EXPECT_EQ(s->last_prompt, "caf\xEF\xBF\xBD bytes");
  EXPECT_EQ(s->title, "first words");
  EXPECT_EQ(s->assistant_turns, 1u);
  // The negative and the fractional total leave the figure alone, so 88, the last of the repeated
  // keys, is still there after the 1.5 that follows it.
  EXPECT_EQ(s->total_tokens, 88u);
  // custom_tool_call and the bare _call both count, so a change to how call types are matched has
  // to go on taking both.
  EXPECT_EQ(s->tool_uses, 2u);
}

TEST(ClaudeSessions, ListingIsKeptTenSecondsAndFindLooksThere) {
  rt::TempDir d;
  // Both roots are pointed into the temporary folder; otherwise the listing would take in the real
  // sessions of whoever runs the tests.
  rt::ScopedEnv claude("REZ_CLAUDE_PROJECTS_DIR", (d / "cc").string());
  rt::ScopedEnv codex("REZ_CODEX_SESSIONS_DIR", (d / "codex").string());
  ManualWall wall;
  // The listing is kept for the whole process and not per test, so one left behind under another
  // clock or other folders has to go before the first call.
  forget_listing();
  rt::write_file(d / "cc/p/s1.jsonl", R"({"sessionId":"s1","cwd":"/w"})" "\n");
  rt::write_file(d / "codex/rollout-x-c1.jsonl", R"({"type":"session_meta","payload":{"id":"c1"}})" "\n");
  auto first = list_sessions();
  ASSERT_EQ(first.rows.size(), 2u);
  // The Claude row stands ahead of the Codex one, though the Codex file was written after it.
  EXPECT_EQ(first.rows[0].id, "s1");
  EXPECT_EQ(first.rows[1].id, "c1");
  EXPECT_EQ(first.scanned, 2u);

  rt::write_file(d / "cc/p/s2.jsonl", R"({"sessionId":"s2"})" "\n");
  // One millisecond short of the limit: the kept listing still answers, so s2 is missing from it
  // and both rows count as cached.
  wall.now += kFreshMs - 1;
  auto again = list_sessions();
  EXPECT_EQ(again.rows.size(), 2u);
  EXPECT_EQ(again.cached, 2u);
  // A session begun after the kept listing was made is found by a new
  // scan, though the listing itself is answered from memory until it is
  // 10 s old.
  ASSERT_TRUE(find_session("s2"));
  // The clock has not moved, yet there are three rows now: the scan that looked for s2 also
  // renewed the kept listing.
  EXPECT_EQ(list_sessions().rows.size(), 3u);
  rt::write_file(d / "codex/rollout-y-c2.jsonl", R"({"type":"session_meta","payload":{"id":"c2"}})" "\n");
  // Still the same millisecond as the scan that found s2, and c2 is found all the same. A fresh
  // look at the Claude folder does not hold back one at the Codex folder.
  ASSERT_TRUE(find_session("c2"));
  ASSERT_TRUE(find_other("c2"));
  // Within a second of a scan a miss scans no more; a second later it does.
  rt::write_file(d / "cc/p/s5.jsonl", R"({"sessionId":"s5"})" "\n");
  // The file is there, but its folder was scanned at this very clock reading, so the miss is
  // answered from memory. This keeps repeated questions for unknown ids from scanning the disk
  // each time.
  EXPECT_FALSE(find_session("s5"));
  EXPECT_FALSE(find_session("nobody"));
  // A wait of exactly kRelookMs is enough for the next miss to scan again.
  wall.now += kRelookMs;
  EXPECT_TRUE(find_session("s5"));
  ASSERT_TRUE(find_session("c1"));
  EXPECT_EQ(find_session("s1")->cwd, "/w");

  wall.now += 1;
  ASSERT_TRUE(find_session("s2"));
  fs::remove(d / "cc/p/s1.jsonl");
  EXPECT_TRUE(find_session("s1"));  // a kept row is answered whatever its age
  // The argument forces a scan even though the listing is fresh. Of the five sessions s1 is gone
  // from the disk, which leaves s2, s5, c1 and c2.
  EXPECT_EQ(list_sessions(true).rows.size(), 4u);
  EXPECT_FALSE(find_session("s1") && find_session("s1")->file_path.empty());
  // The kept rows point into a folder that is about to be deleted and are dated by the manual
  // clock, so they must not outlive this test.
  forget_listing();
}

TEST(ClaudeSessions, ProjectOfAFolder) {
  // Each root is a project, the worktree's name if it is one, and a path. "inner" and "twin"
  // differ only by a trailing slash and count as equally long, so the first listed wins. The blank
  // path must match nothing.
  const std::vector<ProjectRoot> roots = {
      {"outer", std::nullopt, "/r/outer"},
      {"inner", std::nullopt, "/r/outer/inner/"},
      {"twin", std::nullopt, "/r/outer/inner"},
      {"wt", std::string("feat"), "/r/wt/feat"},
      {"empty", std::nullopt, "  "},
  };
  struct Case {
    std::string cwd;
    std::optional<ProjectMatch> want;
  } cases[] = {
      {"/r/outer", ProjectMatch{"outer", std::nullopt}},
      {"/r/outer/src/", ProjectMatch{"outer", std::nullopt}},
      {"/r/outer/inner/x", ProjectMatch{"inner", std::nullopt}},  // longest, first of equal length
      {"/r/outerx", std::nullopt},
      {"/r/wt/feat/a", ProjectMatch{"wt", std::string("feat")}},
      {"/elsewhere", std::nullopt},
  };
  // A root matches only up to a folder boundary: "/r/outerx" begins with "/r/outer" but is not
  // inside it. A trailing slash on the cwd makes no difference.
  for (const auto& c : cases) EXPECT_EQ(project_for_cwd(c.cwd, roots), c.want) << c.cwd;

  // Real projects: one whose repository lives elsewhere with a second worktree.
  rt::TempDir d;
  const fs::path root = d / "root";
  const fs::path repo = d / "code/repo";
  fs::create_directories(repo);
  const std::string git = "git -C '" + repo.string() + "' ";
  // A worktree needs a commit to check out, which the empty one provides. The name and address are
  // given on the command line so that the commit does not depend on the git settings of the
  // machine. git names the new branch after the last part of the path, feat.
  ASSERT_EQ(std::system((git + "init -q && " + git + "-c user.email=a@b -c user.name=a commit -q --allow-empty -m i && " +
                         git + "worktree add -q '" + (d / "code/feat").string() + "' 2>/dev/null")
                            .c_str()),
            0);
  rt::write_file(root / "p1/project.json", R"({"meta":{"id":"p1","title":"P1","repo":")" + repo.string() + R"("}})");
  rt::write_file(root / "p2/project.json", R"({"meta":{"id":"p2","title":"P2"}})");
  const auto found = project_roots(root);
  // The temporary folder may itself lie behind a symbolic link, while git lists worktrees by their
  // resolved paths, so the folders asked about are built from the resolved path too.
  const std::string canon = fs::canonical(d.path()).string();
  // The src folder is never created: matching works on the path alone. The main checkout gives no
  // worktree name, the added one gives "feat".
  EXPECT_EQ(project_for_cwd(canon + "/code/repo/src", found), (ProjectMatch{"p1", std::nullopt}));
  EXPECT_EQ(project_for_cwd(canon + "/code/feat/src", found), (ProjectMatch{"p1", std::string("feat")}));
  // p2 names no repository in its project.json, so the repo folder inside the project counts as
  // its own.
  EXPECT_EQ(project_for_cwd((root / "p2/repo").string(), found), (ProjectMatch{"p2", std::nullopt}));
  EXPECT_EQ(project_for_cwd((root / "p1").string(), found), (ProjectMatch{"p1", std::nullopt}));
}

TEST(ClaudeSessions, CacheFileIsWhereTheVariableOrTheHooksFolderSays) {
  rt::TempDir d;
  {
    // Lives only to the end of this block, so the variable is put back before the second half sets
    // it again.
    rt::ScopedEnv cache("REZ_CLAUDE_SESSIONS_CACHE", (d / "c/idx.json").string());
    EXPECT_EQ(cache_path(), d / "c/idx.json");
    EXPECT_EQ(cache_sibling("codex-index.json"), d / "c/codex-index.json");
  }
  // A value of spaces counts as not set, which lets the hooks folder decide. The cache then goes
  // into a claude-sessions folder next to that folder, not inside it.
  rt::ScopedEnv blank("REZ_CLAUDE_SESSIONS_CACHE", "  ");
  rt::ScopedEnv hooks("REZ_AGENT_HOOKS_DIR", (d / "cfg/agent-hooks").string());
  EXPECT_EQ(cache_path(), d / "cfg/claude-sessions/index.json");
}

TEST(ClaudeSessions, ScansReuseCachedSummariesOfUnchangedFiles) {
  rt::TempDir d;
  const fs::path cache = d / "cache/index.json";
  rt::write_file(d / "cc/p/s1.jsonl", R"({"sessionId":"s1","cwd":"/w"})" "\n");
  rt::write_file(d / "cc/p/s2.jsonl", R"({"sessionId":"s2"})" "\n");
  set_mtime(d / "cc/p/s1.jsonl", 1'700'000'000);
  set_mtime(d / "cc/p/s2.jsonl", 1'700'000'100);
  auto first = scan_claude(d / "cc", cache);
  EXPECT_EQ(first.scanned, 2u);
  EXPECT_EQ(first.cached, 0u);
  auto loaded = load_index(cache);
  ASSERT_EQ(loaded.size(), 2u);
  const std::string k1 = (d / "cc/p/s1.jsonl").string();
  // The stamp is kept in milliseconds under the full path of the transcript. It and the size
  // decide whether an entry is still good.
  EXPECT_EQ(loaded.at(k1).mtime_ms, 1'700'000'000'000);
  EXPECT_EQ(loaded.at(k1).summary.cwd, "/w");
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  // The index holds text from people's prompts, so only its owner may read or write it. The mask
  // takes off the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A planted summary under a matching stamp is answered without reading.
  loaded.at(k1).summary.title = "planted";
  // The transcript itself never contains "planted", so finding that title after the next scan
  // proves the row came from the index.
  save_index(cache, loaded);
  auto second = scan_claude(d / "cc", cache);
  EXPECT_EQ(second.scanned, 0u);
  EXPECT_EQ(second.cached, 2u);
  // s2 is 100 seconds newer and comes first, which puts s1 at index 1.
  EXPECT_EQ(second.rows.at(1).title, "planted");

  // Same time, new size: read again. A removed file leaves the cache.
  rt::write_file(d / "cc/p/s1.jsonl", R"({"sessionId":"s1","cwd":"/w2"})" "\n");
  // Puts back the time the index knows. The new cwd makes the file one byte longer, so the size
  // alone has to give the change away.
  set_mtime(d / "cc/p/s1.jsonl", 1'700'000'000);
  fs::remove(d / "cc/p/s2.jsonl");
  auto third = scan_claude(d / "cc", cache);
  EXPECT_EQ(third.scanned, 1u);
  ASSERT_EQ(third.rows.size(), 1u);
  EXPECT_EQ(third.rows[0].cwd, "/w2");
  // The index is written from the files found in this scan, so the entry of the removed s2 does
  // not pile up in it.
  EXPECT_EQ(load_index(cache).size(), 1u);

  // One entry of the wrong form: no cache at all, every file read again.
  rt::write_file(cache, "{\"" + k1 + R"(":{"mtime_ms":1700000000000,"size":-1,"summary":{}}})");
  // One negative size is enough to refuse the whole index, not just its entry. That costs no more
  // than a new reading, as the scan on the next line shows.
  EXPECT_TRUE(load_index(cache).empty());
  EXPECT_EQ(scan_claude(d / "cc", cache).scanned, 1u);
  for (std::string bad : {"not json", "[]", ""}) {
    rt::write_file(cache, bad);
    EXPECT_TRUE(load_index(cache).empty()) << bad;
  }
  ASSERT_EQ(::mkfifo((d / "fifo.json").c_str(), 0600), 0);
  EXPECT_TRUE(load_index(d / "fifo.json").empty());  // never waits on a FIFO
}

TEST(ClaudeSessions, CodexScanKeepsItsOwnCache) {
  rt::TempDir d;
  const fs::path cache = d / "codex-index.json";
  rt::write_file(d / "codex/2026/rollout-x-c1.jsonl", R"({"type":"session_meta","payload":{"id":"c1"}})" "\n");
  // The first scan reads the rollout and writes the index; the second gets the same row from it
  // with nothing read.
  EXPECT_EQ(scan_codex(d / "codex", cache).scanned, 1u);
  auto again = scan_codex(d / "codex", cache);
  EXPECT_EQ(again.scanned, 0u);
  EXPECT_EQ(again.cached, 1u);
  ASSERT_EQ(again.rows.size(), 1u);
  EXPECT_EQ(again.rows[0].id, "c1");
}
