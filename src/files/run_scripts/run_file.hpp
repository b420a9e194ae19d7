#pragma once
// A repository's run file `.rez/run.json` read for an edit and written back:
// its `scripts` replaced where they stand, every other member kept in its
// place, the text pretty with one final line feed, saved whole by a rename.
// An edit (read, change, write) runs under the run file's write lock, so two
// edits at once never lose one.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::run_scripts {

// The error of the edit operations, and the status the routes answer with.
struct RunScriptError {
  enum class Kind { BadRequest, NotFound, Conflict, Forbidden };
  Kind kind = Kind::BadRequest;
  std::string message;
  int status() const;
  bool operator==(const RunScriptError&) const = default;
};

inline constexpr std::string_view kRunFile = ".rez/run.json";

// The run file's document: a new {"scripts": []} when it cannot be read;
// Conflict ".rez/run.json is not valid JSON — fix it by hand first" when it
// is no JSON object (the file is not touched).
Result<json::Object, RunScriptError> read_run_file(const std::filesystem::path& repository);

// The entries of a document: its `scripts` when that is an array, else none.
json::Array run_file_entries(const json::Object& document);

// `<repo>/.rez` a real folder, made when missing: ".rez exists and is a
// symlink — refusing to write through it", ".rez exists and is not a
// directory", "create .rez: {error}".
Status ensure_rez_folder(const std::filesystem::path& repository);

// The document with `scripts` set to the entries (replaced where it stands,
// else added last), saved through a temporary sibling and a rename.
Status write_run_file(const std::filesystem::path& repository, json::Object document, json::Array entries);

// One read-change-write of the run file under its write lock (a process-wide
// lock named by the repository's canonical path; the wait for it is bounded
// and a wait that runs out refuses the edit with Conflict, never going on
// unlocked). The change gets the entries and gives the new ones or refuses;
// a refusal writes nothing. Gives the entries written.
using RunFileChange = std::function<Result<json::Array, RunScriptError>(json::Array entries)>;
Result<json::Array, RunScriptError> edit_run_file(const std::filesystem::path& repository, const RunFileChange& change);

// The run file's write lock held by a writer that reads and writes the file
// its own way (the stack flows' apply): the same lock and bounded wait as an
// edit; a wait that runs out gives Conflict. Released when dropped.
class RunFileHold {
 public:
  explicit RunFileHold(std::shared_ptr<std::timed_mutex> mu) : mu_(std::move(mu)), held_(*mu_, std::adopt_lock) {}

 private:
  std::shared_ptr<std::timed_mutex> mu_;
  std::unique_lock<std::timed_mutex> held_;
};
Result<std::unique_ptr<RunFileHold>, RunScriptError> hold_run_file(const std::filesystem::path& repository);

// How long an edit waits for the lock (30 s); tests shorten it. Gives the
// previous one.
std::chrono::milliseconds set_edit_wait_limit(std::chrono::milliseconds limit);

}  // namespace rez::run_scripts
