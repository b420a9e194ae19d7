/*
 * Keeps a JSON note on disk while a release start runs, and finishes or undoes the start when a
 * later run of the service finds the note. Each process marks its notes with its own random id,
 * which tells a start still at work from one that died. settle_interrupted_start decides from git:
 * a tag, or a release commit directly on the noted HEAD that can be tagged, means finish;
 * otherwise it undoes. The note has to be written before the start changes files, since `before`
 * is compared with the parent of HEAD.
 */
#include "shipping/releases/interrupted.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/json_file/json_file.hpp"
#include "base/paths/paths.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "project/collections/list.hpp"
#include "project/collections/writes.hpp"
#include "repo/git/refs.hpp"
#include "repo/git/run.hpp"
#include "shipping/releases/cut.hpp"

namespace rez::releases {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kSettleGit{60000};

// Made on first use and kept until the process ends, so it differs after a restart.
const std::string& this_run() {
  static const std::string id = random::uuid_v4();
  return id;
}

// settle_interrupted_starts spells the same path out for itself, so a change here must be made
// there too.
fs::path note_path(const fs::path& root, std::string_view pid) {
  return root / std::string(pid) / "pipeline" / "release-start.json";
}

// A missing key and a value that is not text both read as empty.
std::string note_text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

// No value means git could not run or reported failure; a command that succeeds silently gives an
// empty text. Callers can therefore test the optional alone to learn whether a ref exists.
std::optional<std::string> git_out(const fs::path& repo, const std::vector<std::string>& args) {
  auto r = git::run(repo, args, kSettleGit);
  if (!r || !r->success) return std::nullopt;
  return std::string(text::trim(r->stdout_bytes));
}

// What replace_file leaves when it dies between its write and its rename:
// "<name>.<digits>-<digits>.tmp" beside the file.
bool is_left_temp(std::string_view name, std::string_view file) {
  if (!name.starts_with(std::string(file) + ".") || !name.ends_with(".tmp")) return false;
  // For the file "build.gradle" and the name "build.gradle.12-34.tmp" this leaves "12-34". In
  // "x.tmp" for the file "x" one dot serves both tests and the length wraps round; substr then
  // stops at the end, and "tmp" has no dash, so it is refused.
  std::string_view mid = name.substr(file.size() + 1, name.size() - file.size() - 1 - 4);
  const auto dash = mid.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == mid.size()) return false;
  // The cast is needed because isdigit is undefined for a negative char, which a byte of a
  // non-ASCII name can be.
  return std::all_of(mid.begin(), mid.end(), [](char c) { return c == '-' || std::isdigit(static_cast<unsigned char>(c)); });
}

void remove_left_temps(const fs::path& repo, const std::vector<std::string>& files) {
  for (const auto& f : files) {
    const fs::path at = repo / f;
    std::error_code ec;
    // With the error code, a folder that is gone gives an empty walk instead of an exception.
    for (const auto& e : fs::directory_iterator(at.parent_path(), ec)) {
      const std::string name = e.path().filename().string();
      // is_regular_file follows links, so the symlink test is what keeps a link with a matching
      // name from being removed.
      if (e.is_regular_file(ec) && !e.is_symlink(ec) && is_left_temp(name, at.filename().string()))
        fs::remove(e.path(), ec);
    }
  }
}

// The start's record: its version, no tag yet.
std::optional<std::string> untagged_record(const fs::path& root, std::string_view pid, const std::string& version) {
  auto listed = collections::list(root, pid, "releases");
  if (!listed) return std::nullopt;
  for (const auto& r : *listed) {
    if (record_version(r) != version) continue;
    const json::Value* fields = r.find("fields");
    const json::Value* tag = fields ? fields->find("tag") : nullptr;
    // A tag that is missing, null or empty counts as none. Records with a tag are passed over, so
    // the undo cannot remove a release that was already tagged.
    if (tag && !tag->is_null() && !(tag->is_string() && tag->as_string().empty())) continue;
    const std::string id = note_text(r, "id");
    if (!id.empty()) return id;
  }
  return std::nullopt;
}

}  // namespace

Status note_start(const fs::path& root, std::string_view pid, const StartNote& note) {
  const fs::path at = note_path(root, pid);
  if (auto made = paths::create_dirs(at.parent_path()); !made) return made;
  json::Array files;
  for (const auto& f : note.files) files.push_back(json::Value(f));
  json::Object o;
  o.push_back("run", this_run());
  o.push_back("repo", note.repo);
  o.push_back("before", note.before);
  o.push_back("app", note.app);
  o.push_back("version", note.version);
  o.push_back("tag", note.tag);
  o.push_back("files", json::Value(std::move(files)));
  return paths::write_atomic(at, json::write(json::Value(std::move(o))));
}

