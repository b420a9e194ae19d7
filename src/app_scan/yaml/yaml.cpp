/*
 * Reads a bounded subset of YAML into a tree of values in two passes. The first cuts the text into
 * raw lines, drops blanks, comments and markers, and folds each block scalar into the line that
 * opens it. The second walks those lines by indentation: mapping and sequence parsing call each
 * other and share one cursor that moves only forward, while values written on one line go to the
 * flow reader. Sequence parsing rewrites lines in place to expose what follows a dash, so a set of
 * lines is good for one parse. The finished tree is then queried by key.
 */
#include "app_scan/yaml/yaml.hpp"

#include <algorithm>

#include "base/text/text.hpp"

namespace rez::yaml {

namespace {

constexpr std::size_t kYamlMaxLines = 20000;
constexpr std::size_t kYamlMaxBytes = 2000000;
constexpr std::size_t kYamlMaxLineChars = 10000;
// Parsing starts at depth 0 and gives up at 41, so 41 nested mappings are read and whatever sits
// under the innermost key becomes null.
constexpr int kYamlMaxBlockDepth = 41;
constexpr int kYamlMaxFlowDepth = 6;
constexpr std::size_t kYamlMaxFlowPieces = 500;
// Tested before a line is added, so a block can pass it by one line: at 19,999 bytes another line
// still goes in, at 20,000 none does.
constexpr std::size_t kYamlMaxBlockBytes = 19999;

bool yaml_is_ws_byte(char c) { return c == ' ' || c == '\t'; }

// Cuts a trailing comment off a line's content; quotes open only after
// white space or one of , - : [ { (or at the start).
std::string_view yaml_cut_comment(std::string_view s) {
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote == '"') {
      // Steps over the escaped character, so the quote in \" does not close the text.
      if (c == '\\') ++i;
      else if (c == '"') quote = 0;
      continue;
    }
    if (quote == '\'') {
      if (c == '\'') {
        if (i + 1 < s.size() && s[i + 1] == '\'') ++i;
        else quote = 0;
      }
      continue;
    }
    // An apostrophe inside a word must not open a quote: in "it's # x" it would hide the # and
    // leave the comment in the value.
    bool after_opener = i == 0 || yaml_is_ws_byte(s[i - 1]) || s[i - 1] == ',' || s[i - 1] == '-' ||
                        s[i - 1] == ':' || s[i - 1] == '[' || s[i - 1] == '{';
    if ((c == '"' || c == '\'') && after_opener) {
      quote = c;
      continue;
    }
    if (c == '#' && i > 0 && yaml_is_ws_byte(s[i - 1])) return text::trim_end(s.substr(0, i));
  }
  return s;
}

std::size_t yaml_leading_ws(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && yaml_is_ws_byte(s[n])) ++n;
  return n;
}

// Drops lines nested under one that is already read, so the caller goes on at a sibling or an
// outer line.
void yaml_skip_deeper(const std::vector<Line>& lines, std::size_t& cursor, std::size_t indent) {
  while (cursor < lines.size() && lines[cursor].indent > indent) ++cursor;
}

}  // namespace

Value Value::of_scalar(std::string s) {
  Value v;
  v.kind = Kind::Scalar;
  v.text = std::move(s);
  return v;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::size_t total = 0, pos = 0;
  while (pos < text.size() && out.size() < kYamlMaxLines) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // The budget counts the newline and any "\r". A line that would pass it ends the reading, so
    // no line is cut in the middle.
    if (total + line.size() + 1 > kYamlMaxBytes) break;
    total += line.size() + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The byte size is the cheap first test, as a line within it cannot hold too many characters:
    // 12,000 bytes made of two-byte characters are 6,000 characters, and the line is kept.
    if (line.size() > kYamlMaxLineChars && text::char_count(line) > kYamlMaxLineChars) out.emplace_back();
    else out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string unquote(std::string_view raw) {
  std::string_view t = text::trim(raw);
  // The size test keeps a lone quote character, which is both front and back, as plain text.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    std::string_view in = t.substr(1, t.size() - 2);
    // Two passes: \" is undone here, backslash pairs in the loop after it. Other escapes, such as
    // \n, stay as two characters.
    std::string step;
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '\\' && i + 1 < in.size() && in[i + 1] == '"') {
        step += '"';
        ++i;
      } else {
        step += in[i];
      }
    }
    std::string out;
    for (std::size_t i = 0; i < step.size(); ++i) {
      out += step[i];
      if (step[i] == '\\' && i + 1 < step.size() && step[i + 1] == '\\') ++i;
    }
    return out;
  }
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') {
    std::string_view in = t.substr(1, t.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
      out += in[i];
      if (in[i] == '\'' && i + 1 < in.size() && in[i + 1] == '\'') ++i;
    }
    return out;
  }
  return std::string(t);
}

