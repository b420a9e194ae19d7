/*
 * Decides which texts may serve as slugs, ids and path parts, creates new ids, and builds the
 * store's file locations from them. The character and device-name helpers are shared by the
 * validators, and is_safe_rel_path applies is_safe_component to each part. Most path builders join
 * their arguments unchecked, so callers have to validate ids and names first; blob_path is the one
 * that checks its own input. Dates are needed for monthly keys, where month_key falls back to the
 * current time.
 */
#include "store/text/names.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/clock/clock.hpp"
#include "base/fault/fault.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"

namespace rez::store {
namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Every byte one of a-z, 0-9, '_', '-'. Any byte of a multi-byte UTF-8
// character is outside that set, so a non-ASCII character refuses the text.
bool all_name_chars(std::string_view s) {
  for (char c : s) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Expects upper-case input. The lowest refused port digit depends on the caller: ids pass '0' and
// so lose com0 as well, while path components pass '1' and may use it.
bool is_windows_device(std::string_view stem_upper, char first_digit) {
  if (stem_upper == "CON" || stem_upper == "PRN" || stem_upper == "AUX" || stem_upper == "NUL") return true;
  if (stem_upper.size() == 4 && (stem_upper.starts_with("COM") || stem_upper.starts_with("LPT"))) {
    char d = stem_upper[3];
    return d >= first_digit && d <= '9';
  }
  return false;
}

}  // namespace

bool is_valid_slug(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  if (!all_name_chars(s)) return false;
  // These three words meet the character rules but are reserved.
  return s != "workspace" && s != "session" && s != "rez";
}

bool is_valid_id(std::string_view s) {
  if (s.empty() || s.size() > 96) return false;
  if (!all_name_chars(s) || s.front() == '-') return false;
  // Without an underscore, find returns npos and the whole id is compared. So con_1 is refused for
  // its head "con", while console_1 passes.
  std::string_view head = s.substr(0, s.find('_'));
  // Ids are lowercase already; the device names are compared in upper case.
  std::string upper(head);
  for (char& c : upper) c = ascii_upper(c);
  return !is_windows_device(upper, '0');
}

bool is_safe_component(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  // Refuses .git in any mix of cases, since some file systems treat .GIT as the same folder.
  if (c.size() == 4) {
    std::string u(c);
    for (char& ch : u) ch = ascii_upper(ch);
    if (u == ".GIT") return false;
  }
  // Windows drops trailing spaces and dots, so two different names could end up as one file.
  if (c.back() == ' ' || c.back() == '.') return false;
  if (c.find(kStagingMarker) != std::string_view::npos) return false;
  // Windows reserves device names whatever the extension, so the text before the first dot is
  // compared: nul.txt is refused as NUL.
  std::string stem(c.substr(0, c.find('.')));
  for (char& ch : stem) ch = ascii_upper(ch);
  return !is_windows_device(stem, '1');
}

bool is_safe_rel_path(std::string_view path) {
  if (path.empty() || path.size() > 240 || path.front() == '/') return false;
  for (char c : path) {
    // A backslash separates folders on Windows, a colon introduces a drive or stream, and a zero
    // byte ends a C string early.
    if (c == '\\' || c == '\0' || c == ':') return false;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view comp = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Empty parts fail here too, which refuses "a//b" and a trailing slash as in "a/".
    if (!is_safe_component(comp)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_markdown_path(std::string_view path) { return path.ends_with(".md") || path.ends_with(".mdx"); }

std::string new_id(std::string_view prefix) {
  static constexpr std::string_view kAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";
  std::uint8_t bytes[8];
  // There is no fallback to a weaker source: without random bytes, ids could repeat.
  REZ_ASSERT(random::random_bytes(bytes), "the operating system's random source failed");
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
  // Keeps 50 bits, exactly ten characters of five bits each. The alphabet therefore needs 32
  // entries, and it leaves out i, l, o and u.
  v &= (std::uint64_t{1} << 50) - 1;
  std::string out(prefix);
  out += '_';
  for (int i = 9; i >= 0; --i) out += kAlphabet[(v >> (5 * i)) & 31];
  return out;
}

std::optional<std::uint64_t> counter_number(std::string_view prefix, std::string_view id) {
  // The length test comes first, so that indexing at the prefix length stays in range and at least
  // one character follows the underscore. For prefix "q", "q_012" passes "012" on to the number
  // parser.
  if (id.size() <= prefix.size() + 1 || !id.starts_with(prefix) || id[prefix.size()] != '_') return std::nullopt;
  return text::parse_u64(id.substr(prefix.size() + 1));
}

std::string counter_id(std::string_view prefix, std::uint64_t n) {
  std::string d = std::to_string(n);
  // Three digits is a minimum: 7 becomes 007, and 1234 stays as it is. Text order therefore stops
  // matching numeric order beyond 999.
  if (d.size() < 3) d.insert(0, 3 - d.size(), '0');
  return std::string(prefix) + "_" + d;
}

std::string not_a_collection_id(std::string_view id) {
  return "'" + std::string(id) + "' is not a collection id";
}
std::string not_a_record_id(std::string_view id) { return "'" + std::string(id) + "' is not a record id"; }

namespace layout {

fs::path blobs_dir(const fs::path& root) { return root / ".rez" / "blobs"; }

fs::path blob_path(const fs::path& root, std::string_view digest) {
  bool ok = digest.size() == 64;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) ok = false;
  }
  // A malformed digest leads to one fixed path, so its text never becomes part of a file name.
  // Upper-case hex counts as malformed.
  if (!ok) return blobs_dir(root) / "invalid" / "not-a-sha256";
  // The first two digits name a subfolder, which spreads the blobs over at most 256 folders.
  return blobs_dir(root) / std::string(digest.substr(0, 2)) / std::string(digest);
}

fs::path index_dir(const fs::path& root, std::string_view project_id) {
  return root / ".rez" / "index" / std::string(project_id);
}

fs::path records_dir(const fs::path& folder, std::string_view collection) {
  return folder / "records" / std::string(collection);
}

fs::path machine_json_path(const fs::path& folder) { return folder / ".local" / "machine.json"; }

fs::path task_path(const fs::path& folder, std::string_view id, std::string_view ext) {
  return folder / "tasks" / (std::string(id) + "." + std::string(ext));
}

fs::path changelog_path(const fs::path& folder, std::string_view month) {
  return folder / "log" / ("changelog-" + std::string(month) + ".jsonl");
}

// Counts days from 1970-01-01 using years that begin in March, so the leap day falls at the end.
// Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1 of month 1.
// January and February belong to the next calendar year, which turns 1969 into 1970.
CivilDate civil_from_days(std::int64_t days) {
  std::int64_t z = days + 719468;
  // C++ division rounds towards zero, so negative values are shifted first to round down: z = -1
  // belongs to era -1.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;                                    // [0, 146096]
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // [0, 365]
  std::int64_t mp = (5 * doy + 2) / 153;                       // [0, 11], March first
  unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{m <= 2 ? y + 1 : y, m, d};
}

std::string month_key(std::string_view t) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Only the shape is checked, not whether the month exists. "2026-01-15" gives "2026-01", and a
  // text of another shape gets the current UTC month.
  if (t.size() >= 7 && digit(t[0]) && digit(t[1]) && digit(t[2]) && digit(t[3]) && t[4] == '-' && digit(t[5]) &&
      digit(t[6])) {
    return std::string(t.substr(0, 7));
  }
  std::int64_t ms = rez::clock::now_unix_ms();
  // Rounds down for times before 1970 as well: -1 ms is day -1, not day 0.
  std::int64_t days = ms >= 0 ? ms / 86'400'000 : -((-ms + 86'399'999) / 86'400'000);
  CivilDate date = civil_from_days(days);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u", static_cast<long long>(date.year), date.month);
  return buf;
}

// The machine scope can't collide with a project, because '@' isn't allowed in a slug.
bool is_graph_scope(std::string_view s) { return s == "@machine" || is_valid_slug(s); }

bool is_record_file(std::string_view name) { return name.ends_with(".md") || name.ends_with(".mdx"); }

std::optional<RecordFileName> parse_record_file_name(std::string_view name) {
  for (std::string_view ext : {std::string_view("md"), std::string_view("mdx")}) {
    // A name ending in mdx doesn't end in md, so the order of the two extensions doesn't matter.
    if (!name.ends_with(ext)) continue;
    std::string_view before = name.substr(0, name.size() - ext.size());
    if (!before.ends_with('.')) return std::nullopt;
    std::string_view id = before.substr(0, before.size() - 1);
    // Ids can't contain dots, so "t_1.md" gives t_1 and md, while "a.b.md" is refused. This makes
    // the check stricter than is_record_file, which looks at the ending alone.
    if (!is_valid_id(id)) return std::nullopt;
    return RecordFileName{std::string(id), std::string(ext)};
  }
  return std::nullopt;
}

}  // namespace layout
}  // namespace rez::store
