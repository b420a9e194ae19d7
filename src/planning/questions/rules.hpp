#pragma once
// The small rules every question operation shares, with no store behind
// them: the seven kinds and their words, the priority words, the cuts of
// titles and bodies, the order of a list, the filter of the list routes,
// the time comparison of `since`, the texts an answer is shown and typed
// as, who counts as the same asker, and where an answer is delivered.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "base/text/text.hpp"
#include "planning/questions/list.hpp"

namespace rez::questions {

// The kinds in the order every sentence lists them.
inline constexpr std::string_view kKinds[] = {"brainstorming", "decision", "process", "technical",
                                              "design",        "approval", "info"};

// A kind word or one of its aliases (trimmed, ASCII lower-cased); none for
// any other word.
std::optional<std::string> normalize_kind(std::string_view word);
// The first kind one of whose phrases stands as whole words in the title,
// then in the body; "decision" when none does.
std::string infer_kind(std::string_view title, const std::optional<std::string>& body);
// "p1", "p2" or "p3" from the priority words; none for any other text.
std::optional<std::string> normalize_priority(std::string_view word);

// Trimmed, then its first n characters.
std::string clip(std::string_view text, std::size_t n);
// The same; none when absent or blank.
std::optional<std::string> clip_optional(const std::optional<std::string>& text, std::size_t n);
// A one-line label of a named thing: the name, ": " and the text clipped
// to 80 characters ("task: Fix the login").
std::string label_line(std::string_view name, std::string_view text);

// The position of the first option whose text (text_of(option)) equals the
// answer with ASCII letters compared without case (other characters as they
// are); none when no option does.
template <class Options, class TextOf>
std::optional<std::size_t> option_index(const Options& options, std::string_view answer, TextOf text_of) {
  std::size_t i = 0;
  for (const auto& o : options) {
    if (text::ascii_iequals(std::string_view(text_of(o)), answer)) return i;
    ++i;
  }
  return std::nullopt;
}

// The leading task reference of a title ("ABC-12: fix" gives "abc-12").
std::optional<std::string> task_reference(std::string_view title);

// open 0, deferred 1, answered 2, anything else 3.
int status_rank(std::string_view status);

// The same grant when either called under one; else both tab ids present
// and equal, or both agent names present and equal.
bool same_asker(const AskedBy& a, const AskedBy& b);
// tabId, agent and view each equal, two absent values being equal.
bool asker_match(const AskedBy& a, const AskedBy& b);

// Whether `caller` is the asker of an item `asker` asked: the same grant
// when either called under one (a grant is its grant, whatever its headers
// say); else the same agent or tab; else, for an asker that named neither,
// a caller naming neither with the same actor.
bool speaks_for(const AskedBy& asker, const AskedBy& caller);
// Whether two askers are one for the bound on what one asker holds open:
// the same grant, else, without grants, the same agent and tab.
bool one_asker(const AskedBy& a, const AskedBy& b);
// The asker as a refusal names it: the grant's actor ("agent:<name>"),
// else "agent:<agent>", else "tab <tab>", else the actor.
std::string asker_name(const AskedBy& a);
// Open questions (open or deferred) one asker may hold in a project; the
// cards' questions are bounded with their cards.
inline constexpr std::size_t kAskerOpenQuestions = 100;
// "<asker> has <n> open <what> in this project; at most <n> per asker —
// <then>"; the routes answer it 429.
std::string asker_bound_refusal(const AskedBy& asker, std::size_t bound, std::string_view what,
                                std::string_view then);

// Whether `time` is at or after `reference`, at the precision of the
// reference: two full RFC 3339 times compare as instants (whatever their
// offsets), anything shorter by its leading characters.
bool at_or_after(std::string_view time, std::string_view reference);

// The chosen options' labels and the text, joined with " — "; for data
// alone its text (cut to 160 characters); empty when unanswered.
std::string answer_summary(const QuestionData& q);
// "[REZ] Answer to <id> "<title>": <answer> (full record: rez_questions)",
// one line of at most 600 characters with control characters blanked.
std::string answer_line(const QuestionData& q);

// The options of an ask: a text gives {"o<n>", text}; an object gives its
// own id (else "o<n>"), label, detail and preview.
Result<std::vector<QOption>> parse_options(const json::Value& options);

// What the list routes read from their query.
struct QuestionFilter {
  std::vector<std::string> statuses;  // empty: any
  std::vector<std::string> kinds;     // empty: any
  std::optional<bool> answered;
  std::optional<std::string> parent, q, since;
  std::uint64_t limit = 0;
};
struct QuestionQuery {
  std::optional<std::string> status, type, answered, parent, q, since;
  std::uint64_t limit = 0;
};
Result<QuestionFilter> parse_filter(const QuestionQuery& query);
// Whether a question passes every condition of the filter.
bool passes(const QuestionData& q, const QuestionFilter& f);
// The cap of a list: the limit from 1 to 1000, 1000 above, 200 for 0.
std::size_t list_cap(std::uint64_t limit);
// Whether a sorts before b in a list (a stable sort keeps the rest).
bool list_before(const QuestionData& a, const QuestionData& b);

// ---------------------------------------------------------------- delivery

// What the delivery knows of the asker when it decides.
struct AskerPresence {
  std::optional<std::string> agent;
  std::optional<std::string> seat_state;  // none: the agent has no live seat
  std::optional<std::string> terminal;    // none: the asking tab has no open terminal
  bool no_session = true;                 // no hook-reported session for the asker
  std::optional<std::string> prompt_hint;
  bool dialog_seen = false;
  int activity = 0;  // the hook registry's five states, 0 to 4
  enum class Shell : std::uint8_t { Agent, Bare, Unknown } shell = Shell::Unknown;
  bool foreign_terminal = false;
};

struct DeliveryTarget {
  enum class Kind : std::uint8_t { ToSeat, TypeAndSend, TypeOnly, Busy, Skip } kind = Kind::Skip;
  std::string value;   // the agent name or the terminal id
  std::string state;   // Skip: "skipped" or "no-pane"
  std::string detail;  // Skip and Busy: the reason
};
DeliveryTarget delivery_target(const AskerPresence& p);

// What runs in a terminal (numbered as the callers store it).
enum class TerminalProgramKind : std::uint8_t { Agent = 0, BareShell = 1, BusyShell = 2, Other = 3 };

// One process of the machine's snapshot.
struct ProcessRow {
  std::string name;
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent;
};
// Every process /proc lists now, with its name and parent.
std::vector<ProcessRow> process_snapshot();

// The program's name as the tables compare it: the command without its
// leading and trailing double quotes, its last path part, ASCII
// lower-cased, without the first of ".exe", ".cmd", ".bat" it ends with.
std::string program_name(std::string_view command);
// An agent program by its name; else a known shell with no child process
// (a shell whose only child is a nested copy of itself, at most four deep,
// counts by that copy), a shell that runs something, or another program.
TerminalProgramKind terminal_program_kind(std::string_view command, std::uint32_t root_pid,
                                          const std::vector<ProcessRow>& snapshot);
// The same on the machine's own processes (read only for a shell).
TerminalProgramKind terminal_program_kind(std::string_view command, std::uint32_t root_pid);
// The delivery's view of it: a busy shell, like another program, is one
// where an agent's prompt cannot be told.
AskerPresence::Shell presence_of(TerminalProgramKind kind);

}  // namespace rez::questions
