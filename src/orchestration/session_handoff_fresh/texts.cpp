/*
 * Words the messages that ask an agent for a hand-off document, checks which sections the document
 * has, and words the prompts that start the session continuing from it. Requests name the full
 * section lists, while the checks on a lead's document and on whether a hand-off is written ask
 * for fewer. When a lead leaves no ledger, a substitute is put together from its seats, recent
 * hand-offs and open questions. Apart from constant lists nothing is kept, so each text depends on
 * its arguments alone.
 */
#include "orchestration/session_handoff_fresh/texts.hpp"

#include <algorithm>
#include <cmath>

#include "seats/handoff_brief/brief.hpp"
#include "base/text/text.hpp"

namespace rez::session_handoff_fresh {

namespace {

std::string joined(const std::vector<std::string>& names) { return text::join(names, ", "); }

std::vector<std::string> headings(std::string_view doc) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // The bound includes the size itself so that a last line without a line break is still read: for
  // "## A" the end is taken as 4, the heading is added, and the next position, 5, ends the loop.
  while (at <= doc.size()) {
    std::size_t nl = doc.find('\n', at);
    if (nl == std::string_view::npos) nl = doc.size();
    if (auto h = heading_of(doc.substr(at, nl - at))) out.push_back(std::move(*h));
    at = nl + 1;
  }
  return out;
}

// Names come back in the order and spelling of the list asked for, not as the document writes
// them.
std::vector<std::string> missing_of(std::string_view doc, const std::vector<std::string>& names) {
  const auto hs = headings(doc);
  std::vector<std::string> out;
  for (const auto& n : names)
    if (is_missing(n, hs)) out.push_back(n);
  return out;
}

// Rounds to the nearest whole number with halves away from zero, so 79.5 is shown as 80.
std::string whole(double v) { return std::to_string(static_cast<long long>(std::llround(v))); }

std::string request_block(const std::optional<std::string>& request, std::string_view unknown) {
  if (!request) return session_handoff::fence(unknown);
  // The cut comes before the fence, so a long request cannot lose its closing mark.
  return session_handoff::fence(session_handoff::cut(*request, 6000));
}

}  // namespace

// Level two and deeper all count, with or without a space: "### Done" and "##Done" both give
// "done", while "# Done" gives nothing. A bare "##" gives an empty heading, which matches no
// section name.
std::optional<std::string> heading_of(std::string_view line) {
  line = text::trim(line);
  if (!line.starts_with("##")) return std::nullopt;
  while (!line.empty() && line.front() == '#') line.remove_prefix(1);
  return text::ascii_lower(text::trim(line));
}

// A heading only has to begin with the name, so "## Done so far" satisfies "Done". Only the name
// is lower-cased here; the headings must already be, as heading_of returns them.
bool is_missing(std::string_view name, const std::vector<std::string>& headings) {
  const std::string want = text::ascii_lower(name);
  return std::none_of(headings.begin(), headings.end(), [&](const std::string& h) { return h.starts_with(want); });
}

// The order is the one in which the requests list the sections. The list is built once, and the
// reference stays good for the rest of the run.
const std::vector<std::string>& handoff_sections() {
  static const std::vector<std::string> v{"Goal", "Original request", "Done", "Left", "Current step", "Files",
                                          "Open questions"};
  return v;
}

const std::vector<std::string>& lead_sections() {
  static const std::vector<std::string> v = [] {
    // A copy is extended, so the list for ordinary hand-offs does not gain the Ledger.
    auto l = handoff_sections();
    l.push_back("Ledger");
    return l;
  }();
  return v;
}

std::vector<std::string> missing_sections(std::string_view doc) { return missing_of(doc, handoff_sections()); }

std::vector<std::string> missing_lead_sections(std::string_view doc) {
  // A lead is asked for the longer list but held only to these names; a document without Left or
  // Files passes.
  static const std::vector<std::string> v{"Goal", "Original request", "Done", "Ledger"};
  return missing_of(doc, v);
}

