#pragma once
// The loop guard against stuck agents: its settings, the turns it watches
// with the envelopes learned from good turns, and its journal lines. One
// record form each, shared by every reader and writer of the files.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::loopguard {

enum class Mode : std::uint8_t { Off, Propose, Auto };
std::string_view mode_name(Mode m);

// The `loopGuard` section of economy.json: every key optional on reading.
struct Settings {
  Mode mode = Mode::Propose;
  double confidence = 0.7;
  std::uint32_t envelope_percentile = 90;
  std::uint32_t min_turns = 5;
  double backstop_factor = 2.5;
  std::uint32_t judge_every_calls = 6;
  std::uint32_t max_judges_per_turn = 3;
  static const json::Record<Settings>& json_record();
};
// The first range a setting leaves, in table order; none when all fit.
std::optional<std::string> validate(const Settings& s);

struct RecentCall {
  std::uint32_t n = 0;
  std::string tool, what;
  bool failed = false;
  std::string error;
  static const json::Record<RecentCall>& json_record();
};

struct Verdict {
  bool stuck = false;
  double confidence = 0;
  std::string reason, redirect, source;
  std::uint32_t at_calls = 0;
  double cost_usd = 0;
  std::string model;
  static const json::Record<Verdict>& json_record();
};

// One watched turn; every field read may be missing (its empty value).
struct TurnState {
  std::string session, cwd, repo;
  std::uint32_t n = 0;
  std::uint64_t started_ms = 0, updated_ms = 0;
  std::uint32_t calls = 0, errors = 0;
  std::map<std::string, std::uint32_t> edits;
  std::uint32_t shell_edits = 0;
  std::map<std::string, std::uint32_t> failures;
  std::uint32_t verify_runs = 0, verify_fails = 0, verify_fail_streak = 0;
  std::optional<bool> last_verify_ok;
  std::uint32_t last_verify_at = 0, last_edit_at = 0;
  // A deque: the oldest call leaves from the front without moving the rest.
  std::deque<RecentCall> recent;
  bool judging = false;
  std::uint32_t judge_runs = 0, judged_at = 0;
  std::optional<Verdict> verdict;
  std::optional<std::uint32_t> redirected_at;
  std::uint32_t failures_since_redirect = 0;
  bool noticed = false, backstopped = false, backstop_logged = false, recorded = false;
  std::optional<std::string> orchestration, node, tab, seat;
  static const json::Record<TurnState>& json_record();
};

struct EnvelopeSamples {
  std::vector<std::uint32_t> samples;  // call counts of good turns, oldest first
  static const json::Record<EnvelopeSamples>& json_record();
};

// The whole loopguard-turns.json.
struct TurnsFile {
  std::map<std::string, TurnState> turns;
  std::map<std::string, EnvelopeSamples> envelopes;
  static const json::Record<TurnsFile>& json_record();
};

// One line of loopguard-journal.jsonl.
struct JournalEntry {
  std::string at, session;
  std::uint32_t turn = 0;
  std::string cwd, repo;
  std::uint32_t calls = 0, errors = 0;
  std::optional<std::string> orchestration, node, seat;
  std::string action;
  std::optional<bool> stuck;
  std::optional<double> confidence;
  std::optional<std::string> source, reason;
  std::optional<double> cost_usd;
  std::optional<std::string> model, text;
  static const json::Record<JournalEntry>& json_record();
};

// A fresh turn: counters 0, flags false; `repo` is the nearest folder at
// or above cwd holding an entry named .git, else cwd itself.
TurnState new_turn(std::string session, std::string cwd, std::uint32_t n, std::uint64_t now_ms);
// The same with the repository already found.
TurnState new_turn(std::string session, std::string cwd, std::string repo, std::uint32_t n, std::uint64_t now_ms);
// The nearest folder at or above cwd holding an entry named .git, else cwd.
std::string repo_root(const std::string& cwd);

// The nearest-rank percentile p of the samples; none for none.
std::optional<std::uint32_t> percentile(std::vector<std::uint32_t> samples, std::uint32_t p);
bool envelope_ready(const EnvelopeSamples& e, const Settings& s);
// The repository's envelope key: repo, a bar, the agent name claude.
std::string envelope_key(std::string_view repo);
// The envelope in force for a repository: enough samples, their percentile.
std::optional<std::uint32_t> envelope_of(const TurnsFile& state, std::string_view repo, const Settings& s);

}  // namespace rez::loopguard