bool is_dash_item(std::string_view t) {
  return t == "-" || (t.size() >= 2 && t[0] == '-' && (t[1] == ' ' || t[1] == '\t'));
}

// "-  a" gives 3 and "a"; a bare "-" gives 1 and an empty rest. Added to the line's indentation,
// the width is the column where the item's content starts.
std::pair<std::size_t, std::string_view> split_dash_item(std::string_view t) {
  std::size_t w = 1;
  while (w < t.size() && yaml_is_ws_byte(t[w])) ++w;
  return {w, t.substr(std::min(w, t.size()))};
}

std::optional<KeyValue> split_key_value(std::string_view line) {
  std::string_view t = text::trim(line);
  if (t.empty() || t[0] == '[' || t[0] == '{' || t[0] == '|' || t[0] == '>' || is_dash_item(t)) return std::nullopt;
  auto colon_ok = [&](std::size_t i) { return i + 1 >= t.size() || t[i + 1] == ' ' || t[i + 1] == '\t'; };
  if (t[0] == '"' || t[0] == '\'') {
    char q = t[0];
    std::size_t i = 1;
    bool closed = false;
    for (; i < t.size(); ++i) {
      if (q == '"' && t[i] == '\\') {
        ++i;
        continue;
      }
      if (t[i] == q) {
        // A doubled '' is an escaped quote inside the key, not its end.
        if (q == '\'' && i + 1 < t.size() && t[i + 1] == '\'') {
          ++i;
          continue;
        }
        closed = true;
        break;
      }
    }
    if (!closed) return std::nullopt;
    std::size_t j = i + 1;
    while (j < t.size() && yaml_is_ws_byte(t[j])) ++j;
    // After the closing quote only white space may come before the colon; a quoted text followed
    // by anything else is a value, not a key.
    if (j >= t.size() || t[j] != ':' || !colon_ok(j)) return std::nullopt;
    return KeyValue{unquote(t.substr(0, i + 1)), std::string(text::trim(t.substr(j + 1)))};
  }
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '"' || t[i] == '\'') return std::nullopt;
    if (t[i] == ':' && colon_ok(i)) {
      std::string_view key = text::trim(t.substr(0, i));
      if (key.empty()) return std::nullopt;
      // The first fitting colon splits, so "a: b: c" gives "a" and "b: c". The value keeps its
      // quotes here; flow_value removes them later.
      return KeyValue{std::string(key), std::string(text::trim(t.substr(i + 1)))};
    }
  }
  return std::nullopt;
}

std::optional<char> block_scalar_header(std::string_view raw) {
  std::string_view t = text::trim(raw);
  if (t.empty() || (t[0] != '|' && t[0] != '>')) return std::nullopt;
  for (char c : t.substr(1))
    if (c != '+' && c != '-' && (c < '0' || c > '9')) return std::nullopt;
  return t[0];
}

std::optional<Value> parse(std::string_view text) {
  std::vector<std::string> raw = split_lines(text);
  std::vector<Line> lines;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::string_view l = text::trim_end(raw[i]);
    std::size_t ind = yaml_leading_ws(l);
    std::string_view content = l.substr(ind);
    if (content.empty()) continue;
    if (content[0] == '#' || content == "---" || content == "...") continue;
    // Checked after blank and comment lines are skipped, so a tab before a comment does no harm,
    // while one before content refuses the whole text.
    if (l.substr(0, ind).find('\t') != std::string_view::npos) return std::nullopt;
    if (ind == 0 && content[0] == '%') continue;
    content = yaml_cut_comment(content);
    if (content.empty()) continue;
    Line yl;
    yl.text = std::string(content);
    yl.indent = ind;
    yl.line = i + 1;
    yl.end_line = i + 1;
    // A block scalar starting on this line, behind any dash items.
    std::string_view rest = content;
    std::size_t widths = 0, last_width = 0;
    bool dashes = false;
    // Peels nested dashes, as in "- - run: |", and adds up their widths to find the column of what
    // follows them.
    while (rest.size() >= 2 && rest[0] == '-' && yaml_is_ws_byte(rest[1])) {
      auto [w, after] = split_dash_item(rest);
      widths += w;
      last_width = w;
      dashes = true;
      rest = after;
    }
    auto kv = split_key_value(rest);
    std::string_view probe = kv ? std::string_view(kv->value) : rest;
    if (block_scalar_header(probe)) {
      // The column a block line must pass. "- run: |" at indentation 2 has its key at column 4, so
      // the base is 4. Without a key the innermost dash counts: "- - |" at 0 has widths 4 and last
      // width 2, so the base is 2.
      std::size_t base = kv ? ind + widths : (dashes ? ind + widths - last_width : ind);
      std::string block;
      std::size_t j = i + 1;
      for (; j < raw.size(); ++j) {
        std::string_view bl = text::trim_end(raw[j]);
        std::size_t bind = yaml_leading_ws(bl);
        if (bind == bl.size()) continue;  // blank lines neither end the block nor join it
        if (bind <= base) break;
        if (block.size() <= kYamlMaxBlockBytes) {
          block += bl.substr(bind);
          block += '\n';
        }
        // Moves on even when the size cap has stopped the collecting, so the entry still spans the
        // whole block.
        yl.end_line = j + 1;
      }
      yl.block = std::move(block);
      lines.push_back(std::move(yl));
      // The loop's own increment then lands on j, the first line after the block.
      i = j - 1;
      continue;
    }
    lines.push_back(std::move(yl));
  }
  if (lines.empty()) return std::nullopt;
  std::size_t cursor = 0;
  std::size_t indent = lines[0].indent;
  Value v = parse_block(lines, cursor, indent, 0);
  if (v.is_mapping() || v.is_sequence()) return v;
  return std::nullopt;
}

