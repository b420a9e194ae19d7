// The podcast records: their JSON form, the files of the podcasts folder,
// and the locked changes of one episode.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "artifacts/podcasts/claims.hpp"
#include "artifacts/podcasts/podcasts.hpp"
#include "base/json/record.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "store/blob/blob.hpp"
#include "service/bus/bus.hpp"

namespace rez::podcasts {

// The words are what the saved records hold, matched by exact case, so changing one makes existing
// records unreadable. The argument is not used; its type picks the overload.
const json::Words<PodcastStatus>& json_words(PodcastStatus) {
  static const json::Words<PodcastStatus> w{
      {"queued", PodcastStatus::Queued}, {"building", PodcastStatus::Building}, {"ready", PodcastStatus::Ready}, {"failed", PodcastStatus::Failed}};
  return w;
}

// A source without a used field reads as used, and a missing reference is left out when written
// and not stored as null.
const json::Record<Source>& Source::json_record() {
  using R = Source;
  static const auto r = json::record<R>("Source", json::field("kind", &R::kind), json::field("label", &R::label),
                                        json::field("reference", &R::reference).skip_if_empty(),
                                        json::field("used", &R::used).defaults_to(true));
  return r;
}

// The order of the fields here is the order in the written file. Kind and engine fall back to
// "general" and "notebooklm" when absent, and the six optional fields at the end are written only
// when they hold something.
const json::Record<Podcast>& Podcast::json_record() {
  using R = Podcast;
  static const auto r = json::record<R>(
      "Podcast", json::field("id", &R::id), json::field("title", &R::title), json::field("prompt", &R::prompt),
      json::field("format", &R::format), json::field("length", &R::length),
      json::field("kind", &R::kind).defaults_to("general"), json::field("engine", &R::engine).defaults_to("notebooklm"),
      json::field("status", &R::status), json::field("sources", &R::sources), json::field("createdAt", &R::created_at),
      json::field("finishedAt", &R::finished_at).skip_if_empty(), json::field("audioFile", &R::audio_file).skip_if_empty(),
      json::field("error", &R::error).skip_if_empty(), json::field("stage", &R::stage).skip_if_empty(),
      json::field("notebookId", &R::notebook_id).skip_if_empty(), json::field("bytes", &R::bytes).skip_if_empty());
  return r;
}

// The three lists may be absent from a request and are then empty.
const json::Record<CreatePodcastBody>& CreatePodcastBody::json_record() {
  using R = CreatePodcastBody;
  static const auto r = json::record<R>(
      "CreatePodcastBody", json::field("title", &R::title), json::field("prompt", &R::prompt),
      json::field("format", &R::format), json::field("length", &R::length), json::field("kind", &R::kind),
      json::field("engine", &R::engine), json::field("urls", &R::urls).defaulted(),
      json::field("notes", &R::notes).defaulted(), json::field("assetIds", &R::asset_ids).defaulted());
  return r;
}

namespace {

std::string sys_text(const std::error_code& ec) { return ec.message(); }

// The text is copied at once, since strerror may reuse its buffer at the next call.
std::string errno_text(int e) { return std::strerror(e); }

// A record or side file whole; none when it cannot be read.
std::optional<std::string> read_whole(const fs::path& p) { return filesys::read_regular(p, 64 << 20, false).bytes; }

}  // namespace

// ------------------------------------------------------------ claims and locks

std::string episode_key(const fs::path& root, std::string_view project, std::string_view id) {
  // The line breaks keep the parts apart: without them project "ab" with id "c" and project "a"
  // with id "bc" would share one key. The root is taken as spelled, so callers have to spell it
  // alike to meet on the same lock.
  return root.string() + '\n' + std::string(project) + '\n' + std::string(id);
}

namespace {

// One mutex guards both collections: the lock of each episode and the keys of the episodes being
// generated. Locks are not taken out again, so whoever asks for a key gets the same mutex for the
// life of the process. Both hold within this process and not between processes.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::set<std::string> running;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

// The registry is held just for the lookup, so waiting for one episode does not hold up the
// others. Callers take the episode's lock first and the registry's inside it; nothing here takes
// them the other way round, which would risk a deadlock. The caller keeps the pointer for as long
// as it holds the lock.
std::shared_ptr<std::mutex> episode_lock(const std::string& key) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto& m = r.locks[key];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

bool claim(const std::string& key) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  // Testing and taking are one step under the mutex: of two callers with the same key, one gets
  // true and the other false.
  return r.running.insert(key).second;
}

bool claimed(const std::string& key) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  return r.running.contains(key);
}

