/*
 * Checks the wording and structure that recognise and stopped_text give their callers. The first
 * test runs a table of screens and start records through recognise, compares the dialog members
 * and the ends of the longer strings, and then looks at full sentences for one question of each
 * kind of hint. The second feeds hand-built dialogs to stopped_text and checks its sentence cut
 * and length limit. Nothing is shared between the two tests.
 */
#include "seats/start_dialog/start_dialog.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

namespace sd = rez::start_dialog;
namespace json = rez::json;

namespace {

std::string member_start_dialog(const json::Value& v, const char* k) {
  const auto* m = v.find(k);
  return m && m->is_string() ? m->as_string() : (m && m->is_null() ? "null" : "<none>");
}

}  // namespace

TEST(StartDialog, RecognisesTheQuestionAndSaysWhyRezDidNotAnswerIt) {
  // Serves as a note and as the expected why, which proves the note comes back whole and not just
  // its prefix.
  const std::string off = "REZ_SESSION_START=off: the program is started as it is, and may ask";
  struct Case {
    sd::Program program;
    std::string screen;
    sd::SessionStartRecord record;
    bool in_project;
    std::string id, answered_by, why, where_end;
  };
  // The cases follow the order of precedence in why_of. The off note wins although it is second in
  // the list, the folder is no project's and trust is 0; the "is not trusted" note and the timeout
  // note each win over an outcome of 3. The first screen mixes capitals, a line break and double
  // spaces to exercise the normalising.
  const Case cases[] = {
      {sd::Program::Claude, "  Do you TRUST the files\n   in this  folder?  ", {{}, {}, 0, 255}, true, "claude-trust",
       "rez", "Rez made its answer and the program asked again; its wording may have changed",
       "when the session starts there."},
      {sd::Program::Claude, "do you trust the files in this folder", {}, false, "claude-trust", "rez",
       "this start was not in a project's folder (no projectId, or the global or Settings terminal), and Rez answers "
       "these only for a project's own folder",
       " Start the agent with a projectId to have Rez answer it."},
      {sd::Program::Claude, "do you trust the files in this folder", {{}, {"x", off}, 0, 0}, false, "claude-trust", "rez",
       off, " Take REZ_SESSION_START=off out of the app's environment to have Rez answer it."},
      {sd::Program::Claude, "do you trust the files in this folder", {{}, {"/p is not trusted: it is not there"}, 3, 3},
       true, "claude-trust", "rez", "/p is not trusted: it is not there", "starts there."},
      {sd::Program::Claude, "do you trust the files in this folder", {{}, {}, 2, 255}, true, "claude-trust", "rez",
       "the program has not run on this computer yet (its settings file does not exist), and Rez does not make it",
       "."},
      {sd::Program::Claude, "Choose the text style that looks best with your terminal", {}, true, "claude-theme",
       "person", "null", "Rez does not make that file for them."},
      {sd::Program::Claude, "WARNING: Running in Bypass Permissions mode",
       {{"skipDangerousModePermissionPrompt"}, {}, 0, 0}, false, "claude-bypass", "rez",
       "Rez put skipDangerousModePermissionPrompt on the command line and the program asked again; its wording may "
       "have changed",
       "asks for bypass."},
      {sd::Program::Claude, "New MCP servers found in this project", {}, true, "claude-mcp", "rez",
       "Rez approved no server of this folder by name (its .mcp.json lists none, or the person said no to one)",
       "Rez approves a project's servers once the person approved them in REZ."},
      {sd::Program::Claude, "Detected a custom API key in your environment", {}, true, "claude-api-key", "rez",
       "Rez saw no custom API key in the environment this session was started with, so it recorded no answer", "."},
      {sd::Program::Codex, "Do you trust the contents of this directory?",
       {{}, {"the program's own file did not answer in time; it may ask"}, 3, 255}, true, "codex-trust", "rez",
       "the program's own file did not answer in time; it may ask", "."},
  };
  for (const auto& c : cases) {
    const auto r = sd::recognise(c.program, c.screen, c.record, c.in_project, "w1");
    ASSERT_TRUE(r) << c.screen;
    EXPECT_EQ(member_start_dialog(r->dialog, "id"), c.id) << c.screen;
    EXPECT_EQ(member_start_dialog(r->dialog, "answeredBy"), c.answered_by) << c.screen;
    EXPECT_EQ(member_start_dialog(r->dialog, "why"), c.why) << c.screen;
    // where holds the whole advice, so just its end is compared; that is where the remedy for the
    // off switch or the absent projectId is added.
    EXPECT_TRUE(member_start_dialog(r->dialog, "where").ends_with(c.where_end)) << member_start_dialog(r->dialog, "where");
    EXPECT_TRUE(r->message.ends_with(" Nothing was typed into it and the task was not sent.")) << r->message;
    EXPECT_EQ(r->message.find(".."), std::string::npos) << "a why ending in a stop is not doubled: " << r->message;
  }
  // This wording belongs to a Claude row and must not match for Codex, whose own question speaks
  // of the contents of this directory.
  EXPECT_FALSE(sd::recognise(sd::Program::Codex, "do you trust the files in this folder", {}, true, "w1"));
  EXPECT_FALSE(sd::recognise(sd::Program::Claude, "> ready", {}, true, "w1"));

  // Pins the order of the message: title, reason, then advice.
  const auto trust = sd::recognise(sd::Program::Claude, "do you trust the files in this folder", {{}, {}, 0, 0}, true, "w1");
  EXPECT_TRUE(trust->message.starts_with(
      "It is waiting on a question the caller cannot answer: Claude Code asks whether to trust this folder. Rez did "
      "not answer it: Rez made its answer and the program asked again; its wording may have changed. Trusting"))
      << trust->message;
  EXPECT_NE(trust->message.find("(seat-w1) and this agent goes on: then send the task with POST /api/agents/w1/prompt; "
                                "to give up, DELETE /api/agents/w1."),
            std::string::npos);
  // A question the person answers: where opens with the tab to use, and the hint asks for a delete
  // and a new start.
  const auto theme = sd::recognise(sd::Program::Claude, "choose the text style that looks best with your terminal", {}, true, "w1");
  EXPECT_TRUE(member_start_dialog(theme->dialog, "where").starts_with("Open a Claude tab in Rez's window"));
  EXPECT_NE(theme->message.find("DELETE /api/agents/w1 and start the agent again."), std::string::npos);
  // The first 36 characters end just inside the value of program, so this fixes the order of id
  // and program without comparing the long texts.
  EXPECT_EQ(json::write(theme->dialog).substr(0, 36), R"({"id":"claude-theme","program":"clau)");
}

