/*
 * Packs a terminal's last screen text into one gzip file per pane, reads it back, and formats it
 * for a restored terminal. Writing first works out how much of the folder's budget is free, then
 * compresses and drops the older half of the text until the result fits. Reading checks the
 * folder, the stream, the marker and the header in turn, and any failure gives no history. No
 * state is kept between calls: writing, reading and pruning meet only in the files on disk.
 */
#include "seats/session_journal/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "seats/session_journal/files.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/time/time.hpp"

namespace rez::session_history {

namespace fs = std::filesystem;

namespace {

// read refuses a stream that does not start with these bytes, so changing them makes every history
// already on disk unreadable.
constexpr std::string_view kMarker = "ZORUZOR1";
// Each retry in write packs at most half the text of the try before, so the sixteenth holds at
// most 1/32768 of the original.
constexpr int kMaxAttempts = 16;
constexpr std::uint64_t kLeastRoom = 4096;

// lstat does not follow links, so a link to a folder is not a real folder here.
bool is_real_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::uint64_t> regular_size(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Compresses the marker, header and text as one stream without first joining header and text in
// memory.
Result<std::string, std::error_code> gzip(std::string_view header, std::string_view text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own; gunzip passes
  // the same value.
  if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  std::string out;
  out.reserve(text.size() / 4 + 64);
  std::string head = std::string(kMarker) + " " + std::string(header) + "\n";
  const std::string_view parts[] = {head, text};
  char buf[64 * 1024];
  int rc = Z_OK;
  for (std::size_t i = 0; i < 2; ++i) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(parts[i].data()));
    z.avail_in = static_cast<uInt>(parts[i].size());
    // Only the second part finishes the stream; finishing after the header would end it before the
    // text.
    const int flush = i == 1 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      // A full output buffer may mean more is pending, so deflate is called again; the last part
      // also repeats until zlib reports the stream's end.
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) break;
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::unexpected(std::make_error_code(std::errc::io_error));
  return out;
}

// At most `cap` + 1 bytes of the stream; none when it does not decode.
std::optional<std::string> gunzip(std::string_view data, std::uint64_t cap) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  // The size is tested between buffers, so a small file that expands enormously stops soon after
  // cap; read then refuses the overlong result.
  while (rc != Z_STREAM_END && out.size() <= cap) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return std::nullopt;
    }
    out.append(buf, sizeof buf - z.avail_out);
    // Spare output room with no input left means nothing more can come. With a full buffer zlib
    // may still hold decoded bytes, so the loop goes on.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {  // the stream ends early
      inflateEnd(&z);
      return std::nullopt;
    }
  }
  inflateEnd(&z);
  return out;
}

// Text after the last CR LF is not counted as a line.
std::uint64_t crlf_count(std::string_view t) {
  std::uint64_t n = 0;
  for (std::size_t at = t.find("\r\n"); at != std::string_view::npos; at = t.find("\r\n", at + 2)) ++n;
  return n;
}

void remove_quietly(const fs::path& p) { ::unlink(p.c_str()); }

}  // namespace

fs::path folder_path(const fs::path& folder, std::string_view name) {
  return folder / (std::string(name) + ".history");
}

fs::path file_path(const fs::path& folder, std::string_view name, std::string_view key) {
  return folder_path(folder, name) / (std::string(key) + ".gz");
}

