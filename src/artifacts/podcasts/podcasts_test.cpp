// The podcast store on real files, the texts an engine is given, and the
// engines against stand-in programs (real child processes): the speech
// home's interpreter writes a real WAV, the NotebookLM tool is a shell
// script that logs its arguments and answers in the tool's line protocol.
#include "artifacts/podcasts/podcasts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "artifacts/narration/narration.hpp"
#include "artifacts/tts/shipped_voice.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/testing/testing.hpp"
#include "memory/memory/store.hpp"
#include "project/project_state/state_doc.hpp"
#include "service/runtime/blocking.hpp"
#include "v2/project_records/records.hpp"

namespace rez::podcasts {
namespace {

using rez::testing::read_file;
using rez::testing::write_file;

// The blocks are chosen for what later tests count: b2 and b4 are the two tasks behind "1 of 2
// actions", b3 is the check that the second speaker reads, and the text block b1 is expected in
// the long walkthrough. Changing one shifts those expected texts.
constexpr const char* kBlink = R"j({"meta":{"id":"blink","title":"Blink","domain":"electronics","difficulty":"easy"},
 "parts":[{"sku":"led","label":"LED","qty":2}],
 "steps":[
  {"id":"s1","title":"Wire the LED","blocks":[
    {"id":"b1","type":"text","text":"Use a resistor"},
    {"id":"b2","type":"task","text":"Push the LED into row 10"},
    {"id":"b3","type":"check","text":"the LED lights"}]},
  {"id":"s2","title":"Upload","blocks":[{"id":"b4","type":"task","text":"Press upload"}]}]})j";

// Logs its arguments; FAKE_DIR/mode says how it ends. While it runs for an
// output file, a marker says so; a second run for the same file notes it.
constexpr const char* kSynth = R"sh(#!/bin/sh
shift
printf '%s\n' "$*" >> "$FAKE_DIR/synth.log"
out=""
while [ $# -gt 0 ]; do [ "$1" = "--out" ] && out="$2"; shift; done
mark="$FAKE_DIR/running/$(basename "$out")"
[ -e "$mark" ] && echo "$out" >> "$FAKE_DIR/overlap"
touch "$mark"
mode=$(cat "$FAKE_DIR/mode")
case "$mode" in
  silent) rm -f "$mark"; exit 1 ;;
  blank) printf 'first trouble\n   \n\n' >&2; rm -f "$mark"; exit 3 ;;
esac
sleep "$mode"
/usr/bin/python3 - "$out" <<'PY'
import sys, wave
w = wave.open(sys.argv[1], "wb")
w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
w.writeframes(b"\x01\x00" * 1600)
w.close()
PY
rm -f "$mark"
echo '{"lines":7,"seconds":0.1}'
)sh";

// The NotebookLM tool's Python: logs its arguments and environment, then
// prints progress and result lines.
constexpr const char* kTool = R"sh(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_DIR/tool.args"
printf 'CLI=%s MACHINE=%s\n' "$NOTEBOOKLM_CLI" "${MACHINE_TOKEN:-none}" > "$FAKE_DIR/tool.env"
echo 'not json'
echo '{"stage":"notebook","detail":"made the notebook","notebookId":"nb-7"}'
echo '{"ok":true,"audio":"/somewhere/else/ep.mp3"}'
echo '{"ok":true,"bytes":-1,"sourcesFailed":["http://b"]}'
)sh";

