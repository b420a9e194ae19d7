/*
 * Keeps a project's changelog in month files and its entry count in the machine database. An
 * append builds its lines first, then takes the folder lock, writes the files and moves the
 * counter. Reads take no lock: a full read numbers entries from 0, while a tail read takes the
 * newest entries and numbers them back from the counter. When the counter is missing it is rebuilt
 * by counting the files. Counting and reading share one line parser, so both agree on what an
 * entry is.
 */
#include "v2/project/changelog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "base/json_file/jsonl.hpp"
#include "store/atomic/atomic.hpp"
#include "store/machine/machine.hpp"
#include "store/text/names.hpp"

namespace rez::v2_project {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTailWindow = 16384;

// The values of the lines of a text that parse.
void parse_lines(std::string_view text, std::vector<json::Value>& out) {
  // A last line without a newline is tried too, and a line that does not parse is passed over
  // without an error. Changing what is accepted here also shifts revisions and seq numbers.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto v = jsonl::parse_line(line)) out.push_back(std::move(*v));
  }
}

// A value that is no object gets no seq but still uses up its number: for an object, a list and an
// object numbered from 3, the objects get 3 and 5.
void number_from(std::vector<json::Value>& entries, std::uint64_t first) {
  std::uint64_t seq = first;
  for (auto& e : entries) {
    if (auto* o = e.get_object()) o->set("seq", json::Value(static_cast<unsigned long long>(seq)));
    ++seq;
  }
}

// The newest `want` entries of one file, reading a window from its end that
// grows fourfold while it holds too few.
std::vector<json::Value> file_tail(const fs::path& path, std::size_t want) {
  std::vector<json::Value> found;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return found;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat sb;
  if (::fstat(fd, &sb) != 0) return found;
  const auto size = static_cast<std::uint64_t>(sb.st_size);
  // For a file of 100000 bytes the windows are 16384, 65536 and then the whole file, where the
  // loop ends even if fewer than `want` entries were found.
  for (std::uint64_t window = kTailWindow;; window *= 4) {
    const std::uint64_t take = std::min(window, size);
    const std::uint64_t from = size - take;
    std::string bytes(take, '\0');
    std::uint64_t got = 0;
    // pread may return fewer bytes than asked for. On an error or an early end of the file the
    // loop stops, and the resize cuts off the zero bytes that were never filled.
    while (got < take) {
      const ssize_t n = ::pread(fd, bytes.data() + got, take - got, static_cast<off_t>(from + got));
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    bytes.resize(got);
    // A character split by the start of the window is replaced here, and it goes away with the
    // first line dropped below.
    std::string text = text::lossy_utf8(bytes);
    std::string_view body = text;
    if (from > 0) {
      // The first line may have been cut by the window.
      const std::size_t nl = body.find('\n');
      // The line goes even if the window happens to start on its first byte. A single line longer
      // than the window leaves nothing, and the next window is tried.
      body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    }
    found.clear();
    parse_lines(body, found);
    if (found.size() >= want || take >= size) break;
  }
  if (found.size() > want) found.erase(found.begin(), found.end() - static_cast<std::ptrdiff_t>(want));
  return found;
}

// Counts the entries and keeps the count as the revision. A writer (holding
// the folder lock, so its count is whole) replaces what is there; a reader
// only fills a missing counter, so it never puts back a count an append has
// since passed.
Result<std::uint64_t> count_and_store(store::StoreHandle& h, bool writer) {
  std::uint64_t total = 0;
  for (const auto& f : changelog_files(h.folder)) total += read_json_lines(f).size();
  auto& db = *h.registry->machine_db;
  const auto n = static_cast<std::int64_t>(total);
  auto st = writer ? store::store_db::set_rev(db, h.project_id, n) : store::store_db::init_rev(db, h.project_id, n);
  if (!st) return fail(store::store_db::error_display(st.error()));
  if (writer) return total;
  // init_rev leaves a counter that is already there alone, so the stored value is read back and
  // may be higher than the count made here.
  auto now = store::store_db::get_rev(db, h.project_id);
  if (!now || !*now) return total;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, **now));
}

std::optional<std::uint64_t> stored_revision(store::StoreHandle& h) {
  auto r = store::store_db::get_rev(*h.registry->machine_db, h.project_id);
  if (!r || !*r) return std::nullopt;  // a database error counts as no counter
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, **r));
}

}  // namespace

// A log folder that is missing or cannot be opened gives an empty list. Sorting by name gives time
// order because the year comes first and the month has two digits: 2025-12 sorts before 2026-01.
std::vector<fs::path> changelog_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder / "log", ec);
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return {};
    const std::string name = it->path().filename().string();
    if (name.size() < 10 || !text::valid_utf8(name) || !name.starts_with("changelog-") || !name.ends_with(".jsonl"))
      continue;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<json::Value> read_json_lines(const fs::path& path) {
  std::vector<json::Value> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  parse_lines(text, out);
  return out;
}