TEST(StartDialog, StoppedTextIsOneLineOfAtMost480Characters) {
  json::Object dialog{{"title", "T"}, {"why", "because."}, {"where", "Open it. Then more."}};
  json::Object answer{{"dialog", json::Value(dialog)}};
  // The stop of "because." is not doubled, and where is cut after its first sentence.
  EXPECT_EQ(sd::stopped_text(json::Value(answer)),
            "the agent stopped on a question before it could take the task: T. Rez did not answer it: because. Open it.");
  // A title that is not a string gives no text at all.
  EXPECT_EQ(sd::stopped_text(*json::parse(R"({"dialog":{"title":1}})")), std::nullopt);
  // The loop stops at 63 repeats: 504 bytes but 441 characters. With the 89 characters before it
  // and the 10 after it the line has 540, over the limit in characters and not just in bytes.
  std::string words;
  while (words.size() < 500) words += "é word ";
  dialog.set("why", words);
  const auto cut = sd::stopped_text(json::Value(json::Object{{"dialog", json::Value(dialog)}}));
  ASSERT_TRUE(cut);
  std::size_t chars = 0;
  // Adds one for each byte that is not a UTF-8 continuation byte, which counts characters.
  for (unsigned char c : *cut) chars += (c & 0xC0) != 0x80;
  EXPECT_LE(chars, 480u);
  // 479 kept characters less the 89 in front leave 390: 55 repeats of seven and then "é wor".
  // Stepping back to the space drops "wor", so the end is a whole word before the ellipsis.
  EXPECT_TRUE(cut->ends_with(" word…") || cut->ends_with(" é…")) << *cut;
}