class Podcasts : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "root/blink");
    write_file(tmp / "root/blink/project.json", kBlink);
    fs::create_directories(tmp / "tts/bin");
    fs::create_directories(tmp / "running");
    make(tmp / "tts/bin/python", kSynth);
    write_file(tmp / "synth.py", "#\n");
    write_file(tmp / "mode", "0");
    set("FAKE_DIR", tmp.path().string());
    set("REZ_TTS_HOME", (tmp / "tts").string());
    set("REZ_TTS_SCRIPT", (tmp / "synth.py").string());
    set("HOME", (tmp / "home").string());
    // A key or tool path set in the shell that runs the tests would change which error an engine
    // reports, so these four start out unset.
    for (const char* v : {"GEMINI_API_KEY", "REZ_NOTEBOOKLM_CLI", "REZ_PODCAST_SCRIPT", "REZ_GEMINI_SCRIPT"}) unset(v);
  }
  void TearDown() override {
    // An empty optional means the variable did not exist before, so it is unset again instead of
    // being set to an empty text.
    for (auto& [k, v] : saved) v ? env::set_process(k.c_str(), v->c_str()) : env::unset_process(k.c_str());
  }
  // The file is started as a child process, so it needs the execute bits as well as its text.
  static void make(const fs::path& p, const std::string& body) {
    write_file(p, body);
    ::chmod(p.c_str(), 0755);
  }
  void set(const std::string& k, const std::string& v) {
    // The old value has to be taken before the change, or TearDown would restore the test's own
    // value.
    remember(k);
    env::set_process(k.c_str(), v.c_str());
  }
  void unset(const std::string& k) {
    remember(k);
    env::unset_process(k.c_str());
  }
  void remember(const std::string& k) {
    // Only the first change of a variable is kept. SetUp sets REZ_TTS_SCRIPT and the espeak test
    // sets it again; without this line the second call would save the temporary path as if it were
    // the original.
    if (saved.count(k)) return;
    auto v = env::text(k.c_str());
    saved[k] = v;
  }
  fs::path root() const { return tmp / "root"; }
  Podcast make_record(std::string engine, std::string kind = "walkthrough") {
    Podcast p;
    p.title = "T";
    p.prompt = "say it";
    p.format = "brief";
    p.length = "default";
    p.kind = std::move(kind);
    p.engine = std::move(engine);
    p.sources = {{"url", "http://a", "http://a", true}, {"url", "http://b", "http://b", true}};
    auto made = create(root(), "blink", p);
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return made ? *made : p;
  }

  rez::testing::TempDir tmp;
  // The value of each changed variable before the test, by name; an empty optional stands for one
  // that was not set.
  std::map<std::string, std::optional<std::string>> saved;
};

TEST_F(Podcasts, RecordsReadWithTheirDefaultsAndRefuseBadValues) {
  // The text leaves out kind, engine and the source's used flag, and gives a null reference, so
  // the checks below see the defaults and not stored values.
  auto p = json::read<Podcast>(
      R"({"id":"pod-1","title":"t","prompt":"p","format":"f","length":"l","status":"ready","createdAt":"c",
          "sources":[{"kind":"url","label":"u","reference":null}]})");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->kind, "general");
  EXPECT_EQ(p->engine, "notebooklm");
  EXPECT_TRUE(p->sources[0].used);
  EXPECT_FALSE(p->sources[0].reference);
  // Fields come out in the order in which the record declares them, not the order of the input:
  // kind and engine move ahead of status, and sources ahead of createdAt. The empty optional
  // fields and the null reference are left out altogether.
  EXPECT_EQ(json::to_json(*p),
            R"({"id":"pod-1","title":"t","prompt":"p","format":"f","length":"l","kind":"general","engine":"notebooklm",)"
            R"("status":"ready","sources":[{"kind":"url","label":"u","used":true}],"createdAt":"c"})");
  // Status words match by exact case, and bytes has to be a whole number that is not negative.
  for (const char* bad : {R"("status":"Ready")", R"("status":"ready","bytes":-1)", R"("status":"ready","bytes":1.5)"}) {
    const std::string text = std::string(R"({"id":"x","title":"t","prompt":"p","format":"f","length":"l",)") + bad +
                             R"(,"createdAt":"c","sources":[]})";
    EXPECT_FALSE(json::read<Podcast>(text)) << bad;
  }
}