// Only the headings are looked at, so a section with nothing under it counts as written.
bool handoff_is_written(std::string_view doc) {
  static const std::vector<std::string> v{"Goal", "Original request", "Done"};
  return missing_of(doc, v).empty();
}

std::string handoff_request(std::string_view path, std::optional<double> percent) {
  // The phrase brings its own leading space, so the sentence stays well formed without it; 81.6
  // reads " (your context is at 82%)".
  const std::string phrase = percent ? " (your context is at " + whole(*percent) + "%)" : "";
  return "REZ: time to hand this work to a fresh session" + phrase + ". Write your hand-off now to " +
         std::string(path) + " as Markdown with these sections, each a level-2 heading: " +
         joined(handoff_sections()) +
         ". Under Original request, put the first thing you were asked, in full. Be specific: paths, commands, ids, "
         "what passed and what failed. Then stop and do nothing else: a fresh session with the same agent continues "
         "from that file.";
}

// Asks for the same sections as a hand-off but ends differently: this session lives on, so it is
// told to wait and not that another takes its place.
std::string branch_request(std::string_view path) {
  return "REZ: a copy of this work is being branched off into a fresh session. Write a summary of where you are to " +
         std::string(path) + " as Markdown with these sections, each a level-2 heading: " +
         joined(handoff_sections()) +
         ". Under Original request, put the first thing you were asked, in full. Be specific: paths, commands, ids, "
         "what passed and what failed. Then stop and wait: you stay as you are and carry on when you are next asked, "
         "and the copy continues from that file.";
}

std::string lead_drain_request(std::string_view path, std::string_view project, std::optional<double> percent,
                               std::optional<double> threshold, std::uint64_t wait_secs) {
  std::string phrase;
  // The threshold is mentioned only together with a percent; given alone it leaves the phrase
  // empty.
  if (percent && threshold)
    phrase = " Your context is at " + whole(*percent) + "%; the hand-off threshold is " + whole(*threshold) + "%.";
  else if (percent)
    phrase = " Your context is at " + whole(*percent) + "%.";
  const std::string p(path);
  // Rounds up so that the lead is never told a shorter time than it has: 900 seconds give 15
  // minutes and 61 give 2.
  const std::uint64_t minutes = (wait_secs + 59) / 60;
  // The order of the steps matters: seats hold and background work ends before the document is
  // written, so the Ledger describes a state that no longer moves, and ready comes last because it
  // sets off the retirement. The path stands in both step 4 and step 5 and has to be the same.
  return "REZ: you are the lead of project " + std::string(project) +
         ": start your lead hand-off now (drain, then hand off)." + phrase +
         " 1. Start no new seat, background job, merge or push. 2. Tell every seat you coordinate to finish its "
         "current step, commit, report and hold: `rez lead hold` (rez_lead_hold). 3. Let your own sub-agents and "
         "background shells finish, and end your loop (schedule no wake-up, no cron). 4. Write your hand-off to " +
         p + " as Markdown with these level-2 sections: " + joined(lead_sections()) +
         ". Under Original request put the first thing you were asked, in full. The Ledger lists everything in "
         "flight: each seat with its section, worktree and state (held or running); background jobs with their log; "
         "merges done and not pushed; pushes in flight; worktrees to keep or remove; your loop's prompt; cards open "
         "for the founder. 5. Then run `rez lead ready " +
         p +
         "` (rez_lead_ready). REZ then retires this tab and starts the new lead; once the new lead has taken over, "
         "REZ ends this session and files its record in Agent history (its transcript stays readable). If you have "
         "not said ready within " +
         std::to_string(minutes) + " minutes, REZ writes the hand-off itself and retires this tab anyway.";
}

