/*
 * Converts record files, YAML front matter between two `---` lines and then a Markdown body, to
 * fields and text and back. parse normalizes the text, splits it and passes the front part to the
 * YAML parser, while render puts the keys in a settled order and writes both parts again.
 * set_fields_in_place avoids that round trip by replacing single lines, and gives up with none
 * where a line is not enough. split_sections and join_sections deal with the body alone. Much of
 * the code works on views, so the text behind them has to outlive their use.
 */
#include "store/text/record.hpp"

#include <array>

#include "base/text/text.hpp"

namespace rez::store::record {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// render writes these keys before the others and the kLast keys after them, whatever list the
// caller gives for the middle.
constexpr std::array<std::string_view, 4> kFirst = {"id", "kind", "parent", "title"};
constexpr std::array<std::string_view, 3> kLast = {"createdAt", "updatedAt", "hlc"};

// This and the lists below set an order and nothing more: a key missing from its list is still
// written, behind the listed ones.
constexpr std::array<std::string_view, 24> kTaskKeys = {
    "status",   "labels",   "estimate", "start",  "end",       "duration",    "baseline",  "fields",
    "priority", "assignee", "needs",    "rank",   "due",       "stepId",      "prd",       "blockId",
    "qaVerdict", "qaNote",  "origin",   "externalRef", "checklist", "review", "evidence", "links"};
constexpr std::array<std::string_view, 4> kCommentKeys = {"target", "author", "at", "rank"};
constexpr std::array<std::string_view, 5> kPrdKeys = {"level", "status", "priority", "acceptance", "rank"};
constexpr std::array<std::string_view, 6> kBrainstormKeys = {"round",  "status",     "deferReason",
                                                             "bankId", "migratedTo", "rank"};
constexpr std::array<std::string_view, 3> kScopeKeys = {"facet", "status", "rank"};
constexpr std::array<std::string_view, 4> kCollectionKeys = {"fields", "origin", "bodyFields", "rank"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& a, std::string_view k) {
  for (std::string_view x : a) {
    if (x == k) return true;
  }
  return false;
}

// For key lists whose length is known only at run time, such as the one render receives.
bool contains(std::span<const std::string_view> a, std::string_view k) {
  for (std::string_view x : a) {
    if (x == k) return true;
  }
  return false;
}

std::size_t count_newlines(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// A line of s starting at `at`: its text without the line break, and where the next line starts.
struct LineSpan {
  std::string_view text;  // without "\n"
  std::size_t next;       // npos when this is the last line
};

// `at` may equal the size of s, which gives an empty last line; a larger value would make substr
// throw.
LineSpan line_at(std::string_view s, std::size_t at) {
  std::size_t nl = s.find('\n', at);
  if (nl == std::string_view::npos) return {s.substr(at), std::string_view::npos};
  return {s.substr(at, nl - at), nl + 1};
}

std::string_view strip_newlines(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// A text with n line breaks gives n + 1 lines, so "a\n" gives "a" and an empty one, and an empty
// text gives one empty line. join therefore restores the text exactly.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string join(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

// Lets callers keep working on the original view and make a copy only when something would change.
bool needs_normalizing(std::string_view text) {
  return text.starts_with(kBom) || text.find('\r') != std::string_view::npos || !rez::text::is_nfc(text);
}

std::string unify_line_ends(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  std::string out;
  if (text.find('\r') != std::string_view::npos) {
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      // A '\r' with or without a following '\n' counts as one line break: "a\r\nb\rc" becomes
      // "a\nb\nc".
      if (text[i] == '\r') {
        out += '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      } else {
        out += text[i];
      }
    }
  } else {
    out.assign(text);
  }
  return out;
}

std::string normalize_text(std::string_view text) {
  std::string out = unify_line_ends(text);
  if (!rez::text::is_nfc(out)) out = rez::text::nfc(out);
  return out;
}

// Both parts of the result are views into `text`, and the front part keeps its final line break.
// Blanks after either `---` are accepted.
Result<FrontMatter, yaml::ParseError> split_front_matter(std::string_view text) {
  LineSpan first = line_at(text, 0);
  if (text.empty() || rez::text::trim_end(first.text) != "---") {
    return std::unexpected(yaml::ParseError{"the file does not start with a `---` line (front matter)", 1});
  }
  std::size_t at = first.next;
  // `at` reaches the text's size when the last line ends in a break, and then one empty line is
  // still looked at. It is npos when the line just read had no break.
  while (at != std::string_view::npos && at <= text.size()) {
    LineSpan l = line_at(text, at);
    if (rez::text::trim_end(l.text) == "---") {
      FrontMatter fm;
      fm.front = text.substr(first.next, at - first.next);
      fm.body = l.next == std::string_view::npos ? std::string_view() : text.substr(l.next);
      return fm;
    }
    at = l.next;
  }
  return std::unexpected(
      yaml::ParseError{"the front matter is not closed by a `---` line", count_newlines(text) + 1});
}

Result<RecordFile, yaml::ParseError> parse(std::string_view text) {
  // Declared outside the if because `text`, and later the views in fm, point into it until the
  // body is copied at the end.
  std::string normalized;
  if (needs_normalizing(text)) {
    normalized = normalize_text(text);
    text = normalized;
  }
  auto fm = split_front_matter(text);
  if (!fm) return std::unexpected(fm.error());
  auto fields = yaml::parse(fm->front);
  if (!fields) {
    yaml::ParseError e = fields.error();
    // The YAML parser sees the text from below the opening `---`, so its line numbers are one
    // short of those in the file.
    e.line += 1;
    return std::unexpected(std::move(e));
  }
  return RecordFile{std::move(*fields), std::string(fm->body)};
}

std::string render(const RecordFile& record, std::span<const std::string_view> keys) {
  return render(record.fields, record.body, keys);
}

std::string render(const yaml::Map& f, std::string_view body_in, std::span<const std::string_view> keys) {
  // Builds the output order in a second map. With the task keys, fields given as hlc, extra,
  // status, id come out as id, status, extra, hlc.
  yaml::Map ordered;
  auto take = [&](std::string_view k) {
    // A key may be in the caller's list and also in kFirst or kLast; its first place counts and it
    // is written once.
    if (ordered.contains(k)) return;
    if (const yaml::Value* v = f.find(k)) ordered.push_back(std::string(k), *v);
  };
  for (std::string_view k : kFirst) take(k);
  for (std::string_view k : keys) take(k);
  for (const auto& [k, v] : f) {
    // Unlisted keys keep the order they have in f. The kLast keys are held back here so that they
    // end up behind them.
    if (contains(kFirst, k) || contains(kLast, k) || contains(keys, k)) continue;
    ordered.push_back(k, v);
  }
  for (std::string_view k : kLast) take(k);

  std::string out = "---\n";
  std::string yaml_text = yaml::render(ordered);
  // Field values may themselves hold text that is not in NFC, so the rendered YAML is checked as
  // well as the body.
  out += needs_normalizing(yaml_text) ? normalize_text(yaml_text) : yaml_text;
  out += "---\n";
  std::string body_norm;
  std::string_view body = body_in;
  if (needs_normalizing(body)) {
    body_norm = normalize_text(body);
    body = body_norm;
  }
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  // The body's trailing line breaks have been cut, so exactly one is written. A body made of line
  // breaks alone leaves nothing after the closing `---`.
  if (!body.empty()) {
    out += body;
    out += '\n';
  }
  return out;
}

std::string render(const RecordFile& record, const std::vector<std::string>& keys) {
  std::vector<std::string_view> views(keys.begin(), keys.end());
  return render(record, std::span<const std::string_view>(views));
}

// The span refers to one of the constant lists above and so stays valid after the call. For a path
// that fits no pattern it is empty, and render then leaves the middle keys in the map's order.
std::span<const std::string_view> key_order_for_path(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The number of parts must match exactly: "tasks/a.md" gets the task order, "tasks/x/a.md" gets
  // none.
  if (parts.size() == 2 && parts[0] == "tasks") return kTaskKeys;
  if (parts.size() == 2 && parts[0] == "comments") return kCommentKeys;
  if (parts.size() == 3 && parts[0] == "docs" && parts[1] == "prd") return kPrdKeys;
  if (parts.size() == 3 && parts[0] == "docs" && parts[1] == "brainstorm") return kBrainstormKeys;
  if (parts.size() == 3 && parts[0] == "docs" && parts[1] == "scope") return kScopeKeys;
  if (parts.size() == 3 && parts[0] == "records") return kCollectionKeys;
  return {};
}

// Looks at the front matter alone, so a Markdown heading in the body does not count. A text
// without complete front matter gives false.
bool has_comment_lines(std::string_view text) {
  auto fm = split_front_matter(text);
  if (!fm) return false;
  for (std::string_view line : split_lines(fm->front)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (rez::text::trim_start(line).starts_with('#')) return true;
  }
  return false;
}

// Goes through the YAML renderer with a map of one entry, so the value is written the same way as
// in a full render.
std::string render_field(std::string_view key, std::string_view value) {
  yaml::Map m;
  m.push_back(std::string(key), yaml::Value(value));
  return yaml::render(m);
}

std::optional<std::string> set_fields_in_place(std::string_view text,
                                               const std::vector<std::pair<std::string, std::string>>& fields) {
  // The replacement lines and the closing line are written with plain '\n', which would leave a
  // file with other line ends mixed.
  if (text.find('\r') != std::string_view::npos) return std::nullopt;
  auto fm = split_front_matter(text);
  if (!fm) return std::nullopt;
  // The front part is a view into `text`, so the pointer difference is its offset. The opening
  // line is thus copied as it stands, trailing blanks included.
  const std::size_t first_end = static_cast<std::size_t>(fm->front.data() - text.data());
  std::string out(text.substr(0, first_end));

  // The front-matter lines, each with its line break.
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < fm->front.size();) {
    std::size_t nl = fm->front.find('\n', at);
    std::size_t end = nl == std::string_view::npos ? fm->front.size() : nl + 1;
    lines.push_back(fm->front.substr(at, end - at));
    at = end;
  }
  std::vector<bool> done(fields.size(), false);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t colon = line.find(':');
    // Only lines that begin a top-level key may be replaced. Indented lines, comments and list
    // items are copied unchanged.
    bool keyed = colon != std::string_view::npos && colon > 0 && line[0] != ' ' && line[0] != '\t' &&
                 line[0] != '#' && line[0] != '-';
    std::size_t which = fields.size();
    if (keyed) {
      std::string_view key = line.substr(0, colon);
      for (std::size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].first == key) {
          which = f;
          break;
        }
      }
    }
    if (which == fields.size()) {
      out += line;
      continue;
    }
    std::string_view after = line.substr(colon + 1);
    if (after.ends_with('\n')) after.remove_suffix(1);
    after = rez::text::trim(after);
    // With nothing after the colon, or a '|' or '>', the value stands on the lines below;
    // replacing this line alone would leave them behind.
    if (after.empty() || after[0] == '|' || after[0] == '>') return std::nullopt;
    // An indented line or a list item next means that the value continues, as in "labels: [a,"
    // followed by "  b]".
    if (i + 1 < lines.size()) {
      std::string_view next = lines[i + 1];
      if (next.starts_with(' ') || next.starts_with('\t') || next.starts_with("- ")) return std::nullopt;
    }
    // The same key a second time makes it unclear which line holds the value, so the edit is given
    // up.
    if (done[which]) return std::nullopt;
    done[which] = true;
    out += render_field(fields[which].first, fields[which].second);
  }
  if (!fm->front.ends_with('\n')) out += '\n';
  // Fields that had no line yet go at the end of the front matter, in the order given.
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (!done[f]) out += render_field(fields[f].first, fields[f].second);
  }
  out += "---\n";
  out += fm->body;
  return out;
}