TEST_F(Podcasts, StoreIdsListsUpdatesAndAudioNames) {
  const Podcast a = make_record("local");
  const Podcast b = make_record("local");
  // Four characters of "pod-" and fourteen digits of the creation time, from the year down to the
  // second, make eighteen.
  ASSERT_EQ(a.id.size(), 18u);
  // Two creations within one second give the same stamp, and the second takes "-2"; if the clock
  // moved on between them, the second has a plain id of its own. Both outcomes are right, so the
  // test takes either.
  EXPECT_TRUE(b.id == a.id + "-2" || b.id.size() == 18u) << b.id;
  for (const char* bad : {"", "a/b", "..", "x..y"})
    EXPECT_EQ(load(root(), "blink", bad).error().message, std::string("invalid podcast id: ") + bad);
  EXPECT_EQ(load(root(), "blink", "my-episode").error().message, "no such podcast: my-episode");

  const fs::path dir = folder(root(), "blink");
  // Of these four files only broken.json has the extension that list looks for, and it drops out
  // because an array is not a record. The extension is compared by case, which leaves out b.JSON,
  // and x.json.tmp counts as ".tmp".
  write_file(dir / "broken.json", "[1]");
  write_file(dir / "b.JSON", "{}");
  write_file(dir / "notes.txt", "x");
  write_file(dir / "x.json.tmp", "{}");
  auto older = a;
  // A copy of a under another id and with a much older time: the listing holds a, b and this one,
  // newest first, so it has to come last.
  older.id = "pod-old";
  older.created_at = "2000-01-01T00:00:00Z";
  ASSERT_TRUE(save(root(), "blink", older));
  const auto listed = list(root(), "blink");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed.back().id, "pod-old");

  ASSERT_TRUE(mark_failed(root(), "blink", a.id, "boom"));
  // These values stand for an earlier run, so the next step can show which of them queueing clears
  // and which it keeps.
  ASSERT_TRUE(update_with(root(), "blink", a.id, [](Podcast& p) {
    p.audio_file = "old.wav";
    p.bytes = 9;
    p.stage = "half";
  }));
  auto q = mark_queued(root(), "blink", a.id);
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->error || q->stage || q->finished_at);
  // The audio of the earlier run stays in the record while the episode waits for its next one.
  EXPECT_EQ(q->audio_file, "old.wav");
  EXPECT_EQ(q->bytes, 9u);
  ASSERT_TRUE(mark_failed(root(), "blink", a.id, "again"));
  // mark_ready_with_sources leaves an earlier error in place, while mark_ready two lines on clears
  // it.
  EXPECT_EQ(mark_ready_with_sources(root(), "blink", a.id, "x.mp3", 3, {"http://b"})->error, "again");
  auto ready = mark_ready(root(), "blink", a.id, "x.mp3", 3);
  EXPECT_FALSE(ready->error);
  // The second source was set to unused by the call before; mark_ready does not touch the sources,
  // so that stays.
  EXPECT_FALSE(ready->sources[1].used);
  // A notebookId that is a number is passed over, and the record keeps having none.
  auto progress = json::parse(R"({"notebookId":7})");
  EXPECT_FALSE(set_stage_from_progress(root(), "blink", a.id, "s", *progress)->notebook_id);

  // Only a plain file name of the podcasts folder is ever served.
  for (const char* name : {"../../etc/hostname", "a/b.wav", "..", "."}) {
    // The name goes straight into the record, as if the file had been edited by hand; saving
    // accepts it, and audio_path is what refuses it.
    ASSERT_TRUE(update_with(root(), "blink", a.id, [&](Podcast& p) { p.audio_file = name; }));
    EXPECT_EQ(audio_path(root(), "blink", a.id).error().message, std::string("invalid audio file name: ") + name);
  }
  ASSERT_TRUE(update_with(root(), "blink", a.id, [](Podcast& p) { p.audio_file.reset(); }));
  EXPECT_EQ(audio_path(root(), "blink", a.id).error().message, "this podcast has no audio yet");
  EXPECT_FALSE(read_side_text(root(), "blink", "../x", "brief"));

  // Deleted although its audio is already gone; then gone itself.
  ASSERT_TRUE(update_with(root(), "blink", a.id, [](Podcast& p) { p.audio_file = "gone.wav"; }));
  EXPECT_TRUE(remove(root(), "blink", a.id));
  // The record is gone after the first removal, so the second one already fails at loading it.
  EXPECT_EQ(remove(root(), "blink", a.id).error().message, "no such podcast: " + a.id);
}

