/*
 * Reads a stories file from its text alone and turns what it finds into JSON. `check_story_file`
 * scans the source once, locates the object literal behind the default export, takes title,
 * component and filters from it, then builds one story for each named export that passes the
 * filters. The helpers share one token list and pass indexes into it, moving with `step` so that
 * nested groups are jumped over and only tokens of the current level are looked at. The first
 * problem ends the check and is returned in place of a result. The JSON functions at the end work
 * on the finished result and need no tokens.
 */
#include "ui/component_harness/stories.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>

#include "base/text/text.hpp"
#include "ui/component_harness/story_names.hpp"

namespace rez::component_harness {

namespace {

// The next index at the same level: a group is stepped over whole.
std::size_t step(const Tokens& t, std::size_t i) { return is_opener(t[i]) ? group_end(t, i) + 1 : i + 1; }

bool is_declarator(const SourceToken& t) { return is_word(t, "const") || is_word(t, "let") || is_word(t, "var"); }

// From `from`, forward at this level to the first `=` or `;`: the index of
// the `{` right after an `=`, or none.
std::optional<std::size_t> object_after_equals(const Tokens& t, std::size_t from, std::size_t end) {
  // A type annotation is passed over on the way: in `const A: Story = {` the walk crosses `:
  // Story` and stops at the `=`. With `= Template.bind({})` the token after the `=` is no brace,
  // so there is no object.
  for (std::size_t i = from; i < end; i = step(t, i)) {
    if (is_punct(t[i], U';')) return std::nullopt;
    if (is_punct(t[i], U'=')) {
      if (i + 1 < end && is_punct(t[i + 1], U'{')) return i + 1;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

StoriesProblem problem(std::string_view path, std::string message, int line = 1) {
  return {std::string(path), std::move(message), line};
}

// The first key token (a Word, or also a String when `quoted_too`) with
// this text followed by `:` among the meta's own tokens: the index of the
// value's first token.
std::optional<std::size_t> meta_value(const Tokens& t, std::size_t open, std::size_t close, std::string_view key,
                                      bool quoted_too) {
  // Stepping over groups keeps nested keys out: in `{ args: { component: 1 } }` the inner
  // `component` is never compared.
  for (std::size_t i = open + 1; i < close; i = step(t, i)) {
    bool key_token = t[i].kind == TokenKind::Word || (quoted_too && t[i].kind == TokenKind::String);
    if (key_token && t[i].text == key && i + 1 < close && is_punct(t[i + 1], U':')) {
      if (i + 2 < close) return i + 2;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Works on tokens because `LiteralValue` has no kind for a regular expression. A missing key, a
// pattern that does not compile and any other kind of value all give no filter, which callers
// treat as no restriction.
std::optional<StoryFilter> read_filter(const Tokens& t, std::size_t open, std::size_t close, std::string_view key) {
  auto at = meta_value(t, open, close, key, true);
  if (!at) return std::nullopt;
  const SourceToken& v = t[*at];
  if (v.kind == TokenKind::Regex) {
    if (auto p = Pattern::compile(v.text)) return StoryFilter(std::move(*p));
    return std::nullopt;
  }
  if (is_punct(v, U'[')) {
    auto [value, stop] = read_literal(t, *at, close);
    std::vector<std::string> names;
    // Items that are not strings are dropped. A list left empty is still a filter: as
    // `includeStories` it lets no story through, as `excludeStories` it removes none.
    for (const auto& item : value.items)
      if (item.kind == LiteralValue::Kind::String) names.push_back(item.text);
    return StoryFilter(std::move(names));
  }
  return std::nullopt;
}

// A missing key and a value that is not an object both give an empty list.
std::vector<LiteralProperty> object_of(const std::vector<LiteralProperty>& props, std::string_view key) {
  const LiteralProperty* p = find_property(props, key);
  if (p && p->value.kind == LiteralValue::Kind::Object) return p->value.props;
  return {};
}

// A named export before any filtering. `object` is the index of the `{` of its initialiser and
// means something only together with the token list it was found in.
struct Entry {
  std::string name;
  int line = 0;  // 0: no line
  std::optional<std::size_t> object;
};

// Collects names from export lists, declarations, functions and classes at the top level, in
// source order and with duplicates kept. Other forms, such as `export default` or `export type`,
// add nothing.
std::vector<Entry> exported_entries(const Tokens& t) {
  std::vector<Entry> out;
  const std::size_t n = t.size();
  for (std::size_t i = 0; i < n; i = step(t, i)) {
    if (!is_word(t[i], "export") || i + 1 >= n) continue;
    const SourceToken& next = t[i + 1];
    if (is_punct(next, U'{')) {
      std::size_t close = group_end(t, i + 1);
      // Names passed on from another module have no declaration here, so the whole list is left
      // out.
      if (close + 1 < n && is_word(t[close + 1], "from")) continue;
      for (std::size_t k = i + 2; k < close;) {
        if (t[k].kind != TokenKind::Word) {
          ++k;
          continue;
        }
        if (k + 2 < close && is_word(t[k + 1], "as") &&
            (t[k + 2].kind == TokenKind::Word || t[k + 2].kind == TokenKind::String)) {
          out.push_back({t[k + 2].text, 0, std::nullopt});
          k += 3;
        } else {
          out.push_back({t[k].text, 0, std::nullopt});
          ++k;
        }
      }
    } else if (is_declarator(next) && i + 2 < n && t[i + 2].kind == TokenKind::Word) {
      // The line is that of the word `export`, so the source excerpt later starts there, even if
      // the name follows on another line.
      out.push_back({t[i + 2].text, t[i].line, object_after_equals(t, i + 3, n)});
    } else if (is_word(next, "function") || is_word(next, "class")) {
      std::size_t k = i + 2;
      if (is_word(next, "function") && k < n && is_punct(t[k], U'*')) ++k;
      if (k < n && t[k].kind == TokenKind::Word) out.push_back({t[k].text, t[i].line, std::nullopt});
    }
  }
  return out;
}

// The returned views point into `source`, which must outlive them. A final line feed adds no empty
// line, so `a\nb\n` gives two lines; a carriage return is removed only in front of a line feed.
std::vector<std::string_view> split_lines(std::string_view source) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < source.size()) {
    std::size_t lf = source.find('\n', at);
    std::string_view line = source.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  return lines;
}

}  // namespace

// A pattern searches the name, while a list must contain it exactly.
bool StoryFilter::matches(std::string_view export_name) const {
  if (const auto* p = std::get_if<Pattern>(&filter_)) return p->search(export_name);
  const auto& names = std::get<std::vector<std::string>>(filter_);
  return std::find(names.begin(), names.end(), export_name) != names.end();
}

Result<StoriesFile, StoriesProblem> check_story_file(std::string_view path, std::string_view source,
                                                     std::optional<std::string_view> fallback_title) {
  auto scanned = scan_source(source);
  if (!scanned) return std::unexpected(problem(path, scanned.error().message, scanned.error().line));
  const Tokens& t = *scanned;
  const std::size_t n = t.size();

  // The default export and the meta object it names.
  std::optional<std::size_t> after_default;
  for (std::size_t i = 0; i < n; i = step(t, i)) {
    if (is_word(t[i], "export") && i + 1 < n && is_word(t[i + 1], "default")) {
      // May equal `n` when `default` is the last token, hence the bounds checks before it is used
      // as an index.
      after_default = i + 2;
      break;
    }
  }
  if (!after_default)
    return std::unexpected(problem(path, "the file has no default export (the meta: `export default { title: … }`)"));
  std::size_t open = 0;
  if (*after_default < n && is_punct(t[*after_default], U'{')) {
    open = *after_default;
  } else if (*after_default < n && t[*after_default].kind == TokenKind::Word) {
    const std::string& ident = t[*after_default].text;
    std::optional<std::size_t> decl;
    // Starts from the beginning again, so the declaration may stand before or after the default
    // export, and may itself be exported.
    for (std::size_t i = 0; i < n; i = step(t, i)) {
      if (is_declarator(t[i]) && i + 1 < n && is_word(t[i + 1], ident)) {
        decl = i + 1;
        break;
      }
    }
    if (!decl) return std::unexpected(problem(path, "the default export '" + ident + "' is not declared in this file"));
    auto obj = object_after_equals(t, *decl + 1, n);
    if (!obj) return std::unexpected(problem(path, "the default export '" + ident + "' is not an object literal"));
    open = *obj;
  } else {
    return std::unexpected(problem(path, "the default export is not an object literal"));
  }
  const std::size_t close = group_end(t, open);
  const int meta_line = t[open].line;
  std::vector<LiteralProperty> meta = read_properties(t, open + 1, close);

  StoriesFile out;
  out.path = std::string(path);
  const LiteralProperty* title = find_property(meta, "title");
  // A title of blanks only counts as missing, but an accepted title is stored untrimmed.
  if (title && title->value.kind == LiteralValue::Kind::String && !text::trim(title->value.text).empty()) {
    out.title = title->value.text;
  } else if (fallback_title) {
    out.title = std::string(*fallback_title);
  } else {
    return std::unexpected(
        problem(path, "the meta has no literal `title` (a library's stories are titled `<set>/<Name>`)", meta_line));
  }
  // Checked before any story is built, so a title such as `!!!`, which leaves an empty id part,
  // fails even in a file without stories.
  if (sanitize_id_part(out.title).empty())
    return std::unexpected(problem(path, "the title '" + out.title + "' must include a letter or a digit", meta_line));

  // Taken from tokens because a component is a reference, which `read_literal` can only report as
  // `Other`. Each round adds a dot and a word, so `Menu.Item` is kept whole.
  if (auto at = meta_value(t, open, close, "component", false); at && t[*at].kind == TokenKind::Word) {
    std::string chain = t[*at].text;
    for (std::size_t k = *at + 1; k + 1 < close && is_punct(t[k], U'.') && t[k + 1].kind == TokenKind::Word; k += 2)
      chain += "." + t[k + 1].text;
    out.component = std::move(chain);
  }
  std::optional<StoryFilter> include = read_filter(t, open, close, "includeStories");
  std::optional<StoryFilter> exclude = read_filter(t, open, close, "excludeStories");

  std::vector<Entry> entries = exported_entries(t);
  // Filled from all entries before filtering, so an export that is no story still ends the excerpt
  // of the story above it.
  std::vector<int> entry_lines;
  for (const auto& e : entries)
    if (e.line > 0) entry_lines.push_back(e.line);
  std::sort(entry_lines.begin(), entry_lines.end());
  const std::vector<std::string_view> lines = split_lines(source);

  std::set<std::string> taken;
  for (const Entry& e : entries) {
    if (e.name == "default" || e.name == "__namedExportsOrder") continue;
    // The first export of a name wins: with `export const A = {}` followed by `export { A }`, the
    // entry with a line and an object is kept.
    if (!taken.insert(e.name).second) continue;
    if (include && !include->matches(e.name)) continue;
    // Runs after the include filter, so a name matched by both is left out.
    if (exclude && exclude->matches(e.name)) continue;
    StoryEntry story;
    story.export_name = e.name;
    const std::string display = start_case(e.name);
    std::vector<LiteralProperty> props;
    if (e.object) props = read_properties(t, *e.object + 1, group_end(t, *e.object));
    const LiteralProperty* name = find_property(props, "name");
    story.name = name && name->value.kind == LiteralValue::Kind::String && !name->value.text.empty() ? name->value.text
                                                                                                     : display;
    // The id comes from the export name, not from the `name` property. Under the title
    // `ui/Button`, `PrimaryButton` with `name: 'Main'` is shown as `Main` but keeps the id
    // `ui-button--primary-button`, so renaming the display text leaves the id alone.
    auto id = story_id(out.title, display);
    // One export without a letter or digit in its name fails the whole file, not just that story.
    if (!id) return std::unexpected(problem(path, "story '" + e.name + "': " + id.error().message));
    story.id = std::move(*id);
    story.args = object_of(props, "args");
    if (e.line > 0) {
      auto next = std::upper_bound(entry_lines.begin(), entry_lines.end(), e.line);
      std::size_t last = next == entry_lines.end() ? lines.size() : static_cast<std::size_t>(*next - 1);
      std::string src;
      for (std::size_t l = static_cast<std::size_t>(e.line); l <= last && l <= lines.size(); ++l) {
        if (l > static_cast<std::size_t>(e.line)) src += '\n';
        src += lines[l - 1];
        // A UTF-8 character takes at most four bytes, so beyond this size there is already more
        // text than the cut below keeps, and a long story need not be copied whole.
        if (src.size() > kStorySourceChars * 4) break;
      }
      story.source = std::string(text::truncate_chars(src, kStorySourceChars));
    }
    out.stories.push_back(std::move(story));
  }
  // Kept beside the stories and not merged into their own `args`.
  out.args = object_of(meta, "args");
  out.arg_types = object_of(meta, "argTypes");
  return out;
}

// Recurses through arrays and objects, to a depth bounded by the scanner's nesting limit. Whatever
// was not a plain literal becomes null and can no longer be told from a written `null`.
json::Value literal_json(const LiteralValue& v) {
  using Kind = LiteralValue::Kind;
  switch (v.kind) {
    case Kind::String: return json::Value(v.text);
    case Kind::Number:
      // JSON has no way to write infinity or NaN.
      if (!std::isfinite(v.number)) return json::Value(nullptr);
      // Whole numbers are written as integers, so 2.0 becomes 2 while 0.5 stays a double. The
      // bound lies below 2^53, where a double still holds every integer exactly, and keeps the
      // cast within range.
      if (v.number == std::trunc(v.number) && std::fabs(v.number) < 9e15)
        return json::Value(static_cast<std::int64_t>(v.number));
      return json::Value(v.number);
    case Kind::Bool: return json::Value(v.flag);
    case Kind::Null: return json::Value(nullptr);
    case Kind::Array: {
      json::Array a;
      for (const auto& item : v.items) a.push_back(literal_json(item));
      return json::Value(std::move(a));
    }
    case Kind::Object: return json::Value(properties_json(v.props));
    case Kind::Other: break;
  }
  return json::Value(nullptr);
}

// Calls back into `literal_json` for each value. A property whose value could not be read keeps
// its key, with null as the value.
json::Object properties_json(const std::vector<LiteralProperty>& props) {
  json::Object o;
  // A key written twice keeps its first place and takes the later value.
  for (const auto& p : props) {
    if (json::Value* had = o.find(p.key)) *had = literal_json(p.value);
    else o.push_back(p.key, literal_json(p.value));
  }
  return o;
}

json::Value stories_file_json(const StoriesFile& f) {
  json::Array stories;
  for (const auto& s : f.stories)
    stories.push_back(json::Object{{"exportName", s.export_name},
                                   {"name", s.name},
                                   {"id", s.id},
                                   {"args", properties_json(s.args)},
                                   {"source", s.source}});
  return json::Object{{"path", f.path},
                      {"title", f.title},
                      {"component", f.component ? json::Value(*f.component) : json::Value(nullptr)},
                      {"args", properties_json(f.args)},
                      {"argTypes", properties_json(f.arg_types)},
                      {"stories", std::move(stories)}};
}

json::Value stories_problem_json(const StoriesProblem& p) {
  return json::Object{{"path", p.path}, {"message", p.message}, {"line", p.line}};
}

}  // namespace rez::component_harness