// The result has one entry per name, in the order of `names` and not of the body; a name without
// text keeps none. For Goal and Notes, the body "x\n## notes\ny" gives "x" to Goal and "y" to
// Notes.
std::vector<std::pair<std::string, std::optional<std::string>>> split_sections(
    std::string_view body, const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  if (names.empty()) return out;
  for (const std::string& n : names) out.emplace_back(n, std::nullopt);
  // A single name takes the whole body, and headings in it are not looked at.
  if (names.size() == 1) {
    std::string_view b = body;
    while (!b.empty() && b.back() == '\n') b.remove_suffix(1);
    if (!b.empty()) out[0].second = std::string(b);
    return out;
  }
  // Repeated headings of one name collect in the same slot, parted by a blank line. Empty text is
  // ignored, so a heading with nothing under it counts as absent.
  auto add = [&](std::size_t slot, std::string_view text) {
    if (text.empty()) return;
    auto& t = out[slot].second;
    if (t) {
      *t += "\n\n";
      *t += text;
    } else {
      t = std::string(text);
    }
  };
  // Sections in the order of the body: the name's slot and its lines.
  std::vector<std::string_view> preamble;
  std::vector<std::pair<std::size_t, std::vector<std::string_view>>> sections;
  for (std::string_view line : split_lines(body)) {
    if (line.starts_with("## ")) {
      std::string_view title = rez::text::trim(line.substr(3));
      std::size_t slot = names.size();
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (rez::text::ascii_iequals(title, names[i])) {
          slot = i;
          break;
        }
      }
      // A heading that matches no name starts no section; its line falls through and stays as text
      // where it stands, so nothing is lost.
      if (slot != names.size()) {
        sections.emplace_back(slot, std::vector<std::string_view>{});
        continue;
      }
    }
    if (sections.empty()) preamble.push_back(line);
    else sections.back().second.push_back(line);
  }
  // Needs a named string, as strip_newlines returns a view into it. It is added before the
  // sections, so text above the first known heading comes first in the first name's slot.
  std::string pre = join(preamble);
  add(0, strip_newlines(pre));
  for (const auto& [slot, lines] : sections) {
    std::string text = join(lines);
    add(slot, strip_newlines(text));
  }
  return out;
}

std::string join_sections(const std::vector<std::pair<std::string, std::string>>& sections) {
  std::string out;
  for (const auto& [name, text] : sections) {
    // A section of blanks gets no heading, which split_sections reads back as none when it is
    // given several names.
    if (rez::text::trim(text).empty()) continue;
    // The previous section already ended its line, so this one break makes a blank line before the
    // next heading.
    if (!out.empty()) out += '\n';
    out += "## ";
    out += name;
    out += "\n\n";
    std::string_view t = text;
    while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
    out += t;
    out += '\n';
  }
  return out;
}

}  // namespace rez::store::record
