#pragma once
// A project's podcast episodes. Each is one record file <id>.json in the
// project's podcasts folder, with its audio and side files (prompt, brief,
// transcript) beside it. The store reads, lists, creates and changes the
// records; every change of one episode (a state update of its generation,
// a retry's check and reset, a deletion) holds that episode's lock, so a
// deletion is never undone by a late update and two retries never both
// pass. The generation runs on the blocking pool, at most one per episode.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::project {
struct Project;
}
namespace rez::project_state {
struct ProjectState;
}
namespace rez::narration {
struct Guide;
}

namespace rez::podcasts {

namespace fs = std::filesystem;

// ------------------------------------------------------------ records

enum class PodcastStatus : std::uint8_t { Queued, Building, Ready, Failed };
const json::Words<PodcastStatus>& json_words(PodcastStatus);

struct Source {
  std::string kind;  // "script", "brief", "url", "text", "asset"
  std::string label;
  std::optional<std::string> reference;
  bool used = true;
  bool operator==(const Source&) const = default;
  static const json::Record<Source>& json_record();
};

struct Podcast {
  std::string id;
  std::string title;
  std::string prompt;
  std::string format;
  std::string length;
  std::string kind = "general";
  std::string engine = "notebooklm";
  PodcastStatus status = PodcastStatus::Queued;
  std::vector<Source> sources;
  std::string created_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> audio_file;
  std::optional<std::string> error;
  std::optional<std::string> stage;
  std::optional<std::string> notebook_id;
  std::optional<std::uint64_t> bytes;
  bool operator==(const Podcast&) const = default;
  static const json::Record<Podcast>& json_record();
};

// The body of POST /api/projects/:id/podcasts; every key may be left out.
struct CreatePodcastBody {
  std::optional<std::string> title;
  std::optional<std::string> prompt;
  std::optional<std::string> format;
  std::optional<std::string> length;
  std::optional<std::string> kind;
  std::optional<std::string> engine;
  std::vector<std::string> urls;
  std::vector<std::string> notes;
  std::vector<std::string> asset_ids;
  static const json::Record<CreatePodcastBody>& json_record();
};

// ------------------------------------------------------------ the store
// root: the projects root; project: the project's folder name.

// "invalid podcast id: {id}" unless the id is not empty and holds no "/" or "..".
Status check_id(std::string_view id);
// <root>/<project>/podcasts
fs::path folder(const fs::path& root, std::string_view project);
Result<fs::path> file_path(const fs::path& root, std::string_view project, std::string_view id);
// "no such podcast: {id}", "parse {id}: {error}".
Result<Podcast> load(const fs::path& root, std::string_view project, std::string_view id);
// Pretty JSON through <id>.json.tmp and a rename; announces the project's
// "podcasts" collection whatever the outcome.
Status save(const fs::path& root, std::string_view project, const Podcast& p);
// Every readable record, newest first; never fails.
std::vector<Podcast> list(const fs::path& root, std::string_view project);
// A new record with a fresh id "pod-<14 digits>" (then "-2", "-3", ...),
// status queued, created now, saved.
Result<Podcast> create(const fs::path& root, std::string_view project, Podcast fields);
// The record, its audio file and its side files removed.
Status remove(const fs::path& root, std::string_view project, std::string_view id);
// The audio file of a ready episode; "invalid audio file name: {name}"
// when the record names anything but one plain file name.
Result<fs::path> audio_path(const fs::path& root, std::string_view project, std::string_view id);
// <id>.<part>.md, or none.
std::optional<std::string> read_side_text(const fs::path& root, std::string_view project, std::string_view id,
                                          std::string_view part);

// One load, change and save of a record under its lock.
Result<Podcast> update_with(const fs::path& root, std::string_view project, std::string_view id,
                            const std::function<void(Podcast&)>& change);

Result<Podcast> mark_queued(const fs::path& root, std::string_view project, std::string_view id);
Result<Podcast> mark_starting(const fs::path& root, std::string_view project, std::string_view id);
Result<Podcast> mark_asking_gemini(const fs::path& root, std::string_view project, std::string_view id);
Result<Podcast> mark_rendering(const fs::path& root, std::string_view project, std::string_view id, std::size_t lines,
                               bool here);
Result<Podcast> set_stage(const fs::path& root, std::string_view project, std::string_view id, std::string stage);
Result<Podcast> set_stage_from_progress(const fs::path& root, std::string_view project, std::string_view id,
                                        std::string stage, const json::Value& progress);
Result<Podcast> mark_ready(const fs::path& root, std::string_view project, std::string_view id, std::string audio_file,
                           std::optional<std::uint64_t> bytes);
Result<Podcast> mark_ready_with_sources(const fs::path& root, std::string_view project, std::string_view id,
                                        std::string audio_file, std::optional<std::uint64_t> bytes,
                                        const std::vector<std::string>& failed);
Result<Podcast> mark_failed(const fs::path& root, std::string_view project, std::string_view id, std::string error);

// The retry: refused with "that podcast is already building" (Conflict)
// while a generation runs or the record says building; else reset to
// queued and claimed for a new generation, in one step per episode.
struct RetryRefused {
  bool conflict = false;
  std::string message;
};
Result<Podcast, RetryRefused> reset_for_retry(const fs::path& root, std::string_view project, std::string_view id);

// ------------------------------------------------------------ texts

// The audio-guide script as numbered Markdown for an engine.
std::string walkthrough_script(const project::Project& p, const narration::Guide& g);
// The rules of a walkthrough episode and the form paragraph.
std::string engine_instructions(bool long_form, std::uint64_t minutes);
// The target minutes of a script: seconds × 1.6 (long) or 1.15, in whole
// minutes rounded up, at least 2.
std::uint64_t target_minutes(std::uint64_t seconds, bool long_form);
// The prompt of a general episode (784 bytes).
std::string_view general_prompt();
struct Note {
  std::string title;
  std::string kind;
  std::string body;
};
std::string project_brief(const project::Project& p, const project_state::ProjectState& state,
                          const std::vector<Note>& notes);
struct Spoken {
  std::string voice;
  std::string text;
  std::string speaker;  // "A" or "B"
};
// Checks, context, warnings and concepts go to the second voice (B).
std::vector<Spoken> speaker_segments(const narration::Guide& g, std::string_view first, std::string_view second);
std::string dialogue_transcript(const std::vector<Spoken>& lines);
std::string_view default_engine();

// ------------------------------------------------------------ helpers

// The project's guide at the length's depth, with the state's progress.
Result<narration::Guide> load_project_and_state(const fs::path& root, std::string_view project, bool long_form);
// The brief an engine gets: the walkthrough script for kind "walkthrough",
// else the project brief.
Result<std::string> podcast_brief(const fs::path& root, std::string_view project, std::optional<std::string_view> kind,
                                  std::optional<std::string_view> length);
std::optional<fs::path> notebooklm_cli();
std::optional<fs::path> podcast_python();
std::optional<fs::path> podcast_script(const fs::path& root);
std::optional<fs::path> gemini_script();
// The sign-in explanation before a text that speaks of an expired sign-in.
std::string explain_notebook_auth(std::string_view text);
// The sentence, then the output's last six lines.
std::string failure_with_output_tail(std::string_view sentence, std::string_view output);
// Whether the local speech engine is installed (its Python and synth script).
bool local_installed();
// Whether the NotebookLM tools are here (the command line and its Python).
bool notebooklm_ready();

// ------------------------------------------------------------ generation

struct Job {
  fs::path root;
  std::string project;
  std::string id;
  std::vector<std::string> notes;
  std::vector<std::string> asset_ids;
};
// Runs the engine the record names and records the outcome; blocking.
void run_generation(const Job& job);
// Claims the episode and hands run_generation to the blocking pool; false
// when a generation of it already runs.
bool start_generation(Job job);
// Hands the generation of an episode claimed by reset_for_retry (or a new
// record) to the blocking pool.
void spawn_claimed(Job job);

}  // namespace rez::podcasts
