#pragma once
// The brainstorming question bank: the bundled questions and rounds, the
// person's own file over them (`question-bank.json` in the configuration
// folder, or the file REZ_QUESTION_BANK names), and adding bank questions
// and free-form ones to a project's brainstorm.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::question_bank {

struct Question {
  std::string id, category, round, question;
  std::optional<std::string> hint;
  std::vector<std::string> tags;
  bool builtin = false;
  static const json::Record<Question>& json_record();
};
struct Round {
  std::string id, label;
  static const json::Record<Round>& json_record();
};
struct BankFile {
  std::vector<Round> rounds;
  std::vector<Question> questions;
  static const json::Record<BankFile>& json_record();
};
struct Bank {
  std::vector<Round> rounds;
  std::vector<Question> questions;
  std::vector<std::string> warnings;
};

inline constexpr std::string_view kCategories[] = {"architecture", "security",  "data",     "design",
                                                   "tech-choices", "delivery", "business", "operations"};

std::filesystem::path user_path();
// Never fails: every problem is one of the warnings.
Bank load();
std::vector<Round> rounds();
// The four built-in rounds, in order.
const std::vector<Round>& builtin_rounds();
// A bank's rounds as they apply: a non-empty list replaces the built-in
// rounds whole; an empty one gives them.
std::vector<Round> rounds_or_builtin(std::vector<Round> declared);

// A question as the progress counts it.
struct RoundQuestion {
  std::string round;
  std::optional<std::string> status;
};
struct RoundProgress {
  std::string id, label;
  std::uint64_t open = 0, resolved = 0, deferred = 0, total = 0;
};
// One entry per round, in the rounds' order: "resolved", "deferred", and
// every other status (or none) open; a question of no listed round counts
// nowhere.
std::vector<RoundProgress> round_progress(const std::vector<Round>& rounds, const std::vector<RoundQuestion>& questions);
Status validate_question(const Question& q, const std::vector<Round>& rounds);
Status validate_round(const Round& r);
// The user file; empty when there is none.
Result<BankFile> load_user();
Status save_user(const BankFile& f);
Result<Question> save_question(Question q);
Status remove_override(std::string_view id);

// Whether the entry matches the lower-cased query, category and round.
bool matches(const Question& q, const std::optional<std::string>& text, const std::optional<std::string>& category,
             const std::optional<std::string>& round);

struct CustomQuestion {
  std::string title, round;
  std::optional<std::string> body;
  static const json::Record<CustomQuestion>& json_record();
};
struct AddBody {
  std::vector<std::string> ids;
  std::vector<CustomQuestion> custom;
  static const json::Record<AddBody>& json_record();
};
struct AddOutcome {
  std::vector<std::string> added, skipped;
};
// Adds the named bank questions and the custom ones to the project's
// brainstorm, none twice.
Result<AddOutcome> add_to_brainstorm(const std::filesystem::path& root, std::string_view project, const AddBody& b);
// Lifts every brainstorm record not lifted yet into a brainstorming
// question; (record id, question id) of every lifted record.
Result<std::vector<std::pair<std::string, std::string>>> lift_brainstorm(const std::filesystem::path& root,
                                                                         std::string_view project);

// Once at start while the workspace says a sweep is pending: every
// project's Brainstorm records lifted; the flag cleared only when none
// failed. The number lifted, or the sentence naming the projects that failed.
Result<std::uint64_t> brainstorm_sweep(const std::filesystem::path& root);

}  // namespace rez::question_bank
