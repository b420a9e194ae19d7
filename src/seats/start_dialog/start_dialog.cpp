/*
 * Recognises a known start question in the text of a terminal screen and words the reply for a
 * caller whose task was not typed. recognise folds the screen to plain lower-case text, takes the
 * first table row of that program with a matching pattern, asks why_of for the reason when the
 * question is one Rez can answer, and returns both a message and a JSON dialog. stopped_text works
 * later from that JSON alone and shortens it to one line. The only state is the constant table,
 * built on first use.
 */
#include "seats/start_dialog/start_dialog.hpp"

#include <algorithm>
#include <array>

namespace rez::start_dialog {

namespace {

// Names the part of SessionStartRecord that explains the question: trust, api_key or the settings
// list. With None there is nothing to look up, and recognise gives no reason.
enum class Answer { None, FolderTrust, ApiKey, Setting };

// One known question. The views point at string literals, so a row built from a temporary string
// would dangle. Patterns are compared with normalised text and must be lower-case, with single
// spaces and no line breaks, or they cannot match.
struct StartDialog {
  Answer answer;
  std::string_view setting;  // Answer::Setting only
  std::string_view id, title;
  std::vector<std::string_view> patterns;
  std::string_view advice;
  // answered_by_rez sets answeredBy and the closing hint; needs_project_folder makes a start
  // outside a project's folder a reason in itself.
  bool answered_by_rez, needs_project_folder;
  Program program;
};

// Row order matters, as the first matching row of a program wins. Advice in Answer::None rows ends
// with a full stop, and in the other rows it does not, because recognise adds one there; a new row
// has to follow this or the message gets two stops or none. Agy has no row, so an agy screen gives
// no result.
const std::vector<StartDialog>& table() {
  static const std::vector<StartDialog> t = {
      {Answer::None, "", "claude-theme", "Claude Code asks which colour theme to use",
       {"choose the text style that looks best with your terminal"},
       "Claude asks this once on a computer where it never ran, and again for the sign-in. After the person has "
       "answered both, every start, from a tab or through the API, goes straight to the prompt. Rez does not make "
       "that file for them.",
       false, false, Program::Claude},
      {Answer::None, "", "claude-sign-in", "Claude Code asks how to sign in",
       {"select login method", "paste code here if prompted", "opening browser to sign in",
        "browser didn't open? use the url below to sign in", "login successful. press enter to continue"},
       "Sign in with a Claude account or a Console account. Claude keeps the login on this computer, so every start "
       "after that, from a tab or through the API, begins signed in. Nothing the caller types can sign in for the "
       "person.",
       false, false, Program::Claude},
      {Answer::FolderTrust, "", "claude-trust", "Claude Code asks whether to trust this folder",
       {"quick safety check: is this a project you created or one you trust", "do you trust the files in this folder"},
       "Trusting a folder lets Claude run what the folder holds, so it is the person's to say, not the caller's: do "
       "not press keys on it. Rez says yes for a project's own folder when the session starts there",
       true, true, Program::Claude},
      {Answer::Setting, "skipDangerousModePermissionPrompt", "claude-bypass",
       "Claude Code asks you to accept Bypass Permissions mode", {"running in bypass permissions mode"},
       "Accepting this switches off Claude's permission questions for the session, so it is the person's to say, not "
       "the caller's: do not press keys on it. Rez accepts it on the command line when the profile asks for bypass",
       true, false, Program::Claude},
      {Answer::Setting, "enabledMcpjsonServers", "claude-mcp", "Claude Code asks whether to use this project's MCP server",
       {"new mcp server found in this project", "new mcp servers found in this project"},
       "An MCP server in a repository's .mcp.json runs code on this computer, so approving it is the person's to say, "
       "not the caller's: do not press keys on it. Rez approves a project's servers once the person approved them in "
       "REZ",
       true, true, Program::Claude},
      {Answer::ApiKey, "", "claude-api-key", "Claude Code asks whether to use the API key in the environment",
       {"detected a custom api key in your environment"},
       "The answer decides whether the session is billed to that key or to the signed-in account, so it is the "
       "person's to say, not the caller's: do not press keys on it. Rez records the answer for a project's folder "
       "when the session starts there",
       true, true, Program::Claude},
      {Answer::None, "", "codex-sign-in", "Codex asks how to sign in",
       {"choose how you want to use codex", "finish signing in via your browser", "sign in with device code"},
       "Sign in with ChatGPT, a device code, an API key or Bedrock. Codex keeps the login on this computer, so every "
       "start after that, from a tab or through the API, begins signed in. Nothing the caller types can sign in for "
       "the person.",
       false, false, Program::Codex},
      {Answer::FolderTrust, "", "codex-trust", "Codex asks whether to trust this folder",
       {"trust this folder?", "do you trust the contents of this directory"},
       "Trusting a folder lets Codex run what the folder holds, so it is the person's to say, not the caller's: do not "
       "press keys on it. Rez says yes for a project's own folder when the session starts there",
       true, true, Program::Codex},
  };
  return t;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Makes a match independent of line wrapping, indentation and capitals. "  Do you TRUST the
// files\n   in this  folder?  " becomes "do you trust the files in this folder?". Only ASCII
// letters are lowered; the bytes of other UTF-8 characters pass through unchanged.
std::string normalise(std::string_view screen) {
  std::string out;
  bool gap = false;
  for (char c : screen) {
    if (space(c)) {
      // A gap is only remembered here and written before the next visible character. Leading space
      // is dropped because out is still empty, and trailing space because no character follows it.
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// The callers add their own full stop, so a reason that already ends in one would otherwise show
// two.
std::string without_trailing_stops(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// The result points into notes and is valid only while that vector is unchanged; why_of copies the
// string when it returns it.
const std::string* note_where(const std::vector<std::string>& notes, auto pred) {
  for (const auto& n : notes)
    if (pred(n)) return &n;
  return nullptr;
}

// Gives the first reason that applies, so the order of the checks is the rule: the off switch,
// then a start outside a project's folder, then a folder that was not trusted, and only then what
// the record says of this question. With the off note present, a trust outcome of 3 is not
// mentioned. Notes are returned word for word. recognise does not call it for Answer::None.
std::optional<std::string> why_of(const StartDialog& d, const SessionStartRecord& r, bool in_project) {
  if (const auto* n = note_where(r.notes, [](const std::string& n) {
        return n.size() >= 21 && n.starts_with("REZ_SESSION_START=off");
      }))
    return *n;
  if (d.needs_project_folder && !in_project)
    return std::string(
        "this start was not in a project's folder (no projectId, or the global or Settings terminal), and Rez answers "
        "these only for a project's own folder");
  if (const auto* n = note_where(r.notes, [](const std::string& n) { return n.find(" is not trusted: ") != std::string::npos; }))
    return *n;
  // Every path in this block returns, so the trust and key outcomes below are read only for the
  // other two kinds of answer.
  if (d.answer == Answer::Setting) {
    const std::string key(d.setting);
    // The key was passed and the question still appeared, so the reason points at changed wording.
    // This comes before the note about --settings left as they were, which explains a key that was
    // not passed.
    if (std::find(r.settings.begin(), r.settings.end(), key) != r.settings.end())
      return "Rez put " + key + " on the command line and the program asked again; its wording may have changed";
    if (const auto* n = note_where(r.notes, [](const std::string& n) {
          return n.starts_with("the --settings it already has were left as they are");
        }))
      return *n;
    if (key == "skipDangerousModePermissionPrompt")
      return std::string(
          "this start's arguments did not ask for bypass, so Rez passed no answer; the program asked because of the "
          "person's own settings");
    return std::string(
        "Rez approved no server of this folder by name (its .mcp.json lists none, or the person said no to one)");
  }
  // Checked before the outcome, so a timeout is reported as such even when the outcome is 3.
  if (const auto* n = note_where(r.notes, [](const std::string& n) {
        return n.starts_with("the program's own file did not answer in time");
      }))
    return *n;
  // Only FolderTrust and ApiKey reach this line, so everything but FolderTrust reads the key
  // outcome.
  const std::uint8_t outcome = d.answer == Answer::FolderTrust ? r.trust : r.api_key;
  if (outcome <= 1) return std::string("Rez made its answer and the program asked again; its wording may have changed");
  if (outcome == 2)
    return std::string(
        "the program has not run on this computer yet (its settings file does not exist), and Rez does not make it");
  if (outcome == 3)
    return std::string(
        "Rez could not change the program's own settings file (it is unreadable, holds a no that was given, or kept "
        "changing under it)");
  // Outcomes above 3, among them the default 255, arrive here. For a key they are put down to no
  // custom key in the environment; for trust the general sentence below is used.
  if (d.answer == Answer::ApiKey)
    return std::string(
        "Rez saw no custom API key in the environment this session was started with, so it recorded no answer");
  return std::string("Rez made no answer for this start");
}

}  // namespace

std::string_view program_name(Program p) {
  // Agy leaves the switch and shares the final return, which also gives a result for a value
  // outside the enum.
  switch (p) {
    case Program::Claude: return "claude";
    case Program::Codex: return "codex";
    case Program::Agy: break;
  }
  return "agy";
}

std::optional<Program> code_program_kind(std::string_view program) {
  // Both separators are cut on every platform: "C:\Tools\Claude.EXE" gives "Claude.EXE", then
  // "claude.exe", then "claude". A bare name has no separator and is used whole.
  const auto cut = program.find_last_of("/\\");
  std::string last(cut == std::string_view::npos ? program : program.substr(cut + 1));
  for (auto& c : last)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Runs after lowering, so ".EXE" is covered too. One suffix is removed: "claude.exe.cmd" becomes
  // "claude.exe" and matches nothing.
  if (last.ends_with(".exe") || last.ends_with(".cmd")) last.resize(last.size() - 4);
  if (last == "claude") return Program::Claude;
  if (last == "codex") return Program::Codex;
  if (last == "agy") return Program::Agy;
  return std::nullopt;
}

std::optional<Recognised> recognise(Program program, std::string_view screen, const SessionStartRecord& record,
                                    bool in_project_folder, std::string_view agent) {
  const auto text = normalise(screen);
  const StartDialog* found = nullptr;
  // First means first in the table, not highest on the screen. Old text still on the screen can
  // therefore win over a newer question whose row comes later.
  for (const auto& d : table()) {
    if (d.program != program) continue;
    if (std::any_of(d.patterns.begin(), d.patterns.end(),
                    [&](std::string_view p) { return text.find(p) != std::string::npos; })) {
      found = &d;
      break;
    }
  }
  if (!found) return std::nullopt;
  const auto& d = *found;
  std::optional<std::string> why;
  std::string where;
  // The instruction has to be the first sentence of where, since stopped_text keeps no more than
  // that. No Agy row exists, so the second wording is reached for Claude alone.
  if (d.answer == Answer::None) {
    where = std::string(program == Program::Codex
                            ? "Open a Codex tab in Rez's window (the + menu, then Codex) and answer it there once"
                            : "Open a Claude tab in Rez's window (the + menu, then Claude) and answer it there once") +
            ". " + std::string(d.advice);
  } else {
    why = why_of(d, record, in_project_folder);
    where = std::string(d.advice) + ".";
    // Tests the reason rather than the record, so the remedy fits what is reported. The off switch
    // goes first: with it and no project folder both true, the reason names the switch, and so
    // must the advice.
    if (why->starts_with("REZ_SESSION_START=off"))
      where += " Take REZ_SESSION_START=off out of the app's environment to have Rez answer it.";
    else if (d.needs_project_folder && !in_project_folder)
      where += " Start the agent with a projectId to have Rez answer it.";
  }
  const std::string why_part = why ? " Rez did not answer it: " + without_trailing_stops(*why) + "." : "";
  const std::string n(agent);
  // For questions answered by the person the hint adds that an answer given in another tab does
  // not move this seat on, so the agent has to be deleted and started again.
  const std::string hint =
      d.answered_by_rez
          ? "The person can answer it in the agent's own terminal (seat-" + n +
                ") and this agent goes on: then send the task with POST /api/agents/" + n +
                "/prompt; to give up, DELETE /api/agents/" + n + "."
          : "The person can answer it in the agent's own terminal (seat-" + n +
                ") and this agent goes on: then send the task with POST /api/agents/" + n +
                "/prompt. Answered anywhere else (a tab of Rez's window), this seat does not move on by itself: DELETE "
                "/api/agents/" +
                n + " and start the agent again.";
  Recognised out;
  out.message = "It is waiting on a question the caller cannot answer: " + std::string(d.title) + "." + why_part + " " +
                where + " " + hint + " Nothing was typed into it and the task was not sent.";
  // Members are written in this order, and a test compares the start of the JSON text, so moving
  // id or program breaks it.
  json::Object o;
  o.push_back("id", std::string(d.id));
  o.push_back("program", std::string(program_name(program)));
  o.push_back("title", std::string(d.title));
  o.push_back("answeredBy", d.answered_by_rez ? "rez" : "person");
  // The key is present even without a reason; null tells the reader that Rez was not expected to
  // answer.
  o.push_back("why", why ? json::Value(*why) : json::Value(nullptr));
  o.push_back("where", where);
  out.dialog = json::Value(std::move(o));
  return out;
}

// Takes the parsed answer of a request. Without a dialog object that has a string title it returns
// none; a why that is null or no string just drops that sentence.
std::optional<std::string> stopped_text(const json::Value& answer) {
  const auto* dialog = answer.is_object() ? answer.find("dialog") : nullptr;
  const auto* title = dialog && dialog->is_object() ? dialog->find("title") : nullptr;
  if (!title || !title->is_string()) return std::nullopt;
  std::string why_part;
  if (const auto* why = dialog->find("why"); why && why->is_string())
    why_part = " Rez did not answer it: " + without_trailing_stops(why->as_string()) + ".";
  std::string where;
  if (const auto* w = dialog->find("where"); w && w->is_string()) where = w->as_string();
  // Keeps the first sentence: "Open it. Then more." becomes "Open it", and the stop is added back
  // below. A dot without a space after it, as in ".mcp.json", does not end a sentence.
  if (const auto cut = where.find(". "); cut != std::string::npos) where.resize(cut);
  where = without_trailing_stops(where);
  std::string text = "the agent stopped on a question before it could take the task: " + title->as_string() + "." +
                     why_part + " " + where + ".";
  // Characters, not bytes: count UTF-8 lead bytes.
  std::size_t chars = 0, cut = text.size();
  // cut is the byte where the 480th character begins, so 479 whole characters stay in front of it
  // and the ellipsis makes 480. As it is set on a lead byte, no UTF-8 character is split.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == 479) cut = std::min(cut, i);
    ++chars;
  }
  // A text of exactly 480 characters is returned whole, although cut was set for it.
  if (chars <= 480) return text;
  text.resize(cut);
  // Goes back to the last space so that the line does not end in half a word.
  if (const auto sp = text.rfind(' '); sp != std::string::npos) text.resize(sp);
  return text + "…";
}

}  // namespace rez::start_dialog