Status append_changelog(store::StoreHandle& h, std::string_view tool, std::string_view actor, const json::Value& args) {
  const ChangelogLine one{tool, args};
  return append_changelog_many(h, actor, std::span<const ChangelogLine>(&one, 1));
}

Status append_changelog_many(store::StoreHandle& h, std::string_view actor, std::span<const ChangelogLine> lines) {
  if (lines.empty()) return {};
  // The lines of each month file, in the entries' order (a batch written
  // across the turn of a month goes to both files).
  std::vector<std::pair<fs::path, std::string>> files;
  for (const ChangelogLine& l : lines) {
    // The time is taken before the lock, so it tells when the entry was built, not when it reached
    // the file.
    const std::string ts = time::now_rfc3339();
    json::Object e;
    e.push_back("id", store::new_id("ev"));
    e.push_back("hlc", store::store_handle::next_stamp(h));
    e.push_back("ts", ts);
    e.push_back("tool", std::string(l.tool));
    e.push_back("actor", std::string(actor));
    e.push_back("args", l.args);
    fs::path path = store::layout::changelog_path(h.folder, store::layout::month_key(ts));
    if (files.empty() || files.back().first != path) files.emplace_back(std::move(path), std::string());
    std::string& text = files.back().second;
    // Newlines go only between entries; the text handed to append_line has none at its end.
    if (!text.empty()) text.push_back('\n');
    json::write_to(text, json::Value(std::move(e)));
  }
  auto lock = store::store_handle::lock_folder(h);
  if (!lock) return fail(lock.error());
  // Asked before the files are written. Readers take no lock and may fill in a missing counter
  // once the new lines are there; adding the batch to that count would count it twice. With no
  // counter at this point, the full count below replaces whatever a reader stored.
  const bool had_counter = stored_revision(h).has_value();
  for (const auto& [path, text] : files)
    if (auto w = store::atomic::append_line(path, text); !w) return fail("append to the changelog: " + w.error().text());
  if (had_counter) {
    auto r = store::store_db::add_rev(*h.registry->machine_db, h.project_id, static_cast<std::int64_t>(lines.size()));
    if (!r) return fail(store::store_db::error_display(r.error()));
    return {};
  }
  if (auto r = count_and_store(h, true); !r) return std::unexpected(r.error());
  return {};
}

std::vector<json::Value> read_changelog(store::StoreHandle& h) {
  std::vector<json::Value> all;
  for (const auto& f : changelog_files(h.folder)) {
    auto part = read_json_lines(f);
    std::move(part.begin(), part.end(), std::back_inserter(all));
  }
  number_from(all, 0);
  return all;
}

std::vector<json::Value> changelog_tail(store::StoreHandle& h, std::size_t n) {
  std::vector<json::Value> collected;
  if (n == 0) return collected;
  const auto files = changelog_files(h.folder);
  // Months go from newest to oldest, so each part is put in front of what is there. Only the
  // missing number is asked for: with 5 wanted and 3 found in the newest month, the next one is
  // asked for 2.
  for (auto f = files.rbegin(); f != files.rend() && collected.size() < n; ++f) {
    auto part = file_tail(*f, n - collected.size());
    collected.insert(collected.begin(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  if (collected.size() > n) collected.erase(collected.begin(), collected.end() - static_cast<std::ptrdiff_t>(n));
  const std::uint64_t kept = collected.size();
  auto total = changelog_revision(h);
  const std::uint64_t t = total ? *total : kept;
  // With revision 6 and 5 entries kept, the first gets seq 1. A revision below the number kept
  // would wrap around in the unsigned subtraction, so numbering then starts at 0.
  number_from(collected, t >= kept ? t - kept : 0);
  return collected;
}

// Takes no lock itself, so it can also be called by a method that already holds the folder lock.
Result<std::uint64_t> changelog_revision(store::StoreHandle& h) {
  if (auto have = stored_revision(h)) return *have;
  return count_and_store(h, false);
}

// When the database gives no revision, the files are counted afresh on each call and nothing is
// stored.
std::uint64_t changelog_count(store::StoreHandle& h) {
  auto r = changelog_revision(h);
  if (r) return *r;
  std::uint64_t total = 0;
  for (const auto& f : changelog_files(h.folder)) total += read_json_lines(f).size();
  return total;
}

Result<std::uint64_t> advance_changelog_revision(store::StoreHandle& h) {
  auto lock = store::store_handle::lock_folder(h);
  if (!lock) return fail(lock.error());
  // Fills in a missing counter from the files first, so that next_rev raises the full count.
  if (auto r = changelog_revision(h); !r) return std::unexpected(r.error());
  auto n = store::store_db::next_rev(*h.registry->machine_db, h.project_id);
  if (!n) return fail(store::store_db::error_display(n.error()));
  return static_cast<std::uint64_t>(*n);
}

}  // namespace rez::v2_project