// Tells the successor that the earlier session is over, which branch_prompt must not say. A
// missing request is replaced by a note pointing to the document's own section.
std::string continue_prompt(const std::optional<std::string>& request, std::string_view path, std::string_view name) {
  return "You continue work that the session '" + std::string(name) +
         "' started and handed off at its context threshold. Read the hand-off first: " + std::string(path) +
         ". That session is finished history: do not resume it or write to its transcript; where the repository and "
         "the hand-off disagree, the repository is right.\n\nThe original request, as it was first given:\n\n" +
         request_block(request, "(not found in the transcript: see the hand-off's Original request)") +
         "\n\nCarry on from the hand-off's Current step and Left.";
}

// The original goes on working, so the copy is told to wait for a direction or ask, where
// continue_prompt tells its reader to carry on.
std::string branch_prompt(const std::optional<std::string>& request, std::string_view path, std::string_view name) {
  return "You are a branch of the session '" + std::string(name) +
         "', which is still running and goes on with its own work. Read the summary of where it was first: " +
         std::string(path) +
         ". Do not resume that session or write to its transcript; where the repository and the summary disagree, "
         "the repository is right. You may be given a different direction than the original has, so wait for it or "
         "ask if nothing says what you are for.\n\nThe original request, as it was first given:\n\n" +
         request_block(request, "(not found in the transcript: see the summary's Original request)") +
         "\n\nStart from the summary's Current step and Left unless you are told otherwise.";
}

std::string new_lead_prompt(const std::optional<std::string>& request, std::string_view path, std::string_view name,
                            std::string_view project) {
  const std::string n(name);
  // The lease check stands first because nothing may be merged, pushed or started while another
  // lead could still act. The Ledger is reconciled before the seats resume, so they do not carry
  // on from a wrong picture.
  return "You are the new lead of project " + std::string(project) + ". You continue the work of the lead session '" +
         n +
         "', which handed off at its context threshold; REZ has retired it: it can only read, and REZ ends it once "
         "you have taken over (after your first turn); its record and transcript stay in Agent history. Read the "
         "hand-off first, its Ledger above all: " +
         std::string(path) +
         ".\n\nThen, in this order:\n1. `rez lead status` (rez_lead_status): the lease must be yours and '" + n +
         "' retired. Never merge, push or start a seat before it says so; if it does not, stop and say why.\n2. "
         "Reconcile the Ledger with the repository: `git log` of each branch it names, the seats (rez_agents), the "
         "background logs it names. Where they disagree, the repository is right.\n3. `rez lead resume` "
         "(rez_lead_resume): every held seat is told to carry on.\n4. Restart your loop with the prompt the Ledger "
         "names.\n5. Read the lead's mail as `lead` (rez_agent_inbox_wait {as: \"lead\"}): the seats report and ask "
         "there.\n\nThe original request, as it was first given:\n\n" +
         request_block(request, "(not found in the transcript: see the hand-off's Original request)") +
         "\n\nCarry on from the hand-off's Current step and Left.";
}

namespace {
// A missing key, a value of another type or a record that is no object all give an empty string,
// so one odd record cannot stop the ledger. With a sub key it reads one level down, as "seat"
// inside "from".
std::string text_at_texts(const json::Value& v, std::string_view key, std::string_view sub = {}) {
  const json::Object* o = v.get_object();
  if (!o) return {};
  const json::Value* x = o->find(key);
  if (x && !sub.empty()) {
    const json::Object* xo = x->get_object();
    x = xo ? xo->find(sub) : nullptr;
  }
  const std::string* s = x ? x->get_string() : nullptr;
  return s ? *s : std::string();
}
std::string or_text(std::string s, std::string_view fallback) { return s.empty() ? std::string(fallback) : s; }
}  // namespace

