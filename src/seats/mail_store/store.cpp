/*
 * Keeps a project's agent mail in one JSON file and carries questions, reports, answers and notes
 * between workers and their coordinators. Writes go through change, which takes the mail lock,
 * edits a copy of the file, prunes it if asked, saves it and signals the listeners. Reads take no
 * mail lock: they share an immutable parsed version from a cache, which is valid while the file's
 * stamp matches. Session ids are held apart, in memory.
 */
#include "seats/mail_store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_map>

#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::agent_mail {

namespace {

constexpr std::string_view kFileName = "agent-mail.json";

// What identifies one version of a file without reading it.
struct Stamp {
  // The inode changes when a new file is renamed into place, and the change time moves even if the
  // size and modification time are set back, so the fields together catch what one alone would
  // miss.
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

// Seconds and nanoseconds are joined into one number: 2 s and 5 ns become 2000000005.
Stamp stamp_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// The parsed file is shared and const, so a reader may go on using it after a newer version has
// taken its place here.
struct Cached {
  Stamp stamp;
  std::shared_ptr<const MailFile> file;
};

// Separate from the mail lock because readers reach the cache without holding that one.
std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
// Allocated once and never destroyed, so threads still running at exit can use it.
std::unordered_map<std::string, Cached>& cache() {
  static auto* c = new std::unordered_map<std::string, Cached>();
  return *c;
}

// An entry with another stamp is left in place; the caller then reads the file and remember
// overwrites it.
std::shared_ptr<const MailFile> cached(const std::string& key, const Stamp& s) {
  std::lock_guard lk(cache_mutex());
  auto it = cache().find(key);
  if (it != cache().end() && it->second.stamp == s) return it->second.file;
  return nullptr;
}

void remember(const std::string& key, const Stamp& s, std::shared_ptr<const MailFile> f) {
  std::lock_guard lk(cache_mutex());
  cache()[key] = Cached{s, std::move(f)};
}

void forget(const std::string& key) {
  std::lock_guard lk(cache_mutex());
  cache().erase(key);
}

std::string errno_text(int e) { return std::strerror(e); }

// The file read through one descriptor, so its stamp and its bytes are of
// the same version.
Result<std::shared_ptr<const MailFile>> read_file(const fs::path& path) {
  const std::string key = path.string();
  const int fd = ::open(key.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    // A missing file is an empty mail, not an error, so the first write creates it and its first
    // message is m_001. The cached version is dropped because it no longer stands for anything on
    // disk.
    if (e == ENOENT) {
      forget(key);
      return std::make_shared<const MailFile>();
    }
    return fail("read " + key + ": " + errno_text(e));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("read " + key + ": " + errno_text(errno));
  // The stamp is taken before the bytes are read. If the file grows meanwhile, the remembered
  // stamp no longer matches and the next reader parses again.
  const Stamp s = stamp_of(st);
  if (auto hit = cached(key, s)) return hit;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    // The size from fstat is a first guess; the end is known when read returns 0. For a file of
    // 100 bytes the first read fills the buffer, it grows to 65636, the second read returns 0 and
    // the buffer is cut back to 100.
    if (got == bytes.size()) bytes.resize(bytes.size() + 65536);
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      // A signal interrupted the call before it read anything, so it is tried again.
      if (errno == EINTR) continue;
      return fail("read " + key + ": " + errno_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  auto parsed = json::read<MailFile>(bytes);
  // The failure also stops change before its save, which is what keeps the unreadable content on
  // disk.
  if (!parsed)
    return fail(key + " does not parse (" + parsed.error().text() +
                ") — fix or move the file; it is not overwritten");
  auto file = std::make_shared<const MailFile>(std::move(*parsed));
  remember(key, s, file);
  return file;
}

// The text of the last save, kept for the next one: a file of megabytes is
// written into storage already that big, not grown to it by doubling and
// handed back each time. Only saves use it, under the mail lock; past 16 MB
// it is let go.
std::string& save_text() {
  static auto* s = new std::string();
  return *s;
}

// Takes the file over: it is turned into text first and moved into the cache last, so the caller
// must not use it afterwards.
Status save(const fs::path& path, MailFile&& file) {
  std::string& bytes = save_text();
  bytes.clear();
  json::write_pretty_to(bytes, json::to_value(file));
  bytes.push_back('\n');
  auto written = project::write_file_mkdirs(path, bytes);
  // Clearing a string keeps its storage, while swapping with an empty one gives it back. This
  // stands before the check of the write so that a failed save lets go of it too.
  if (bytes.capacity() > (std::size_t{16} << 20)) std::string().swap(bytes);
  if (!written) return written;
  // The written version goes into the cache, so readers need not parse it.
  struct stat st {};
  // If stat fails the save still counts, since the file is written; the next reader just has to
  // parse it.
  if (::stat(path.c_str(), &st) == 0)
    remember(path.string(), stamp_of(st), std::make_shared<const MailFile>(std::move(file)));
  return {};
}

// One read-change-write under the mail lock. The change gives its result or
// a failure; `retain` applies the retention rule before the save.
template <class T, class Change>
Result<T> change(const fs::path& root, std::string_view id, bool retain, Change&& fn) {
  auto path = file_path(root, id);
  if (!path) return std::unexpected(path.error());
  std::lock_guard lk(mail_lock());
  auto loaded = read_file(*path);
  if (!loaded) return std::unexpected(loaded.error());
  // The loaded version may be in use by readers, so the change works on a copy. A failure from the
  // function returns before the save and the signal, and the copy is simply dropped.
  MailFile file = **loaded;
  Result<T> out = fn(file);
  if (!out) return out;
  // Pruning comes after the change, so a message just added counts towards the limit.
  if (retain) prune(file);
  if (auto s = save(*path, std::move(file)); !s) return std::unexpected(s.error());
  // The mail lock is still held here, so a listener must not call anything that writes mail on the
  // same thread: the mutex is not recursive and the call would deadlock.
  changed().send(id);
  return out;
}

std::mutex& sessions_mutex() {
  static std::mutex m;
  return m;
}
// Not written to disk by itself: after a restart, session_of knows a worker once it has been
// registered again.
std::map<std::string, std::string>& sessions() {
  static auto* m = new std::map<std::string, std::string>();
  return *m;
}

// Numbers the message but does not add it to the file; the caller does that. The counter lives in
// the file, so pruning does not free old ids, and a change that fails uses up no number. With next
// at 7 the message becomes m_008.
Message fresh(MailFile& file, std::string kind, std::string from, std::string to, std::string body) {
  Message m;
  m.id = message_id(++file.next);
  m.kind = std::move(kind);
  m.from = std::move(from);
  m.to = std::move(to);
  m.body = std::move(body);
  m.at = time::now_rfc3339();
  m.status = "pending";
  return m;
}

// A sender with no worker record, such as one this mail never noted, writes to the lead.
std::string recipient_of(const MailFile& file, const std::string& sender) {
  auto w = file.workers.find(sender);
  return w != file.workers.end() ? w->second.coordinator : std::string(kLead);
}

// How many of the sender's messages wait in the file.
std::size_t waiting_from(const MailFile& file, const std::string& sender) {
  return static_cast<std::size_t>(std::count_if(file.messages.begin(), file.messages.end(), [&](const Message& m) {
    return m.from == sender && waiting(m);
  }));
}

// Entries that are blank after trimming are skipped and take no place: with most at 2, " a ", " ",
// "b" gives "a" and "b".
std::vector<std::string> clip_list(const std::vector<std::string>& in, std::size_t chars, std::size_t most) {
  std::vector<std::string> out;
  for (const auto& s : in) {
    if (out.size() == most) break;
    auto c = clip(s, chars);
    if (!c.empty()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// One lock serves the mail of all projects, so writes to different projects also wait for one
// another.
std::mutex& mail_lock() {
  static auto* m = new std::mutex();
  return *m;
}

// An empty project subscribes to the changes of every project. The listener is held by shared
// pointer so that send can keep it alive while calling it.
std::uint64_t Signal::subscribe(Listener l, std::string project) {
  std::lock_guard lk(m_);
  const auto id = next_++;
  listeners_.push_back(Entry{id, std::move(project), std::make_shared<Listener>(std::move(l))});
  return id;
}

// A send already under way holds its own reference, so the listener may still be called once after
// this returns; what it captured must outlive that.
void Signal::unsubscribe(std::uint64_t id) {
  std::lock_guard lk(m_);
  std::erase_if(listeners_, [id](const Entry& e) { return e.id == id; });
}

// An empty project reaches all listeners. The count rises even when nobody is listening.
void Signal::send(std::string_view project) {
  std::vector<std::shared_ptr<Listener>> now;
  {
    std::lock_guard lk(m_);
    ++sent_;
    now.reserve(listeners_.size());
    for (const auto& e : listeners_)
      if (project.empty() || e.project.empty() || e.project == project) now.push_back(e.listener);
  }
  // Called with the signal's lock released, so a listener may subscribe or unsubscribe from within
  // its call.
  for (const auto& l : now) (*l)();
}

std::uint64_t Signal::count() const {
  std::lock_guard lk(m_);
  return sent_;
}

Signal& changed() {
  static auto* s = new Signal();
  return *s;
}

// Pads to three digits and then grows: 7 gives m_007 and 1234 gives m_1234. Past 999 the ids no
// longer sort as text in the order they were made.
std::string message_id(std::uint64_t n) {
  std::string digits = std::to_string(n);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return "m_" + digits;
}

// Trimming comes first, so leading blanks do not use up the limit and a text of blanks alone
// becomes empty, which callers test for.
std::string clip(std::string_view text, std::size_t chars) {
  return std::string(text::truncate_chars(text::trim(text), chars));
}

// The id becomes a folder name in the path, so it is validated before it is joined to the root.
Result<fs::path> file_path(const fs::path& root, std::string_view id) {
  if (auto ok = project::validate_id(id); !ok) return std::unexpected(ok.error());
  return root / std::string(id) / ".rez" / std::string(kFileName);
}

// On success the pointer is set, even for a missing file, and the version it holds does not change
// under later saves.
Result<std::shared_ptr<const MailFile>> load(const fs::path& root, std::string_view id) {
  auto path = file_path(root, id);
  if (!path) return std::unexpected(path.error());
  return read_file(*path);
}

Result<Message> find_message(const fs::path& root, std::string_view id, std::string_view mid) {
  auto file = load(root, id);
  if (!file) return std::unexpected(file.error());
  for (const auto& m : (*file)->messages)
    if (m.id == mid) return m;
  return fail("no message '" + std::string(mid) + "' in this project's agent mail");
}

void register_session(const std::string& worker, const std::string& session_id) {
  std::lock_guard lk(sessions_mutex());
  sessions()[worker] = session_id;
}

std::optional<std::string> session_of(const std::string& worker) {
  std::lock_guard lk(sessions_mutex());
  auto it = sessions().find(worker);
  if (it == sessions().end()) return std::nullopt;
  return it->second;
}

// No message is added, so nothing is pruned. A record of the same name is replaced whole, state
// included; one put back to "running" lets that worker report anew.
Status note_worker(const fs::path& root, std::string_view id, Worker worker) {
  auto done = change<bool>(root, id, false, [&](MailFile& file) -> Result<bool> {
    if (worker.session_id) register_session(worker.name, *worker.session_id);
    file.workers.insert_or_assign(worker.name, worker);
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<Message> ask(const fs::path& root, std::string_view id, const std::string& sender, std::string_view question,
                    const std::vector<std::string>& options) {
  // The text is clipped and checked before the lock is taken, so an empty question costs no file
  // read.
  std::string body = clip(question, kTextChars);
  if (body.empty()) return fail("a question needs some text");
  auto opts = clip_list(options, kOptionChars, kOptions);
  return change<Message>(root, id, true, [&](MailFile& file) -> Result<Message> {
    // Counted on the copy under the lock, so two questions sent at once cannot both take the last
    // place.
    if (waiting_from(file, sender) >= kSenderWaiting) return fail(waiting_refusal(sender));
    Message m = fresh(file, "question", sender, recipient_of(file, sender), std::move(body));
    m.options = std::move(opts);
    file.messages.push_back(m);
    return m;
  });
}

Result<Report> report(const fs::path& root, std::string_view id, const std::string& worker, std::string_view outcome,
                      std::string_view summary, const std::vector<std::string>& files,
                      std::optional<std::string_view> report_path) {
  if (outcome != "succeeded" && outcome != "failed")
    return fail("outcome '" + std::string(outcome) +
                "' is not one of: succeeded, failed — a failure is stated, never left to the prose");
  std::string body = clip(summary, kTextChars);
  if (body.empty()) return fail("a report needs a summary — what you did, what you found, what is left");
  auto kept_files = clip_list(files, kFileChars, kFiles);
  std::optional<std::string> path;
  if (report_path) {
    auto p = clip(*report_path, kFileChars);
    if (!p.empty()) path = std::move(p);
  }
  return change<Report>(root, id, true, [&](MailFile& file) -> Result<Report> {
    auto rec = file.workers.find(worker);
    // A finished worker that reports again gets its latest stored report back, marked as a repeat,
    // and no second message is made. If that report has since been pruned, the code goes on and
    // stores a new one.
    if (rec != file.workers.end() && rec->second.state != "running") {
      for (auto it = file.messages.rbegin(); it != file.messages.rend(); ++it)
        if (it->kind == "worker_done" && it->from == worker) return Report{*it, true};
    }
    if (waiting_from(file, worker) >= kSenderWaiting) return fail(waiting_refusal(worker));
    Message m = fresh(file, "worker_done", worker, recipient_of(file, worker), std::move(body));
    m.outcome = std::string(outcome);
    m.files = std::move(kept_files);
    m.report_path = std::move(path);
    file.messages.push_back(m);
    // The iterator is still good because fresh and push_back touch the counter and the messages,
    // not the workers. A sender without a record has no state to set, so its later reports are
    // stored as new ones.
    if (rec != file.workers.end()) {
      rec->second.state = std::string(outcome);
      rec->second.finished_at = m.at;
    }
    return Report{std::move(m), false};
  });
}

Result<Message> answer(const fs::path& root, std::string_view id, std::string_view mid, const std::string& answerer,
                       std::string_view text, bool strict) {
  std::string body = clip(text, kTextChars);
  if (body.empty()) return fail("an answer needs some text");
  return change<Message>(root, id, true, [&](MailFile& file) -> Result<Message> {
    // The kind is matched as well as the id, so the id of a report or a note is refused as no
    // question.
    auto it = std::find_if(file.messages.begin(), file.messages.end(),
                           [&](const Message& m) { return m.id == mid && m.kind == "question"; });
    const std::string q(mid);
    if (it == file.messages.end()) return fail("no question '" + q + "' in this project's agent mail");
    if (it->answer) return fail("question " + q + " was already answered by " + it->answered_by.value_or("someone"));
    // Strict holds the answer to the one the question was put to; otherwise anyone but the asker
    // may answer.
    if (strict && answerer != it->to)
      return fail("question " + q + " was put to " + it->to + ", not to " + answerer +
                  ": only its coordinator answers it");
    if (answerer == it->from) return fail(answerer + " asked question " + q + "; someone else has to answer it");
    it->answer = std::move(body);
    it->answered_by = answerer;
    it->answered_at = time::now_rfc3339();
    // An answered question no longer counts as new for its recipient, even if it was never
    // fetched, and prune may now drop it.
    it->status = "delivered";
    return *it;
  });
}

Result<Message> post(const fs::path& root, std::string_view id, const std::string& from, const std::string& to,
                     const std::string& kind, std::string_view text) {
  // Unlike ask and report, this accepts an empty text and sets no limit on waiting messages.
  std::string body = clip(text, kTextChars);
  return change<Message>(root, id, true, [&](MailFile& file) -> Result<Message> {
    Message m = fresh(file, kind, from, to, std::move(body));
    file.messages.push_back(m);
    return m;
  });
}

Status hand_to_lead(const fs::path& root, std::string_view id, const std::string& address) {
  if (address == kLead) return {};
  // Workers and messages move in one change. Moving the workers sends their later messages to the
  // lead; moving the undelivered messages keeps them from waiting for a reader who has gone.
  // Messages already delivered keep their address.
  auto done = change<bool>(root, id, true, [&](MailFile& file) -> Result<bool> {
    for (auto& [name, w] : file.workers)
      if (w.coordinator == address) w.coordinator = std::string(kLead);
    for (auto& m : file.messages)
      if (is_undelivered_to(address, m)) m.to = std::string(kLead);
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

namespace {
// The conditions add up: the recipient must match, and the kinds and the sender narrow it further
// when given.
bool addressed_to(const Selection& sel, const Message& m) {
  if (m.to != sel.recipient) return false;
  if (!sel.types.empty() && std::find(sel.types.begin(), sel.types.end(), m.kind) == sel.types.end()) return false;
  return !sel.from || m.from == *sel.from;
}
}  // namespace

bool is_new_for(const Selection& sel, const Message& m) { return addressed_to(sel, m) && m.status == "pending"; }

// A report can be shown again at any time, a question until it has its answer. Notes carry no
// answer, so they stay eligible too.
bool is_redeliverable_for(const Selection& sel, const Message& m) {
  return addressed_to(sel, m) && m.status == "delivered" && (m.kind == "worker_done" || !m.answer);
}

bool has_kind(const std::optional<std::string>& kind, const Message& m) { return !kind || m.kind == *kind; }

bool is_undelivered_to(std::string_view name, const Message& m) { return m.to == name && m.status != "delivered"; }

// New messages take the places first, oldest first; redelivery fills what is left from the newest
// backwards. If the limit were 3, with a new message at 4 and delivered ones at 0, 1 and 2, the
// picks would be 4, 2, 1, sorted to 1, 2, 4. No index appears twice, as one status cannot be both
// pending and delivered.
std::vector<std::size_t> select_inbox(const Selection& sel, const MailFile& file) {
  const auto& ms = file.messages;
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < ms.size() && out.size() < kInboxTake; ++i)
    if (is_new_for(sel, ms[i])) out.push_back(i);
  if (sel.redeliver)
    for (std::size_t i = ms.size(); i-- > 0 && out.size() < kInboxTake;)
      if (is_redeliverable_for(sel, ms[i])) out.push_back(i);
  std::sort(out.begin(), out.end());
  return out;
}

// Choosing and marking happen in one change, so two readers cannot both take the same message as
// new. If the save fails, the messages stay pending in the file.
Result<std::vector<Message>> take_inbox(const fs::path& root, std::string_view id, const Selection& sel) {
  return change<std::vector<Message>>(root, id, true, [&](MailFile& file) -> Result<std::vector<Message>> {
    std::vector<Message> out;
    for (auto i : select_inbox(sel, file)) {
      file.messages[i].status = "delivered";
      out.push_back(file.messages[i]);
    }
    return out;
  });
}

// Delivery does not settle a question, its answer does; a report is settled once delivered. Other
// kinds never wait, which leaves them open to pruning even while unread.
bool waiting(const Message& m) {
  if (m.kind == "question") return !m.answer;
  return m.kind == "worker_done" && m.status == "pending";
}

std::string waiting_refusal(const std::string& sender) {
  const std::string n = std::to_string(kSenderWaiting);
  return sender + " has " + n + " messages waiting (unanswered questions and unread reports); at most " + n +
         " wait per sender: read the answers before asking more";
}

void prune(MailFile& file) {
  auto& ms = file.messages;
  if (ms.size() <= kKeep) return;
  // The oldest settled messages go first, then the oldest undelivered
  // notes, in one pass; what still waits for its reader stays.
  std::size_t excess = ms.size() - kKeep;
  std::size_t settled = 0, notes = 0;
  for (const auto& m : ms) {
    if (waiting(m)) continue;
    ++(m.status == "delivered" ? settled : notes);
  }
  // With 5 messages too many, 3 settled and 10 unread notes, this drops the 3 settled and then 2
  // notes. If both run out, the file stays above the limit.
  std::size_t drop_settled = std::min(excess, settled);
  std::size_t drop_notes = std::min(excess - drop_settled, notes);
  std::vector<Message> kept;
  kept.reserve(ms.size() - drop_settled - drop_notes);
  for (auto& m : ms) {
    if (!waiting(m)) {
      // The reference picks the counter for this message's group. The messages run from oldest to
      // newest, so counting down to 0 drops the oldest of each group and keeps the order of the
      // rest.
      auto& drop = m.status == "delivered" ? drop_settled : drop_notes;
      if (drop > 0) {
        --drop;
        continue;
      }
    }
    kept.push_back(std::move(m));
  }
  ms = std::move(kept);
}

}  // namespace rez::agent_mail