void clear_start_note(const fs::path& root, std::string_view pid) {
  std::error_code ec;
  fs::remove(note_path(root, pid), ec);
}

std::string settle_interrupted_start(const fs::path& root, std::string_view pid) {
  // The start-up sweep, a list and a start may each come to the same note:
  // one settles it, the others then find it gone.
  static std::mutex settling;
  // One lock for all projects, held until the note is cleared, so a second caller looks for the
  // file after the first has finished.
  std::lock_guard lk(settling);
  const fs::path at = note_path(root, pid);
  std::error_code ec;
  if (!fs::is_regular_file(at, ec)) return {};
  std::string bytes;
  if (auto read = json_file::read_text(at); read && *read) bytes = std::move(**read);
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) {
    // A note is written whole; one that does not read names nothing to settle.
    clear_start_note(root, pid);
    return {};
  }
  const json::Value& n = *parsed;
  if (note_text(n, "run") == this_run()) return {};  // this run's start is still at work
  StartNote note{note_text(n, "repo"), note_text(n, "before"), note_text(n, "app"), note_text(n, "version"),
                 note_text(n, "tag"), {}};
  if (const json::Value* fs_ = n.find("files"); fs_ && fs_->is_array())
    for (const auto& f : fs_->as_array())
      if (f.is_string()) note.files.push_back(f.as_string());
  const fs::path repo(note.repo);
  if (note.repo.empty() || !fs::is_directory(repo, ec) || note.tag.empty()) {
    clear_start_note(root, pid);
    return {};
  }
  remove_left_temps(repo, note.files);
  const auto record = untagged_record(root, pid, note.version);
  std::string said;

  // ^{commit} follows an annotated tag to its commit, so this is a commit hash and can be stored
  // as the record's `commit`.
  const auto tagged = git_out(repo, {"rev-parse", "-q", "--verify", "refs/tags/" + note.tag + "^{commit}"});
  const auto head = git_out(repo, {"rev-parse", "HEAD"});
  const auto parent = git_out(repo, {"rev-parse", "-q", "--verify", "HEAD~1"});
  const auto subject = git_out(repo, {"log", "-1", "--format=%s"});
  // Exactly one commit on top of the noted HEAD, with the start's own subject, such as "release:
  // shop v1.2.0". A different commit made since, or a second one on top, does not count.
  const bool committed =
      head && parent && *parent == note.before && subject == "release: " + note.app + " v" + note.version;
  std::optional<std::string> release_commit;
  // An existing tag settles the matter without looking at HEAD, which may have moved on.
  if (tagged) {
    release_commit = tagged;
  } else if (committed) {
    // The release commit is whole: it gets the tag the start would have made.
    if (git::tag_action(repo, "create", note.tag, std::string("HEAD"), "Release " + note.tag)) release_commit = head;
  }
  if (release_commit) {
    // There may be no record to patch, for instance when the start had already stored the tag on
    // it before it ended.
    if (record) {
      json::Object f;
      f.push_back("tag", note.tag);
      f.push_back("commit", *release_commit);
      f.push_back("app", note.app);
      (void)patch_release(root, pid, *record, std::move(f));
    }
    said = "the release start of " + note.tag + " that the service did not finish is complete: tagged " +
           release_commit->substr(0, 12);
  } else {
    // No release commit: the version files go back to the last commit and
    // the record of a release that never was goes.
    for (const auto& f : note.files)
      (void)git_out(repo, {"--literal-pathspecs", "checkout", "HEAD", "--", f});
    if (record) (void)collections::remove(root, pid, "releases", *record);
    said = "the release start of " + note.tag + " that the service did not finish was undone: nothing was released";
  }
  // Cleared last: if this run dies while settling, the note is still there for the next one, which
  // finds a tag already made and carries on from it.
  clear_start_note(root, pid);
  return said;
}

std::vector<std::string> settle_interrupted_starts(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // A root that cannot be opened gives an empty list. Folder names serve as project ids.
  for (const auto& e : fs::directory_iterator(root, ec)) {
    if (!e.is_directory(ec)) continue;
    if (!fs::exists(e.path() / "pipeline" / "release-start.json", ec)) continue;
    // An empty sentence, as for a note of this run, is left out of the list.
    if (auto s = settle_interrupted_start(root, e.path().filename().string()); !s.empty()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace rez::releases
