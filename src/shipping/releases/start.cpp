/*
 * Takes a checkout from its current version to a tagged release commit. start_release first picks
 * the version and refuses whatever is not ready, then writes in a fixed order: the note, the
 * release record, the version files, the commit, the tag, and last the push if asked for. The note
 * is on disk before the other writes and is cleared on return, so a killed run leaves it for
 * settle_interrupted_start, which the next start calls early on. Once the record exists, a failed
 * bump, commit or tag is also written onto it, while a failed push is only told in the answer.
 */
#include "shipping/releases/start.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "pipeline/spec/spec.hpp"
#include "project/project_store/project.hpp"
#include "repo/git/refs.hpp"
#include "repo/git/run.hpp"
#include "repo/resolve/repo_report.hpp"
#include "shipping/releases/cut.hpp"
#include "shipping/releases/interrupted.hpp"
#include "shipping/releases/prepare.hpp"
#include "pipeline/version/version.hpp"

namespace rez::releases {

namespace fs = std::filesystem;

// Each member may be left out, so an empty body asks for a patch step without a push. The record
// is built on the first call and shared afterwards.
const json::Record<ReleaseStartBody>& ReleaseStartBody::json_record() {
  static const auto r = json::record<ReleaseStartBody>(
      "StartBody", json::field("bump", &ReleaseStartBody::bump).defaulted(),
      json::field("version", &ReleaseStartBody::version).defaulted(),
      json::field("notes", &ReleaseStartBody::notes).defaulted(),
      json::field("push", &ReleaseStartBody::push).defaulted(),
      json::field("benchNote", &ReleaseStartBody::benchNote).alias("bench_note").defaulted());
  return r;
}

namespace {

// One minute for each local git command; the push passes its own limit instead.
constexpr std::chrono::milliseconds kStartGit{60000};

// For refusals the caller can act on: status 400 with the sentence as the message.
std::unexpected<api::Failure> refused_start(std::string sentence) {
  return std::unexpected(api::error_body(400, std::move(sentence)));
}

// Folds two failures into one error string: git that could not be run, and git that ran but exited
// with an error, whose stderr goes through git::masked first. Output is trimmed, so "main\n"
// compares equal to "main".
Result<std::string, std::string> git_start(const fs::path& repo, const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit = kStartGit) {
  auto r = git::run(repo, args, limit);
  if (!r) return std::unexpected(r.error().message);
  if (!r->success) return std::unexpected(git::masked(text::trim(r->stderr_bytes)));
  return std::string(text::trim(r->stdout_bytes));
}

}  // namespace

Result<json::Value, api::Failure> start_release(const fs::path& root, std::string_view pid, const ReleaseStartBody& body) {
  auto meta = project::get_meta(root, pid);
  if (!meta) return std::unexpected(api::error_body(std::move(meta.error().message)));
  auto folder = resolve::project_repo_path(meta->repo, meta->working_dir, pid);
  if (!folder) return refused_start(std::move(folder.error().message));
  const fs::path repo(*folder);
  // A start an earlier run of the service left half done is settled first.
  (void)settle_interrupted_start(root, pid);
  // Three outcomes: a document that cannot be loaded, no document at all, and the spec.
  auto loaded = pipeline_spec::load(repo);
  if (!loaded) return refused_start(std::move(loaded.error().message));
  if (!*loaded) return refused_start("this checkout has no pipeline document (.rez/pipeline.yaml) \u2014 set one up in Ship > Pipeline");
  const pipeline::PipelineSpec& spec = **loaded;

  // Git prints nothing here on a detached HEAD, which is why an empty name is reported as one
  // below.
  auto branch = git_start(repo, {"branch", "--show-current"});
  const std::string current = branch ? *branch : std::string();
  if (current != spec.branch)
    return refused_start("the pipeline releases from " + spec.branch + ", and this checkout is on " +
                         (current.empty() ? std::string("a detached HEAD") : current) + " \u2014 switch to " +
                         spec.branch + " first");
  // Must stay ahead of the uses of `v.source` below, which dereference it without asking again.
  if (!spec.versioning.source)
    return refused_start(
        "the pipeline names no version source \u2014 set `versioning.source` (for a Tauri app, src-tauri/tauri.conf.json)");
  const version::Versioning& v = spec.versioning;

  // A version in the body wins over `bump`; one that is only blanks counts as not given.
  std::string next;
  const std::string given = body.version ? std::string(text::trim(*body.version)) : std::string();
  if (!given.empty()) {
    // Leading v's are dropped, so "v1.4.0" is released as "1.4.0". The view looks into `given`,
    // which has to outlive it.
    std::string_view t = given;
    while (t.starts_with('v')) t.remove_prefix(1);
    if (!version::parse(t)) return refused_start("version '" + given + "' must be MAJOR.MINOR.PATCH");
    next = std::string(t);
  } else {
    const auto now = version::read_version(repo, *v.source);
    auto stepped = bump_version(now, body.bump.value_or("patch"));
    if (!stepped) return refused_start(std::move(stepped.error().message));
    next = std::move(*stepped);
  }
  // Only matters when the document lists version code files. A version that yields no code is
  // refused here, before any file is touched.
  if (!v.version_code.empty())
    if (auto code = version::version_code(next); !code) return refused_start(std::move(code.error().message));
  // App "shop" at 1.0.1 gives the tag "shop-v1.0.1".
  const std::string tag = spec.app + "-v" + next;

  // The files the release commit holds must hold nothing else.
  std::vector<std::string> files = {v.source->file};
  for (const auto& r : v.also) files.push_back(r.file);
  for (const auto& r : v.version_code) files.push_back(r.file);
  // std::unique drops only neighbours, hence the sort. A file is named twice when it holds two of
  // the version keys.
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  for (const auto& f : files)
    if (auto ok = version::checked_file(repo, f); !ok) return refused_start(std::move(ok.error().message));
  // With literal pathspecs a file name containing `*` or a leading `:` is not read as a pattern.
  std::vector<std::string> st_args = {"--literal-pathspecs", "status", "--porcelain=v1", "-z", "--"};
  st_args.insert(st_args.end(), files.begin(), files.end());
  // Runs git directly because git_start trims its output, which would eat the leading space of an
  // entry such as " M app.json" and shift the path.
  auto st = git::run(repo, st_args, kStartGit);
  if (!st || !st->success) return refused_start("git status failed in " + repo.string());
  std::vector<std::string> changed;
  // Entries end in a NUL and begin with two status letters and a space. For " M app.json" at 0,
  // `end` is 11, so 8 characters from position 3 give "app.json", and the next entry starts at 12.
  for (std::size_t at = 0; at < st->stdout_bytes.size();) {
    std::size_t end = st->stdout_bytes.find('\0', at);
    if (end == std::string::npos) end = st->stdout_bytes.size();
    if (end > at + 3) changed.push_back(st->stdout_bytes.substr(at + 3, end - at - 3));
    at = end + 1;
  }
  if (!changed.empty()) {
    std::string named;
    for (const auto& c : changed) named += (named.empty() ? "" : ", ") + c;
    return refused_start("these version files have changes that are not committed: " + named +
                         " \u2014 commit or stash them, so the release commit holds only the new version");
  }

  // Until it answers, the start's note says what it is working on, so that
  // a run that dies part way is settled by the next one.
  StartNote note;
  note.repo = repo.string();
  // The commit HEAD stood on before the release, or empty if git could not tell.
  note.before = git_start(repo, {"rev-parse", "HEAD"}).value_or("");
  note.app = spec.app;
  note.version = next;
  note.tag = tag;
  note.files = files;
  // The note also names the Cargo.lock beside each Cargo.toml, so "ui/Cargo.toml" adds
  // "ui/Cargo.lock". The loop walks `files` while `note.files` grows, so its iterators stay valid.
  for (const auto& f : files)
    if (fs::path(f).filename() == "Cargo.toml") note.files.push_back((fs::path(f).parent_path() / "Cargo.lock").string());
  if (auto noted = note_start(root, pid, note); !noted)
    return std::unexpected(api::error_body(500, "the release start could not keep its note: " + noted.error().message));
  // Clears the note on each return from here on, whether the start worked or failed. A killed
  // process never runs the destructor, and that is what leaves the note for the next run.
  struct ClearNote {
    const fs::path& root;
    std::string_view pid;
    ~ClearNote() { clear_start_note(root, pid); }
  } clear_note{root, pid};

  // The record first (its checks refuse a version already released), then
  // the bump, its one commit and the tag.
  ReleaseCutBody cut_body;
  cut_body.version = next;
  // The cut must not tag: the release commit does not exist yet, and the tag belongs on it. It is
  // created further down.
  cut_body.tag = false;
  cut_body.benchNote = body.benchNote;
  // Notes in the body are taken as they are, even when empty. Without them the drafted changelog
  // is used, and if no draft can be made the release goes on without notes.
  if (body.notes) {
    cut_body.notes = *body.notes;
  } else {
    ReleasePrepareBody asked;
    asked.version = next;
    if (auto draft = prepare(root, pid, asked)) cut_body.notes = draft->changelog;
  }
  auto made = cut(root, pid, cut_body);
  if (!made) return std::unexpected(std::move(made.error()));
  const json::Value* idv = made->release.find("id");
  const std::string id = idv && idv->is_string() ? idv->as_string() : std::string();
  // For failures after the cut: stores the reason on the release record, then refuses with the
  // same sentence. The refusal is returned even if the record could not be updated.
  auto fail_release = [&](const std::string& why) -> std::unexpected<api::Failure> {
    (void)record_smoke(root, pid, id, std::nullopt, why);
    return refused_start(why);
  };
  auto bumped = version::bump(repo, v, next);
  if (!bumped) return fail_release("the version files could not be written: " + bumped.error().message);
  const auto staged = version::bumped_files(*bumped);
  std::vector<std::string> add = {"--literal-pathspecs", "add", "--"};
  add.insert(add.end(), staged.begin(), staged.end());
  // The identity arguments and the `-c` setting are options of git itself, so they have to come
  // before the word "commit".
  std::vector<std::string> commit = git::fallback_identity(repo);
  // Signing is off and --no-verify skips the pre-commit and commit-msg hooks. --only takes just
  // the listed files, so changes the person has staged elsewhere stay out of the release commit.
  const std::vector<std::string> tail = {"-c", "commit.gpgsign=false", "commit", "-q", "--no-verify", "-m",
                                         "release: " + spec.app + " v" + next, "--only", "--"};
  commit.insert(commit.end(), tail.begin(), tail.end());
  commit.insert(commit.end(), staged.begin(), staged.end());
  auto added = git_start(repo, add);
  // The commit runs only if the add worked; otherwise the add's error is carried on and reported
  // below.
  auto committed = added ? git_start(repo, commit) : added;
  if (!committed) {
    // The files go back to the last commit: no half release stays behind.
    std::vector<std::string> back = {"--literal-pathspecs", "checkout", "HEAD", "--"};
    // Checking out from HEAD resets both the index and the working copy of these files.
    back.insert(back.end(), staged.begin(), staged.end());
    (void)git_start(repo, back);
    return fail_release("the release commit failed: " + committed.error());
  }
  auto head = git_start(repo, {"rev-parse", "HEAD"});
  const std::string sha = head ? *head : std::string();
  // Missing or blank notes fall back to a message such as "Release shop-v1.0.1".
  const std::string message = cut_body.notes && !text::trim(*cut_body.notes).empty() ? *cut_body.notes : "Release " + tag;
  // Comes after the commit, so that HEAD is the release commit.
  if (auto tagged = git::tag_action(repo, "create", tag, std::string("HEAD"), message); !tagged)
    return fail_release("tag " + tag + ": " + tagged.error().message);

  json::Object f;
  f.push_back("tag", tag);
  f.push_back("commit", sha);
  f.push_back("app", spec.app);
  json::Value release = made->release;
  // If the record cannot be patched the start still succeeds, and the answer shows the record as
  // the cut made it.
  if (auto patched = patch_release(root, pid, id, std::move(f))) release = std::move(*patched);
  json::Array rows;
  for (const auto& b : *bumped) {
    // Entries the bump skipped are left out of the answer.
    if (b.skipped) continue;
    json::Object row;
    row.push_back("file", b.file);
    row.push_back("key", b.key);
    row.push_back("from", b.from ? json::Value(*b.from) : json::Value());
    row.push_back("to", b.to);
    rows.push_back(json::Value(std::move(row)));
  }
  json::Object out;
  out.push_back("release", release);
  out.push_back("version", next);
  out.push_back("tag", tag);
  out.push_back("commit", sha);
  out.push_back("bumped", json::Value(std::move(rows)));
  // By now the commit and the tag exist locally, so a failed push does not fail the start. The
  // error goes into `pushed`, and `next` tells the person to push by hand.
  if (body.push) {
    // Uses the remote configured for the release branch, or "origin" when none is set.
    auto remote = git_start(repo, {"config", "--get", "branch." + spec.branch + ".remote"});
    const std::string name = remote && !remote->empty() ? *remote : std::string("origin");
    // Branch and tag go in one push. The full refs/tags/ name keeps a branch of the same name from
    // being meant, and --end-of-options keeps a remote name starting with a dash from being read
    // as an option.
    auto pushed = git_start(repo, {"push", "--end-of-options", name, spec.branch, "refs/tags/" + tag}, git::kRemoteLimit);
    out.push_back("pushed", pushed ? "pushed " + spec.branch + " and " + tag + " to " + name
                                   : "the push to " + name + " failed: " + pushed.error());
    out.push_back("next", pushed ? "The push starts the run; its stages and the manual test show in Ship > Pipeline."
                                 : "Push the branch and " + tag + " to the machine's Git server to start the run.");
  } else {
    out.push_back("next", "Push the branch and " + tag + " to the machine's Git server to start the run.");
  }
  if (made->gate_advice) out.push_back("gateAdvice", *made->gate_advice);
  return json::Value(std::move(out));
}

}  // namespace rez::releases

REZ_JSON_RECORD(rez::releases::ReleaseStartBody);
