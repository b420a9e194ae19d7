#pragma once
// Opening a manual-test session for a release run that stopped at the
// manual-test stage: its checklist from the PRD's acceptance criteria, the
// repository's test plan, the stage's own checklist or three built-in
// steps, and a question in the project's Inbox the tester can answer.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "pipeline/spec/document.hpp"
#include "pipeline/test_sessions/records.hpp"

namespace rez::test_sessions {

inline constexpr std::size_t kMaxSteps = 60;
inline constexpr std::size_t kMaxStepChars = 400;

// A step as one line of the tester's question: "- <text>".
std::string step_bullet(const Item& step);

// Appends a step "it_<n>" with the text trimmed and cut to 400 characters;
// nothing for an empty text, a 61st step or a text already listed.
void add_step(std::vector<Item>& steps, std::string_view text, std::string_view source,
              const std::optional<std::string>& ref = std::nullopt);

// The steps of a new session: the PRD's e2e and manual acceptance criteria
// (must-have sections first), `.rez/test-plan.md`'s list lines, the stage's
// checklist, else the three defaults.
std::vector<Item> plan_steps(const std::filesystem::path& root, std::string_view project_id,
                             const std::optional<std::filesystem::path>& repo, const pipeline::PipelineSpec& spec);

// The run that stopped at the manual test.
struct ReleaseRun {
  std::string version, tag, sha;
  std::optional<std::string> run_url;
  std::optional<std::uint64_t> run_id;
  std::optional<ArtifactRow> build;
};

// The question in the Inbox: its title, body and the two options pass and
// fail; the question's id, or why it was not asked. Filled by the service
// with the questions store; unset, no question is asked.
struct InboxQuestion {
  std::string title;
  std::string body;
};
using Asker = std::function<Result<std::string>(const std::filesystem::path& root, std::string_view project_id,
                                                const InboxQuestion& question)>;
void set_asker(Asker asker);

// The answer the Inbox holds for a session's question.
struct InboxAnswer {
  std::string status;  // "answered" once answered
  std::vector<std::string> option_ids;
  std::optional<std::string> text;
  std::string answered_by;
  bool by_person = false;  // answered by the person at the window
};
using AnswerReader = std::function<Result<InboxAnswer>(const std::filesystem::path& root, std::string_view project_id,
                                                       std::string_view question_id)>;
void set_answer_reader(AnswerReader reader);
// The reader the service set; none when unset.
AnswerReader answer_reader();

struct Opened {
  Session session;
  bool opened = false;  // made by this call
};
// The session of the run (same tag, commit and run id) when there is one,
// whatever its status; else a new one, its question asked.
Result<Opened> open_for_run(const std::filesystem::path& root, std::string_view project_id,
                            const std::optional<std::filesystem::path>& repo, const pipeline::PipelineSpec& spec,
                            const ReleaseRun& run);

}  // namespace rez::test_sessions