// In a project kept in a folder store, a large audio file moves into the
// projects root's blob area and is still served from there.
TEST_F(Podcasts, LargeAudioOfAFolderStoreProjectIsKeptAsABlob) {
  // The presence of rez.json is what marks a folder store; its content is not looked at by the
  // podcast store.
  write_file(root() / "blink/rez.json", "{}");
  const Podcast p = make_record("local");
  const fs::path wav = folder(root(), "blink") / (p.id + ".wav");
  // Four bytes of "RIFF" and 400000 bytes of filling make the 400004 that are expected below.
  write_file(wav, std::string("RIFF") + std::string(400000, '\x01'));
  // The move into the blob area happens inside the save that mark_ready ends with, so no separate
  // call is needed here.
  ASSERT_TRUE(mark_ready(root(), "blink", p.id, p.id + ".wav", 400004));
  auto served = audio_path(root(), "blink", p.id);
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(fs::file_size(*served), 400004u);
  EXPECT_FALSE(fs::exists(wav));
  // The audio itself has left the podcasts folder and a pointer file stands in its place; removing
  // the episode has to take that pointer away too.
  EXPECT_TRUE(fs::exists(fs::path(wav.string() + ".ptr.json")));
  ASSERT_TRUE(remove(root(), "blink", p.id));
  EXPECT_FALSE(fs::exists(fs::path(wav.string() + ".ptr.json")));
}

