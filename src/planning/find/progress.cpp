/*
 * Turns a question and a project's overview document into the plain text that prompts are built
 * from. progress_passages reads the parsed document through dotted paths, where a missing or
 * wrongly typed member becomes 0 or an empty text, and returns its passages in a fixed order:
 * overview, sub-projects, epics, ready tasks. render_passage and follow_up_prompt print passages
 * under running numbers, while topic_words works on the question alone. Nothing is kept between
 * calls, and the document is only read.
 */
#include "planning/find/progress.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "planning/find/ask.hpp"

namespace rez::find {

namespace {

constexpr std::array<std::string_view, 15> kDecisionWords = {
    "why",    "decided", "decision",  "decisions", "chose",     "choose",   "chosen",    "pick",
    "picked", "rationale", "reasoning", "reason for", "trade-off", "tradeoff", "instead of"};
constexpr std::array<std::string_view, 17> kProgressWords = {
    "how far",  "what's left", "whats left", "what is left", "what remains", "remaining",
    "remain",   "how many tasks", "tasks left", "progress",  "blocked",      "blocker",
    "blockers", "done",        "percent",    "how close",  "left to do"};
// Stripped after kProgressWords, because "how many" is part of "how many tasks": taken first, it
// would leave "tasks" behind as a topic word.
constexpr std::array<std::string_view, 3> kFurtherWords = {"how many", "status", "to go"};

// With the overview itself these bound a result to 1 + 24 + 8 + 5 = 38 passages.
constexpr std::size_t kMaxChildren = 24, kMaxEpics = 8, kMaxReady = 5;

// Follows one member per dotted step: "progress.done" looks up "progress", then "done" inside it.
// The result points into `v` and lives no longer than it; it is null once a step is missing or is
// not an object, so array elements cannot be reached.
const json::Value* at_path(const json::Value& v, std::string_view path) {
  const json::Value* cur = &v;
  for (std::string_view rest = path; cur;) {
    const std::size_t dot = rest.find('.');
    const std::string_view key = rest.substr(0, dot);
    cur = cur->is_object() ? cur->find(key) : nullptr;
    // Must come before the cut below: npos + 1 is 0, so the rest would stay as it is and the last
    // key would be looked up again inside its own value.
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return cur;
}

// Missing, null and non-text members all give the empty text, which callers use as their sign to
// fall back.
std::string text_at(const json::Value& v, std::string_view path) {
  const json::Value* t = at_path(v, path);
  return t && t->is_string() ? t->as_string() : std::string();
}

// Takes whole numbers as well as floats, so a pct of 25 is read and later printed as "25.0".
double number_at(const json::Value& v, std::string_view path) {
  const json::Value* t = at_path(v, path);
  double d = 0;
  return t && t->is_number() && t->get_f64(d) ? d : 0;
}

std::string n(const json::Value& v, std::string_view path) { return std::to_string(count_at(v, path)); }

std::string one_decimal(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", d);
  return buf;
}

// An empty array is not null here, so a caller that must not print an empty list checks for that
// itself.
const json::Array* array_at(const json::Value& v, std::string_view path) {
  const json::Value* a = at_path(v, path);
  return a && a->is_array() ? &a->as_array() : nullptr;
}

// A milestone as the passage names it: a text as it stands, an overview's
// {label, done, total} as "label (done of total)", anything else as JSON.
std::string milestone_text(const json::Value& m) {
  if (m.is_string()) return m.as_string();
  if (const json::Value* label = m.is_object() ? m.find("label") : nullptr; label && label->is_string())
    return label->as_string() + " (" + n(m, "done") + " of " + n(m, "total") + ")";
  return json::write(m);
}

// An empty stored name counts as no name, so the id is shown rather than a blank.
std::string name_of(const std::map<std::string, std::string>& names, const std::string& id) {
  auto it = names.find(id);
  return it != names.end() && !it->second.empty() ? it->second : id;
}

}  // namespace

// Phrases are matched with a blank on either side, so only whole words go: "status" is dropped but
// "status-wise" stays. This relies on normalize_question giving lower-case text with a blank at
// both ends.
std::string topic_words(std::string_view question) {
  std::string t = normalize_question(question);
  auto strip = [&](const auto& phrases) {
    for (std::string_view p : phrases) {
      const std::string padded = " " + std::string(p) + " ";
      // One blank is put back so that the neighbours stay apart and can still match: " why why "
      // becomes " why ", then " ". Each replacement shortens the text, so the loop ends.
      for (std::size_t at; (at = t.find(padded)) != std::string::npos;) t.replace(at, padded.size(), " ");
    }
  };
  strip(kDecisionWords);
  strip(kProgressWords);
  strip(kFurtherWords);
  // The text is normalised: words are separated by single blanks already,
  // but a removed phrase leaves a run of them.
  std::string out;
  for (std::size_t i = 0; i < t.size();) {
    // Without a further blank, find gives npos and min turns it into the text's end, which closes
    // the last word.
    const std::size_t end = std::min(t.find(' ', i), t.size());
    if (end > i) {
      if (!out.empty()) out += ' ';
      out.append(t, i, end - i);
    }
    i = end + 1;
  }
  // When every word was stripped, the original question is used with its case and punctuation: "
  // what's left?  " gives "what's left?".
  return out.empty() ? std::string(text::trim(question)) : out;
}

// is_integer turns floats away before get_i64 is asked, so 2.5 counts as 0 and is not cut to 2.
std::int64_t count_at(const json::Value& v, std::string_view path) {
  const json::Value* t = at_path(v, path);
  std::int64_t i = 0;
  return t && t->is_integer() && t->get_i64(i) ? i : 0;
}

std::string_view scope_label(int scope) {
  return scope == 0 ? "this project only" : scope == 1 ? "with its sub-projects" : "every project";
}

// The overview passage is made even from a nearly empty document, with zeros for its counts.
// `names` serves only epics and tasks; the project and its sub-projects carry their own titles.
std::vector<Passage> progress_passages(const json::Value& overview, int scope,
                                       const std::map<std::string, std::string>& names) {
  std::vector<Passage> out;
  auto add = [&](std::string kind, std::string project, std::string project_name, std::string id, std::string title,
                 std::string text) {
    Passage p;
    // The source has to be built first, as the lines below move `kind` and `project_name` away.
    p.source = kind == "overview" ? "live numbers \u2014 " + project_name : project_name + " \u00b7 " + kind;
    p.kind = std::move(kind);
    p.project_id = std::move(project);
    p.project_title = std::move(project_name);
    p.id = std::move(id);
    p.title = std::move(title);
    p.text = std::move(text);
    out.push_back(std::move(p));
  };

  const std::string id = text_at(overview, "project.id");
  std::string title = text_at(overview, "project.title");
  if (title.empty()) title = id;
  // The percentage is the document's own pct, rounded to one decimal (66.666 gives 66.7), and is
  // not worked out from done and total.
  std::string text = title + " (" + std::string(scope_label(scope)) + "): " + n(overview, "progress.done") + " of " +
                     n(overview, "progress.total") + " tasks done (" + one_decimal(number_at(overview, "progress.pct")) +
                     "%). " + n(overview, "progress.byStatus.todo") + " to do, " +
                     n(overview, "progress.byStatus.inProgress") + " in progress, " +
                     n(overview, "progress.byStatus.review") + " in review, " +
                     n(overview, "progress.byStatus.blocked") + " blocked.\n";
  text += "Ready to start now: " + n(overview, "readyCount") + ". Open issues: " + n(overview, "issues.open") +
          ". Open bugs: " + n(overview, "bugs.open") + ". Open questions: " + n(overview, "questions.open") +
          ". Decisions recorded: " + n(overview, "decisions.total") + ".\n";
  if (const json::Array* ms = array_at(overview, "milestones"); ms && !ms->empty()) {
    std::vector<std::string> parts;
    for (const auto& m : *ms) parts.push_back(milestone_text(m));
    text += "Milestones: " + text::join(parts, ", ") + ".\n";
  }
  add("overview", id, title, id, "Overview of " + title, std::move(text));

  if (scope != 0)
    if (const json::Array* children = array_at(overview, "children")) {
      std::size_t taken = 0;
      for (const auto& c : *children) {
        // The counter is compared before it grows, so 24 children pass and the 25th ends the loop;
        // they are taken in the document's order.
        if (taken++ == kMaxChildren) break;
        const std::string ctitle = text_at(c, "title");
        std::string last = text_at(c, "lastActivity");
        if (last.empty()) last = "none recorded";
        // A sub-project is shaped differently from the project: its states stand under "counts"
        // instead of "progress.byStatus", and its "ready" is a number where the project's is a
        // list of tasks.
        add("overview", text_at(c, "id"), ctitle, text_at(c, "id"), "Overview of " + ctitle,
            ctitle + " (a sub-project): " + n(c, "progress.done") + " of " + n(c, "progress.total") +
                " tasks done (" + one_decimal(number_at(c, "progress.pct")) + "%). " + n(c, "counts.inProgress") +
                " in progress, " + n(c, "counts.review") + " in review, " + n(c, "counts.blocked") +
                " blocked. Ready to start: " + n(c, "ready") + ". Open issues: " + n(c, "issues.open") +
                ". Last activity: " + last + ".\n");
      }
    }

  if (const json::Array* epics = array_at(overview, "epics")) {
    std::vector<const json::Value*> order;
    for (const auto& e : *epics) order.push_back(&e);
    // What is left is total minus done: 0 of 10 and 2 of 12 both leave 10, and the stable sort
    // keeps such ties in the document's order.
    std::stable_sort(order.begin(), order.end(), [](const json::Value* a, const json::Value* b) {
      return count_at(*a, "total") - count_at(*a, "done") > count_at(*b, "total") - count_at(*b, "done");
    });
    // Cut after sorting, so that the epics with the least left are dropped. The size check
    // matters: resize would fill a shorter list up with null pointers, which the loop below would
    // follow.
    if (order.size() > kMaxEpics) order.resize(kMaxEpics);
    for (const json::Value* e : order) {
      const std::string project = text_at(*e, "projectId"), etitle = text_at(*e, "title");
      std::string status = text_at(*e, "status");
      if (status == "doing") status = "in progress";
      add("epic", project, name_of(names, project), text_at(*e, "id"), etitle,
          "Epic \"" + etitle + "\" (" + project + "): " + status + ", " + n(*e, "done") + " of " + n(*e, "total") +
              " tasks done.\n");
    }
  }

  if (const json::Array* ready = array_at(overview, "ready")) {
    std::size_t taken = 0;
    for (const auto& t : *ready) {
      if (taken++ == kMaxReady) break;
      const std::string project = text_at(t, "projectId"), ttitle = text_at(t, "title");
      add("task", project, name_of(names, project), text_at(t, "id"), ttitle,
          "Ready to start: \"" + ttitle + "\" (" + text_at(t, "kind") + ", " + project + ").\n");
    }
  }
  return out;
}

// The path is added only when the passage has one. Trimming the text first leaves exactly one
// blank line between passages, whatever blanks the text brought along.
std::string render_passage(const Passage& p, std::uint32_t number) {
  std::string out = "[" + std::to_string(number) + "] (" + p.source + ": " + p.title;
  if (p.path) out += " " + *p.path;
  out += ")\n";
  out += text::trim(p.text);
  out += "\n\n";
  return out;
}

std::string follow_up_prompt(std::string_view question, const std::vector<Passage>& fresh, std::size_t before) {
  std::string p;
  if (!fresh.empty()) {
    p = "Additional passages for this follow-up (same rules: answer from the passages, cite their numbers, admit "
        "gaps):\n\n";
    // Holds the last number already given; the increment before use makes the first new passage 4
    // when `before` is 3.
    auto number = static_cast<std::uint32_t>(before);
    for (const auto& x : fresh) p += render_passage(x, ++number);
  }
  p += question;
  p += "\n";
  return p;
}

// The comparison is exact, so "Doc" or an empty kind is not a file kind.
bool is_file_kind(std::string_view kind) {
  return kind == "doc" || kind == "dir" || kind == "file" || kind == "symbol" || kind == "system";
}

}  // namespace rez::find