std::string fallback_ledger(std::string_view project, const std::vector<LedgerSeat>& held,
                            const std::vector<json::Value>& recent_newest_first,
                            const std::vector<OpenQuestion>& questions) {
  // The text opens with a level-2 heading so that the section checks find a Ledger. Each
  // subsection is written even when nothing is known, which lets the new lead tell "unknown" from
  // "none".
  std::string out =
      "## Ledger\n\n(Written by REZ from what it knows: the lead did not write one. Check each line against the "
      "repository.)\n\n### Seats\n\n";
  if (held.empty()) out += "- No seat of this lead is running.\n";
  for (const auto& s : held)
    out += "- `" + s.name + "`: worktree " + s.worktree.value_or("(none)") + ", branch " +
           s.branch.value_or("(unknown)") + ", folder `" + s.folder + "`, state " + s.state +
           " (REZ told it to hold)\n";
  out +=
      "\n### Background jobs\n\n- REZ does not see a session's own background shells: the old tab shows them until "
      "REZ ends it (after the new lead's first turn), and its transcript keeps them after that.\n";
  out += "\n### Merges and pushes\n\n- Not known to REZ: compare `git log` of each branch with its remotes.\n";
  out += "\n### The loop's prompt\n\n- Not known to REZ: read the old tab's last `/loop` line.\n";
  out += "\n### Recent hand-offs of this project\n\n";
  std::size_t shown = 0;
  // Two limits apply: five lines are shown, and only the 50 newest records of all projects are
  // searched. A project whose latest hand-off is the 51st therefore shows "None".
  for (std::size_t i = 0; i < recent_newest_first.size() && i < 50 && shown < 5; ++i) {
    const json::Value& e = recent_newest_first[i];
    if (text_at_texts(e, "project") != project) continue;
    ++shown;
    // A record without a receiving seat is listed as "(failed)", and a missing time or source as
    // "?".
    out += "- " + or_text(text_at_texts(e, "at"), "?") + ": " + or_text(text_at_texts(e, "from", "seat"), "?") + " → " +
           or_text(text_at_texts(e, "to", "seat"), "(failed)") + " (" + text_at_texts(e, "handoff") + ")\n";
  }
  if (shown == 0) out += "- None.\n";
  out += "\n### Cards open for the founder\n\n";
  // The counter is used again for the cards; without the reset, earlier hand-offs would eat into
  // the 20 and hide the "None" line.
  shown = 0;
  for (const auto& q : questions) {
    // Questions with another status are skipped before the limit is tested, so they take no place;
    // open ones after the twentieth are left out without a note.
    if (q.status != "open") continue;
    if (shown == 20) break;
    ++shown;
    out += "- `" + q.id + "`: " + q.title + "\n";
  }
  if (shown == 0) out += "- None.\n";
  return out;
}

// All three figures are rounded, so a baseline of 79.6 against a threshold of 79.5 reads as 80% on
// both sides.
std::string start_notice_text(std::string_view project, double baseline, double threshold, double relay) {
  return "REZ: the lead of project " + std::string(project) + " starts at " + whole(baseline) +
         "% of its context, at or over the hand-off threshold of " + whole(threshold) +
         "%, so REZ does not relay it at the threshold (a new lead would start just as full): it asks it to drain "
         "only at " +
         whole(relay) +
         "%. Raise the threshold (Settings > AI > Hand-off) or trim the start (fewer tools, a shorter hand-off). This "
         "is said once.";
}

// An earlier suffix is removed first so that labels do not pile up: "lead (retired → a)" with
// successor "b" becomes "lead (retired → b)".
std::string retired_label(std::string_view name, std::string_view successor) {
  std::string_view base = name;
  if (auto at = base.find(" (retired"); at != std::string_view::npos) base = base.substr(0, at);
  // Trimming follows the cut because the cut can land just after a space, which would leave two
  // before the bracket. The 30 characters limit the old name only; suffix and successor come on
  // top.
  base = text::trim(text::truncate_chars(base, 30));
  return std::string(base) + " (retired → " + std::string(successor) + ")";
}

}  // namespace rez::session_handoff_fresh
