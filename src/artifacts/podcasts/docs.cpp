// The texts an engine is given (the walkthrough script, its rules, the
// project brief, the two speakers) and where the engines' programs live.
#include <algorithm>
#include <cmath>

#include "artifacts/narration/narration.hpp"
#include "artifacts/podcasts/claims.hpp"
#include "artifacts/podcasts/podcasts.hpp"
#include "artifacts/tts/tts.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "memory/memory/store.hpp"
#include "project/project_state/state_doc.hpp"
#include "project/project_store/project.hpp"

namespace rez::podcasts {

namespace {

// engine_instructions puts this text before the long or short form. It relies on the numbered
// items that walkthrough_script writes, so the two must change together.
constexpr std::string_view kRules =
    "The source document is a NUMBERED SCRIPT for a hands-on build, written to be listened to while someone follows "
    "along. This is not a discussion *about* a project. It is the walkthrough itself.\n\n"
    "Follow these rules exactly.\n\n"
    "ORDER\nWork through the numbered items from first to last. Do not reorder, group, merge or skip any of them. "
    "Someone is following along in real time, and a step mentioned before its turn leaves them with a half-built "
    "thing.\n\n"
    "COVERAGE\nCover every numbered item. If an item is one short sentence, it still gets said.\n\n"
    "ACCURACY\nEverything you say must come from the source. Do not add facts, alternatives, part substitutions, pin "
    "numbers, measurements, safety advice or history that is not written there. If the source does not say it, it "
    "does not get said. Read every number, pin, colour and component value exactly as written \u2014 these are the "
    "part of the episode that has to be right.\n\n"
    "WARNINGS\nWhere the source warns about something, deliver it as a warning, and deliver it *before* the action it "
    "protects against, not after.\n\n"
    "DELIVERY\nMake it pleasant to listen to. Natural speech, a connecting phrase between steps, a little warmth. What "
    "you may add is *transitions and phrasing*, never content. Say the step numbers out loud so a listener can tell "
    "where they are.\n\n"
    "DO NOT\nNo cold open, no introductions of the hosts, no sign-off, no 'welcome back', no 'that's a great "
    "question', no speculation about what else this could be used for, no closing summary of what was learned. Begin "
    "with the first item and end with the last.";

// This prompt belongs with project_brief rather than the script: it asks for the reasons behind
// the steps, where kRules forbids anything beyond the source.
constexpr std::string_view kGeneral =
    "You are making an episode about a hands-on REZ build for the person who is building it.\n\n"
    "Use the project brief: the steps, what has been completed and what has not, the concepts it teaches, decisions "
    "already made, and any notes or questions between the builder and their assistant.\n\n"
    "Focus on *why* things are done the way they are \u2014 why this component, why this pin, why this order \u2014 "
    "not on reading the instructions aloud. Call out the mistakes that are easy to make and how to notice them. Where "
    "a step is still outstanding, talk about what to watch for when it is attempted.\n\n"
    "Assume the listener is comfortable with software but new to the project's domain. Explain the domain; do not "
    "explain the code.\n\n"
    "Keep it conversational. It will be listened to while their hands are busy.";

// The note is appended directly to an item's text, so each one starts with a space and an unlisted
// kind adds nothing.
const char* note_of(std::string_view kind) {
  if (kind == "task") return " *(an action the listener performs)*";
  if (kind == "check") return " *(how they know it worked)*";
  if (kind == "warning") return " *(deliver as a warning, before the action)*";
  if (kind == "concept") return " *(the reasoning \u2014 include it where the form allows)*";
  return "";
}

// A missing key and a value that is not a string both read as empty, so callers need no check of
// their own.
std::string text_of(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Anything that exists passes, a folder included. The empty path is refused first, and an error
// while looking counts as not there.
std::optional<fs::path> existing(const fs::path& p) {
  std::error_code ec;
  if (!p.empty() && fs::exists(p, ec)) return p;
  return std::nullopt;
}

}  // namespace

// Builds the document in a fixed order: how to use it, its size, the parts if there are some, then
// the items, and an explicit end so that the engine does not add a closing of its own.
std::string walkthrough_script(const project::Project& p, const narration::Guide& g) {
  std::string out = "# " + p.meta.title + " \u2014 spoken walkthrough\n\n";
  out += "**This document is the script.** Each numbered item below is one thing to say, in this order. It has "
         "already been written for the ear.\n\n";
  out += "The listener has this project open in an app, so references to what is on screen are correct. The script is "
         "written in a single narrator's voice; you may re-voice it for your format \u2014 change \"I\" to \"we\", "
         "split lines between hosts, adjust how a sentence is worded. What must not change is *what is said*: no item "
         "added, removed, reordered, or given a fact the script does not contain.\n\n";
  // Rounds up to whole minutes: 60 seconds give 1, 61 give 2, and 0 stays 0.
  const std::uint64_t minutes = (static_cast<std::uint64_t>(g.estimated_seconds) + 59) / 60;
  out += std::to_string(g.segments.size()) + " items \u00b7 " + std::to_string(g.words) + " words \u00b7 about " +
         std::to_string(minutes) + " minutes read at a natural pace.\n\n";
  if (!p.parts.empty()) {
    out += "## What the build uses\n\nReference only \u2014 do not read this list aloud unless the script does.\n\n";
    for (const auto& part : p.parts) out += "- " + std::to_string(part.qty) + "\u00d7 " + part.label + "\n";
    out += "\n";
  }
  out += "## The script\n\n";
  std::optional<std::uint64_t> header;
  std::size_t n = 0;
  for (const auto& s : g.segments) {
    // A heading is written only when the step changes. Segments without a step index or title stay
    // under the current heading and do not reset it, so a step that resumes after one of them is
    // not announced twice. The index counts from 0 and the heading from 1.
    if (s.step_index && s.step_title && (!header || *header != *s.step_index)) {
      out += "### Step " + std::to_string(*s.step_index + 1) + " \u2014 " + *s.step_title + "\n\n";
      header = s.step_index;
    }
    // The numbering runs on across the headings, so its last number equals the item count stated
    // at the top.
    out += std::to_string(++n) + ". " + s.text + note_of(s.kind) + "\n\n";
  }
  out += "## End of script\n\nStop here. Do not summarise, do not add closing remarks.\n";
  return out;
}

// Both forms share the rules and differ only in how far to explain. The minutes are a target in
// the prompt's wording; nothing here enforces them.
std::string engine_instructions(bool long_form, std::uint64_t minutes) {
  const std::string m = std::to_string(minutes);
  std::string form =
      long_form ? "This is the LONG form. Aim for around " + m +
                      " minutes. Take the time to explain the reasoning the source gives \u2014 why a component is "
                      "where it is, what a warning is protecting against, what a concept means \u2014 but explain it "
                      "*at the step it belongs to*, never as a separate lecture. Depth is welcome; deviation is not."
                : "This is the SHORT form. Aim for around " + m +
                      " minutes. Move briskly. State each action and move on. Do not elaborate beyond what the source "
                      "says, and do not pad to fill time \u2014 if it runs shorter than the target, that is the correct "
                      "outcome.";
  return std::string(kRules) + "\n\n" + form;
}

std::uint64_t target_minutes(std::uint64_t seconds, bool long_form) {
  // For 600 seconds the long form gives 16 minutes and the short one 11.5, rounded up to 12. The
  // small subtraction keeps a product that should be whole, such as 1200 seconds at 1.15 for 23
  // minutes, from being pushed to the next minute by floating-point error.
  const double m = std::ceil(static_cast<double>(seconds) * (long_form ? 1.6 : 1.15) / 60.0 - 1e-9);
  // Very short guides still ask for two minutes: 30 seconds in the short form come to 1 and are
  // raised to 2.
  return std::max<std::uint64_t>(2, static_cast<std::uint64_t>(std::max(0.0, m)));
}

std::string_view general_prompt() { return kGeneral; }

// Writes the project, its progress and what is known about it as Markdown. Sections other than the
// title, the domain line and the steps appear only when they have content, so the engine is not
// given empty headings to talk about.
std::string project_brief(const project::Project& p, const project_state::ProjectState& state,
                          const std::vector<Note>& notes) {
  std::string out = "# " + p.meta.title + "\n\n";
  if (p.meta.summary && !p.meta.summary->empty()) out += *p.meta.summary + "\n\n";
  out += "Domain: " + p.meta.domain + " \u00b7 Difficulty: " + p.meta.difficulty + " \u00b7 " +
         std::to_string(p.steps.size()) + " steps\n\n";
  // Task texts are gathered before anything is written because the progress line needs the totals
  // first.
  std::vector<std::pair<std::string, bool>> actions;
  for (const auto& s : p.steps)
    for (const auto& b : s.blocks)
      if (b.type == "task") {
        // A task with no entry in the checks counts as not done, the same as one entered as false.
        auto it = state.checks.find(b.id);
        actions.emplace_back(text_of(b.rest, "text"), it != state.checks.end() && it->second);
      }
  if (!actions.empty()) {
    const auto done = std::count_if(actions.begin(), actions.end(), [](const auto& a) { return a.second; });
    out += "## Progress\n\n" + std::to_string(done) + " of " + std::to_string(actions.size()) + " actions complete.\n\n";
    for (const auto& [t, d] : actions) out += (d ? "- [x] " : "- [ ] ") + t + "\n";
    out += "\n";
  }
  if (!p.parts.empty()) {
    out += "## Parts\n\n";
    for (const auto& part : p.parts) {
      // Purchases are keyed by sku, so two parts with the same sku are both marked as owned.
      auto it = state.purchased.find(part.sku);
      out += "- " + std::to_string(part.qty) + "\u00d7 " + part.label +
             (it != state.purchased.end() && it->second ? " (already have)" : "") + "\n";
    }
    out += "\n";
  }
  out += "## Steps\n\n";
  for (std::size_t i = 0; i < p.steps.size(); ++i) {
    const auto& s = p.steps[i];
    out += "### Step " + std::to_string(i + 1) + " \u2014 " + s.title + "\n\n";
    for (const auto& b : s.blocks) {
      const std::string t = text_of(b.rest, "text");
      // Prose blocks with no text are dropped so that they leave no blank paragraphs. Block types
      // not named in this chain are left out of the brief.
      if (b.type == "text" || b.type == "heading" || b.type == "callout") {
        if (!t.empty()) out += t + "\n\n";
      } else if (b.type == "task") {
        out += "- Action: " + t + "\n";
      } else if (b.type == "check") {
        out += "- Check: " + t + "\n";
      } else if (b.type == "list") {
        const json::Value* items = b.rest.find("items");
        if (items && items->is_array()) {
          for (const auto& it : items->as_array())
            if (it.is_string()) out += "- " + it.as_string() + "\n";
          out += "\n";
        }
      } else if (b.type == "knowledge") {
        out += "**" + text_of(b.rest, "title") + "** \u2014 " + t + "\n\n";
      }
    }
    out += "\n";
  }
  // The pointers refer to the caller's state, which outlives this vector, and unanswered questions
  // are left out.
  std::vector<const project_state::Prompt*> answered;
  for (const auto& q : state.prompts)
    if (q.answer) answered.push_back(&q);
  if (!answered.empty()) {
    out += "## What the builder has told us\n\n";
    for (const auto* q : answered) out += "- Q: " + q->question + "\n  A: " + *q->answer + "\n";
    out += "\n";
  }
  if (!state.feedback.empty()) {
    out += "## Notes from the bench\n\n";
    std::size_t shown = 0;
    // Walks from the end of the list and stops at 20, so of 25 entries it writes the 25th down to
    // the 6th.
    for (auto it = state.feedback.rbegin(); it != state.feedback.rend() && shown < 20; ++it, ++shown)
      out += "- (" + it->author + ") " + it->text + "\n";
    out += "\n";
  }
  if (!notes.empty()) {
    out += "## Decisions and traps already learned\n\n";
    for (const auto& n : notes) out += "### " + n.title + " (" + n.kind + ")\n\n" + n.body + "\n\n";
  }
  return out;
}

std::vector<Spoken> speaker_segments(const narration::Guide& g, std::string_view first, std::string_view second) {
  std::vector<Spoken> out;
  for (const auto& s : g.segments) {
    // Checks, context, warnings and concepts go to the second voice and everything else to the
    // first, so the dialogue follows the guide's order with no new text. The letters A and B mark
    // the voice independently of the speakers' names, which the caller may choose freely.
    const bool aside = s.kind == "check" || s.kind == "context" || s.kind == "warning" || s.kind == "concept";
    out.push_back({std::string(aside ? second : first), s.text, aside ? "B" : "A"});
  }
  return out;
}

// Each turn ends with a blank line, the last one included, and no lines give an empty transcript.
std::string dialogue_transcript(const std::vector<Spoken>& lines) {
  std::string out;
  for (const auto& l : lines) out += l.speaker + ": " + l.text + "\n\n";
  return out;
}

std::string_view default_engine() { return "notebooklm"; }

// The project is loaded first so that an unknown one returns its error before the state is read.
// The saved checks are passed on because the guide is built from them as well as from the project.
Result<narration::Guide> load_project_and_state(const fs::path& root, std::string_view project, bool long_form) {
  auto p = project::get(root, project);
  if (!p) return std::unexpected(p.error());
  const auto state = project_state::load(root, project);
  return narration::build_guide(*p, state.checks, long_form);
}

Result<std::string> podcast_brief(const fs::path& root, std::string_view project, std::optional<std::string_view> kind,
                                  std::optional<std::string_view> length) {
  auto p = project::get(root, project);
  if (!p) return std::unexpected(p.error());
  const auto state = project_state::load(root, project);
  // Only this exact word selects the script. No kind, or a different one, falls through to the
  // general brief, where the length has no effect.
  if (kind && *kind == "walkthrough") {
    // Without a length the guide is built in the shorter form.
    const bool deep = length && narration::is_deep_detail(*length);
    return walkthrough_script(*p, narration::build_guide(*p, state.checks, deep));
  }
  // The decisions and traps learned in this project: its live memory notes.
  std::vector<Note> notes;
  // Notes are filtered by liveness and by a scope equal to the project, so notes kept for other
  // scopes stay out. Titles and bodies are copied into the vector.
  for (const auto& n : memory::list_notes(memory::MemoryStore{root / "memory"}))
    if (n.live() && n.scope == project)
      notes.push_back({n.title, std::string(memory::kind_name(n.kind)), n.body});
  return project_brief(*p, state, notes);
}

// An override that points to nothing is ignored and the usual place under the home folder is
// tried, so a stale variable does not disable the tool.
std::optional<fs::path> notebooklm_cli() {
  if (auto v = paths::env_text("REZ_NOTEBOOKLM_CLI"))
    if (auto e = existing(*v)) return e;
  if (auto home = paths::home_env()) return existing(fs::path(*home) / ".local/share/rez-podcast/bin/notebooklm");
  return std::nullopt;
}

std::optional<fs::path> podcast_python() {
  return existing(paths::home_dir() / ".local/share/rez-podcast/bin/python");
}

// The override comes first, then the tools folder beside the root, then the one under the home
// folder. A root of a single relative name has no parent path, so the second place is skipped for
// it.
std::optional<fs::path> podcast_script(const fs::path& root) {
  if (auto v = paths::env_text("REZ_PODCAST_SCRIPT"))
    if (auto e = existing(*v)) return e;
  if (root.has_parent_path())
    if (auto e = existing(root.parent_path() / "tools/podcast/notebooklm_podcast.py")) return e;
  return existing(paths::home_dir() / ".local/share/rez-zevireru/tools/podcast/notebooklm_podcast.py");
}

std::optional<fs::path> gemini_script() { return paths::tool_path("REZ_GEMINI_SCRIPT", "podcast/gemini_podcast.py"); }

// "a\r\nb\n" gives "a" and "b", while "a\n\nb" keeps the empty line in the middle. The views point
// into the text, so it must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Three phrases mark an expired login, and text with none of them comes back unchanged. Otherwise
// the steps come first and the engine's own words follow in brackets, so the detail is not lost.
std::string explain_notebook_auth(std::string_view text) {
  if (text.find("Authentication expired") == std::string_view::npos &&
      text.find("re-authenticate") == std::string_view::npos && text.find("not authenticated") == std::string_view::npos)
    return std::string(text);
  // The matching is case-sensitive and looks for fixed wording, so a message phrased differently
  // passes through without these steps.
  return "NotebookLM's Google session has expired. To fix it:\n"
         "1. Quit Chrome completely \u2014 while it is running, its cookies stay in memory and the account will simply "
         "not be found.\n"
         "2. notebooklm auth inspect --browser chrome   (see which accounts it can read)\n"
         "3. notebooklm login --browser-cookies chrome --account YOUR@BURNER\n"
         "Pass --account, or it signs in as whichever account Chrome treats as primary. Confirm with `notebooklm auth "
         "check --test` \u2014 without --test it only reads the local file, which reports success while Google is "
         "rejecting every request.\n\n[" +
         std::string(text) + "]";
}

// At most the last six lines follow the sentence: with nine lines the copy starts at index 3, the
// fourth. Empty output adds nothing, not even a line break.
std::string failure_with_output_tail(std::string_view sentence, std::string_view output) {
  if (output.empty()) return std::string(sentence);
  const auto lines = lines_of(output);
  std::string out(sentence);
  const std::size_t from = lines.size() > 6 ? lines.size() - 6 : 0;
  for (std::size_t i = from; i < lines.size(); ++i) {
    out += "\n";
    out += lines[i];
  }
  return out;
}

bool local_installed() { return tts::installed(); }

// Both programs must be present. This looks only for the files and starts nothing, so an expired
// login still counts as ready.
bool notebooklm_ready() { return notebooklm_cli() && podcast_python(); }

}  // namespace rez::podcasts
