/*
 * Turns a cut request into a stored release record and, unless the body says tag: false, a git tag
 * on HEAD. cut() settles the version text first, then holds the project's lock while it lists the
 * releases, creates the record and tags. The record is created before the tag, so the tag's
 * outcome goes in by a second write, through patch_release on success or record_smoke on failure.
 * Those two and mark_not_probed all end in the same merge of fields.
 */
#include "shipping/releases/cut.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "base/clock/clock.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "project/collections/list.hpp"
#include "project/collections/writes.hpp"
#include "project/project_store/project.hpp"
#include "repo/git/ops.hpp"
#include "repo/git/refs.hpp"
#include "repo/resolve/repo_report.hpp"
#include "shipping/releases/bench.hpp"
#include "pipeline/version/version.hpp"

namespace rez::releases {

namespace fs = std::filesystem;

const json::Record<ReleaseCutBody>& ReleaseCutBody::json_record() {
  // A function static, so the field table is built once, on the first call. Both spellings of the
  // bench note are read into their own members; cut() picks between them.
  static const auto r = json::record<ReleaseCutBody>(
      "ReleaseCutBody", json::field("version", &ReleaseCutBody::version), json::field("notes", &ReleaseCutBody::notes),
      json::field("tag", &ReleaseCutBody::tag), json::field("publish", &ReleaseCutBody::publish),
      json::field("url", &ReleaseCutBody::url), json::field("benchNote", &ReleaseCutBody::benchNote),
      json::field("bench_note", &ReleaseCutBody::bench_note));
  return r;
}

namespace {

// table_lock covers just the lookup, so a long cut of one project does not hold up another's.
// Entries stay in the table for good, which is what gives two callers with one id the same mutex.
std::shared_ptr<std::mutex> cut_lock(std::string_view project) {
  static std::mutex table_lock;
  static std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> table;
  std::lock_guard hold(table_lock);
  // For a new project operator[] inserts a null pointer, which the next line fills while
  // table_lock is still held.
  auto& slot = table[std::string(project)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

api::Failure record_failure(api::RecordError e) { return api::Failure(api::store_error_response(std::move(e))); }

// A write's answer is the record envelope ({record}) or the record.
json::Value record_of(json::Value answer) {
  // r points into answer, a local here, so the inner record is returned as a copy. A `record` that
  // is not an object is passed over and the whole answer comes back.
  if (const json::Value* r = answer.find("record"); r && r->is_object()) return *r;
  return answer;
}

}  // namespace

Result<json::Value, api::Failure> patch_release(const fs::path& root, std::string_view pid, std::string_view id,
                                                json::Object fields) {
  json::Object request;
  request.push_back("fields", json::Value(std::move(fields)));
  auto done = collections::patch(root, pid, "releases", id, request);
  if (!done) return std::unexpected(record_failure(std::move(done.error())));
  return record_of(std::move(*done));
}

std::optional<std::string> record_version(const json::Value& record) {
  if (const json::Value* fields = record.find("fields"); fields && fields->is_object())
    if (const json::Value* v = fields->find("version"); v && v->is_string() && !v->as_string().empty())
      return v->as_string();
  // Reached when the field is missing, empty or not text: a `version` of "" with the title "1.2.0"
  // gives "1.2.0". cut() writes the version to both places.
  if (const json::Value* t = record.find("title"); t && t->is_string() && !t->as_string().empty()) return t->as_string();
  return std::nullopt;
}

Result<ReleaseCut, api::Failure> cut(const fs::path& root, std::string_view pid, const ReleaseCutBody& body) {
  auto meta = project::get_meta(root, pid);
  if (!meta) return std::unexpected(api::error_body(std::move(meta.error().message)));
  std::optional<fs::path> repo;
  // A project without a repository is no failure yet; it matters further down, and just when a tag
  // is wanted.
  if (auto r = resolve::project_repo_path(meta->repo, meta->working_dir, pid)) repo = fs::path(*r);
  // Worked out before the lock is taken, so other cuts of the project do not wait for it.
  const auto gate = bench_gate(repo, clock::now_unix_ms());
  // Trimmed first, then stripped of each leading v: " v1.2.0 " becomes "1.2.0". The view points
  // into body.version until the copy below is made. The bare form is what is stored and compared,
  // and the tag name puts one v back.
  std::string_view v = text::trim(body.version);
  while (v.starts_with('v')) v.remove_prefix(1);
  const std::string version(v);
  if (!version::parse(version))
    return std::unexpected(api::error_body(400, "version '" + body.version + "' must be MAJOR.MINOR.PATCH"));
  const bool tag = body.tag.value_or(true);
  const std::string notes = body.notes.value_or("");

  // The pointer is declared before the guard, so the mutex outlives its unlocking. The guard lasts
  // to the end of the function, git tag included.
  auto lock = cut_lock(pid);
  std::lock_guard hold(*lock);
  auto listed = collections::list(root, pid, "releases");
  if (!listed) {
    // Only a NotFound whose text starts with "no collection" gets the hint on how to declare one;
    // others pass through as they are. The test depends on the wording of collections::list, so
    // the two must change together.
    if (listed.error().kind == api::RecordError::Kind::NotFound && listed.error().text.starts_with("no collection"))
      return std::unexpected(api::error_body(404, std::string(kNoReleases)));
    return std::unexpected(record_failure(std::move(listed.error())));
  }
  // Compared as exact text with the stripped version, so a request for "v1.2.0" meets a stored
  // "1.2.0".
  for (const auto& r : *listed)
    if (record_version(r) == version) {
      json::Object conflict;
      conflict.push_back("error", "version " + version + " is already released");
      conflict.push_back("record", r);
      return std::unexpected(api::Failure(api::Refusal{409, std::move(conflict)}));
    }
  // Refused before the first write, so no record is left behind by a tag that could not be made.
  if (tag && !repo)
    return std::unexpected(
        api::error_body(400, "tagging needs a repository \u2014 set one in the Git tab, or cut with tag: false"));
  // The newest commit is optional: when the log fails or is empty, the record is created without a
  // `commit` field.
  std::optional<std::string> commit;
  if (repo)
    if (auto log = git::log(*repo, 1, 0, std::nullopt, false); log && !log->empty()) commit = log->front().hash;

  json::Object fields;
  fields.push_back("version", version);
  ReleaseCut out;
  // The stored notes can be replaced by the text record_bench returns, while the tag message
  // further down uses the notes as the caller gave them.
  std::string stored_notes = notes;
  if (gate) {
    // benchNote wins when both spellings are sent.
    auto bench = record_bench(*gate, body.version, notes, body.benchNote ? body.benchNote : body.bench_note);
    fields.push_back("reports", json::Value(json::Array{json::Value(std::move(bench.report))}));
    stored_notes = std::move(bench.notes);
    out.gate_advice = std::move(bench.gate_advice);
  }
  fields.push_back("notes", stored_notes);
  fields.push_back("status", "cut");
  if (commit) fields.push_back("commit", *commit);
  if (body.url) fields.push_back("url", *body.url);
  json::Object request;
  request.push_back("title", version);
  request.push_back("fields", json::Value(std::move(fields)));
  auto made = collections::create(root, pid, "releases", request);
  if (!made) return std::unexpected(record_failure(std::move(made.error())));
  out.release = record_of(std::move(*made));
  const json::Value* idv = out.release.find("id");
  const std::string id = idv && idv->is_string() ? idv->as_string() : std::string();
  // A tag without a repository was refused above, so this is the way out for tag: false.
  if (!tag || !repo) return out;

  const std::string name = "v" + version;
  // Notes of nothing but blanks give "Release v1.2.0" as the message.
  const std::string message = text::trim(notes).empty() ? "Release " + name : notes;
  auto tagged = git::tag_action(*repo, "create", name, std::string("HEAD"), message);
  if (!tagged) {
    // A failed tag does not fail the cut: the record stays, with status "failed" and the git
    // message as its `smoke`. The caller tells by `tagged` being empty, and a further cut of the
    // same version gets the 409.
    auto failed = record_smoke(root, pid, id, std::nullopt, "tag " + name + ": " + tagged.error().message);
    if (!failed) return std::unexpected(std::move(failed.error()));
    out.release = std::move(*failed);
    return out;
  }
  json::Object tag_field;
  tag_field.push_back("tag", name);
  auto patched = patch_release(root, pid, id, std::move(tag_field));
  if (!patched) return std::unexpected(std::move(patched.error()));
  out.release = std::move(*patched);
  out.tagged = name;
  return out;
}

Result<json::Value, api::Failure> record_smoke(const fs::path& root, std::string_view pid, std::string_view id,
                                               const std::optional<std::string>& url,
                                               const std::optional<std::string>& failure) {
  json::Object f;
  if (!failure) {
    f.push_back("status", "verified");
    f.push_back("smoke", "GET " + url.value_or("?") + " \u2192 200");
  } else {
    f.push_back("status", "failed");
    f.push_back("smoke", *failure);
  }
  // Left out when there is no url, so the merge keeps one that cut() stored from the body.
  if (url) f.push_back("url", *url);
  return patch_release(root, pid, id, std::move(f));
}

Result<json::Value, api::Failure> mark_not_probed(const fs::path& root, std::string_view pid, std::string_view id) {
  json::Object f;
  f.push_back("smoke", std::string(kNotProbed));
  return patch_release(root, pid, id, std::move(f));
}

}  // namespace rez::releases

REZ_JSON_RECORD(rez::releases::ReleaseCutBody);
