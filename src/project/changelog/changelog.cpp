#include "project/changelog/changelog.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "service/bus/bus.hpp"
#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "control/actor/actor.hpp"
#include "project/changelog/lines.hpp"
#include "project/locks/locks.hpp"
#include "v2/project_records/ids.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/razud/razud.hpp"
#include "v2/project/changelog.hpp"
#include "v2/project/store.hpp"

namespace rez::changelog {

namespace fs = std::filesystem;

namespace {

// The database road: the project's rows of rez.changelog, numbered by the
// database (the append's seq 0 is replaced by the row's).

// flock(2) of the open changelog, waiting up to 30 s.
bool lock_file(int fd) {
  for (int waited_ms = 0;; waited_ms += 5) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (waited_ms >= 30000) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

using Line = v2_project::ChangelogLine;

Status append_plain(const fs::path& root, std::string_view id, std::span<const Line> lines, std::string_view actor) {
  auto file = path(root, id);
  if (!file) return std::unexpected(file.error());
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  if (ec) return fail(ec.message());
  // The count and the write happen under one lock, so two appends never
  // share a seq nor interleave their bytes; no lock, no append.
  auto lock = locks::write_lock_waiting(root, id, "changelog");
  if (lock.refused()) return fail(lock.refusal());
  const int fd = ::open(file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }  // also lets go of the file's lock
  } closer{fd};
  // Other processes (a one-shot command beside the service) append too: the
  // file's own lock keeps their counts and writes apart from ours.
  if (!lock_file(fd)) return fail("waited 30s for the changelog write lock of " + std::string(id) +
                                  " (another process holds it); nothing was changed");
  const LineCount before = line_count(*file);
  std::string buf;
  if (!before.ends_with_newline) buf.push_back('\n');
  std::uint64_t seq = before.lines;
  for (const Line& l : lines) {
    json::Object e;
    e.push_back("seq", static_cast<unsigned long long>(seq++));
    e.push_back("ts", time::now_rfc3339());
    e.push_back("tool", std::string(l.tool));
    e.push_back("args", l.args);
    e.push_back("actor", std::string(actor));
    json::write_to(buf, json::Value(std::move(e)));
    buf.push_back('\n');
  }
  std::size_t done = 0;
  int err = 0;
  while (done < buf.size()) {
    const ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err) return fail(std::strerror(err));
  note_appended(*file, buf.size(), seq, lines.size());
  return {};
}

// The entries through the project's own road (database, folder store or
// plain file), then the marks and one notice of the bus naming their tools.
Status append_lines(const fs::path& root, std::string_view id, std::span<const Line> lines, std::string_view actor) {
  Status out;
  if (auto ok = project::validate_id(id); !ok) {
    out = std::unexpected(ok.error());
  } else if (db::pool_present()) {
    for (const Line& l : lines) {
      json::Object e;
      e.push_back("seq", 0);
      e.push_back("ts", time::now_rfc3339());
      e.push_back("tool", std::string(l.tool));
      e.push_back("args", l.args);
      e.push_back("actor", std::string(actor));
      out = db::pg_changelog_append(std::string(id), json::Value(std::move(e)));
      if (!out) break;
    }
  } else if (auto h = v2_project::open_folder(root, id); !h) {
    out = std::unexpected(h.error());
  } else if (*h) {
    out = v2_project::append_changelog_many(***h, actor, lines);
  } else {
    out = append_plain(root, id, lines, actor);
  }
  if (out) project::note_activity(root, id, rez::clock::now_unix_secs() * 1000);
  // Noted whether the append succeeded or not (a failed one may have written
  // part of a line); an id that is not one is never a key of the marks.
  if (project::validate_id(id)) {
    razud::note_file_activity(root, id);
    std::vector<std::string> tools;
    for (const Line& l : lines)
      if (std::find(tools.begin(), tools.end(), l.tool) == tools.end()) tools.emplace_back(l.tool);
    bus::notify_project(std::string(id), "changelog", std::nullopt, std::move(tools));
  }
  return out;
}

}  // namespace

Result<fs::path> path(const fs::path& root, std::string_view id) {
  auto dir = project::project_dir(root, id);
  if (!dir) return std::unexpected(dir.error());
  return *dir / "changelog.jsonl";
}

Status append_as(const fs::path& root, std::string_view id, std::string_view tool, const json::Value& args,
                 std::string_view actor) {
  const Line one{tool, args};
  return append_lines(root, id, std::span<const Line>(&one, 1), actor);
}

Status append_many(const fs::path& root, std::string_view id, std::span<const Entry> entries) {
  if (entries.empty()) return {};
  std::vector<Line> lines;
  lines.reserve(entries.size());
  for (const Entry& e : entries) lines.push_back(Line{e.tool, e.args});
  return append_lines(root, id, lines, actor::current_name());
}

Status append(const fs::path& root, std::string_view id, std::string_view tool, const json::Value& args) {
  return append_as(root, id, tool, args, actor::current_name());
}

Result<std::vector<json::Value>> read_all(const fs::path& root, std::string_view id) {
  if (db::pool_present()) return db::pg_changelog_read(std::string(id));
  auto file = path(root, id);
  if (!file) return std::unexpected(file.error());
  auto h = v2_project::open_folder(root, id);
  if (!h) return std::unexpected(h.error());
  if (*h) return v2_project::read_changelog(***h);
  return v2_project::read_json_lines(*file);
}

Result<std::vector<json::Value>> tail(const fs::path& root, std::string_view id, std::size_t n) {
  if (db::pool_present()) return db::pg_changelog_tail(std::string(id), static_cast<std::int64_t>(n));
  auto file = path(root, id);
  if (!file) return std::unexpected(file.error());
  auto h = v2_project::open_folder(root, id);
  if (!h) return std::unexpected(h.error());
  if (*h) return v2_project::changelog_tail(***h, n);
  auto all = v2_project::read_json_lines(*file);
  if (all.size() > n) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(n));
  return all;
}

Result<std::uint64_t> count(const fs::path& root, std::string_view id) {
  if (db::pool_present()) {
    auto n = db::pg_changelog_count(std::string(id));
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint64_t>(*n);
  }
  auto file = path(root, id);
  if (!file) return std::unexpected(file.error());
  auto h = v2_project::open_folder(root, id);
  if (!h) return std::unexpected(h.error());
  if (*h) return v2_project::changelog_count(***h);
  return line_count(*file).lines;
}

std::optional<std::int64_t> last_activity_ms(const fs::path& root, std::string_view id) {
  project::Activity mark;
  const bool noted = project::last_activity(root, id, mark);
  if (noted && rez::clock::monotonic_ms() - mark.noted_mono_ms <= 30000)
    return mark.unix_ms > 0 ? std::optional<std::int64_t>(mark.unix_ms) : std::nullopt;
  std::int64_t newest = 0;
  if (auto last = tail(root, id, 1); last && !last->empty()) {
    const json::Value* ts = last->back().is_object() ? last->back().find("ts") : nullptr;
    if (ts && ts->is_string())
      if (auto ms = time::parse_rfc3339(ts->as_string())) newest = *ms;
  }
  // Noted even when nothing was found, so the file is read again only after
  // the mark has aged.
  const std::int64_t kept = project::note_activity(root, id, newest);
  return kept > 0 ? std::optional<std::int64_t>(kept) : std::nullopt;
}

}  // namespace rez::changelog
