#pragma once
// The memory notes agents and the person keep across sessions: the typed
// note, its Markdown file form, and the one store the service keeps under
// `<projects root>/memory` (or the rows of rez.memory while the shared
// database is connected). Writing a note replaces it whole; retiring it
// marks it superseded; only forget deletes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::memory {

enum class NoteKind : std::uint8_t { Fact, Decision, Gotcha, Preference, Howto };
enum class Confidence : std::uint8_t { Certain, Likely, Uncertain };
const json::Words<NoteKind>& json_words(NoteKind);
const json::Words<Confidence>& json_words(Confidence);
std::string_view kind_name(NoteKind k);
std::string_view confidence_name(Confidence c);

struct Note {
  std::string id;
  std::string title;
  NoteKind kind = NoteKind::Fact;
  std::string scope;
  std::vector<std::string> tags;
  Confidence confidence = Confidence::Certain;
  std::string created;
  std::string updated;
  std::vector<std::string> sources;
  std::optional<std::string> superseded_by;  // "(retired)" when retired without a replacement
  std::string body;
  std::vector<std::string> links;
  // Who wrote it ("agent:<name>"); none for the person's own notes (and
  // those written before notes recorded their author).
  std::optional<std::string> author;
  bool live() const { return !superseded_by; }
  static const json::Record<Note>& json_record();
};

struct RememberInput {
  std::vector<std::string> tags;
  std::vector<std::string> sources;
  std::string title;
  std::string body;
  std::string scope;
  std::optional<std::string> id;
  Confidence confidence = Confidence::Certain;
  NoteKind kind = NoteKind::Fact;
  // The verified caller; none for the person.
  std::optional<std::string> author;
};

struct MemoryStore {
  std::filesystem::path dir;  // the folder "memory" under the projects root
};

using Text = Result<std::string>;
using Done = Status;

// Trimmed and lower-cased, one of the five names.
Result<NoteKind> parse_kind(std::string_view text);

std::vector<Note> list_notes(const MemoryStore& store);
Result<Note> get_note(const MemoryStore& store, std::string_view id);
// The id is the slug of the given id or the title. A note another author
// wrote under that id stays as it is: an author other than the person then
// writes a new note under the first free "<slug>-<n>" (n from 2) or one of
// its own, at most kAuthorIds tries.
Text remember(const MemoryStore& store, const RememberInput& in);
inline constexpr int kAuthorIds = 100;
// The refusal when a caller changes or forgets another author's note (none
// for the person, who changes any): "memory <id> was written by <author>
// — only its author or the person changes it".
std::optional<std::string> refuse_stranger(const Note& note, const std::optional<std::string>& author);
Done forget(const MemoryStore& store, std::string_view id);
Done supersede(const MemoryStore& store, std::string_view id, const std::optional<std::string>& by);
Done save_note(const MemoryStore& store, const Note& note);
Done save_note_file(const MemoryStore& store, const Note& note);
std::vector<Note> list_note_files(const MemoryStore& store);

Result<Note> parse_note(std::string_view id, std::string_view text);
std::string render_note(const Note& note);
std::vector<std::string> extract_links(std::string_view body);
std::string slugify(std::string_view text);
Result<std::filesystem::path> note_path(const MemoryStore& store, std::string_view id);

// ---- the read side: recall, briefing, related notes, statistics, seeds

float kind_weight(NoteKind k);
float confidence_weight(Confidence c);

struct RecallQuery {
  std::string q;
  std::optional<std::string> scope, tag;
  std::optional<NoteKind> kind;
  std::size_t limit = 8;
};
// A note's relevance to the query's words (lower-cased by the caller): 3
// for the word in its lower-cased title, 2 in its tags, 1.5 in its id as
// stored, ln(n) + 1 for n non-overlapping occurrences in its body; 1 with
// no words; then times 1.5 in the wanted scope, 0.7 in another scope but
// "global". None when nothing scored.
std::optional<std::pair<Note, float>> score_note(const std::vector<std::string>& words,
                                                const std::optional<std::string>& scope, Note n);
std::vector<std::pair<Note, float>> recall(const MemoryStore& store, const RecallQuery& query);
// The person's notes first, then the others; each other author holds at
// most a quarter of the limit (at least one), so one agent's notes never
// crowd out the rest.
std::vector<Note> briefing(const MemoryStore& store, const std::optional<std::string>& scope, std::size_t limit);
std::vector<Note> related(const MemoryStore& store, std::string_view id);
json::Value stats(const MemoryStore& store);

struct SeedNote {
  std::string_view id, title, scope;
  std::vector<std::string_view> tags;
  std::string_view body;
  NoteKind kind;
};
const std::vector<SeedNote>& seed_notes();

struct SeedOutcome {
  std::vector<std::string> written, skipped;
};
// Every seed row not already stored is remembered; the first failed write
// ends the run with its error (rows written before it stay).
Result<SeedOutcome> write_seeds(const MemoryStore& store);

}  // namespace rez::memory