// Picks the form from the line at the cursor: a dash starts a sequence, a line with no key is a
// single value, and otherwise a mapping is read at this indentation. It moves the cursor past at
// least one line unless none is left, which the loops of its callers rely on to end.
Value parse_block(std::vector<Line>& lines, std::size_t& cursor, std::size_t indent, int depth) {
  if (cursor >= lines.size()) return Value::null();
  // Past the bound, the line and all that is nested in it are skipped, so the caller finds its
  // next sibling and recursion stays limited.
  if (depth >= kYamlMaxBlockDepth) {
    std::size_t at = lines[cursor].indent;
    ++cursor;
    yaml_skip_deeper(lines, cursor, at);
    return Value::null();
  }
  if (is_dash_item(lines[cursor].text)) return parse_sequence(lines, cursor, indent, depth);
  if (!split_key_value(lines[cursor].text)) {
    const Line& l = lines[cursor];
    ++cursor;
    yaml_skip_deeper(lines, cursor, l.indent);
    if (l.block && block_scalar_header(l.text)) return Value::of_scalar(*l.block);
    return flow_value(l.text, l.line, 0);
  }
  Value map;
  map.kind = Value::Kind::Mapping;
  while (cursor < lines.size()) {
    const Line& l = lines[cursor];
    if (l.indent < indent) break;
    std::optional<KeyValue> kv;
    // Lines that are deeper than the mapping, start with a dash or hold no key are skipped one by
    // one; a shallower line has already ended the loop.
    if (l.indent == indent && !is_dash_item(l.text)) kv = split_key_value(l.text);
    if (!kv) {
      ++cursor;
      continue;
    }
    std::size_t key_index = cursor;
    ++cursor;
    std::string_view value = text::trim_start(kv->value);
    // Strips anchors and tags in a row: "&b !!int 5" leaves "5", and "&b" alone leaves nothing, so
    // a nested block is looked for next.
    while (!value.empty() && (value[0] == '&' || value[0] == '!')) {
      std::size_t sp = value.find(' ');
      value = sp == std::string_view::npos ? std::string_view() : text::trim_start(value.substr(sp + 1));
    }
    Entry e;
    e.key = kv->key;
    e.line = lines[key_index].line;
    // With no value on the line, the value is a deeper block or a dash list at the key's own
    // indentation; failing both, it stays null.
    if (value.empty()) {
      if (cursor < lines.size() && lines[cursor].indent > indent)
        e.value = parse_block(lines, cursor, lines[cursor].indent, depth + 1);
      else if (cursor < lines.size() && lines[cursor].indent == indent && is_dash_item(lines[cursor].text))
        e.value = parse_sequence(lines, cursor, indent, depth + 1);
    } else if (block_scalar_header(value)) {
      e.value = Value::of_scalar(lines[key_index].block.value_or(std::string()));
    } else {
      e.value = flow_value(value, lines[key_index].line, 0);
      yaml_skip_deeper(lines, cursor, indent);
    }
    // The cursor is just past the last line taken, so the line before it closes the entry. For a
    // block scalar, that line's own end_line already reaches the end of the block.
    e.end_line = std::max(e.line, lines[cursor - 1].end_line);
    map.entries.push_back(std::move(e));
  }
  return map;
}