TEST_F(Podcasts, TextsForTheEngines) {
  auto p = project::read_project(kBlink);
  ASSERT_TRUE(p);
  narration::Guide g = narration::build_guide(*p, {}, false);
  // 437 seconds are a little over seven minutes and are told as 8, while the 420 seconds further
  // down are exactly 7: a started minute counts as a whole one.
  g.estimated_seconds = 437;
  const std::string script = walkthrough_script(*p, g);
  EXPECT_NE(script.find("items \xc2\xb7 " + std::to_string(g.words) + " words \xc2\xb7 about 8 minutes"), std::string::npos);
  EXPECT_NE(script.find("## What the build uses\n\nReference only"), std::string::npos);
  EXPECT_NE(script.find("- 2\xc3\x97 LED\n"), std::string::npos);
  EXPECT_NE(script.find("4. Check: the LED lights *(how they know it worked)*"), std::string::npos);
  g.estimated_seconds = 420;
  EXPECT_NE(walkthrough_script(*p, g).find("about 7 minutes"), std::string::npos);

  // The size in bytes pins the prompt, so a change of its wording by even one character that
  // alters the length shows up here.
  EXPECT_EQ(general_prompt().size(), 784u);
  EXPECT_TRUE(engine_instructions(true, 25).ends_with(
      "This is the LONG form. Aim for around 25 minutes. Take the time to explain the reasoning the source gives \xe2\x80\x94 "
      "why a component is where it is, what a warning is protecting against, what a concept means \xe2\x80\x94 but "
      "explain it *at the step it belongs to*, never as a separate lecture. Depth is welcome; deviation is not."));
  // A guide of one minute asks for an episode of 2 minutes. One of ten minutes asks for 12, or for
  // 16 when the flag is true.
  EXPECT_EQ(target_minutes(60, false), 2u);
  EXPECT_EQ(target_minutes(600, false), 12u);
  EXPECT_EQ(target_minutes(600, true), 16u);

  project_state::ProjectState st;
  // Ticking b2 and leaving b4 open gives the "1 of 2 actions" and the two boxes expected below.
  st.checks["b2"] = true;
  // Thirty notes are more than the brief takes: the newest, note 29, has to be in it and the early
  // note 9 must not be.
  for (int i = 0; i < 30; ++i) st.feedback.push_back({"f" + std::to_string(i), "ann", "note " + std::to_string(i), {}, {}, "t"});
  const std::string brief = project_brief(*p, st, {{"Pin 13", "gotcha", "has an LED"}});
  EXPECT_TRUE(brief.starts_with("# Blink\n\nDomain: electronics \xc2\xb7 Difficulty: easy \xc2\xb7 2 steps\n\n## Progress\n\n1 of 2 actions complete."));
  EXPECT_NE(brief.find("- [x] Push the LED into row 10\n- [ ] Press upload\n"), std::string::npos);
  EXPECT_NE(brief.find("- (ann) note 29\n"), std::string::npos);
  EXPECT_EQ(brief.find("note 9\n"), std::string::npos);
  EXPECT_NE(brief.find("### Pin 13 (gotcha)\n\nhas an LED\n"), std::string::npos);

  // The first segment belongs to speaker A with the first voice. The one at index 3 goes to B with
  // the second voice, matching the fourth item of the script, which is the check.
  const auto spoken = speaker_segments(g, "one", "two");
  EXPECT_EQ(spoken[0].speaker, "A");
  EXPECT_EQ(spoken[0].voice, "one");
  EXPECT_EQ(spoken[3].speaker, "B");
  EXPECT_EQ(spoken[3].voice, "two");

  EXPECT_TRUE(explain_notebook_auth("Authentication expired!")
                  .starts_with("NotebookLM's Google session has expired. To fix it:\n1. Quit Chrome completely"));
  // The message the tool gave is kept in brackets after the explanation, so the original words are
  // not lost.
  EXPECT_TRUE(explain_notebook_auth("not authenticated").ends_with("\n\n[not authenticated]"));
  EXPECT_TRUE(explain_notebook_auth("x").starts_with("x"));
  // The match goes by exact case: this text differs from the one above in its first letter and
  // comes back unchanged.
  EXPECT_EQ(explain_notebook_auth("authentication expired"), "authentication expired");
  // Of ten lines the last six, 5 to 10, follow the sentence, and the final line break is dropped.
  // With empty output the sentence stands alone.
  EXPECT_EQ(failure_with_output_tail("s", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n"), "s\n5\n6\n7\n8\n9\n10");
  EXPECT_EQ(failure_with_output_tail("s", ""), "s");
}

// The general brief carries the project's own live memory notes.
TEST_F(Podcasts, BriefOfAGeneralEpisodeHoldsTheProjectsLearnedNotes) {
  // The notes live in the memory folder of the projects root, where podcast_brief looks for them,
  // being given no other place than that root.
  const memory::MemoryStore store{root() / "memory"};
  memory::RememberInput mine;
  mine.title = "Pin 13";
  mine.body = "has an LED already";
  mine.scope = "blink";
  mine.kind = memory::NoteKind::Gotcha;
  ASSERT_TRUE(memory::remember(store, mine));
  // The second note has the same body and kind and differs in title and scope, so its absence from
  // the brief can only come from these.
  memory::RememberInput other = mine;
  other.title = "Elsewhere";
  other.scope = "global";
  ASSERT_TRUE(memory::remember(store, other));
  // With neither a kind nor a length given, the brief is the general one; the later call names
  // both and gets the walkthrough in its long form.
  auto brief = podcast_brief(root(), "blink", std::nullopt, std::nullopt);
  ASSERT_TRUE(brief) << brief.error().message;
  EXPECT_NE(brief->find("## Decisions and traps already learned\n\n### Pin 13 (gotcha)\n\nhas an LED already"),
            std::string::npos)
      << *brief;
  EXPECT_EQ(brief->find("Elsewhere"), std::string::npos);
  auto walk = podcast_brief(root(), "blink", "walkthrough", "deep");
  ASSERT_TRUE(walk);
  EXPECT_TRUE(walk->starts_with("# Blink \xe2\x80\x94 spoken walkthrough"));
  EXPECT_NE(walk->find("Use a resistor"), std::string::npos);  // the long form reads the text block
}

TEST_F(Podcasts, EngineFailuresAreRecordedWithTheirSentences) {
  struct Case {
    const char* what;
    const char* engine;
    const char* mode;
    const char* error;
  } cases[] = {
      {"synth ends silently", "local", "silent", "no output"},
      {"blank last lines", "local", "blank", "first trouble"},
      {"no key", "gemini", "0",
       "no Gemini API key. Get a free one at https://aistudio.google.com/apikey and paste it into Settings \xe2\x80\x94 "
       "or use the offline engine, which needs nothing."},
      {"no tools", "notebooklm", "0",
       "the NotebookLM engine is not installed \xe2\x80\x94 run tools/podcast/setup.sh, then sign in. The offline engine "
       "needs none of that: pick \"On this machine\" instead."},
      {"other case", "Local", "0",
       "the NotebookLM engine is not installed \xe2\x80\x94 run tools/podcast/setup.sh, then sign in. The offline engine "
       "needs none of that: pick \"On this machine\" instead."},
  };
  // "blank" writes "first trouble" followed by blank lines, and the error is the last line that
  // has text in it. "silent" writes nothing and gets "no output". "Local" with a capital is not
  // the offline engine and ends at NotebookLM's sentence.
  for (const auto& c : cases) {
    write_file(tmp / "mode", c.mode);
    const Podcast p = make_record(c.engine);
    // The call runs the generation to its end before returning, so the record can be read on the
    // next line without waiting.
    run_generation({root(), "blink", p.id, {}, {}});
    auto after = load(root(), "blink", p.id);
    ASSERT_TRUE(after) << c.what;
    EXPECT_EQ(after->status, PodcastStatus::Failed) << c.what;
    EXPECT_EQ(after->error, c.error) << c.what;
    EXPECT_FALSE(fs::exists(folder(root(), "blink") / (p.id + ".wav"))) << c.what;
  }
  // Without an interpreter in the speech home there is nothing to start, and the error tells how
  // to install a voice instead of reporting a failed child process.
  fs::remove(tmp / "tts/bin/python");
  const Podcast p = make_record("local");
  run_generation({root(), "blink", p.id, {}, {}});
  EXPECT_EQ(load(root(), "blink", p.id)->error,
            "no voice is installed \xe2\x80\x94 run tools/tts/setup.sh (~90 MB, offline, no account)");
}

TEST_F(Podcasts, NotebookLmToolGetsItsInputsAndItsLastResultCounts) {
  // HOME is the temporary home, so this is where the engine finds the tool's Python when no
  // setting names another.
  fs::create_directories(tmp / "home/.local/share/rez-podcast/bin");
  make(tmp / "home/.local/share/rez-podcast/bin/python", kTool);
  make(tmp / "cli", "#!/bin/sh\n");
  write_file(tmp / "tool.py", "#\n");
  set("REZ_NOTEBOOKLM_CLI", (tmp / "cli").string());
  set("REZ_PODCAST_SCRIPT", (tmp / "tool.py").string());
  write_file(root() / "blink/assets/pic.png", "png");
  const Podcast p = make_record("notebooklm", "general");
  // Of the three assets only pic.png may reach the tool: "../escape" is no plain asset name and
  // missing.png has no file. Both are left out without failing the episode, as the expected
  // arguments below show.
  run_generation({root(), "blink", p.id, {"first note"}, {"pic.png", "../escape", "missing.png"}});
  auto after = load(root(), "blink", p.id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, PodcastStatus::Ready) << after->error.value_or("");
  EXPECT_EQ(after->audio_file, p.id + ".m4a");  // the later result names no audio
  // A negative size is not taken over, so the record holds no size at all.
  EXPECT_FALSE(after->bytes);
  // The id comes from the progress line, which the tool prints before its results; the line that
  // is not JSON does not stop the reading.
  EXPECT_EQ(after->notebook_id, "nb-7");
  EXPECT_TRUE(after->sources[0].used);
  EXPECT_FALSE(after->sources[1].used);
  const fs::path dir = folder(root(), "blink");
  const std::string args = read_file(tmp / "tool.args");
  const std::string want = (tmp / "tool.py").string() + "\n--brief\n" + (dir / (p.id + ".brief.md")).string() +
                           "\n--prompt-file\n" + (dir / (p.id + ".prompt.txt")).string() + "\n--out\n" +
                           (dir / (p.id + ".mp3")).string() + "\n--format\nbrief\n--length\ndefault\n--title\nT \xe2\x80\x94 " +
                           p.id + "\n--source-file\n" + (dir / (p.id + ".note1.md")).string() + "\n--source-file\n" +
                           (root() / "blink/assets/pic.png").string() + "\n--source-url\nhttp://a\n--source-url\nhttp://b\n";
  EXPECT_EQ(args, want);
  EXPECT_EQ(read_file(tmp / "tool.env"), "CLI=" + (tmp / "cli").string() + " MACHINE=none\n");
  // The heading without "spoken walkthrough" shows that the kind "general" chose the project
  // brief.
  EXPECT_TRUE(read_file(dir / (p.id + ".brief.md")).starts_with("# Blink\n\n"));
}

// Four episodes made at once on this machine while two retries and a
// deletion race on one: every record reads whenever it is read, no episode
// runs twice at once, and the deleted one leaves no audio.
TEST_F(Podcasts, GenerationsRacingRetriesAndADeletion) {
  write_file(tmp / "mode", "0.3");
  std::vector<Podcast> pods;
  for (int i = 0; i < 4; ++i) {
    Podcast p = make_record("local");
    ASSERT_TRUE(start_generation({root(), "blink", p.id, {}, {}}));
    pods.push_back(p);
  }
  // The episode is already claimed by the start in the loop, so a second start is refused.
  EXPECT_FALSE(start_generation({root(), "blink", pods[0].id, {}, {}}));
  std::atomic<bool> done{false};
  std::atomic<int> unreadable{0};
  std::thread reader([&] {
    while (!done) {
      for (const auto& p : pods) {
        auto text = read_file(folder(root(), "blink") / (p.id + ".json"));
        // An empty text is passed over because the record of the deleted episode disappears while
        // this loop runs. A text that is there has to parse, which holds as long as records are
        // replaced whole and not written in place.
        if (!text.empty() && !json::read<Podcast>(text)) ++unreadable;
      }
    }
  });
  std::atomic<int> retried{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 2; ++i)
    racers.emplace_back([&] {
      auto r = reset_for_retry(root(), "blink", pods[1].id);
      if (r) {
        ++retried;
        // A successful reset already holds the claim, so the work is spawned with it and does not
        // claim again.
        spawn_claimed({root(), "blink", pods[1].id, {}, {}});
      } else {
        // The refusal has to be the conflict kind, which tells a busy episode apart from one that
        // is missing or cannot be saved.
        EXPECT_TRUE(r.error().conflict);
      }
    });
  racers.emplace_back([&] { EXPECT_TRUE(remove(root(), "blink", pods[2].id)); });
  for (auto& t : racers) t.join();
  EXPECT_EQ(retried.load(), 0);  // the first generation still runs
  ASSERT_TRUE(runtime::wait_blocking_quiet(std::chrono::seconds(30)));
  // The reader loops until this is set, so it has to come before the join.
  done = true;
  reader.join();
  EXPECT_EQ(unreadable.load(), 0);
  EXPECT_FALSE(fs::exists(tmp / "overlap")) << read_file(tmp / "overlap");
  // The removal came while the episode was being made, so this also shows that the generation does
  // not leave its audio behind or bring the record back.
  EXPECT_FALSE(fs::exists(folder(root(), "blink") / (pods[2].id + ".wav")));
  EXPECT_FALSE(fs::exists(folder(root(), "blink") / (pods[2].id + ".json")));
  for (int i : {0, 1, 3}) EXPECT_EQ(load(root(), "blink", pods[i].id)->status, PodcastStatus::Ready) << i;
  // Once it has ended, a retry starts it again.
  ASSERT_TRUE(reset_for_retry(root(), "blink", pods[1].id));
  // The earlier generation has given up its claim by now; the reset took a new one, which this run
  // uses.
  spawn_claimed({root(), "blink", pods[1].id, {}, {}});
  ASSERT_TRUE(runtime::wait_blocking_quiet(std::chrono::seconds(30)));
  EXPECT_EQ(load(root(), "blink", pods[1].id)->status, PodcastStatus::Ready);
}

}  // namespace
}  // namespace rez::podcasts

