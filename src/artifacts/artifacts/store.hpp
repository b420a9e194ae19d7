#pragma once
// A project's artifacts as files: <id>.html (the page), <id>.json (its
// sidecar), <id>.answers.json (saved form answers) and <id>.pdf (the default
// export) in the project folder's "artifacts/". The files are the truth: a
// page dropped in by hand is adopted with a fresh sidecar the first time it
// is looked at.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "artifacts/page/page.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"

namespace rez::artifacts {

inline constexpr std::size_t kMaxPageBytes = 16777216;
inline constexpr std::size_t kMaxAnsweredFields = 500;
inline constexpr std::size_t kMaxAnswersBytes = 2097152;

struct Published {
  std::string url;
  std::int64_t version = 0;
  std::string published_at;
  std::string sha256;
  std::int64_t bytes = 0;
  static const json::Record<Published>& json_record();
};

struct Sidecar {
  std::string id, public_id, short_id, title;
  std::optional<std::string> kind;  // absent: "page"
  std::optional<std::string> description, source;
  std::string created_at, updated_at;
  std::optional<Published> published;
  bool locked = false;
  std::optional<std::string> locked_at;
  bool superseded = false;
  // Locking stamps lockedAt the first time only; unlocking clears it.
  void set_locked(bool on);
  static const json::Record<Sidecar>& json_record();
};

struct AnswersDoc {
  json::Value answers = json::Value(json::Object{});  // name → text or list of texts, in order
  std::optional<std::string> saved_at;
  bool complete = false;
  std::optional<std::string> artifact_hash;
  static const json::Record<AnswersDoc>& json_record();
};

// One artifact as looked up: its sidecar, its page and the row the routes
// answer (the sidecar's keys, then path, bytes, hash, sha256, stale,
// pdfPath, live, liveScope).
struct Artifact {
  Sidecar sidecar;
  std::string page;
  json::Value row;
  const std::string& hash() const;
};

fs::path answers_path(const fs::path& folder, std::string_view id);
fs::path pdf_path(const fs::path& folder, std::string_view id);

std::string default_kind();
// Eight characters of "abcdefghjkmnpqrstvwxyz0123456789" (40 random bits).
std::string short_id();
// ASCII letters (lowercased) and digits, one '-' for each run of anything
// else between them, stopping at 48 or more; "page" when nothing is left.
std::string slug(std::string_view text);
std::string public_id(std::string_view text, std::string_view short_id);
// The page's "rez:kind", lowercased, at most 40 characters.
std::optional<std::string> meta_kind(std::string_view page);
// The page's title element in its first 8,192 characters, references
// replaced, at most 200 characters.
std::optional<std::string> html_title(std::string_view page);
std::string fill_template(std::string_view page, std::string_view title);
// A page's or document's content hash: FNV-1a 64 as 16 lowercase hex digits.
std::string content_hash(std::string_view bytes);

// The row of a sidecar and its page (pdfPath when the export exists).
json::Value to_meta(const fs::path& folder, const Sidecar& s, std::string_view page);

// None: no such page. An error: something that is not a regular file
// stands at <id>.html, or an adopted sidecar could not be written.
Result<std::optional<Artifact>> load(const fs::path& folder, std::string_view id);
// The lookup the routes make: 400 for a bad id or a load error, 404 "no
// such artifact: <id>".
Result<Artifact, api::ApiError> read(const fs::path& folder, std::string_view id);
// Every artifact of the folder, newest updatedAt first (ties by id); a
// missing folder has none.
Result<std::vector<Artifact>> list(const fs::path& folder);
// Each artifact of a kind whose source starts with the prefix, with its
// page's "rez:source-hash".
Result<std::vector<std::pair<Artifact, std::optional<std::string>>>> list_made_from(const fs::path& folder,
                                                                                     std::string_view kind,
                                                                                     std::string_view source_prefix);

Status write_page(const fs::path& path, std::string_view page);
Status write_sidecar(const fs::path& folder, const Sidecar& s);

Result<AnswersDoc> read_answers(const fs::path& folder, std::string_view id);
Status write_answers(const fs::path& folder, std::string_view id, const AnswersDoc& doc);
// {"answers", "savedAt", "complete", "artifactHash"}.
json::Value answers_view(const AnswersDoc& doc);
// 400 over 500 fields, 413 over 2 MiB as compact JSON.
std::optional<api::ApiError> check_answers(const json::Value& answers);

// Where a PDF export goes: the default beside the page, an absolute path
// as given, or a project-relative one that stays inside the project.
Result<fs::path> pdf_out_path(const fs::path& project_folder, const std::optional<std::string>& out,
                              const fs::path& folder, std::string_view id);

struct NewArtifact {
  std::string kind, source, title, html;
  std::optional<std::string> description;
};
struct Made {
  Artifact artifact;
  bool remade = false;
};
// The page generators' create: the newest artifact of the same kind and
// source is made again (409 when locked), else a new one is minted.
Result<Made, api::ApiError> create_or_remake(const fs::path& folder, const NewArtifact& n);

// The lock of one artifact's check-and-write (create, edit, lock, answers):
// an ifHash test and the write it guards are one step.
std::unique_lock<std::mutex> hold(const fs::path& folder, std::string_view id);

}  // namespace rez::artifacts