void release(const std::string& key) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  // Giving up a key that is not claimed does nothing.
  r.running.erase(key);
}

// ------------------------------------------------------------ files

namespace {

// A name such as "a..b.wav" passes, since without a separator it cannot leave the folder. A zero
// byte is refused because system calls would end the path there.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// A project kept in a folder store (its rez.json), whose large files live
// in the projects root's blob area.
bool folder_store(const fs::path& root, std::string_view project) {
  std::error_code ec;
  return fs::exists(root / std::string(project) / "rez.json", ec);
}

}  // namespace

Status check_id(std::string_view id) {
  // Two dots are refused anywhere in an id, so "x..y" fails too, although it names no parent
  // folder.
  if (id.empty() || id.find('/') != std::string_view::npos || id.find("..") != std::string_view::npos)
    return fail("invalid podcast id: " + std::string(id));
  return {};
}

fs::path folder(const fs::path& root, std::string_view project) { return root / std::string(project) / "podcasts"; }

Result<fs::path> file_path(const fs::path& root, std::string_view project, std::string_view id) {
  if (auto ok = check_id(id); !ok) return std::unexpected(ok.error());
  return folder(root, project) / (std::string(id) + ".json");
}

// Takes no lock, because the functions that change a record call it while holding the episode's
// lock, and that mutex cannot be taken twice by one thread. A file that cannot be read, for
// whatever reason, is reported as no such podcast; one that does not parse gets a message of its
// own.
Result<Podcast> load(const fs::path& root, std::string_view project, std::string_view id) {
  auto path = file_path(root, project, id);
  if (!path) return std::unexpected(path.error());
  auto text = read_whole(*path);
  if (!text) return fail("no such podcast: " + std::string(id));
  auto p = json::read<Podcast>(*text);
  if (!p) return fail("parse " + std::string(id) + ": " + p.error().text());
  return std::move(*p);
}

// Takes no lock either: whoever reads a record, changes it and saves it has to hold the episode's
// lock over all three steps, or a change made in between is lost.
Status save(const fs::path& root, std::string_view project, const Podcast& p) {
  // The destructor sends the notice on every way out of save, the failures included. It runs
  // before the caller gives up the episode's lock.
  struct Announce {
    std::string project;
    ~Announce() { bus::notify_project(project, "podcasts"); }
  } announce{std::string(project)};
  std::error_code ec;
  fs::create_directories(folder(root, project), ec);
  if (ec) return fail(sys_text(ec));
  // The audio is kept before the record is written, so a failure here leaves the old record on
  // disk and no new one that names audio that was not kept.
  if (p.audio_file && plain_file_name(*p.audio_file) && folder_store(root, project)) {
    const fs::path audio = folder(root, project) / *p.audio_file;
    // After an earlier save has moved the audio, no file is here any more and there is nothing
    // left to do.
    if (fs::exists(audio, ec))
      if (auto kept = store::blob::BlobStore(root).externalize(audio); !kept)
        return fail("keep the audio of " + p.id + ": " + kept.error().text());
  }
  auto path = file_path(root, project, p.id);
  if (!path) return std::unexpected(path.error());
  const std::string text = json::to_json_pretty(p);
  fs::path tmp = *path;
  // Only the last extension is replaced, so "pod-1.json" becomes "pod-1.json.tmp", which list
  // passes over because it ends in ".tmp".
  tmp.replace_extension("json.tmp");
  fs::remove(tmp, ec);
  // The text goes to the temporary file first and then takes the record's place, so a reader
  // without the lock sees the old record or the new one and no half-written mixture.
  auto done = paths::replace_via(tmp, *path, text, 0644);
  if (!done) {
    if (done.error().step == filesys::ReplaceError::Step::Replace)
      return fail("replace " + p.id + ": " + errno_text(done.error().error));
    return fail("write " + p.id + ": " + errno_text(done.error().error));
  }
  return {};
}