namespace rez::podcasts {
namespace {

// The WAV header's format and the length of its data, read from the file.
struct WavShape {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint32_t data_bytes = 0;
};
// Reads the plain 44-byte header: channels at byte 22, rate at 24, the word "data" at 36 and its
// length at 40. A file with another chunk before the data gives none.
std::optional<WavShape> wav_shape(const std::string& bytes) {
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    // WAV numbers have their lowest byte first, so the loop goes from the last byte down: hex 22
    // 56 00 00 becomes 0x5622, which is 22050. The cast keeps bytes from 0x80 up from turning
    // negative where char is signed.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  // The size is tested first, so that the reads up to byte 43 stay inside the text.
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return std::nullopt;
  WavShape s;
  // The four bytes read here hold the channel count and the lower half of the rate; the mask keeps
  // the first two.
  s.channels = static_cast<std::uint16_t>(u32(22) & 0xffff);
  s.rate = u32(24);
  if (bytes.compare(36, 4, "data") != 0) return std::nullopt;
  s.data_bytes = u32(40);
  return s;
}

}  // namespace

// The offline voice shipped in the tools folder, speaking with espeak-ng:
// the walkthrough becomes one real WAV, and a voice espeak-ng lacks fails
// the episode with espeak-ng's own sentence and leaves no audio.
TEST_F(Podcasts, TheShippedOfflineVoiceSpeaksTheWalkthroughWithEspeak) {
  auto script = rez::tts::testing::use_shipped_voice(tmp / "tts");
  ASSERT_TRUE(script) << script.error().message;
  set("REZ_TTS_SCRIPT", script->string());
  // A list of voices from the shell would replace the default pair, so it is taken away before the
  // first episode.
  unset("REZ_ESPEAK_VOICES");

  const Podcast p = make_record("local");
  run_generation({root(), "blink", p.id, {}, {}});
  auto done = load(root(), "blink", p.id);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, PodcastStatus::Ready) << done->error.value_or("");
  const fs::path dir = folder(root(), "blink");
  const std::string audio = read_file(dir / (p.id + ".wav"));
  EXPECT_EQ(done->bytes, audio.size());
  auto shape = wav_shape(audio);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->channels, 1);
  EXPECT_EQ(shape->rate, 22050u);
  // The header's own length plus its 44 bytes must be the whole file, so a header left unfinished
  // or data cut short would show.
  EXPECT_EQ(shape->data_bytes + 44u, audio.size());
  // Seven spoken lines at least two seconds long all told.
  EXPECT_GT(shape->data_bytes, 2u * 2u * 22050u);
  // The lines file is working material for the speech program and goes away after success, while
  // the transcript stays.
  EXPECT_FALSE(fs::exists(dir / (p.id + ".lines.json")));
  const std::string transcript = read_file(dir / (p.id + ".transcript.md"));
  EXPECT_NE(transcript.find("A: "), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("B: "), std::string::npos) << transcript;

  // The second speaker (the check's voice) names a voice espeak-ng lacks.
  set("REZ_ESPEAK_VOICES", "en,zzmissing");
  const Podcast q = make_record("local");
  run_generation({root(), "blink", q.id, {}, {}});
  auto failed = load(root(), "blink", q.id);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, PodcastStatus::Failed);
  EXPECT_EQ(failed->error, "Error: The specified espeak-ng voice does not exist.");
  EXPECT_FALSE(fs::exists(dir / (q.id + ".wav")));
  // The speech is written under a ".part" name first, so a failure must clear that file away as
  // well as leave no finished one.
  EXPECT_FALSE(fs::exists(dir / (q.id + ".wav.part")));
}

}  // namespace rez::podcasts
