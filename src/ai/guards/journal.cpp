#include "ai/guards/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"

namespace rez::guards {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kJournalKept = 100;

// The latest entries of one journal file. The file follows the configuration
// folder, which may change while the process runs (a new home); the ring then
// belongs to another file and starts over from that file's tail.
struct JournalRing {
  std::mutex m;
  fs::path file;  // the file `entries` mirror
  std::deque<json::Value> entries;
  bool loaded = false;
  std::mutex file_m;  // rotation and appends of this process
};
JournalRing& journal_ring() {
  static JournalRing* r = new JournalRing();
  return *r;
}

// Caller holds r.m.
void follow_file(JournalRing& r, const fs::path& file) {
  if (r.file == file) return;
  r.file = file;
  r.entries.clear();
  r.loaded = false;
}

// The file's last `n` lines, read backwards from its end in blocks.
std::vector<std::string> journal_tail(const fs::path& path, std::size_t n) {
  std::vector<std::string> lines;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lines;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return lines;
  }
  off_t end = st.st_size;
  std::string buf;
  constexpr off_t kBlock = 64 * 1024;
  while (end > 0) {
    const off_t from = end > kBlock ? end - kBlock : 0;
    std::string block(static_cast<std::size_t>(end - from), '\0');
    if (::pread(fd, block.data(), block.size(), from) != static_cast<ssize_t>(block.size())) break;
    buf.insert(0, block);
    end = from;
    if (static_cast<std::size_t>(std::count(buf.begin(), buf.end(), '\n')) > n) break;
  }
  ::close(fd);
  std::size_t start = 0;
  std::vector<std::string> all;
  while (start < buf.size()) {
    std::size_t nl = buf.find('\n', start);
    if (nl == std::string::npos) nl = buf.size();
    all.emplace_back(buf.substr(start, nl - start));
    start = nl + 1;
  }
  // The first line of a block read mid-file may be a part of a line.
  if (end > 0 && !all.empty()) all.erase(all.begin());
  const std::size_t skip = all.size() > n ? all.size() - n : 0;
  lines.assign(all.begin() + static_cast<std::ptrdiff_t>(skip), all.end());
  return lines;
}

}  // namespace

fs::path journal_file() { return paths::rez_config_dir() / "guard-journal.jsonl"; }

void journal_append(const json::Value& entry) {
  auto& r = journal_ring();
  const fs::path path = journal_file();
  {
    std::lock_guard lk(r.m);
    follow_file(r, path);
    r.entries.push_back(entry);
    while (r.entries.size() > kJournalKept) r.entries.pop_front();
  }
  const std::string line = json::write(entry) + "\n";
  std::lock_guard fl(r.file_m);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) + line.size() > kJournalRotateBytes)
    fs::rename(path, fs::path(path.string() + ".1"), ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::vector<json::Value> recent(const std::optional<std::string>& project) {
  auto& r = journal_ring();
  const fs::path path = journal_file();
  bool load = false;
  {
    std::lock_guard lk(r.m);
    follow_file(r, path);
    load = !r.loaded;
    r.loaded = true;
  }
  if (load) {
    std::deque<json::Value> read;
    for (const auto& line : journal_tail(path, kJournalKept))
      if (auto v = json::parse(line)) read.push_back(std::move(*v));
    std::lock_guard lk(r.m);
    // Another thread may have moved the ring to a newer file meanwhile.
    if (r.file == path && (!read.empty() || r.entries.empty())) {
      // Entries appended since the start are already in the file's tail.
      r.entries = std::move(read);
    }
  }
  std::vector<json::Value> out;
  std::lock_guard lk(r.m);
  for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it) {
    if (project) {
      const json::Value* p = it->find("project");
      if (!p || !p->is_string() || p->as_string() != *project) continue;
    }
    out.push_back(*it);
  }
  return out;
}

json::Value merge_answers(json::Value gathered, const json::Value& next) {
  if (!next.is_object()) return gathered;
  json::Value out = gathered.is_object() ? std::move(gathered) : json::Value(json::Object{});
  for (const auto& [k, v] : next.as_object()) {
    json::Value* have = out.as_object().find(k);
    if (k == "hookSpecificOutput" && v.is_object() && have && have->is_object()) {
      for (const auto& [ik, iv] : v.as_object()) have->as_object().set(ik, iv);
      continue;
    }
    out.as_object().set(k, v);
  }
  return out;
}

}  // namespace rez::guards