std::vector<Podcast> list(const fs::path& root, std::string_view project) {
  std::error_code ec;
  std::vector<fs::path> files;
  // A project without a podcasts folder sets the error at once and gives an empty list. An error
  // further on ends the walk and keeps the files found so far.
  for (fs::directory_iterator it(folder(root, project), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& f = it->path();
    if (f.extension() != ".json") continue;
    files.push_back(f);
  }
  // Directory order is arbitrary. Sorting by name first, with the stable sort below, gives
  // episodes of the same second a fixed order.
  std::sort(files.begin(), files.end());
  std::vector<Podcast> out;
  for (const auto& f : files) {
    auto text = read_whole(f);
    // A record deleted between the walk and this read is simply left out.
    if (!text) continue;
    auto p = json::read<Podcast>(*text);
    if (!p) {
      // One broken record is reported and passed over, so it does not hide the others.
      std::fprintf(stderr, "[podcast] skipping %s: %s\n", f.c_str(), p.error().text().c_str());
      continue;
    }
    out.push_back(std::move(*p));
  }
  // The times are texts of one form in UTC, so comparing them as texts compares the times; the
  // newest comes first.
  std::stable_sort(out.begin(), out.end(), [](const Podcast& a, const Podcast& b) { return a.created_at > b.created_at; });
  return out;
}

Result<Podcast> create(const fs::path& root, std::string_view project, Podcast fields) {
  // Read once, so that the id and createdAt tell the same second.
  const std::string now = time::now_rfc3339();
  std::string stamp;
  for (char c : now)
    if (c != ':' && c != '-' && c != 'T' && c != 'Z') stamp.push_back(c);
  const std::string base = "pod-" + stamp;
  // Ids are taken under one lock of the project's folder, so two creations
  // in one second never pick the same one.
  static std::mutex taking;
  // Held until the record is saved, since the next creation recognises a taken id by its file.
  std::lock_guard lk(taking);
  std::string id = base;
  // The first try is the bare stamp, and the count starts at 2: "pod-…", then "pod-…-2", then
  // "pod-…-3".
  for (int n = 2;; ++n) {
    auto path = file_path(root, project, id);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    if (!fs::exists(*path, ec)) break;
    id = base + "-" + std::to_string(n);
  }
  // Id, time, status and the results of a run are set here whatever the caller passed in; title,
  // prompt, sources and the other choices are kept.
  fields.id = id;
  fields.created_at = now;
  fields.status = PodcastStatus::Queued;
  fields.finished_at.reset();
  fields.audio_file.reset();
  fields.error.reset();
  fields.stage.reset();
  fields.notebook_id.reset();
  fields.bytes.reset();
  auto lock = episode_lock(episode_key(root, project, id));
  std::lock_guard one(*lock);
  if (auto ok = save(root, project, fields); !ok) return std::unexpected(ok.error());
  return fields;
}

Status remove(const fs::path& root, std::string_view project, std::string_view id) {
  if (auto ok = check_id(id); !ok) return ok;
  auto lock = episode_lock(episode_key(root, project, id));
  std::lock_guard one(*lock);
  // A record that cannot be loaded ends the removal before any file is touched.
  auto p = load(root, project, id);
  if (!p) return std::unexpected(p.error());
  const fs::path dir = folder(root, project);
  std::error_code ec;
  // The name comes from a file that may have been edited, so it is deleted only when it is a plain
  // name within the folder.
  if (p->audio_file && plain_file_name(*p->audio_file)) {
    fs::remove(dir / *p->audio_file, ec);
    if (folder_store(root, project)) (void)store::blob::BlobStore(root).remove(dir / *p->audio_file);
  }
  // The audio a generation would write, and the side files.
  for (const char* suffix : {".wav", ".mp3", ".m4a", ".lines.json", ".prompt.txt", ".transcript.md", ".brief.md"})
    fs::remove(dir / (std::string(id) + suffix), ec);
  auto path = file_path(root, project, id);
  // The record goes last, and this call overwrites the error code, so a side file that could not
  // be deleted does not count as a failure. A generation still running finds no record at its next
  // change and gets an error instead of bringing it back.
  fs::remove(*path, ec);
  if (ec) return fail("remove " + std::string(id) + ": " + sys_text(ec));
  bus::notify_project(std::string(project), "podcasts");
  return {};
}

Result<fs::path> audio_path(const fs::path& root, std::string_view project, std::string_view id) {
  auto p = load(root, project, id);
  if (!p) return std::unexpected(p.error());
  if (!p->audio_file) return fail("this podcast has no audio yet");
  // The record is a file anyone can edit: only one plain name inside the
  // podcasts folder is ever read.
  if (!plain_file_name(*p->audio_file)) return fail("invalid audio file name: " + *p->audio_file);
  const fs::path candidate = folder(root, project) / *p->audio_file;
  std::error_code ec;
  if (fs::exists(candidate, ec)) return candidate;
  if (folder_store(root, project))
    if (auto kept = store::blob::BlobStore(root).local_file(candidate)) return *kept;
  // The path is returned although no file was found, so a result is no proof that the audio exists
  // and the caller has to deal with a failing open.
  return candidate;
}

std::optional<std::string> read_side_text(const fs::path& root, std::string_view project, std::string_view id,
                                          std::string_view part) {
  if (id.find('/') != std::string_view::npos || id.find("..") != std::string_view::npos) return std::nullopt;
  // Id "pod-1" with part "brief" reads "pod-1.brief.md".
  const fs::path f = folder(root, project) / (std::string(id) + "." + std::string(part) + ".md");
  return read_whole(f);
}

// ------------------------------------------------------------ changes

Result<Podcast> update_with(const fs::path& root, std::string_view project, std::string_view id,
                            const std::function<void(Podcast&)>& change) {
  // Checked before the lock is asked for, so a bad id does not leave an entry in the registry.
  if (auto ok = check_id(id); !ok) return std::unexpected(ok.error());
  auto lock = episode_lock(episode_key(root, project, id));
  std::lock_guard one(*lock);
  auto p = load(root, project, id);
  if (!p) return p;
  // The change runs under the episode's lock, so it must not call update_with or another marking
  // function for the same episode: the thread would wait for itself.
  change(*p);
  if (auto ok = save(root, project, *p); !ok) return std::unexpected(ok.error());
  return p;
}

// The audio name and size are kept, and audio_path does not ask for the status, so earlier audio
// can still be served while the episode waits.
Result<Podcast> mark_queued(const fs::path& root, std::string_view project, std::string_view id) {
  return update_with(root, project, id, [](Podcast& p) {
    p.status = PodcastStatus::Queued;
    p.error.reset();
    p.stage.reset();
    p.finished_at.reset();
  });
}

// The status Building makes reset_for_retry refuse the episode. An earlier error is not cleared
// here; queueing does that.
Result<Podcast> mark_starting(const fs::path& root, std::string_view project, std::string_view id) {
  return update_with(root, project, id, [](Podcast& p) {
    p.status = PodcastStatus::Building;
    p.stage = "starting";
  });
}

Result<Podcast> mark_asking_gemini(const fs::path& root, std::string_view project, std::string_view id) {
  return update_with(root, project, id, [](Podcast& p) {
    p.status = PodcastStatus::Building;
    p.stage = "asking Gemini";
  });
}

// Seven lines give "rendering 7 lines on this machine" when here is true, and "rendering 7 lines"
// otherwise.
Result<Podcast> mark_rendering(const fs::path& root, std::string_view project, std::string_view id, std::size_t lines,
                               bool here) {
  return update_with(root, project, id, [&](Podcast& p) {
    p.status = PodcastStatus::Building;
    p.stage = "rendering " + std::to_string(lines) + (here ? " lines on this machine" : " lines");
  });
}

Result<Podcast> set_stage(const fs::path& root, std::string_view project, std::string_view id, std::string stage) {
  return update_with(root, project, id, [&](Podcast& p) { p.stage = stage; });
}

Result<Podcast> set_stage_from_progress(const fs::path& root, std::string_view project, std::string_view id,
                                        std::string stage, const json::Value& progress) {
  return update_with(root, project, id, [&](Podcast& p) {
    p.stage = stage;
    // Progress that is no object, or has no text under notebookId, changes the stage and leaves a
    // notebook id noted earlier as it was.
    if (const json::Value* n = progress.is_object() ? progress.find("notebookId") : nullptr; n && n->is_string())
      p.notebook_id = n->as_string();
  });
}

// The size is replaced even by none, so the size of earlier audio does not stay beside a new file.
Result<Podcast> mark_ready(const fs::path& root, std::string_view project, std::string_view id, std::string audio_file,
                           std::optional<std::uint64_t> bytes) {
  return update_with(root, project, id, [&](Podcast& p) {
    p.status = PodcastStatus::Ready;
    p.audio_file = audio_file;
    p.bytes = bytes;
    p.stage.reset();
    p.error.reset();
    p.finished_at = time::now_rfc3339();
  });
}

Result<Podcast> mark_ready_with_sources(const fs::path& root, std::string_view project, std::string_view id,
                                        std::string audio_file, std::optional<std::uint64_t> bytes,
                                        const std::vector<std::string>& failed) {
  return update_with(root, project, id, [&](Podcast& p) {
    p.status = PodcastStatus::Ready;
    p.audio_file = audio_file;
    p.bytes = bytes;
    p.stage.reset();
    p.finished_at = time::now_rfc3339();
    // A source is matched by its reference, so one without a reference keeps its flag. The flag is
    // only ever turned off here, not back on.
    for (auto& s : p.sources)
      if (s.reference && std::find(failed.begin(), failed.end(), *s.reference) != failed.end()) s.used = false;
  });
}

// The stage is kept and so shows how far the run had come; audio from an earlier run also stays in
// the record.
Result<Podcast> mark_failed(const fs::path& root, std::string_view project, std::string_view id, std::string error) {
  return update_with(root, project, id, [&](Podcast& p) {
    p.status = PodcastStatus::Failed;
    p.error = error;
    p.finished_at = time::now_rfc3339();
  });
}

Result<Podcast, RetryRefused> reset_for_retry(const fs::path& root, std::string_view project, std::string_view id) {
  if (auto ok = check_id(id); !ok) return std::unexpected(RetryRefused{false, ok.error().message});
  const std::string key = episode_key(root, project, id);
  auto lock = episode_lock(key);
  std::lock_guard one(*lock);
  auto p = load(root, project, id);
  if (!p) return std::unexpected(RetryRefused{false, p.error().message});
  // Both tests are needed: an episode that is claimed but has not started yet still reads as
  // queued, and the claim is what shows that it is taken.
  if (p->status == PodcastStatus::Building || claimed(key))
    return std::unexpected(RetryRefused{true, "that podcast is already building"});
  p->status = PodcastStatus::Queued;
  p->error.reset();
  p->stage.reset();
  p->finished_at.reset();
  // Saved before claiming, so a failed save leaves no claim behind that nobody would release.
  if (auto ok = save(root, project, *p); !ok) return std::unexpected(RetryRefused{false, ok.error().message});
  // Claimed under the episode's lock, so a second retry waiting for it finds the claim and is
  // refused. The caller now owns the claim and has to start the work with it.
  claim(key);
  return std::move(*p);
}

}  // namespace rez::podcasts

REZ_JSON_RECORD(rez::podcasts::Source);
REZ_JSON_RECORD(rez::podcasts::Podcast);
REZ_JSON_RECORD(rez::podcasts::CreatePodcastBody);
