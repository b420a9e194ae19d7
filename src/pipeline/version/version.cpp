/*
 * Locates a version inside JSON and TOML text by byte range and rewrites it in place across the
 * files a pipeline names. A ref's file passes checked_file before it is opened, find_value then
 * gives the token's range, and bump splices new text into that range so the bytes around it stay
 * as they were. bump edits in memory first and only then replaces the files, so a bad key is
 * refused before the first write. drift does the same lookups without writing. The one piece of
 * shared state is an atomic counter used in temporary file names.
 */
#include "pipeline/version/version.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>

#include "base/paths/paths.hpp"
#include "base/text/fill.hpp"
#include "base/text/text.hpp"

namespace rez::version {

namespace fs = std::filesystem;

namespace {

// The digit test turns away empty parts, signs and spaces before any conversion. Leading zeros
// pass, so "002" reads as 2, while 18446744073709551616, one past the 64-bit maximum, makes
// from_chars report an error and gives none.
std::optional<std::uint64_t> decimal_u64(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

struct Scanned {
  Version v;
  bool had_build = false;
  // Set by the dash itself, even when no label follows it. "1.2.3-" leaves v.pre absent, so this
  // flag is what lets parse refuse that text.
  bool had_dash = false;
};

std::optional<Scanned> scan_version(std::string_view text) {
  std::string_view s = text::trim(text);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  Scanned out;
  // The "+" must be cut before the "-" is looked for, or a dash inside build metadata would be
  // read as a label: "1.2.3+x-y" gives 1.2.3 with had_dash false.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    s = s.substr(0, plus);
    out.had_build = true;
  }
  std::string_view core = s;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    out.had_dash = true;
    core = s.substr(0, dash);
    if (auto label = s.substr(dash + 1); !label.empty()) out.v.pre = std::string(label);
  }
  std::uint64_t* slots[] = {&out.v.major, &out.v.minor, &out.v.patch};
  std::size_t piece = 0;
  while (true) {
    // Without a further dot the substr takes the whole rest, so an empty part, as in "1..3" or
    // "1.2.", still reaches decimal_u64 and is refused there.
    auto dot = core.find('.');
    auto part = core.substr(0, dot);
    // A fourth part is refused here, before it could index past the three slots.
    if (piece == 3) return std::nullopt;
    auto n = decimal_u64(part);
    if (!n) return std::nullopt;
    *slots[piece++] = *n;
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  if (piece != 3) return std::nullopt;
  return out;
}

// Compares instead of subtracting, because an unsigned difference would wrap for a < b.
int three_way(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One pre-release identifier against another: numeric ones as numbers and
// below alphanumeric ones, which compare as ASCII text.
int compare_identifier(std::string_view a, std::string_view b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // With leading zeros stripped, the longer digit run is the larger number, and runs of equal
    // length sort as text just as they do as numbers. So "2" is below "11", "01" equals "1", and
    // identifiers too long for 64 bits still compare. An identifier of zeros only finds npos,
    // which min clamps to the size, leaving an empty run.
    auto ta = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    auto tb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (ta.size() != tb.size()) return ta.size() < tb.size() ? -1 : 1;
    int c = ta.compare(tb);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (na != nb) return na ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Form feed is accepted besides the four white space characters JSON itself allows.
bool json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::size_t skip_ws(std::string_view t, std::size_t p) {
  while (p < t.size() && json_ws(t[p])) ++p;
  return p;
}

// Past the string whose opening quote is at p; npos when unterminated.
std::size_t past_string(std::string_view t, std::size_t p) {
  for (++p; p < t.size(); ++p) {
    // The byte after a backslash is stepped over unread, so an escaped quote does not end the
    // string. A backslash as the last byte carries p past the end, which stops the loop and yields
    // npos.
    if (t[p] == '\\') {
      ++p;
      continue;
    }
    if (t[p] == '"') return p + 1;
  }
  return std::string_view::npos;
}

// Unicode white space at byte p (the TOML token's end): the ASCII ones and
// the multibyte ones text::trim knows.
std::size_t white_space_at(std::string_view t, std::size_t p) {
  // The result is the character's length in bytes or 0, so a caller can test it and advance by it.
  // The cast is needed because plain char may be signed, which would make bytes from 0x80 up
  // compare as negative.
  unsigned char c = static_cast<unsigned char>(t[p]);
  if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0d)) ? 1 : 0;
  std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
  // A character cut off by the end of the text counts as no white space.
  if (p + len > t.size()) return 0;
  auto ch = t.substr(p, len);
  return text::trim(ch).empty() ? len : 0;
}

// O_NOFOLLOW makes the open fail when the last path component is a link, which repeats
// checked_file's link test at the moment of opening. It does not concern links among the parent
// folders. O_CLOEXEC keeps the descriptor out of programs this process starts.
int open_no_follow(const fs::path& p, int flags, mode_t mode = 0) {
  return ::open(p.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

Result<std::string> read_plain_file(const fs::path& p) {
  int fd = open_no_follow(p, O_RDONLY);
  if (fd < 0) return fail(std::error_code(errno, std::generic_category()).message());
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return fail(std::error_code(e, std::generic_category()).message());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The named file's text, or "<file>: <why>".
Result<std::string> read_ref_file(const fs::path& root, std::string_view file) {
  auto path = checked_file(root, file);
  // The error from checked_file already names the file and passes unchanged; the bare system
  // message of a failed read gets the name put before it below.
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = read_plain_file(*path);
  if (!text) return fail(text::fill("{}: {}", {file, text.error().message}));
  return text;
}

// Gives each replace_file call in this process its own number, also when calls come from several
// threads.
std::atomic<std::uint64_t> temp_counter{0};

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  auto s = scan_version(text);
  if (!s) return std::nullopt;
  return std::move(s->v);
}

std::optional<Version> parse(std::string_view text) {
  auto s = scan_version(text);
  // Tests the flags and not v.pre, so an empty label or empty build metadata disqualifies the text
  // too.
  if (!s || s->had_build || s->had_dash) return std::nullopt;
  return std::move(s->v);
}

std::string to_text(const Version& v) {
  auto core = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  return v.pre ? core + "-" + *v.pre : core;
}

int compare_release(const Version& a, const Version& b) {
  // A zero result is false, so control falls to the next number only while the earlier ones are
  // equal.
  if (int c = three_way(a.major, b.major)) return c;
  if (int c = three_way(a.minor, b.minor)) return c;
  return three_way(a.patch, b.patch);
}

int compare_precedence(const Version& a, const Version& b) {
  if (int c = compare_release(a, b)) return c;
  // With equal numbers, a labelled version ranks below an unlabelled one: 1.0.0-rc.1 comes before
  // 1.0.0.
  if (!a.pre || !b.pre) return a.pre ? -1 : (b.pre ? 1 : 0);
  std::string_view x = *a.pre, y = *b.pre;
  while (true) {
    auto dx = x.find('.'), dy = y.find('.');
    if (int c = compare_identifier(x.substr(0, dx), y.substr(0, dy))) return c;
    bool more_x = dx != std::string_view::npos, more_y = dy != std::string_view::npos;
    // Every identifier so far was equal and at least one side has run out. The side with more left
    // is higher, so "alpha" is below "alpha.1".
    if (!more_x || !more_y) return more_x == more_y ? 0 : (more_x ? 1 : -1);
    x.remove_prefix(dx + 1);
    y.remove_prefix(dy + 1);
  }
}

// Returns the position just past one value. When the text stops inside a string or container,
// complete is false and end is the text's size.
Skipped skip_json_value(std::string_view t, std::size_t pos) {
  if (pos >= t.size()) return {false, pos};
  char c = t[pos];
  if (c == '"') {
    auto end = past_string(t, pos);
    return end == std::string_view::npos ? Skipped{false, t.size()} : Skipped{true, end};
  }
  if (c == '[' || c == '{') {
    int depth = 0;
    for (std::size_t p = pos; p < t.size();) {
      char d = t[p];
      // Strings inside a container are jumped whole, so a bracket in {"a": "}"} does not change
      // the depth. Both kinds of bracket share one counter, which finds the end of well-formed
      // text but does not check that the kinds match.
      if (d == '"') {
        p = past_string(t, p);
        if (p == std::string_view::npos) return {false, t.size()};
        continue;
      }
      if (d == '[' || d == '{') ++depth;
      if (d == ']' || d == '}') {
        if (--depth == 0) return {true, p + 1};
      }
      ++p;
    }
    return {false, t.size()};
  }
  // A bare token may turn out empty, with end equal to pos, and still counts as complete;
  // find_json_value tests for that itself.
  std::size_t p = pos;
  while (p < t.size() && !json_ws(t[p]) && t[p] != ',' && t[p] != ']' && t[p] != '}') ++p;
  return {true, p};
}

// Descends one object per dotted segment in a single forward pass. Members that do not match are
// skipped whole, and the first name that matches settles the path, with no return to later
// duplicates.
std::optional<FoundValue> find_json_value(std::string_view t, std::string_view key) {
  std::size_t p = skip_ws(t, 0);
  std::string_view rest = key;
  while (true) {
    auto dot = rest.find('.');
    auto segment = rest.substr(0, dot);
    if (p >= t.size() || t[p] != '{') return std::nullopt;
    p = skip_ws(t, p + 1);
    if (p >= t.size()) return std::nullopt;
    while (true) {
      if (p >= t.size() || t[p] != '"') return std::nullopt;
      auto name_end = past_string(t, p);
      if (name_end == std::string_view::npos) return std::nullopt;
      // name_end is one past the closing quote, so two is taken off for the quotes: "ab" at p = 4
      // gives name_end 8 and a length of 2. The name is compared as written, with escapes left
      // undecoded.
      auto name = t.substr(p + 1, name_end - p - 2);
      p = skip_ws(t, name_end);
      if (p >= t.size() || t[p] != ':') return std::nullopt;
      p = skip_ws(t, p + 1);
      // p now stands on the matching value, where the next segment expects a "{" or, after the
      // last segment, the value is read.
      if (name == segment) break;
      auto skipped = skip_json_value(t, p);
      if (!skipped.complete) return std::nullopt;
      p = skip_ws(t, skipped.end);
      // Anything but a comma here, including the closing brace, means the object has no such key.
      if (p >= t.size() || t[p] != ',') return std::nullopt;
      p = skip_ws(t, p + 1);
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  auto end = skip_json_value(t, p);
  // An empty token, as in {"v": }, is refused here, which also makes the front() calls below
  // valid.
  if (!end.complete || end.end == p) return std::nullopt;
  auto token = t.substr(p, end.end - p);
  if (token.front() == '[' || token.front() == '{') return std::nullopt;
  if (token.front() == '"') return FoundValue{std::string(token.substr(1, token.size() - 2)), p, end.end, true};
  return FoundValue{std::string(token), p, end.end, false};
}

std::optional<FoundValue> find_toml_value(std::string_view t, std::string_view key) {
  std::string_view table, name = key;
  // Splits at the last dot, so "bundle.android.code" looks for `code` under [bundle.android]. A
  // key without a dot keeps an empty table name, which matches the lines before the first header,
  // where current is still empty.
  if (auto dot = key.rfind('.'); dot != std::string_view::npos) {
    table = key.substr(0, dot);
    name = key.substr(dot + 1);
  }
  std::string current;
  std::size_t line_start = 0;
  while (line_start < t.size()) {
    auto nl = t.find('\n', line_start);
    std::size_t line_end = nl == std::string_view::npos ? t.size() : nl + 1;
    auto line = t.substr(line_start, line_end - line_start);
    auto trimmed = text::trim(line);
    // The line's offset is kept because line_start moves on at once; that early step is what lets
    // every continue below go to the next line.
    std::size_t here = line_start;
    line_start = line_end;
    // The trimmed line must end in "]", so a header with a trailing comment is not seen and the
    // current table stays. Extra brackets are stripped, which makes [[bin]] read as bin.
    if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
      auto inner = text::trim(trimmed.substr(1, trimmed.size() - 2));
      while (!inner.empty() && inner.front() == '[') inner.remove_prefix(1);
      while (!inner.empty() && inner.back() == ']') inner.remove_suffix(1);
      current = std::string(text::trim(inner));
      continue;
    }
    if (current != table) continue;
    if (trimmed.starts_with('#')) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::trim(line.substr(0, eq)) != name) continue;
    // The skipping may run over the line feed as well, leaving an empty value, so `v =   ` gives
    // none instead of reading on into the next line.
    std::size_t v = eq + 1;
    while (v < line.size() && white_space_at(line, v)) v += white_space_at(line, v);
    auto value = line.substr(v);
    // the line's own feed is not part of a value
    if (value.empty() || text::trim(value).empty()) return std::nullopt;
    // v counts from the start of the line, and adding here makes it an offset in the file. For `v
    // = "x"` at offset 10, v is 4 and start 14; the closing quote is at 2 within the value, so end
    // is 17.
    std::size_t start = here + v;
    char q = value.front();
    if (q == '"' || q == '\'') {
      auto close = value.find(q, 1);
      if (close == std::string_view::npos) return std::nullopt;
      return FoundValue{std::string(value.substr(1, close - 1)), start, start + close + 1, true};
    }
    // A bare token stops at white space or "#", so `12 # plain` gives 12.
    std::size_t n = 0;
    while (n < value.size() && value[n] != '#' && !white_space_at(value, n)) ++n;
    return FoundValue{std::string(value.substr(0, n)), start, start + n, false};
  }
  return std::nullopt;
}

std::optional<FoundValue> find_value(std::string_view file_name, std::string_view text, std::string_view key) {
  return file_name.ends_with(".toml") ? find_toml_value(text, key) : find_json_value(text, key);
}

Result<fs::path> checked_file(const fs::path& root, std::string_view file) {
  fs::path rel(file);
  if (file.empty() || rel.is_absolute())
    return fail(text::fill("version file '{}' must be a path relative to the checkout", {file}));
  // ".." is refused from the text alone, before the file system is asked, even in a path that
  // would end up inside the checkout.
  for (const auto& part : rel)
    if (part == "..") return fail(text::fill("version file '{}' must not climb out of the checkout with '..'", {file}));
  std::error_code ec;
  // The root is resolved too, so both sides of the comparison below are real paths and a checkout
  // reached through a link still matches.
  auto real_root = fs::canonical(root, ec);
  if (ec) return fail(text::fill("{}: {}", {root.string(), ec.message()}));
  auto joined = real_root / rel;
  // Resolves links in the part of the parent that exists and tolerates a tail that does not, so a
  // missing folder shows up only when the file is opened.
  auto parent = fs::weakly_canonical(joined.parent_path(), ec);
  if (ec) return fail(text::fill("{}: {}", {file, ec.message()}));
  // Compares whole path components, not characters, so /work/co2 is not taken to lie inside
  // /work/co.
  auto inside = std::mismatch(real_root.begin(), real_root.end(), parent.begin(), parent.end());
  if (inside.first != real_root.end())
    return fail(text::fill("version file '{}' lies outside the checkout — nothing there is read or written", {file}));
  // The file name is joined on unresolved; resolving it would hide a link from the test below.
  auto target = parent / joined.filename();
  if (fs::is_symlink(fs::symlink_status(target, ec)))
    return fail(text::fill("version file '{}' is a link — the version is read and written only in a plain file", {file}));
  return target;
}

// Each kind of failure becomes none, so drift words a missing file and a missing key alike.
std::optional<std::string> read_version(const fs::path& root, const VersionRef& ref) {
  auto text = read_ref_file(root, ref.file);
  if (!text || !text::valid_utf8(*text)) return std::nullopt;
  auto found = find_value(ref.file, *text, ref.key);
  if (!found) return std::nullopt;
  return std::move(found->value);
}

Result<std::uint64_t> version_code(std::string_view version) {
  auto v = parse(version);
  if (!v) return fail(text::fill("'{}' is not MAJOR.MINOR.PATCH", {version}));
  // Minor and patch get three digits each: 0.5.4 gives 5 x 1,000 + 4 = 5004. Without the limit
  // 1.1000.0 would give 2,000,000, the same code as 2.0.0.
  if (v->minor >= 1000 || v->patch >= 1000)
    return fail(text::fill("'{}': minor and patch must stay under 1000 for the versionCode to rise with the version", {version}));
  return v->major * 1'000'000 + v->minor * 1'000 + v->patch;
}

std::vector<std::string> drift(const fs::path& root, const Versioning& v) {
  std::vector<std::string> out;
  if (!v.source) return out;
  auto source = read_version(root, *v.source);
  if (!source) {
    out.push_back(text::fill("{} (the source) has no `{}`", {v.source->file, v.source->key}));
    return out;
  }
  for (const auto& ref : v.also) {
    auto value = read_version(root, ref);
    if (!value)
      out.push_back(text::fill("{} has no `{}`", {ref.file, ref.key}));
    else if (*value != *source)
      out.push_back(text::fill("{} `{}` is {}, the source says {}", {ref.file, ref.key, *value, *source}));
  }
  // A source that gives no code leaves nothing to hold the code files against, so they are not
  // reported.
  auto code = version_code(*source);
  if (!code) return out;
  auto code_text = std::to_string(*code);
  for (const auto& ref : v.version_code) {
    auto value = read_version(root, ref);
    // An absent code key is no drift, in line with bump, which skips it as derived.
    if (value && *value != code_text)
      out.push_back(text::fill("{} `{}` is {}, {} makes it {}", {ref.file, ref.key, *value, *source, code_text}));
  }
  return out;
}

Result<std::vector<BumpedKey>> bump(const fs::path& root, const Versioning& v, std::string_view version) {
  // Also checks the version itself, so a label or an oversized part stops the bump before any file
  // is read.
  auto code = version_code(version);
  if (!code) return std::unexpected(std::move(code.error()));
  if (!v.source) return fail("this pipeline names no versioning source — set `versioning.source` in .rez/pipeline.yaml");
  struct Entry {
    std::string value;
    // Points into v, so the refs are not copied and v has to stay unchanged while entries is in
    // use.
    const VersionRef* ref;
    bool is_code;
  };
  std::vector<Entry> entries;
  entries.push_back({std::string(version), &*v.source, false});
  for (const auto& r : v.also) entries.push_back({std::string(version), &r, false});
  auto code_text = std::to_string(*code);
  for (const auto& r : v.version_code) entries.push_back({code_text, &r, true});

  // Holds the edited text per file name, so a second key in the same file is looked up in and
  // spliced into the first edit's result. Starting from the disk again would lose that edit, and
  // its offsets may have shifted. A file enters only once a key in it was changed.
  std::map<std::string, std::string> cache;
  std::vector<BumpedKey> records;
  for (const auto& e : entries) {
    const auto& file = e.ref->file;
    auto cached = cache.find(file);
    std::string text;
    if (cached != cache.end()) {
      text = cached->second;
    } else {
      auto read = read_ref_file(root, file);
      if (!read) return std::unexpected(std::move(read.error()));
      text = std::move(*read);
    }
    auto found = find_value(file, text, e.ref->key);
    if (!found) {
      // A version key must exist, while an absent code key is only recorded as skipped.
      if (!e.is_code) return fail(text::fill("{} has no `{}` to bump", {file, e.ref->key}));
      records.push_back({file, e.ref->key, std::nullopt, e.value, std::string(kDerivedCode)});
      continue;
    }
    records.push_back({file, e.ref->key, found->value, e.value, std::nullopt});
    // A version keeps its double quotes, but a code is written as a bare number even where it was
    // quoted: "5003" becomes 5005. Single quotes are kept for both by the next line.
    std::string replacement = (!e.is_code && found->quoted) ? "\"" + e.value + "\"" : e.value;
    if (found->quoted && text[found->start] == '\'') replacement = "'" + e.value + "'";
    // In {"version": "0.5.4"} the token spans bytes 12 to 19, quotes included, which is why the
    // replacement brings its own.
    text = text.substr(0, found->start) + replacement + text.substr(found->end);
    cache[file] = std::move(text);
  }

  std::vector<BumpedKey> locks;
  for (const auto& e : entries) {
    const auto& file = e.ref->file;
    if (!file.ends_with("Cargo.toml") || e.ref->key != "package.version") continue;
    auto lock = (fs::path(file).parent_path() / "Cargo.lock").string();
    // The manifest on disk still has the old version, which does no harm because only package.name
    // is needed from it. From here on, anything that does not fit skips the lock without failing
    // the bump.
    auto manifest = read_ref_file(root, file);
    if (!manifest) continue;
    auto name = find_toml_value(*manifest, "package.name");
    if (!name) continue;
    auto lock_text = read_ref_file(root, lock);
    if (!lock_text) continue;
    std::string& current = cache.contains(lock) ? cache[lock] : *lock_text;
    // The name line must be followed directly by the version line with a plain line feed between,
    // which ties the match to this package and leaves the other packages' versions alone.
    auto needle = text::fill("name = \"{}\"\nversion = \"", {name->value});
    auto at = current.find(needle);
    if (at == std::string::npos) continue;
    auto open_end = at + needle.size();
    auto close = current.find('"', open_end);
    if (close == std::string::npos) continue;
    cache[lock] = current.substr(0, open_end) + std::string(version) + current.substr(close);
    locks.push_back({lock, "package.version", std::nullopt, std::string(version), std::nullopt});
  }

  // Keeps the former text of each replaced file, for putting back should a later one fail.
  std::vector<std::pair<std::string, std::string>> written;
  for (const auto& [file, text] : cache) {
    auto path = checked_file(root, file);
    if (!path) return std::unexpected(std::move(path.error()));
    auto before = read_plain_file(*path);
    if (!before) return fail(text::fill("{}: {}", {file, before.error().message}));
    // The file that fails is not in written, since replace_file leaves its target as it was.
    if (auto st = replace_file(*path, text); !st) {
      for (const auto& [done, old] : written)
        if (auto back = checked_file(root, done)) (void)replace_file(*back, old);
      return fail(text::fill("{}: {} — no version file was changed", {file, st.error().message}));
    }
    written.emplace_back(file, std::move(*before));
  }
  records.insert(records.end(), locks.begin(), locks.end());
  return records;
}

std::vector<std::string> bumped_files(const std::vector<BumpedKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys)
    if (!k.skipped) out.push_back(k.file);
  std::sort(out.begin(), out.end());
  // unique drops only neighbouring repeats, so the sort has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Status replace_file(const fs::path& path, std::string_view text) {
  auto tmp = path;
  // The process id separates processes and the counter separates calls, giving names like
  // package.json.4242-0.tmp.
  tmp += "." + std::to_string(::getpid()) + "-" + std::to_string(temp_counter.fetch_add(1)) + ".tmp";
  unsigned mode = 0644;
  struct stat st{};
  // lstat looks at the link itself where stat would follow it. If the path does not exist, the
  // mode stays 0644.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(text::fill("{}: a link is not replaced", {path.string()}));
    mode = st.st_mode & 07777;
  }
  auto done = paths::replace_via(tmp, path, text, mode);
  if (!done) {
    std::error_code ec;
    // The clean-up has its own error code, which is ignored so that the first failure is the one
    // reported.
    fs::remove(tmp, ec);
    return fail(std::error_code(done.error().error, std::generic_category()).message());
  }
  return {};
}

}  // namespace rez::version