Value parse_sequence(std::vector<Line>& lines, std::size_t& cursor, std::size_t indent, int depth) {
  Value seq;
  seq.kind = Value::Kind::Sequence;
  while (cursor < lines.size()) {
    Line& l = lines[cursor];
    if (l.indent < indent) break;
    if (l.indent > indent) {
      ++cursor;
      continue;
    }
    if (!is_dash_item(l.text)) break;
    auto [w, after] = split_dash_item(l.text);
    if (!after.empty()) {
      // Turns "- name: a" at indentation 0 into "name: a" at 2, so that a following "image: b" at
      // 2 joins the same mapping.
      l.text = std::string(after);
      l.indent = indent + w;
      std::size_t at = l.indent;
      seq.items.push_back(parse_block(lines, cursor, at, depth + 1));
      continue;
    }
    ++cursor;
    // A bare dash takes the deeper block below it; when the next line is another dash at the same
    // level, the item is null.
    if (cursor < lines.size() && lines[cursor].indent > indent)
      seq.items.push_back(parse_block(lines, cursor, lines[cursor].indent, depth + 1));
    else
      seq.items.push_back(Value::null());
  }
  return seq;
}

Value flow_value(std::string_view raw, std::size_t line, int depth) {
  std::string_view t = text::trim(raw);
  // The size test keeps a lone bracket from matching as both ends. Beyond six levels brackets stay
  // text: seven lists around 1 end in the scalar "[1]".
  if (depth < kYamlMaxFlowDepth && t.size() >= 2) {
    if (t.front() == '[' && t.back() == ']') {
      Value seq;
      seq.kind = Value::Kind::Sequence;
      for (auto& piece : split_flow_items(t.substr(1, t.size() - 2))) seq.items.push_back(flow_value(piece, line, depth + 1));
      return seq;
    }
    if (t.front() == '{' && t.back() == '}') {
      Value map;
      map.kind = Value::Kind::Mapping;
      for (auto& piece : split_flow_items(t.substr(1, t.size() - 2)))
        if (auto e = flow_pair(piece, line, depth)) map.entries.push_back(std::move(*e));
      return map;
    }
  }
  if (t.empty()) return Value::null();
  return Value::of_scalar(unquote(t));
}

// A piece without a key gives nothing and is left out of the mapping, so "{a, b: 1}" holds just b.
std::optional<Entry> flow_pair(std::string_view piece, std::size_t line, int depth) {
  auto kv = split_key_value(piece);
  if (!kv) return std::nullopt;
  Entry e;
  e.key = kv->key;
  e.value = flow_value(kv->value, line, depth + 1);
  e.line = line;
  e.end_line = line;
  return e;
}

// Splits at commas outside quotes and brackets, so "80, [a, b]" gives two pieces and the inner
// list is split by a later call.
std::vector<std::string> split_flow_items(std::string_view in) {
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  long nest = 0;
  auto flush = [&] {
    std::string_view p = text::trim(cur);
    // Empty pieces vanish, so a trailing comma adds no item; pieces after the 500th are dropped.
    if (!p.empty() && out.size() < kYamlMaxFlowPieces) out.emplace_back(p);
    cur.clear();
  };
  for (char c : in) {
    if (quote) {
      if (c == quote) quote = 0;
      cur += c;
      continue;
    }
    if (c == '"' || c == '\'') quote = c;
    else if (c == '[' || c == '{') ++nest;
    else if (c == ']' || c == '}') --nest;
    else if (c == ',' && nest == 0) {
      flush();
      continue;
    }
    cur += c;
  }
  flush();
  return out;
}

// The pointer leads into the given tree, so it lasts no longer than that tree and its entries do.
const Entry* lookup_entry(const Value& value, std::string_view key) {
  if (!value.is_mapping()) return nullptr;
  for (const auto& e : value.entries)
    if (e.key == key) return &e;
  return nullptr;
}

const Value* lookup(const Value& value, std::string_view key) {
  const Entry* e = lookup_entry(value, key);
  return e ? &e->value : nullptr;
}

const Value* lookup(const Value* value, std::string_view key) { return value ? lookup(*value, key) : nullptr; }

std::vector<std::string> strings(const Value* value) {
  std::vector<std::string> out;
  if (!value) return out;
  if (value->is_scalar()) out.push_back(value->text);
  else if (value->is_sequence()) {
    for (const auto& v : value->items)
      if (v.is_scalar()) out.push_back(v.text);
  } else if (value->is_mapping()) {
    for (const auto& e : value->entries) out.push_back(e.key);
  }
  return out;
}

}  // namespace rez::yaml
