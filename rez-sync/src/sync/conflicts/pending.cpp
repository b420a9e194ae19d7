/*
 * Reads merge conflicts from line reports and from JSON lists. Reports are read leniently,
 * dropping lines that do not parse, while a list is taken whole or refused. take_pending gathers
 * the reports waiting in a git folder and removes them as it goes, so its caller has to keep what
 * it returns.
 */
#include "sync/conflicts/pending.hpp"

#include <algorithm>
#include <system_error>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "store/atomic/atomic.hpp"
#include "sync/records/records.hpp"

namespace rez::sync::conflict_reports {
namespace {
namespace fs = std::filesystem;
}  // namespace

std::vector<merge::Conflict> read_lines(std::string_view text) {
  std::vector<merge::Conflict> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto c = records::read_conflict(line)) out.push_back(std::move(*c));
    // When the last line has no break, end is text.size(), so this steps past the end and stops
    // the loop.
    start = end + 1;
  }
  return out;
}

std::vector<merge::Conflict> read_report(const fs::path& file) {
  auto text = store::atomic::read_text(file);
  if (!text) return {};
  return read_lines(*text);
}

std::vector<merge::Conflict> take_pending(const fs::path& git_dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(git_dir / "rez-pending", ec);
  // A folder that is missing or cannot be opened counts as nothing pending.
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Paths are collected first and removed later, so the folder does not change while it is being
    // walked.
    if (it->path().extension() == ".jsonl") files.push_back(it->path());
  }
  // Directory order is unspecified; sorting by file name makes the result repeatable.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  std::vector<merge::Conflict> out;
  for (const auto& f : files) {
    auto got = read_report(f);
    out.insert(out.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    fs::remove(f, ec);  // one left behind is read again next time
  }
  return out;
}

Result<std::vector<merge::Conflict>, std::string> read_list(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error().text());
  if (!v->is_array()) return std::unexpected(std::string("give a JSON list of conflicts"));
  std::vector<merge::Conflict> out;
  std::size_t i = 0;
  for (const auto& item : v->as_array()) {
    // Each item is written back to text because read_conflict takes text, so both inputs go
    // through one parser.
    auto c = records::read_conflict(json::write(item));
    // The index counts from 0: a bad second item is reported as "conflict 1", and the items read
    // before it are dropped.
    if (!c) return std::unexpected("conflict " + std::to_string(i) + ": " + c.error().message);
    out.push_back(std::move(*c));
    ++i;
  }
  return out;
}

}  // namespace rez::sync::conflict_reports
