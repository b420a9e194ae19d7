#pragma once
// The answers store: one answers file per answered document, kept beside
// the project (never in the document nor in its repository), with a
// revision per file and per answer so two windows cannot overwrite each
// other unseen, and the checks that an answer fits its spot as the document
// defines it now.
//
//   <project folder>/.rez/mdx-answers/<path>.json   a repository .mdx file
//   <project folder>/artifacts/<id>.answers.json    an MDX artifact
//
// The file: {"format": "rez-mdx-answers/1", "rev", "spots": {id: Answer},
// "path" or "artifact"}, two-space indented, no final line feed.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "artifacts/mdx_answers/spots.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::mdx_answers {

namespace fs = std::filesystem;

inline constexpr std::string_view kFormat = "rez-mdx-answers/1";
inline constexpr std::size_t kMaxValueBytes = 24000;
inline constexpr std::size_t kMaxAnswers = 500;
inline constexpr std::size_t kMaxTextChars = 20000;
inline constexpr std::size_t kMaxListItemChars = 200;

// Which document: a normalised repository path, or an MDX artifact's id.
struct PathTarget {
  std::string path;
};
struct ArtifactTarget {
  std::string id;
};
using AnswerTarget = std::variant<PathTarget, ArtifactTarget>;
// The path or the id, as messages, the change bus and the changelog show it.
const std::string& target_text(const AnswerTarget& target);

// The stored answer to one spot.
struct Answer {
  std::string spot_id;  // "spotId"
  std::string kind;
  json::Value value;
  std::string by;
  std::string at;
  std::uint64_t rev = 0;
  static const json::Record<Answer>& json_record();
};

struct AnswersFile {
  std::uint64_t rev = 0;
  std::map<std::string, Answer> answers;  // by spot id, byte order
};

// What the store works with: the projects root and the worktree the window
// views each project in (the code folder of a project).
using StatePtr = std::shared_ptr<const state::ControlPlaneState>;

// <project folder>/.rez/mdx-answers, or the project id rule's sentence.
Result<fs::path> answers_dir(const fs::path& root, std::string_view project);
// The answers file of a target. The path is joined segment by segment from
// the normalised relative path (an empty, "." or ".." segment is refused
// again here), and no link on the way from the project folder is followed:
// "'<path>' is not a path inside the project", "<folder> is a link: the
// answers are not kept through one".
Result<fs::path> answers_path(const fs::path& root, std::string_view project, const AnswerTarget& target);
// A missing file reads as revision 0 without answers; "read <path>:
// <reason>", "<path>: <reason>".
Result<AnswersFile> read_answers(const fs::path& file);
// The whole file, through the project folder's atomic writer.
Status write_answers(const fs::path& file, const AnswerTarget& target, const AnswersFile& answers);
std::string answers_text(const AnswerTarget& target, const AnswersFile& answers);

// The document's text; none when it cannot be read. Failures of the
// project or its code folder are finished answers.
Result<std::optional<std::string>, api::Failure> read_mdx(const state::ControlPlaneState& st, std::string_view project,
                                                         const AnswerTarget& target);

// Stores one answer: {"answer": Answer, "rev": the file's new revision}, or
// a finished refusal (400 {"error"}; 404 "file_not_found"/"unknown_spot" and
// 409 "stale" with "message").
Result<json::Object, api::Failure> record_answer(const state::ControlPlaneState& st, std::string_view project,
                                                 const AnswerTarget& target, std::string_view spot_id,
                                                 const std::optional<std::string>& claimed_kind,
                                                 const json::Value& value, std::uint64_t base_rev,
                                                 std::string_view by);

// The value a kind's answer is stored as, or the sentence of its refusal.
Result<json::Object> checked_value(const Spot& spot, const json::Object& value);

// The snapshot of one document: its spots, its answers (orphaned ones
// last), what still waits. Read without the store's lock.
json::Object build_snapshot(const AnswerTarget& target, const AnswersFile& answers,
                            const std::optional<std::vector<Spot>>& spots);
Result<json::Object, api::Failure> answers_snapshot(const state::ControlPlaneState& st, std::string_view project,
                                                    const AnswerTarget& target, bool look_for_moved);
// The answers a renamed document left behind: answers files of documents
// that are no longer there holding answers under this document's spot ids
// (at most 200 answers files looked at), as {"path", "answers",
// "sharedSpots"} ordered by path.
json::Array moved_candidates(const state::ControlPlaneState& st, std::string_view project, const PathTarget& target,
                             const std::vector<Spot>& spots);

// A document or folder of the repository renamed inside the system: its
// answers file (a document renamed to another .mdx file) or its folder of
// answers files follows it, unless something is at the new place already.
// Never fails; each failing step only stops itself.
void move_answers(const state::ControlPlaneState& st, std::string_view project, std::string_view old_path,
                  std::string_view new_path);
// Every answers file below a moved folder written back under the path of
// its new place (its revision kept); files that do not read are left alone.
void repoint_moved_folder(const fs::path& folder, const fs::path& answers_root);

// One line of what a stored value says ("4 of 5", "Changes requested — …").
std::string summary(std::string_view kind, const json::Value& value);

// A spot waits when it is the first of its id, is required and has no
// stored answer.
bool is_waiting(const Spot& spot, const AnswersFile& answers);

// The spots still waiting for an answer, each as the Inbox lists it
// (waiting_spot_json), in the given order: a spot whose id is in `skip`, an
// optional one and one `answers` holds an answer to are left out.
json::Array open_blocks(const std::vector<Spot>& spots, const std::set<std::string, std::less<>>& skip,
                        const std::map<std::string, Answer>& answers);

// The 400 answer {"error": sentence}, and the same under another status.
api::Failure bad_request(std::string sentence);
api::Failure error_reply(std::uint16_t status, std::string sentence);

}  // namespace rez::mdx_answers
