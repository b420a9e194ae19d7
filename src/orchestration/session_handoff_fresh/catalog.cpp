/*
 * Keeps hand-off entries as JSON lines in a file under the root and answers lookups from the end
 * of that file. catalog_append adds a line, catalog_recent walks the file backwards, and
 * handoff_doc_of_seat filters what catalog_recent returns, so its first match is the newest. A
 * second, separate store maps a seat to a text in memory; its mutex guards each access, and its
 * contents end with the process.
 */
#include "orchestration/session_handoff_fresh/catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>

#include "seats/handoff_brief/brief.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "base/json_file/jsonl.hpp"

namespace rez::session_handoff_fresh {

namespace fs = std::filesystem;

fs::path catalog_path(const fs::path& root) { return root / ".rez-catalog" / "handoffs.jsonl"; }

void catalog_append(const fs::path& root, const json::Object& entry) {
  const fs::path p = catalog_path(root);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return;
  // O_APPEND places each write at the current end of the file, whoever wrote last. O_NOFOLLOW
  // makes the open fail on a symbolic link, and O_NONBLOCK keeps a FIFO without a reader from
  // hanging the caller.
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat st {};
  // Checked on the open descriptor rather than the path, so the file tested is the one written.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // One write of the whole line: concurrent appends interleave whole lines.
    const std::string line = json::write(json::Value(entry)) + "\n";
    std::size_t done = 0;
    // Usually one pass. EINTR retries the same bytes, and a short count moves `done` on so that
    // only the rest is sent.
    while (done < line.size()) {
      ssize_t w = ::write(fd, line.data() + done, line.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
  }
  ::close(fd);
}

namespace {
// Parses one line (a trailing carriage return dropped) into `out`.
void take_line(std::string_view line, std::vector<json::Value>& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A line that does not parse adds nothing, so it does not count towards the caller's n.
  if (auto v = jsonl::parse_line(line)) out.push_back(std::move(*v));
}
}  // namespace

std::vector<json::Value> catalog_recent(const fs::path& root, std::size_t n) {
  std::vector<json::Value> out;
  if (n == 0) return out;
  auto file = filesys::RegularFile::open(catalog_path(root), false);
  if (!file) return out;
  constexpr std::uint64_t kChunk = 64 * 1024;
  // The size is taken once; lines appended during the walk are not looked for.
  std::uint64_t end = file->size();
  std::string carry;  // the start of the line that runs on past the chunk read last
  while (end > 0 && out.size() < n) {
    const std::uint64_t start = end > kChunk ? end - kChunk : 0;
    auto chunk = file->read_at(start, end - start);
    // A failed or short read ends the walk with the lines found so far; `end` stays above zero, so
    // the unfinished carry is not parsed.
    if (!chunk || chunk->size() < end - start) break;
    std::string buf = std::move(*chunk);
    buf += carry;
    // Every line after the chunk's first line feed is whole; the piece
    // before it joins the next (earlier) chunk.
    std::size_t line_end = buf.size();
    while (out.size() < n) {
      // The search starts just before the last boundary. For "a\nb\n" it yields an empty line,
      // then "b", and leaves "a" as the carry. Without the zero check, line_end - 1 would wrap
      // round and search the whole buffer again.
      std::size_t nl = line_end == 0 ? std::string::npos : buf.rfind('\n', line_end - 1);
      if (nl == std::string::npos) break;
      take_line(std::string_view(buf).substr(nl + 1, line_end - nl - 1), out);
      line_end = nl;
    }
    carry = buf.substr(0, line_end);
    end = start;
  }
  // The file's first line has no line feed before it, so the loop leaves it in the carry; it is
  // whole only once the walk has reached offset 0.
  if (end == 0 && out.size() < n) take_line(carry, out);
  return out;
}

std::optional<std::string> handoff_doc_of_seat(const fs::path& root, std::string_view project, std::string_view seat,
                                               const std::optional<std::string>& session) {
  // Gives a pointer into the entry, valid only while that entry lives, or null when the value is
  // no object, lacks the key or holds something other than a string.
  auto text_at = [](const json::Value& o, std::string_view k) -> const std::string* {
    const json::Value* v = o.is_object() ? o.find(k) : nullptr;
    return v && v->is_string() ? &v->as_string() : nullptr;
  };
  for (const auto& e : catalog_recent(root, 200)) {
    const std::string* p = text_at(e, "project");
    if (!p || *p != project) continue;
    const json::Value* to = e.find("to");
    const std::string* to_seat = to ? text_at(*to, "seat") : nullptr;
    if (!to_seat || *to_seat != seat) continue;
    const json::Value* from = e.find("from");
    const std::string* from_session = from ? text_at(*from, "session") : nullptr;
    // With a session given, the entry must name the same one; with none given, an entry that names
    // any is skipped. A JSON null counts as naming none.
    if (session ? !from_session || *from_session != *session : from_session != nullptr) continue;
    // The newest match decides alone: if its hand-off is not a string, older matches are not
    // tried.
    if (const std::string* doc = text_at(e, "handoff")) return *doc;
    return std::nullopt;
  }
  return std::nullopt;
}

json::Object first_prompt_event(std::string_view seat, const std::optional<std::string>& session,
                                std::string_view error) {
  json::Object o;
  o.push_back("at", time::now_rfc3339());
  o.push_back("event", "first_prompt_failed");
  o.push_back("seat", std::string(seat));
  o.push_back("session", session ? json::Value(*session) : json::Value(nullptr));
  o.push_back("error", std::string(error));
  return o;
}

namespace {
struct Remembered {
  std::mutex m;
  // The transparent comparator lets a string_view be looked up without building a string.
  std::map<std::string, std::string, std::less<>> texts;
};
Remembered& remembered() {
  // Never deleted, so a thread still running during static destruction finds a live mutex and map.
  static Remembered* r = new Remembered();
  return *r;
}
}  // namespace

void remember_text(std::string_view seat, std::string_view text) {
  std::string t = session_handoff::cut(text, 6000);
  auto& r = remembered();
  std::lock_guard lk(r.m);
  // Overwriting a stored seat does not grow the map, so only a new name at the limit clears it.
  if (r.texts.size() >= 256 && r.texts.find(seat) == r.texts.end()) r.texts.clear();
  r.texts.insert_or_assign(std::string(seat), std::move(t));
}

std::optional<std::string> recall_text(std::string_view seat) {
  auto& r = remembered();
  std::lock_guard lk(r.m);
  auto it = r.texts.find(seat);
  if (it == r.texts.end()) return std::nullopt;
  return it->second;
}

}  // namespace rez::session_handoff_fresh