std::uint64_t folder_size(const fs::path& folder, std::string_view name) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(folder_path(folder, name), ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Every entry counts, not just ".gz" files, and a link counts with its own size rather than
    // its target's.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

// The snapshot is taken by value because the text is cut in place when it does not fit.
Result<std::uint64_t> write(const fs::path& folder, std::string_view name, std::string_view key,
                                             HistorySnapshot snap, std::int64_t saved_at) {
  const fs::path file = file_path(folder, name, key);
  if (snap.lines == 0) {
    remove_quietly(file);
    return 0;
  }
  // A history folder planted as a link is never written through.
  const fs::path dir = folder_path(folder, name);
  // A missing folder passes this check; only an existing entry that is not a folder is an error.
  if (struct stat st {}; ::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return std::unexpected(Error{std::make_error_code(std::errc::not_a_directory).message()});
  std::uint64_t used = folder_size(folder, name);
  // The pane's present file is about to be replaced, so its size does not count against it. With
  // 15 MiB used, 1 MiB of it by this file, the budget is 2 MiB. The comparison keeps the unsigned
  // subtraction from wrapping if the file grew in between.
  if (auto old = regular_size(file)) used = used > *old ? used - *old : 0;
  const std::uint64_t budget = used < kFolderBudget ? kFolderBudget - used : 0;
  if (budget < kLeastRoom) {
    remove_quietly(file);
    return 0;
  }
  const std::uint64_t cap = std::min(budget, kFileCap);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // The header is built anew on each try because its line count changes with every cut.
    json::Object h;
    h.push_back("savedAt", saved_at);
    h.push_back("cols", static_cast<std::uint64_t>(snap.cols));
    h.push_back("rows", static_cast<std::uint64_t>(snap.rows));
    h.push_back("lines", snap.lines);
    auto packed = gzip(json::write(json::Value(std::move(h))), snap.text);
    if (!packed) return std::unexpected(Error{packed.error().message()});
    if (packed->size() <= cap) {
      if (auto w = session_journal::write_private(file, *packed); !w) return std::unexpected(w.error());
      return static_cast<std::uint64_t>(packed->size());
    }
    // Too big: the older half goes, cut at a line end.
    const std::size_t cut = snap.text.find("\r\n", snap.text.size() / 2);
    // Without a line end in the newer half, or with nothing after it, no whole line would remain,
    // so the history is given up.
    if (cut == std::string::npos || cut + 2 >= snap.text.size()) break;
    // In "aa\r\nbb\r\ncc\r\n", 12 bytes long, the search from 6 finds the second line end at 6;
    // erasing 8 bytes leaves "cc\r\n" and a count of 1.
    snap.text.erase(0, cut + 2);
    snap.lines = crlf_count(snap.text);
  }
  // Nothing fitted, so the earlier file goes too and cannot be shown as the latest screen.
  remove_quietly(file);
  return 0;
}

std::optional<SavedHistory> read(const fs::path& folder, std::string_view name, std::string_view key) {
  if (!is_real_folder(folder_path(folder, name))) return std::nullopt;
  auto data = session_journal::read_small_file(file_path(folder, name, key), kFolderBudget);
  if (!data) return std::nullopt;
  auto plain = gunzip(*data, kReadCap);
  if (!plain || plain->empty() || plain->size() > kReadCap) return std::nullopt;
  const std::size_t nl = plain->find('\n');
  if (nl == std::string::npos || nl < kMarker.size()) return std::nullopt;
  const std::string_view head(plain->data(), nl);
  if (!head.starts_with(kMarker)) return std::nullopt;
  // The space after the marker is left for the JSON parser to skip.
  auto h = json::parse(head.substr(kMarker.size()));
  if (!h || !h->is_object()) return std::nullopt;
  const json::Value* at = h->find("savedAt");
  const json::Value* cols = h->find("cols");
  const json::Value* rows = h->find("rows");
  const json::Value* lines = h->find("lines");
  SavedHistory out;
  if (!at) return std::nullopt;
  // The parser may give a signed or an unsigned integer; an unsigned one is taken only when it
  // fits the signed field.
  if (at->kind() == json::Kind::Int)
    out.saved_at = at->as_int();
  else if (at->kind() == json::Kind::Uint && at->as_uint() <= static_cast<std::uint64_t>(INT64_MAX))
    out.saved_at = static_cast<std::int64_t>(at->as_uint());
  else
    return std::nullopt;
  if (!cols || cols->kind() != json::Kind::Uint || !rows || rows->kind() != json::Kind::Uint) return std::nullopt;
  // Clamping comes before narrowing: 70000 becomes 1024, where a bare cast to 16 bits would give
  // 4464.
  out.cols = static_cast<std::uint16_t>(std::clamp<std::uint64_t>(cols->as_uint(), 2, 1024));
  out.rows = static_cast<std::uint16_t>(std::clamp<std::uint64_t>(rows->as_uint(), 2, 512));
  out.lines = lines && lines->kind() == json::Kind::Uint ? lines->as_uint() : 0;
  out.text = plain->substr(nl + 1);
  return out;
}

void prune_session(const fs::path& folder, std::string_view stem, const std::set<std::string>& keys) {
  const fs::path dir = folder_path(folder, stem);
  if (!is_real_folder(dir)) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // Paths are gathered first and removed after the listing, so the folder does not change while it
  // is iterated.
  std::vector<fs::path> gone;
  if (!ec)
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      if (p.extension() == ".gz" && !keys.contains(p.stem().string())) gone.push_back(p);
    }
  // The rmdir that follows succeeds only on an empty folder, which is what keeps one that still
  // holds kept panes or other files.
  for (const auto& p : gone) remove_quietly(p);
  ::rmdir(dir.c_str());
}

std::string utc_minute_text(std::int64_t ms) {
  std::int64_t secs = ms / 1000;
  // Division truncates towards zero, so times before 1970 are stepped down to the earlier second,
  // and below to the earlier day. For -1 ms, secs becomes -1, rest 86399 and days -1: 1969-12-31
  // 23:59.
  if (ms % 1000 < 0) --secs;
  std::int64_t days = secs / 86400;
  std::int64_t rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const auto d = time::civil_from_days(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld UTC", static_cast<long long>(d.year), d.month, d.day,
                static_cast<long long>(rest / 3600), static_cast<long long>(rest % 3600 / 60));
  return buf;
}

std::string restored_preamble(const std::optional<SavedHistory>& saved) {
  if (!saved) return {};
  std::string out;
  out.reserve(saved->text.size() + 128);
  out += "\x1b[0m";
  out += saved->text;
  // The reset before the dim line ends colours the saved text left open, and the one after it
  // keeps the dimming out of the new output.
  out += "\x1b[0m\x1b[2m-- restored from " + utc_minute_text(saved->saved_at) + " --\x1b[0m\r\n";
  return out;
}

}  // namespace rez::session_history
