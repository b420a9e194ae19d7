// The block phase of the reader and `parse`: the text is read line by line
// into containers (block quotes, lists, items, footnote definitions) and
// leaves (paragraphs, headings, code, HTML, tables, MDX blocks), the way
// CommonMark describes it; then the tree is made, with the inline phase run
// over every paragraph, heading and table cell.
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <limits>
#include <new>
#include <utility>

#include "ui/mdast/mdast.hpp"
#include "ui/mdast/reader.hpp"

namespace rez::mdast {
namespace detail {
namespace {

// Document, BlockQuote, Item and Footnote hold other blocks, List holds items, and the rest are
// leaves. Yaml and Toml come from frontmatter alone, and Definition is cut out of a paragraph when
// that paragraph closes.
enum class BK : std::uint8_t {
  Document,
  BlockQuote,
  List,
  Item,
  Footnote,
  Paragraph,
  Heading,
  Thematic,
  Fenced,
  Indented,
  Html,
  Table,
  Yaml,
  Toml,
  Esm,
  FlowExpr,
  JsxTag,
  Definition,
};

// Offsets into the source text. `end` is exclusive and leaves out the line break, and the prefixes
// of the containers around the line are left out as well.
struct LineRange {
  std::size_t start = 0;
  std::size_t end = 0;
  std::uint8_t pad = 0;  // columns of a tab left over before `start`
};

struct TableRow {
  std::size_t start = 0;
  std::size_t end = 0;
  std::vector<std::pair<std::size_t, std::size_t>> cells;
};

// One block while the text is being read. Blocks point at each other without owning: the arena of
// Reader holds them all, so nothing here is deleted one by one. The fields below serve several
// kinds, and which of them mean something depends on `kind`.
struct Block {
  BK kind = BK::Paragraph;
  Block* parent = nullptr;
  std::vector<Block*> children;
  bool open = true;
  // Set on a paragraph that turned out to hold nothing but definitions, or whose one line became a
  // table header. It stays among its parent's children and is passed over when the tree is made.
  bool removed = false;
  // Whether the last line seen by this block was blank. finalize reads it for lists, to tell tight
  // from spread.
  bool last_line_blank = false;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t start_line_start = 0;  // source offset of the line it starts on
  // A list and its item count one level each, so `- - a` puts its paragraph at depth 4. Leaves
  // take the depth of their parent. add_child checks it against max_nesting.
  std::size_t depth = 0;             // containers above and including this one
  std::vector<LineRange> lines;
  // list and item
  bool ordered = false;
  char marker = 0;  // bullet character or ordered delimiter
  std::uint64_t number = 1;
  // Together these two give the columns a later line needs to stay in the item. In `  10. x` the
  // marker is indented by 2 and the padding is 3 for `10.` plus 1 for the space, so 4; later lines
  // need 6 columns.
  int marker_offset = 0;
  int padding = 0;
  bool spread = false;
  // heading
  int level = 0;
  // fenced code
  char fence_char = 0;
  int fence_len = 0;
  int fence_indent = 0;
  // html
  int html_kind = 0;
  // The rarer parts, out of line: a text holds many paragraphs.
  struct Extra {
    std::string info;  // fenced code
    // definitions and footnotes
    std::string label;
    std::string identifier;
    std::string url;
    std::optional<std::string> title;
    // table
    std::vector<std::string> align;
    std::vector<TableRow> rows;
    // MDX
    Tag tag;
    std::string value;
  };
  std::unique_ptr<Extra> extra;
  // Makes the part on first use, so even a read through it allocates. Code that merely wants to
  // know whether there is one must look at `extra`.
  Extra& ex() {
    if (!extra) extra = std::make_unique<Extra>();
    return *extra;
  }
};

bool is_space_tab(int c) { return c == ' ' || c == '\t'; }

class Reader {
 public:
  // Keeps a view of the text and references to the options and hooks, so all three must outlive
  // the reader. With indented code switched off no indentation is too deep, and a block may start
  // at any column; otherwise four columns or more rule out most block starts.
  Reader(std::string_view text, const Options& o, const Hooks& h) : text_(text), o_(o), h_(h) {
    max_indent_ = o.code_indented ? 3 : std::numeric_limits<int>::max();
  }

  Node run();

 private:
  // --- lines ---------------------------------------------------------------
  std::string_view text_;
  const Options& o_;
  const Hooks& h_;
  int max_indent_ = 3;
  // A deque, because adding at its end leaves the addresses of earlier blocks valid. Block
  // pointers are held all over the reader, and a vector would break them when it grows.
  std::deque<Block> arena_;
  Block* root_ = nullptr;
  // The deepest block that took the last line. Blocks between it and the deepest one a new line
  // matches are closed by add_text, unless the line goes on with the paragraph at the tip.
  Block* tip_ = nullptr;
  Definitions defs_;
  // How a handler that read past its own line tells run where to go on. The offset counts while
  // the flag is set, and run clears the flag before each line.
  std::size_t resume_ = 0;
  bool resume_set_ = false;

  // the line being read
  std::size_t line_start_ = 0;
  std::size_t line_end_ = 0;
  std::size_t line_next_ = 0;
  // `offset_` counts bytes and `column_` counts columns with tab stops every four. They part ways
  // after a tab, so both are moved together by advance.
  std::size_t offset_ = 0;
  int column_ = 0;
  bool partial_tab_ = false;
  std::size_t first_nonspace_ = 0;
  int first_nonspace_column_ = 0;
  int indent_ = 0;
  bool blank_ = false;

  // Looking ahead calls set_line on later lines, which overwrites all of these fields. try_esm and
  // try_flow_items save them first and restore them before adding blocks, because make takes the
  // block's line from `line_start_`.
  struct LineState {
    std::size_t start, end, next, offset;
    int column;
    bool partial;
    std::size_t fns;
    int fnscol, indent;
    bool blank;
  };
  LineState save() const {
    return {line_start_, line_end_, line_next_, offset_, column_, partial_tab_, first_nonspace_, first_nonspace_column_, indent_, blank_};
  }
  void restore(const LineState& s) {
    line_start_ = s.start;
    line_end_ = s.end;
    line_next_ = s.next;
    offset_ = s.offset;
    column_ = s.column;
    partial_tab_ = s.partial;
    first_nonspace_ = s.fns;
    first_nonspace_column_ = s.fnscol;
    indent_ = s.indent;
    blank_ = s.blank;
  }

  void set_line(std::size_t pos) {
    line_start_ = pos;
    std::size_t i = pos;
    const char* d = text_.data();
    std::size_t n = text_.size();
    while (i < n && d[i] != '\n' && d[i] != '\r') ++i;
    line_end_ = i;
    // `\r\n`, `\n` and a lone `\r` each end a line. The last line may have no break, and then the
    // next line starts at the end of the text, which ends the loop in run.
    if (i < n && d[i] == '\r' && i + 1 < n && d[i + 1] == '\n') {
      line_next_ = i + 2;
    } else if (i < n) {
      line_next_ = i + 1;
    } else {
      line_next_ = n;
    }
    offset_ = pos;
    column_ = 0;
    partial_tab_ = false;
  }

  // Past the end of the line this gives a line feed, so callers can compare the next character
  // without a bounds check of their own. The cast keeps bytes above 127 from turning negative.
  int peek(std::size_t at) const { return at < line_end_ ? static_cast<unsigned char>(text_[at]) : '\n'; }

  // Measures the white space ahead without moving. A tab reaches to the next multiple of four:
  // from column 1 it adds 3 columns, so `indent_` is 3, not 1. The indent is counted from the
  // current column, that is, from behind the container prefixes already taken.
  void find_first_nonspace() {
    std::size_t i = offset_;
    int col = column_;
    int to_tab = 4 - (column_ % 4);
    while (i < line_end_) {
      char c = text_[i];
      if (c == ' ') {
        ++i;
        ++col;
        if (--to_tab == 0) to_tab = 4;
      } else if (c == '\t') {
        ++i;
        col += to_tab;
        to_tab = 4;
      } else {
        break;
      }
    }
    first_nonspace_ = i;
    first_nonspace_column_ = col;
    indent_ = col - column_;
    blank_ = i >= line_end_;
  }

  // Moves by columns or by characters. Taking 2 columns of a tab at column 0 leaves `offset_` on
  // the tab with `column_` at 2 and `partial_tab_` set, so the other 2 columns still count as
  // indentation for what follows. Taking 1 character swallows the whole tab and lands on column 4.
  void advance(int count, bool columns) {
    while (count > 0 && offset_ < line_end_) {
      if (text_[offset_] == '\t') {
        int to_tab = 4 - (column_ % 4);
        if (columns) {
          partial_tab_ = to_tab > count;
          int n = std::min(count, to_tab);
          column_ += n;
          if (!partial_tab_) ++offset_;
          count -= n;
        } else {
          partial_tab_ = false;
          column_ += to_tab;
          ++offset_;
          count -= 1;
        }
      } else {
        partial_tab_ = false;
        ++offset_;
        ++column_;
        count -= 1;
      }
    }
  }
  void advance_to_first_nonspace() { advance(first_nonspace_column_ - column_, true); }

  // --- blocks --------------------------------------------------------------
  Block* make(BK kind, std::size_t start) {
    arena_.emplace_back();
    Block* b = &arena_.back();
    b->kind = kind;
    b->start = start;
    b->end = start;
    // Right for a block that starts on the line being read. frontmatter and read_definitions make
    // blocks from other lines and set this field themselves.
    b->start_line_start = line_start_;
    return b;
  }

  static bool is_container(BK k) {
    return k == BK::Document || k == BK::BlockQuote || k == BK::Item || k == BK::Footnote;
  }
  // A list takes nothing but items, and an item goes nowhere but into a list. Leaves are no
  // containers, so asking for a child of a paragraph makes add_child close the paragraph first.
  static bool can_contain(const Block* parent, BK child) {
    if (parent->kind == BK::List) return child == BK::Item;
    if (child == BK::Item) return parent->kind == BK::List;
    return is_container(parent->kind);
  }

  // A fence of three or more backticks or tildes at the first non-space
  // (a backtick fence's info string holds no backtick).
  bool fence_at(int c) const {
    std::size_t p = first_nonspace_;
    while (p < line_end_ && text_[p] == c) ++p;
    if (p - first_nonspace_ < 3) return false;
    return c != '`' || text_.substr(p, line_end_ - p).find('`') == std::string_view::npos;
  }

  Block* add_child(Block* parent, BK kind, std::size_t start) {
    while (!can_contain(parent, kind)) parent = finalize(parent);
    // The loop above has closed each block that cannot hold the new one: a quote that starts right
    // after paragraph text ends up beside the paragraph, not in it. An item must be asked for with
    // a list as parent, as the loop would otherwise run past the document. The tip is left alone;
    // add_text moves it.
    Block* b = make(kind, start);
    b->parent = parent;
    b->depth = parent->depth + ((kind == BK::BlockQuote || kind == BK::List || kind == BK::Item || kind == BK::Footnote) ? 1 : 0);
    if (b->depth > o_.max_nesting) {
      fail(ErrorKind::TooDeep, start, "containers nest deeper than " + std::to_string(o_.max_nesting) + " levels here");
    }
    parent->children.push_back(b);
    return b;
  }

  Block* finalize(Block* b);
  void close_paragraph(Block* p);
  std::size_t read_definitions(Block* p);
  void process_line();
  void add_text(Block* container, Block* last_matched);
  bool try_flow_items(Block*& container);
  bool try_esm(Block*& container);
  bool try_table(Block*& container);
  bool parse_list_marker(Block* container, bool interrupts, Block& out, int& width);
  int html_start_kind(std::size_t at, bool interrupts) const;
  bool html_end(int kind, std::size_t from, std::size_t to) const;
  void frontmatter();
  void close_all();

  // --- the tree ------------------------------------------------------------
  Node to_tree(Block* b, std::size_t depth);
  void fold(const std::vector<Block*>& blocks, std::size_t depth, std::vector<Node>& out);
  std::vector<Node> inlines_of(const std::vector<LineRange>& lines, std::size_t depth, std::size_t first_skip = 0);
  Node leaf_node(const char* type, const Block* b) const {
    Node n;
    n.type = type;
    n.start = b->start;
    n.end = b->end;
    return n;
  }
  std::vector<std::size_t> line_starts_;
  std::size_t nodes_made_ = 0;
  FlowContext flow_;  // the flow elements open while a container's children are made
  std::size_t line_from(std::size_t off, std::size_t& cursor) const;
  void set_lines(Node& n, std::size_t& cursor) const;
};

// --- HTML block starts (CommonMark's seven kinds) ------------------------

constexpr const char* kBlockTags[] = {
    "address", "article", "aside", "base", "basefont", "blockquote", "body", "caption", "center", "col",
    "colgroup", "dd", "details", "dialog", "dir", "div", "dl", "dt", "fieldset", "figcaption", "figure",
    "footer", "form", "frame", "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "head", "header", "hr",
    "html", "iframe", "legend", "li", "link", "main", "menu", "menuitem", "nav", "noframes", "ol",
    "optgroup", "option", "p", "param", "search", "section", "summary", "table", "tbody", "td", "tfoot",
    "th", "thead", "title", "tr", "track", "ul"};

// Folds ASCII letters alone, which is enough for HTML names and independent of the locale; other
// bytes must match exactly.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(int c) { return ascii_alpha(c) || ascii_digit(c); }

// An open or closing HTML tag at s[i] ("<" there); the index past it or 0.
std::size_t html_tag_end(std::string_view s, std::size_t i) {
  std::size_t n = s.size();
  // 0 can stand for failure because a tag has at least three characters, so no real end is 0.
  if (i >= n || s[i] != '<') return 0;
  ++i;
  bool closing = i < n && s[i] == '/';
  if (closing) ++i;
  if (i >= n || !ascii_alpha(s[i])) return 0;
  while (i < n && (ascii_alnum(s[i]) || s[i] == '-')) ++i;
  auto ws = [&](std::size_t& k) {
    std::size_t b = k;
    while (k < n && (s[k] == ' ' || s[k] == '\t' || s[k] == '\n' || s[k] == '\r')) ++k;
    return k > b;
  };
  if (closing) {
    ws(i);
    return i < n && s[i] == '>' ? i + 1 : 0;
  }
  while (true) {
    std::size_t save = i;
    bool had = ws(i);
    if (i < n && s[i] == '>') return i + 1;
    if (i + 1 < n && s[i] == '/' && s[i + 1] == '>') return i + 2;
    // An attribute needs white space before it, so `<a b="c"d>` is no tag.
    if (!had) return 0;
    int c = i < n ? static_cast<unsigned char>(s[i]) : -1;
    if (!(ascii_alpha(c) || c == '_' || c == ':')) {
      (void)save;
      return 0;
    }
    while (i < n && (ascii_alnum(s[i]) || s[i] == '_' || s[i] == '.' || s[i] == ':' || s[i] == '-')) ++i;
    // The search for `=` goes ahead with its own index. In `<a b c>` no `=` follows `b`, so `i`
    // stays on the space behind it, and the next round finds the white space it demands before
    // `c`.
    std::size_t k = i;
    ws(k);
    if (k < n && s[k] == '=') {
      ++k;
      ws(k);
      if (k >= n) return 0;
      if (s[k] == '"' || s[k] == '\'') {
        char q = s[k];
        std::size_t e = s.find(q, k + 1);
        if (e == std::string_view::npos) return 0;
        i = e + 1;
      } else {
        std::size_t b = k;
        while (k < n && !std::strchr(" \t\n\r\"'=<>`", s[k])) ++k;
        if (k == b) return 0;
        i = k;
      }
    }
  }
}

// Gives the kind of HTML block that starts at `at`, 1 to 7, or 0 for none. The kind decides how
// the block ends: html_end looks for the closing text of kinds 1 to 5, and process_line ends 6 and
// 7 at a blank line. `interrupts` says that a paragraph is open.
int Reader::html_start_kind(std::size_t at, bool interrupts) const {
  std::string_view s = text_.substr(at, line_end_ - at);
  if (s.size() < 2 || s[0] != '<') return 0;
  // The name must end here, so `<prefix>` is not taken for `<pre`.
  auto after_name = [&](std::size_t k) {
    return k >= s.size() || s[k] == ' ' || s[k] == '\t' || s[k] == '>';
  };
  for (const char* t : {"script", "pre", "style", "textarea"}) {
    std::size_t len = std::strlen(t);
    if (s.size() >= 1 + len && ieq(s.substr(1, len), t) && after_name(1 + len)) return 1;
  }
  if (s.starts_with("<!--")) return 2;
  if (s.starts_with("<?")) return 3;
  if (s.size() >= 3 && s[1] == '!' && ascii_alpha(s[2])) return 4;
  if (s.starts_with("<![CDATA[")) return 5;
  std::size_t k = 1;
  if (k < s.size() && s[k] == '/') ++k;
  std::size_t b = k;
  while (k < s.size() && ascii_alnum(s[k])) ++k;
  if (k > b) {
    std::string_view name = s.substr(b, k - b);
    for (const char* t : kBlockTags) {
      if (ieq(name, t)) {
        if (k >= s.size() || s[k] == ' ' || s[k] == '\t' || s[k] == '>' || (s[k] == '/' && k + 1 < s.size() && s[k + 1] == '>')) {
          return 6;
        }
        break;
      }
    }
  }
  // Kind 7 takes any complete tag that stands alone on its line, and it must not break into a
  // paragraph: a line of running text may well consist of one inline tag. `<b>x` is refused
  // because text follows the tag.
  if (!interrupts) {
    std::size_t e = html_tag_end(s, 0);
    if (e > 0) {
      bool only_ws = true;
      for (std::size_t j = e; j < s.size(); ++j) {
        if (!is_space_tab(s[j])) only_ws = false;
      }
      // script, pre, style and textarea are kind 1 only.
      if (only_ws) return 7;
    }
  }
  return 0;
}

// Also run on the line that opens the block, so `<!-- a -->` starts and ends on one line. Kinds 6
// and 7 fall to the default, as a blank line ends them and not a piece of text.
bool Reader::html_end(int kind, std::size_t from, std::size_t to) const {
  std::string_view s = text_.substr(from, to - from);
  auto has_ci = [&](std::string_view needle) {
    if (s.size() < needle.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= s.size(); ++i) {
      if (ieq(s.substr(i, needle.size()), needle)) return true;
    }
    return false;
  };
  switch (kind) {
    case 1:
      return has_ci("</script>") || has_ci("</pre>") || has_ci("</style>") || has_ci("</textarea>");
    case 2:
      return s.find("-->") != std::string_view::npos;
    case 3:
      return s.find("?>") != std::string_view::npos;
    case 4:
      return s.find('>') != std::string_view::npos;
    case 5:
      return s.find("]]>") != std::string_view::npos;
    default:
      return false;
  }
}

// --- list markers ---------------------------------------------------------

bool Reader::parse_list_marker(Block* container, bool interrupts, Block& out, int& width) {
  std::size_t p = first_nonspace_;
  int c = peek(p);
  if (c == '*' || c == '-' || c == '+') {
    // The marker must be followed by white space or the end of the line; `-a` is text.
    if (!is_space_tab(peek(p + 1)) && p + 1 < line_end_) return false;
    // A bare marker cannot break into a paragraph. Without this, a line holding a lone `*` in
    // running text would become an empty item.
    if (interrupts) {
      std::size_t q = p + 1;
      while (q < line_end_ && is_space_tab(text_[q])) ++q;
      if (q >= line_end_) return false;
    }
    out.ordered = false;
    out.marker = static_cast<char>(c);
    width = 1;
    return true;
  }
  if (ascii_digit(c)) {
    std::size_t q = p;
    std::uint64_t num = 0;
    int digits = 0;
    // Reads up to ten digits to be able to refuse more than nine. The bound also keeps `num` far
    // from overflowing on a long run of digits.
    while (q < line_end_ && ascii_digit(text_[q]) && digits < 10) {
      num = num * 10 + static_cast<std::uint64_t>(text_[q] - '0');
      ++q;
      ++digits;
    }
    if (digits > 9) return false;
    int d = peek(q);
    if (d != '.' && d != ')') return false;
    if (!is_space_tab(peek(q + 1)) && q + 1 < line_end_) return false;
    if (interrupts) {
      // Only a list that starts at 1 may interrupt a paragraph, so a wrapped line such as `1986. A
      // good year` stays text.
      if (num != 1) return false;
      std::size_t r = q + 1;
      while (r < line_end_ && is_space_tab(text_[r])) ++r;
      if (r >= line_end_) return false;
    }
    out.ordered = true;
    out.marker = static_cast<char>(d);
    out.number = num;
    // The width covers the digits and the delimiter: 3 for `12.`.
    width = static_cast<int>(q + 1 - p);
    return true;
  }
  (void)container;
  return false;
}

// --- finalizing -------------------------------------------------------------

bool ends_with_blank(const Block* b) {
  // Iterative: the last child chain of lists and items.
  while (b) {
    if (b->last_line_blank) return true;
    // Goes down the last children of nested lists, so a blank line at the end of an inner list
    // counts for the outer item as well.
    if ((b->kind == BK::List || b->kind == BK::Item) && !b->children.empty()) {
      b = b->children.back();
    } else {
      return false;
    }
  }
  return false;
}

// Link label at s[i] == '['; returns index past ']' or npos.
std::size_t scan_label(std::string_view s, std::size_t i) {
  if (i >= s.size() || s[i] != '[') return std::string_view::npos;
  std::size_t j = i + 1;
  bool nonblank = false;
  // Allows 999 bytes between the brackets. The bound also stops a text full of unmatched `[` from
  // being searched to its end each time.
  while (j < s.size() && j - i <= 1000) {
    char c = s[j];
    if (c == '\\' && j + 1 < s.size() && ascii_punct(static_cast<unsigned char>(s[j + 1]))) {
      j += 2;
      nonblank = true;
      continue;
    }
    // An unescaped `[` ends the attempt, and a label of white space alone is refused at the
    // closing bracket. For `[a]` the result is 3, the index behind the bracket.
    if (c == '[') return std::string_view::npos;
    if (c == ']') return nonblank && j - i - 1 <= 999 ? j + 1 : std::string_view::npos;
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r')) nonblank = true;
    ++j;
  }
  return std::string_view::npos;
}

}  // namespace

// Scans a link destination at s[i]; sets `out` (decoded) and returns the
// index past it, or npos.
std::size_t scan_destination(std::string_view s, std::size_t i, std::string& out) {
  // The form in angle brackets may hold spaces and may be empty, but must end on its own line. The
  // bare form below ends at white space or a control character and must not be empty.
  if (i < s.size() && s[i] == '<') {
    std::size_t j = i + 1;
    while (j < s.size()) {
      char c = s[j];
      if (c == '\\' && j + 1 < s.size() && ascii_punct(static_cast<unsigned char>(s[j + 1]))) {
        j += 2;
        continue;
      }
      if (c == '\n' || c == '\r' || c == '<') return std::string_view::npos;
      if (c == '>') {
        out = unescape(s.substr(i + 1, j - i - 1), true);
        return j + 1;
      }
      ++j;
    }
    return std::string_view::npos;
  }
  std::size_t j = i;
  int parens = 0;
  while (j < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[j]);
    if (c == '\\' && j + 1 < s.size() && ascii_punct(static_cast<unsigned char>(s[j + 1]))) {
      j += 2;
      continue;
    }
    if (c <= 0x20 || c == 0x7f) break;
    // Parentheses must balance, with at most 32 open at once. A `)` with none open ends the
    // destination without being part of it: `a(b)c)` gives `a(b)c` and leaves the last one for the
    // caller. `out` is set on success alone.
    if (c == '(') {
      if (++parens > 32) return std::string_view::npos;
    } else if (c == ')') {
      if (parens == 0) break;
      --parens;
    }
    ++j;
  }
  if (j == i || parens != 0) return std::string_view::npos;
  out = unescape(s.substr(i, j - i), true);
  return j;
}

// Scans a link title at s[i] ('"', '\'' or '('); returns the index past it
// or npos.
std::size_t scan_title(std::string_view s, std::size_t i, std::string& out) {
  if (i >= s.size()) return std::string_view::npos;
  char open = s[i];
  char close = open == '(' ? ')' : open;
  if (open != '"' && open != '\'' && open != '(') return std::string_view::npos;
  std::size_t j = i + 1;
  while (j < s.size()) {
    char c = s[j];
    if (c == '\\' && j + 1 < s.size() && ascii_punct(static_cast<unsigned char>(s[j + 1]))) {
      j += 2;
      continue;
    }
    if (c == close) {
      out = unescape(s.substr(i + 1, j - i - 1), true);
      return j + 1;
    }
    // A title in parentheses may not hold an unescaped `(`. In the quoted forms that character is
    // ordinary text.
    if (open == '(' && c == '(') return std::string_view::npos;
    if (c == '\n' && j + 1 < s.size()) {
      // A blank line ends the title.
      std::size_t k = j + 1;
      while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
      if (k < s.size() && s[k] == '\n') return std::string_view::npos;
    }
    ++j;
  }
  return std::string_view::npos;
}

// Reads link reference definitions from the start of a paragraph; returns
// how many of its lines they took.
std::size_t Reader::read_definitions(Block* p) {
  // Looks at the text of a closing paragraph, its lines joined into one Content, and takes
  // definitions from its start for as long as they parse. The first one that does not parse ends
  // the loop; those before it stand. The first test keeps the cost away from ordinary paragraphs.
  if (!o_.definition || p->lines.empty() || text_[p->lines[0].start] != '[') return 0;
  Content c;
  for (const LineRange& l : p->lines) c.add_line(text_, l.start, l.end);
  std::string_view s = c.bytes;
  std::size_t pos = 0;
  std::size_t taken_to = 0;  // content index of the first line not taken
  auto line_of = [&](std::size_t idx) {
    // Finds the last piece that starts at or before `idx`. The result serves as an index into the
    // paragraph's lines, so it rests on there being one piece per line, in order.
    auto it = std::upper_bound(c.pieces.begin(), c.pieces.end(), idx,
                               [](std::size_t v, const Piece& q) { return v < q.content; });
    return static_cast<std::size_t>(it - c.pieces.begin()) - 1;
  };
  auto skip_ws_nl = [&](std::size_t& k, bool& newline) {
    newline = false;
    while (k < s.size()) {
      if (s[k] == ' ' || s[k] == '\t') {
        // Takes at most one line break, so the destination or the title may stand on the next line
        // but not further down.
        ++k;
      } else if (s[k] == '\n' && !newline) {
        newline = true;
        ++k;
      } else {
        break;
      }
    }
  };
  std::size_t lines_taken = 0;
  while (pos < s.size() && s[pos] == '[') {
    std::size_t le = scan_label(s, pos);
    if (le == std::string_view::npos || le >= s.size() || s[le] != ':') break;
    // `le` is behind the bracket, so the label is two shorter than the distance: in `[a]: /u`,
    // `pos` is 0 and `le` is 3, which leaves one character, `a`.
    std::string_view label = s.substr(pos + 1, le - pos - 2);
    // With footnotes on, `[^a]:` is not taken as a link definition.
    if (label.starts_with("^") && o_.gfm_footnote_definition) break;
    std::size_t k = le + 1;
    bool nl = false;
    skip_ws_nl(k, nl);
    std::string url;
    std::size_t de = scan_destination(s, k, url);
    if (de == std::string_view::npos) break;
    if (de == k) break;
    std::size_t end = de;
    std::optional<std::string> title;
    std::size_t t = de;
    bool nl2 = false;
    skip_ws_nl(t, nl2);
    bool title_ok = false;
    // A title counts only with white space before it and nothing but white space after it on its
    // line. Otherwise `title_ok` stays false and the definition is judged without it.
    if (t > de && t < s.size()) {
      std::string tv;
      std::size_t te = scan_title(s, t, tv);
      if (te != std::string_view::npos) {
        std::size_t r = te;
        while (r < s.size() && (s[r] == ' ' || s[r] == '\t')) ++r;
        if (r >= s.size() || s[r] == '\n') {
          title = std::move(tv);
          end = te;
          title_ok = true;
        }
      }
    }
    // Without a title the destination must end its line. For `[a]: /u` followed by a line `"t" x`,
    // the definition holds without a title and the second line stays in the paragraph. With both
    // on one line there is no definition at all.
    if (!title_ok) {
      std::size_t r = de;
      while (r < s.size() && (s[r] == ' ' || s[r] == '\t')) ++r;
      if (r < s.size() && s[r] != '\n') break;
    }
    // The definition takes its lines whole.
    std::size_t r = end;
    while (r < s.size() && s[r] != '\n') ++r;
    std::string id = normalize_label(label);
    Block* d = make(BK::Definition, c.source_of(pos));
    d->end = c.source_end(end);
    d->start_line_start = p->start_line_start;
    d->ex().label = std::string(label);
    d->ex().identifier = id;
    d->ex().url = std::move(url);
    d->ex().title = std::move(title);
    d->parent = p->parent;
    d->open = false;
    // Placed before the paragraph in its parent.
    auto& sib = p->parent->children;
    auto it = std::find(sib.rbegin(), sib.rend(), p);  // the paragraph is one of the last
    // The base of a reverse iterator is one past the element found, so one less is the paragraph
    // itself. Inserting right before it each time keeps several definitions in the order of the
    // text.
    sib.insert(it.base() - 1, d);
    defs_.links.push_back(id);
    pos = r < s.size() ? r + 1 : s.size();
    taken_to = pos;
    lines_taken = taken_to >= s.size() ? p->lines.size() : line_of(taken_to);
  }
  return lines_taken;
}

// Called when a paragraph ends and also before it becomes a setext heading, since the definitions
// must be out of the way in both cases. What is left starts at its first remaining line; with
// nothing left the paragraph is marked removed.
void Reader::close_paragraph(Block* p) {
  std::size_t taken = read_definitions(p);
  if (taken > 0) {
    p->lines.erase(p->lines.begin(), p->lines.begin() + static_cast<std::ptrdiff_t>(taken));
    if (p->lines.empty()) {
      p->removed = true;
    } else {
      p->start = p->lines[0].start;
    }
  }
}

Block* Reader::finalize(Block* b) {
  Block* parent = b->parent;
  // A block that is already closed simply gives its parent, so the loops that climb from the tip
  // can pass through blocks closed earlier, such as a setext heading.
  if (!b->open) return parent;
  b->open = false;
  switch (b->kind) {
    case BK::Paragraph: {
      close_paragraph(b);
      if (!b->lines.empty()) {
        // Trailing white space of the last line is not content.
        LineRange& last = b->lines.back();
        while (last.end > last.start && is_space_tab(text_[last.end - 1])) --last.end;
        b->end = last.end;
      }
      break;
    }
    case BK::Indented: {
      // Blank lines at the end of indented code are dropped, while those between code lines stay.
      // They were added because a blank line could still have been followed by more code.
      while (!b->lines.empty()) {
        const LineRange& l = b->lines.back();
        bool blank = true;
        for (std::size_t i = l.start; i < l.end; ++i) {
          if (!is_space_tab(text_[i])) blank = false;
        }
        if (!blank) break;
        b->lines.pop_back();
      }
      if (!b->lines.empty()) b->end = b->lines.back().end;
      break;
    }
    case BK::List: {
      // `- a`, a blank line and `- b` make the list spread but neither item, as the blank stands
      // between items. `- a`, a blank line and an indented `b` make the item spread, since the
      // blank stands between two of its own blocks, and the list follows. A blank after the last
      // block of the last item counts for nothing.
      bool spread = false;
      for (std::size_t i = 0; i < b->children.size(); ++i) {
        Block* item = b->children[i];
        bool last_item = i + 1 == b->children.size();
        if (ends_with_blank(item) && !last_item) spread = true;
        for (std::size_t j = 0; j < item->children.size(); ++j) {
          Block* sub = item->children[j];
          bool last_sub = last_item && j + 1 == item->children.size();
          if (ends_with_blank(sub) && !last_sub && j + 1 < item->children.size()) item->spread = true;
          if (ends_with_blank(sub) && !last_sub) spread = spread || j + 1 < item->children.size();
        }
        if (item->spread) spread = true;
      }
      b->spread = spread;
      if (!b->children.empty()) b->end = std::max(b->end, b->children.back()->end);
      break;
    }
    case BK::Item:
    case BK::BlockQuote:
    case BK::Footnote:
    case BK::Document: {
      // Children are closed before their parent, so the end of the last one is final here. Removed
      // paragraphs are passed over, as they have no text of their own left.
      for (auto it = b->children.rbegin(); it != b->children.rend(); ++it) {
        if (!(*it)->removed) {
          b->end = std::max(b->end, (*it)->end);
          break;
        }
      }
      break;
    }
    default:
      break;
  }
  if (parent) parent->end = std::max(parent->end, b->end);
  return parent;
}

// --- front matter -----------------------------------------------------------

void Reader::frontmatter() {
  // Front matter can stand only at the very start of the text. If no closing fence is found,
  // nothing is added and `resume_set_` stays false, so run reads the whole text from the top as
  // ordinary blocks.
  if (!o_.frontmatter || text_.size() < 3) return;
  char f = text_[0];
  if ((f != '-' && f != '+') || !text_.starts_with(f == '-' ? "---" : "+++")) return;
  auto fence_line = [&](std::size_t pos) {
    set_line(pos);
    if (line_end_ - line_start_ < 3) return false;
    for (std::size_t i = 0; i < 3; ++i) {
      if (text_[line_start_ + i] != f) return false;
    }
    // The fence is exactly three characters, with white space allowed after it: `----` is not one.
    for (std::size_t i = line_start_ + 3; i < line_end_; ++i) {
      if (!is_space_tab(text_[i])) return false;
    }
    return true;
  };
  if (!fence_line(0)) return;
  std::size_t content_start = line_next_;
  std::size_t pos = line_next_;
  while (pos < text_.size()) {
    std::size_t this_line = pos;
    if (fence_line(pos)) {
      Block* b = make(f == '-' ? BK::Yaml : BK::Toml, 0);
      b->start_line_start = 0;
      b->end = line_end_;
      b->open = false;
      b->parent = root_;
      // The value runs to the break before the closing fence.
      std::size_t vend = this_line;
      // Takes off one line break, of either one or two characters. With the closing fence directly
      // below the opening one there is no break to take, and the value is empty.
      if (vend > content_start) {
        if (text_[vend - 1] == '\n') --vend;
        if (vend > content_start && text_[vend - 1] == '\r') --vend;
      }
      b->ex().value = std::string(text_.substr(content_start, vend > content_start ? vend - content_start : 0));
      root_->children.push_back(b);
      resume_ = line_next_;
      resume_set_ = true;
      return;
    }
    pos = line_next_;
  }
}

// --- MDX flow: ESM, and lines of JSX tags and expressions ------------------

bool Reader::try_esm(Block*& container) {
  // Import and export lines count at the top level and at the first column alone. `container` must
  // be the document, so such a line inside a paragraph stays text.
  if (!o_.mdx_esm || container != root_ || first_nonspace_ != line_start_) return false;
  std::string_view rest = text_.substr(line_start_, line_end_ - line_start_);
  if (!(rest.starts_with("import ") || rest.starts_with("export "))) return false;
  std::size_t last_end = line_end_;
  std::size_t next = line_next_;
  auto is_blank = [&](std::size_t s, std::size_t e) {
    for (std::size_t i = s; i < e; ++i) {
      if (!is_space_tab(text_[i])) return false;
    }
    return true;
  };
  LineState saved = save();
  while (true) {
    // Lines up to the next blank one.
    while (next < text_.size()) {
      set_line(next);
      if (is_blank(line_start_, line_end_)) break;
      last_end = line_end_;
      next = line_next_;
    }
    // A blank line does not have to end the block, as code may hold blank lines. The hook is asked
    // about the text up to each one; while its answer is neither yes nor an error, the blank line
    // is taken in and reading goes on to the next.
    std::string_view value = text_.substr(saved.start, last_end - saved.start);
    HookVerdict v;
    if (h_.esm) v = h_.esm(value);
    // At the end of the text there is nothing more to add, so any answer but an error is accepted
    // here.
    if (v.answer == HookAnswer::Ok || next >= text_.size()) {
      if (v.answer == HookAnswer::Error) {
        Failure f;
        f.error.kind = static_cast<ErrorKind>(v.failure);
        f.error.offset = saved.start + std::min(v.offset, value.size());
        throw f;
      }
      // The look-ahead has moved the line state to a later line. It must be back before add_child,
      // which records the line the block starts on. Reading resumes at the blank line that ended
      // the block.
      restore(saved);
      Block* b = add_child(container, BK::Esm, line_start_);
      b->ex().value = std::string(value);
      b->end = last_end;
      resume_ = next;
      resume_set_ = true;
      container = b;
      return true;
    }
    if (v.answer == HookAnswer::Error) {
      Failure f;
      f.error.kind = static_cast<ErrorKind>(v.failure);
      f.error.offset = saved.start + std::min(v.offset, value.size());
      throw f;
    }
    // Not yet: take the blank line too and read on.
    set_line(next);
    next = line_next_;
  }
}

bool Reader::try_flow_items(Block*& container) {
  int c = peek(first_nonspace_);
  // Reads tags and expressions from the line until it is used up, and makes one block of each. If
  // other text stands among them nothing is kept, and the line goes on as the start or
  // continuation of a paragraph, where the inline phase deals with it.
  if (!((c == '<' && o_.mdx_jsx_flow) || (c == '{' && o_.mdx_expression_flow))) return false;
  // The containers a later line must continue to belong to this text.
  std::vector<Block*> chain;
  for (Block* b = container; b && b != root_; b = b->parent) {
    if (b->kind != BK::List) chain.push_back(b);
  }
  // Collected from the inside out and then turned round, because a line's prefixes must be taken
  // off from the outermost container inwards.
  std::reverse(chain.begin(), chain.end());
  LineState saved = save();
  Content text;
  text.add_line(text_, first_nonspace_, line_end_);
  std::size_t next = line_next_;
  std::size_t consumed = line_next_;
  bool left_container = false;  // a later line was not inside the containers
  // Called by the scanners when a tag or an expression is still open at the end of the text they
  // have. It supplies the next line with the container prefixes removed, by the same rules as
  // process_line, and refuses a line that is no longer inside the containers. The scanners thus do
  // not see a `>` that belongs to a quote.
  text.more = [&](Content& t) {
    if (next >= text_.size()) return false;
    set_line(next);
    // Set before the checks and cleared after them, so each early return leaves it true. The
    // handler below uses it to tell text that ran out from a container that ended.
    left_container = true;
    for (Block* b : chain) {
      find_first_nonspace();
      if (b->kind == BK::BlockQuote) {
        if (indent_ > max_indent_ || peek(first_nonspace_) != '>') return false;
        advance_to_first_nonspace();
        advance(1, false);
        if (is_space_tab(peek(offset_))) advance(1, true);
      } else if (b->kind == BK::Item) {
        if (indent_ >= b->marker_offset + b->padding) {
          advance(b->marker_offset + b->padding, true);
        } else if (!blank_) {
          return false;
        }
      } else if (b->kind == BK::Footnote) {
        if (indent_ >= 4) {
          advance(4, true);
        } else if (!blank_) {
          return false;
        }
      }
    }
    left_container = false;
    t.add_line(text_, std::min(offset_, line_end_), line_end_);
    next = line_next_;
    consumed = line_next_;
    return true;
  };
  struct Item {
    bool is_tag;
    Tag tag;
    std::string value;
    std::size_t start, end;
  };
  std::vector<Item> items;
  std::size_t i = 0;
  bool ok = false;
  try {
  while (true) {
    while (i < text.size() && is_space_tab(text.bytes[i])) ++i;
    if (i >= text.size() || text.bytes[i] == '\n') {
      // The line is used up. An empty list would mean that nothing was read, so it does not count
      // as success.
      ok = !items.empty();
      break;
    }
    char ch = text.bytes[i];
    if (ch == '<' && o_.mdx_jsx_flow) {
      Tag tag = scan_tag(text, i, h_);
      Item it{true, std::move(tag), {}, 0, 0};
      it.start = text.source_of(i);
      it.end = text.source_end(it.tag.end);
      i = it.tag.end;
      items.push_back(std::move(it));
    } else if (ch == '{' && o_.mdx_expression_flow) {
      std::string value;
      std::size_t e = scan_expression(text, i, ExpressionKind::Body, h_, value);
      Item it{false, {}, std::move(value), text.source_of(i), text.source_end(e)};
      i = e;
      items.push_back(std::move(it));
    } else {
      break;
    }
  }
  } catch (Failure& f) {
    // Ended by a line outside the block quote or list item, not by the text.
    if (left_container && (f.error.kind == ErrorKind::EndOfFileInTag || f.error.kind == ErrorKind::OpenExpression)) {
      bool tag = f.error.kind == ErrorKind::EndOfFileInTag;
      fail(ErrorKind::Other, text.source_of(i),
           std::string(tag ? "the tag" : "the expression") +
               " goes on past the end of its block quote or list item: keep its lines inside it");
    }
    throw;
  }
  // The scanners may have moved the line state ahead through `more`. add_child needs the line on
  // which the items began.
  restore(saved);
  if (!ok) return false;
  for (std::size_t k = 0; k < items.size(); ++k) {
    Item& it = items[k];
    Block* b = add_child(container, it.is_tag ? BK::JsxTag : BK::FlowExpr, it.start);
    b->end = it.end;
    if (it.is_tag) {
      b->ex().tag = std::move(it.tag);
    } else {
      b->ex().value = std::move(it.value);
    }
    if (k + 1 < items.size()) b->open = false;
    container = b;
  }
  // Without further lines, run goes on with the next line by itself. When the items took more
  // lines, it must jump past them or they would be read twice.
  if (text.pieces.size() > 1) {
    resume_ = consumed;
    resume_set_ = true;
  }
  offset_ = line_end_;
  return true;
}

// --- GFM tables -------------------------------------------------------------

namespace {

// The cells of one row: source ranges, trimmed; escaped pipes do not split.
std::vector<std::pair<std::size_t, std::size_t>> split_row(std::string_view text, std::size_t s, std::size_t e,
                                                           std::size_t& pipes) {
  std::vector<std::pair<std::size_t, std::size_t>> cells;
  pipes = 0;
  while (s < e && is_space_tab(text[s])) ++s;
  while (e > s && is_space_tab(text[e - 1])) --e;
  // An outer pipe at either end is a border, not a divider, so it makes no cell but is counted. `|
  // a | b\|c |` gives two cells, `a` and `b\|c`, with `pipes` at 3.
  if (s < e && text[s] == '|') {
    ++s;
    ++pipes;
  }
  bool trailing = false;
  if (e > s && text[e - 1] == '|' && !(e - 1 > s && text[e - 2] == '\\')) {
    --e;
    trailing = true;
    ++pipes;
  }
  std::size_t cell = s;
  for (std::size_t i = s; i < e; ++i) {
    // The character after a backslash is stepped over, so an escaped pipe stays inside its cell.
    // The backslash itself remains in the range.
    if (text[i] == '\\' && i + 1 < e) {
      ++i;
      continue;
    }
    if (text[i] == '|') {
      cells.emplace_back(cell, i);
      ++pipes;
      cell = i + 1;
    }
  }
  if (cell < e || !trailing || cells.empty()) cells.emplace_back(cell, e);
  for (auto& [a, b] : cells) {
    while (a < b && is_space_tab(text[a])) ++a;
    while (b > a && is_space_tab(text[b - 1])) --b;
  }
  return cells;
}

}  // namespace

bool Reader::try_table(Block*& container) {
  // Runs on a possible delimiter row under an open paragraph, whose last line is then the header.
  // Both rows are checked in full before anything is changed, so a false return leaves the
  // paragraph as it was.
  if (!o_.gfm_table || container->kind != BK::Paragraph || container->lines.empty()) return false;
  std::size_t pipes = 0;
  auto delim = split_row(text_, first_nonspace_, line_end_, pipes);
  std::vector<std::string> align;
  for (auto [a, b] : delim) {
    if (a >= b) return false;
    bool left = text_[a] == ':';
    bool right = b - a >= 1 && text_[b - 1] == ':';
    // Takes the colons off the ends; what remains must be dashes, at least one. `:--:` means
    // center. A lone `:` is both left and right, nothing remains, and it is refused.
    std::size_t x = a + (left ? 1 : 0);
    std::size_t y = b - (right && b - 1 > a ? 1 : 0);
    if (x >= y) return false;
    for (std::size_t i = x; i < y; ++i) {
      if (text_[i] != '-') return false;
    }
    align.push_back(left && right ? "center" : left ? "left" : right ? "right" : "");
  }
  const LineRange header = container->lines.back();
  std::size_t hpipes = 0;
  auto head = split_row(text_, header.start, header.end, hpipes);
  // The column counts must agree, and a pipe is needed in at least one of the rows; otherwise one
  // line of words over a line of dashes would become a table with a single column.
  if (head.size() != delim.size() || (pipes == 0 && hpipes == 0)) return false;
  // The header is the paragraph's last line; the lines before stay a paragraph.
  Block* para = container;
  Block* parent = para->parent;
  para->lines.pop_back();
  // With no line left the paragraph is removed, not finalized, since it has no text to trim.
  // Earlier lines stay a paragraph before the table and may still give up definitions when it
  // closes.
  if (para->lines.empty()) {
    para->removed = true;
    para->open = false;
  } else {
    finalize(para);
  }
  Block* t = make(BK::Table, header.start);
  t->parent = parent;
  t->depth = parent->depth;
  parent->children.push_back(t);
  t->ex().align = std::move(align);
  TableRow row;
  row.start = header.start;
  row.end = header.end;
  row.cells = std::move(head);
  t->ex().rows.push_back(std::move(row));
  t->end = line_end_;
  while (t->end > first_nonspace_ && is_space_tab(text_[t->end - 1])) --t->end;
  // The paragraph is closed by now, so the table takes its place as the tip and the rows that
  // follow go to it.
  if (tip_ == para) tip_ = t;
  container = t;
  offset_ = line_end_;
  return true;
}

// --- one line ---------------------------------------------------------------

void Reader::process_line() {
  // Handles one line in three steps. The first loop goes down the open blocks and takes off the
  // prefix of each one the line continues. The second opens the new blocks the line starts, from
  // the outside in. add_text then closes what was left behind and puts the rest of the line in
  // place. Blocks that do not match stay open until then, as the line may still belong to their
  // paragraph.
  bool all_matched = true;
  Block* container = root_;
  while (!container->children.empty() && container->children.back()->open) {
    Block* child = container->children.back();
    find_first_nonspace();
    bool matched = true;
    switch (child->kind) {
      case BK::BlockQuote:
        // One space after the `>` belongs to the marker; further ones are indentation of the
        // content.
        if (indent_ <= max_indent_ && peek(first_nonspace_) == '>') {
          advance_to_first_nonspace();
          advance(1, false);
          if (is_space_tab(peek(offset_))) advance(1, true);
        } else {
          matched = false;
        }
        break;
      case BK::Item:
        if (indent_ >= child->marker_offset + child->padding) {
          // A blank line keeps the item open if it has content. An item whose marker line was
          // empty is ended by a blank line right after it.
          advance(child->marker_offset + child->padding, true);
        } else if (blank_ && !child->children.empty()) {
          advance_to_first_nonspace();
        } else {
          matched = false;
        }
        break;
      case BK::Footnote:
        if (indent_ >= 4) {
          advance(4, true);
        } else if (blank_) {
          advance_to_first_nonspace();
        } else {
          matched = false;
        }
        break;
      case BK::Fenced: {
        if (indent_ <= max_indent_ && peek(first_nonspace_) == child->fence_char) {
          std::size_t p = first_nonspace_;
          while (p < line_end_ && text_[p] == child->fence_char) ++p;
          std::size_t run = p - first_nonspace_;
          std::size_t q = p;
          while (q < line_end_ && is_space_tab(text_[q])) ++q;
          // A closing fence has the same character, is at least as long as the opening one and has
          // nothing but white space behind it. The line is then done: returning here keeps the
          // fence out of the code.
          if (run >= static_cast<std::size_t>(child->fence_len) && q >= line_end_) {
            child->end = p;
            finalize(child);
            tip_ = child->parent;
            return;
          }
        }
        // Content loses as many leading spaces as the opening fence had, if it has them. Under a
        // fence indented by 2, a line with 3 spaces keeps 1.
        int skip = child->fence_indent;
        while (skip > 0 && offset_ < line_end_ && text_[offset_] == ' ') {
          advance(1, true);
          --skip;
        }
        break;
      }
      case BK::Indented:
        if (indent_ >= 4) {
          advance(4, true);
        } else if (blank_) {
          advance_to_first_nonspace();
        } else {
          matched = false;
        }
        break;
      case BK::Html:
        if ((child->html_kind == 6 || child->html_kind == 7) && blank_) matched = false;
        break;
      case BK::Paragraph:
      case BK::Table:
        // A non-blank line matches for now. The second loop may still find that it starts another
        // block, and then add_child closes the paragraph or table.
        if (blank_) matched = false;
        break;
      // A list matches whatever the line. Whether it goes on is settled by its last item and by
      // the next marker.
      case BK::List:
        break;
      // The kinds left here, such as headings, breaks and tags, take no later line.
      default:
        matched = false;
        break;
    }
    if (!matched) {
      all_matched = false;
      break;
    }
    container = child;
  }
  Block* last_matched = container;

  // With a paragraph at the tip, a deeply indented line continues it and does not start code. Once
  // the line has opened a container of its own, this no longer holds.
  bool maybe_lazy = tip_->kind == BK::Paragraph;
  while (container->kind != BK::Fenced && container->kind != BK::Indented && container->kind != BK::Html) {
    find_first_nonspace();
    bool indented = indent_ > max_indent_;
    int c = peek(first_nonspace_);
    bool in_para = container->kind == BK::Paragraph;
    if (!indented && c == '>' && o_.block_quote) {
      std::size_t at = first_nonspace_;
      advance_to_first_nonspace();
      advance(1, false);
      if (is_space_tab(peek(offset_))) advance(1, true);
      container = add_child(container, BK::BlockQuote, at);
      container->end = at + 1;
    } else if (!indented && c == '#' && o_.heading_atx) {
      std::size_t p = first_nonspace_;
      int level = 0;
      // Counts up to seven, so that a run of seven can be told from six and refused. `#a` is
      // refused as well, because white space or the end of the line must follow the run.
      while (p < line_end_ && text_[p] == '#' && level < 7) {
        ++p;
        ++level;
      }
      if (level > 6 || !(p >= line_end_ || is_space_tab(text_[p]))) break;
      std::size_t at = first_nonspace_;
      container = add_child(container, BK::Heading, at);
      container->level = level;
      // Content: trimmed, the closing run of "#" left out.
      std::size_t s = p;
      while (s < line_end_ && is_space_tab(text_[s])) ++s;
      std::size_t e = line_end_;
      while (e > s && is_space_tab(text_[e - 1])) --e;
      std::size_t full_end = e;
      // In `# a ##` the run at the end has a space before it, so the content is `a`. In `# a#` it
      // touches the text and stays part of it. If nothing but the run is there, the heading is
      // empty.
      std::size_t h = e;
      while (h > s && text_[h - 1] == '#') --h;
      if (h == s) {
        e = s;
      } else if (h < e && is_space_tab(text_[h - 1])) {
        e = h;
        while (e > s && is_space_tab(text_[e - 1])) --e;
      }
      container->lines.push_back({s, e, 0});
      container->end = full_end > at ? full_end : p;
      offset_ = line_end_;
      break;
    } else if (!indented && (c == '`' || c == '~') && o_.code_fenced && fence_at(c)) {
      std::size_t p = first_nonspace_;
      while (p < line_end_ && text_[p] == c) ++p;
      std::size_t run = p - first_nonspace_;
      std::string_view info = text_.substr(p, line_end_ - p);
      std::size_t at = first_nonspace_;
      // Taken after the container prefixes, so it holds the indentation inside the container.
      // Later lines lose at most this many spaces.
      int fence_indent = first_nonspace_column_ - column_;
      container = add_child(container, BK::Fenced, at);
      container->fence_char = static_cast<char>(c);
      container->fence_len = static_cast<int>(run);
      container->fence_indent = fence_indent;
      std::size_t a = 0, b = info.size();
      while (a < b && is_space_tab(info[a])) ++a;
      while (b > a && is_space_tab(info[b - 1])) --b;
      container->ex().info = unescape(info.substr(a, b - a), true);
      container->end = line_end_;
      offset_ = line_end_;
      break;
    } else {
      if (!indented && c == '<' && o_.html_flow) {
        int kind = html_start_kind(first_nonspace_, in_para);
        if (kind > 0) {
          container = add_child(container, BK::Html, first_nonspace_);
          container->html_kind = kind;
          break;
        }
      }
      // Tested before thematic breaks and lists, so `---` under a paragraph makes a heading. All
      // open blocks must match: under `> a`, an unquoted `===` does not reach into the quote to
      // turn its text into a heading.
      if (!indented && in_para && all_matched && o_.heading_setext && (c == '=' || c == '-')) {
        std::size_t p = first_nonspace_;
        while (p < line_end_ && text_[p] == c) ++p;
        std::size_t q = p;
        while (q < line_end_ && is_space_tab(text_[q])) ++q;
        if (q >= line_end_) {
          // The paragraph gives up its definitions first, and only what remains becomes the
          // heading. The kind changes before finalize, so that finalize does not look for
          // definitions a second time.
          close_paragraph(container);
          if (!container->removed) {
            container->kind = BK::Heading;
            container->level = c == '=' ? 1 : 2;
            container->end = p;
            Block* parent = finalize(container);
            (void)parent;
            container->open = false;
            offset_ = line_end_;
            break;
          }
          // All definitions: the line starts a paragraph of its own.
          container->open = false;
          container = container->parent;
          break;
        }
      }
      // Comes before the list test, so `* * *` is a break and not three nested items. The
      // characters must be all the same, with white space allowed between them.
      if (!indented && !(in_para && !all_matched) && o_.thematic_break && (c == '*' || c == '-' || c == '_')) {
        int count = 0;
        bool ok = true;
        for (std::size_t p = first_nonspace_; p < line_end_; ++p) {
          char d = text_[p];
          if (d == c) {
            ++count;
          } else if (!is_space_tab(d)) {
            ok = false;
            break;
          }
        }
        if (ok && count >= 3) {
          container = add_child(container, BK::Thematic, first_nonspace_);
          std::size_t e = line_end_;
          while (e > first_nonspace_ && is_space_tab(text_[e - 1])) --e;
          container->end = e;
          offset_ = line_end_;
          break;
        }
      }
      if (!indented && o_.gfm_footnote_definition && !in_para && c == '[' && peek(first_nonspace_ + 1) == '^') {
        std::string_view rest = text_.substr(first_nonspace_, line_end_ - first_nonspace_);
        std::size_t le = scan_label(rest, 0);
        // In `[^a]:` the label ends at 4, which leaves one character for the name. The test for
        // more than 3 refuses `[^]`, whose name would be empty.
        if (le != std::string_view::npos && le > 3 && le < rest.size() && rest[le] == ':') {
          std::string_view label = rest.substr(2, le - 3);
          bool ok = label.find_first_of(" \t") == std::string_view::npos;
          if (ok) {
            std::size_t at = first_nonspace_;
            container = add_child(container, BK::Footnote, at);
            container->ex().label = std::string(label);
            container->ex().identifier = normalize_label(label);
            defs_.footnotes.push_back(container->ex().identifier);
            container->end = at + le + 1;
            advance_to_first_nonspace();
            advance(static_cast<int>(le + 1), false);
            find_first_nonspace();
            advance_to_first_nonspace();
            maybe_lazy = false;
            // Goes round again behind the marker, so that a heading, list or quote can start on
            // the same line inside the footnote.
            continue;
          }
        }
      }
      if (!indented && o_.list_item && (c == '*' || c == '-' || c == '+' || ascii_digit(c))) {
        Block data;
        int width = 0;
        if (parse_list_marker(container, in_para, data, width)) {
          std::size_t at = first_nonspace_;
          int marker_offset = indent_;
          advance_to_first_nonspace();
          advance(width, false);
          // Padding: the spaces after the marker, 1 to 4.
          int spaces = 0;
          while (spaces <= 5 && is_space_tab(peek(offset_ + static_cast<std::size_t>(spaces)))) ++spaces;
          // With `-   x` the three spaces belong to the marker and the padding is 4. With five or
          // more, just one belongs to it: after `-` and six spaces the padding is 2, and the
          // remaining five columns are enough for indented code. An item with nothing after its
          // marker gets the width plus 1 too.
          int padding;
          if (spaces >= 5 || spaces < 1 || offset_ >= line_end_) {
            padding = width + 1;
            if (spaces > 0) advance(1, true);
          } else {
            advance(spaces, true);
            padding = width + spaces;
          }
          // Another bullet or delimiter starts a new list, so `- a` followed by `+ b` gives two.
          // The number is taken from the item that opens the list; those of later items are not
          // kept.
          if (container->kind != BK::List || container->ordered != data.ordered || container->marker != data.marker) {
            container = add_child(container, BK::List, at);
            container->ordered = data.ordered;
            container->marker = data.marker;
            container->number = data.number;
          }
          container = add_child(container, BK::Item, at);
          container->ordered = data.ordered;
          container->marker = data.marker;
          container->marker_offset = marker_offset;
          container->padding = padding;
          container->end = at + static_cast<std::size_t>(width);
          maybe_lazy = false;
          continue;
        }
      }
      // A blank line does not start indented code, nor does a line that may continue a paragraph.
      if (indented && !maybe_lazy && !blank_ && o_.code_indented) {
        std::size_t at = offset_;
        advance(4, true);
        container = add_child(container, BK::Indented, at);
        break;
      }
      if (!indented && (c == 'i' || c == 'e')) {
        if (try_esm(container)) break;
      }
      if (!indented && (c == '<' || c == '{') && !(in_para && !all_matched)) {
        if (try_flow_items(container)) break;
      }
      if (!indented && in_para && all_matched && (c == '|' || c == '-' || c == ':')) {
        if (try_table(container)) {
          tip_ = container;
          // Returns without add_text, because the delimiter row has been used and must not be
          // added as a row of the table.
          return;
        }
      }
      break;
    }
    if (container->kind == BK::Fenced || container->kind == BK::Indented || container->kind == BK::Html) break;
    maybe_lazy = false;
  }
  add_text(container, last_matched);
}

void Reader::add_text(Block* container, Block* last_matched) {
  find_first_nonspace();
  // A blank line also marks the block just before it, so that finalize can see a gap between two
  // blocks of one item.
  if (blank_ && !container->children.empty()) container->children.back()->last_line_blank = true;
  // The listed kinds do not count a blank line as a gap after them. Nor does an item whose own
  // marker line has nothing else on it, as that line merely looks blank once the marker is taken
  // off.
  container->last_line_blank = blank_ && container->kind != BK::BlockQuote && container->kind != BK::Heading &&
                               container->kind != BK::Thematic && container->kind != BK::Fenced &&
                               container->kind != BK::JsxTag && container->kind != BK::FlowExpr &&
                               container->kind != BK::Esm && container->kind != BK::Table &&
                               !(container->kind == BK::Item && container->children.empty() &&
                                 container->start_line_start == line_start_);
  // A new line makes earlier blank lines of the containers around it irrelevant, so their marks
  // are cleared.
  for (Block* t = container; t->parent; t = t->parent) t->parent->last_line_blank = false;

  // The line matched fewer blocks than are open and started none itself. After `> a`, a plain `b`
  // thus still joins the paragraph in the quote. No block is closed in this case, and the tip
  // stays where it is.
  if (tip_ != last_matched && container == last_matched && !blank_ && tip_->kind == BK::Paragraph) {
    // A lazy continuation line.
    std::size_t s = first_nonspace_;
    tip_->lines.push_back({s, line_end_, 0});
    tip_->end = line_end_;
    for (Block* t = tip_->parent; t; t = t->parent) t->end = std::max(t->end, line_end_);
    return;
  }
  while (tip_ && tip_ != last_matched) tip_ = finalize(tip_);
  // The loop above closes the blocks this line did not continue, from the tip upwards. It had to
  // wait until a lazy line was ruled out.
  switch (container->kind) {
    case BK::Fenced:
    case BK::Indented: {
      if (container->start_line_start == line_start_ && container->kind == BK::Fenced) break;  // the fence line
      std::uint8_t pad = 0;
      if (partial_tab_) pad = static_cast<std::uint8_t>(4 - (column_ % 4));
      container->lines.push_back({std::min(offset_, line_end_), line_end_, pad});
      container->end = std::max(container->end, line_end_);
      break;
    }
    case BK::Html: {
      // The first line starts at the tag; later lines start behind the container prefixes and keep
      // their indentation.
      std::size_t s = container->start_line_start == line_start_ ? container->start : std::min(offset_, line_end_);
      container->lines.push_back({s, line_end_, 0});
      // Blank lines do not move the end, so those at the end of a block that runs to the end of
      // its container are left out.
      if (!blank_) container->end = line_end_;
      // Tested on the opening line as well. The tip moves to the parent at once, so the next line
      // starts afresh even without a blank line between.
      if (html_end(container->html_kind, s, line_end_)) {
        finalize(container);
        tip_ = container->parent;
        return;
      }
      break;
    }
    case BK::Table: {
      if (container->start_line_start == line_start_ || blank_) break;
      std::size_t pipes = 0;
      TableRow row;
      row.start = first_nonspace_;
      row.end = line_end_;
      while (row.end > row.start && is_space_tab(text_[row.end - 1])) --row.end;
      row.cells = split_row(text_, first_nonspace_, line_end_, pipes);
      container->ex().rows.push_back(std::move(row));
      container->end = container->ex().rows.back().end;
      break;
    }
    // Leading white space is left out of paragraph lines. Trailing white space stays until
    // finalize trims the last line, as spaces before a line break can matter to the inline phase.
    case BK::Paragraph:
      if (!blank_) {
        container->lines.push_back({first_nonspace_, line_end_, 0});
        container->end = line_end_;
      }
      break;
    case BK::Heading:
    case BK::Thematic:
    case BK::Esm:
    case BK::FlowExpr:
    case BK::JsxTag:
      break;
    default:
      if (!blank_) {
        // Text directly in a container starts a paragraph. If the container is a list whose item
        // was just closed, add_child closes the list too and puts the paragraph beside it.
        container = add_child(container, BK::Paragraph, first_nonspace_);
        container->lines.push_back({first_nonspace_, line_end_, 0});
        container->end = line_end_;
      }
      break;
  }
  tip_ = container;
  // Ends are carried up to the root at once, since the ancestors stay open and may not be
  // finalized until much later.
  for (Block* t = container->parent; t; t = t->parent) t->end = std::max(t->end, container->end);
}

void Reader::close_all() {
  while (tip_) tip_ = finalize(tip_);
}

// --- the tree ---------------------------------------------------------------

std::vector<Node> Reader::inlines_of(const std::vector<LineRange>& lines, std::size_t depth, std::size_t first_skip) {
  // The lines are joined without their container prefixes, and each keeps its source position. The
  // inline phase can so read over a line break without meeting a `>` and still report offsets in
  // the source.
  Content c;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::size_t s = lines[i].start + (i == 0 ? first_skip : 0);
    std::size_t e = lines[i].end;
    if (s > e) s = e;
    c.add_line(text_, s, e);
  }
  return parse_inlines(c, o_, h_, defs_, depth, nodes_made_, flow_.open.empty() ? nullptr : &flow_);
}

namespace {

std::string code_value(std::string_view text, const std::vector<LineRange>& lines) {
  std::string v;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Joined with a line feed whatever break the source has, and with none after the last line.
    if (i > 0) v.push_back('\n');
    v.append(lines[i].pad, ' ');
    v.append(text.substr(lines[i].start, lines[i].end - lines[i].start));
  }
  return v;
}

Node jsx_element(const Tag& tag, std::size_t start, std::size_t end, bool flow) {
  Node n;
  n.type = flow ? "mdxJsxFlowElement" : "mdxJsxTextElement";
  n.start = start;
  n.end = end;
  n.name = tag.name;
  n.attributes = tag.attributes;
  return n;
}

}  // namespace

// The children of a container, with JSX opening and closing tags paired
// into elements.
void Reader::fold(const std::vector<Block*>& blocks, std::size_t depth, std::vector<Node>& out) {
  // Elements opened but not yet closed, innermost last. Tags are paired within one container's
  // children, so an element opened inside a quote must be closed inside it. Nodes go to the
  // innermost open element or, with none open, to `out`.
  struct Open {
    Node node;
    Block* tag;
  };
  std::vector<Open> stack;
  // Elements opened by the containers further out are below this mark. They must survive this
  // call, so the list is cut back to the mark, not cleared.
  std::size_t flow_base = flow_.open.size();
  auto sink = [&]() -> std::vector<Node>& { return stack.empty() ? out : stack.back().node.children; };
  for (Block* b : blocks) {
    if (b->removed) continue;
    if (b->kind != BK::JsxTag) {
      sink().push_back(to_tree(b, depth + stack.size()));
      continue;
    }
    const Tag& t = b->ex().tag;
    if (t.closing) {
      // Looks at this container's own stack alone. A closing tag here does not match an element
      // opened further out and is reported as closing nothing.
      if (stack.empty()) {
        Failure f;
        f.error.kind = ErrorKind::ClosingTagClosesNothing;
        f.error.offset = b->start + 1;  // the "/"
        f.error.closing = t.abbreviated();
        throw f;
      }
      const Tag& open = stack.back().tag->ex().tag;
      if (open.name != t.name) {
        Failure f;
        f.error.kind = ErrorKind::WrongClosingTag;
        f.error.offset = b->start;
        f.error.closing = t.abbreviated();
        f.error.tag = open.abbreviated();
        f.error.tag_offset = stack.back().tag->start;
        throw f;
      }
      // Moved out before the pop, because `sink` gives a different place afterwards: the finished
      // element belongs to the one that encloses it.
      Node done = std::move(stack.back().node);
      stack.pop_back();
      flow_.open.pop_back();
      done.end = b->end;
      sink().push_back(std::move(done));
      continue;
    }
    Node n = jsx_element(t, b->start, b->end, true);
    if (t.self_closing) {
      sink().push_back(std::move(n));
      continue;
    }
    // Elements add levels that the block phase did not count, so the limit is checked again here,
    // with the open elements added to the depth.
    if (depth + stack.size() + 1 > o_.max_nesting) {
      fail(ErrorKind::TooDeep, b->start, "elements nest deeper than " + std::to_string(o_.max_nesting) + " levels here");
    }
    stack.push_back(Open{std::move(n), b});
    flow_.open.emplace_back(t.name, b->start);
  }
  flow_.open.resize(flow_base);
  if (!stack.empty()) {
    Failure f;
    f.error.kind = ErrorKind::UnclosedTag;
    f.error.tag = stack.back().tag->ex().tag.abbreviated();
    f.error.tag_offset = stack.back().tag->start;
    f.error.offset = stack.back().tag->start;
    throw f;
  }
}

Node Reader::to_tree(Block* b, std::size_t depth) {
  // Checked on the way down, before the recursion goes deeper, so a deeply nested text ends in an
  // error and not in a stack overflow.
  if (depth > o_.max_nesting) {
    fail(ErrorKind::TooDeep, b->start, "the text nests deeper than " + std::to_string(o_.max_nesting) + " levels here");
  }
  count_node(nodes_made_, o_, b->start);
  Node n;
  n.start = b->start;
  n.end = std::max(b->end, b->start);
  switch (b->kind) {
    case BK::Document:
      n.type = "root";
      n.start = 0;
      // The root covers the whole text, with the white space before and after the blocks.
      n.end = text_.size();
      fold(b->children, depth + 1, n.children);
      break;
    case BK::BlockQuote:
      n.type = "blockquote";
      fold(b->children, depth + 1, n.children);
      break;
    case BK::Footnote:
      n.type = "footnoteDefinition";
      n.identifier = b->ex().identifier;
      n.label = b->ex().label;
      fold(b->children, depth + 1, n.children);
      break;
    case BK::List:
      n.type = "list";
      n.ordered = b->ordered;
      if (b->ordered) n.list_start = b->number;
      n.spread = b->spread;
      for (Block* item : b->children) {
        if (!item->removed) n.children.push_back(to_tree(item, depth + 1));
      }
      break;
    case BK::Item: {
      n.type = "listItem";
      n.spread = b->spread;
      // A task marker counts at the very start of the item's first paragraph. In `[x] done` the
      // range moves on by 4, so the inline phase sees `done` and `checked` is true. This has to
      // come before fold, which reads the paragraph.
      if (o_.gfm_task_list_item && !b->children.empty() && b->children.front()->kind == BK::Paragraph &&
          !b->children.front()->removed) {
        Block* p = b->children.front();
        LineRange& l = p->lines.front();
        std::string_view s = text_.substr(l.start, l.end - l.start);
        if (s.size() >= 4 && s[0] == '[' && (s[1] == ' ' || s[1] == 'x' || s[1] == 'X' || s[1] == '\t') && s[2] == ']' &&
            is_space_tab(s[3])) {
          std::size_t k = 3;
          while (k < s.size() && is_space_tab(s[k])) ++k;
          // A marker with no text after it stays literal text and leaves `checked` unset.
          if (k < s.size() || p->lines.size() > 1) {
            n.checked = s[1] == 'x' || s[1] == 'X';
            l.start += k;
            p->start = l.start;
          }
        }
      }
      fold(b->children, depth + 1, n.children);
      break;
    }
    case BK::Paragraph:
      n.type = "paragraph";
      n.children = inlines_of(b->lines, depth + 1);
      break;
    case BK::Heading:
      n.type = "heading";
      n.depth = static_cast<std::uint8_t>(b->level);
      n.children = inlines_of(b->lines, depth + 1);
      break;
    case BK::Thematic:
      n.type = "thematicBreak";
      break;
    case BK::Fenced: {
      n.type = "code";
      n.value = code_value(text_, b->lines);
      if (!b->ex().info.empty()) {
        // The first word is the language and the rest is the meta text: `js title=x` gives `js`
        // and `title=x`. The info string was trimmed earlier, so it does not start with a space.
        std::size_t sp = b->ex().info.find_first_of(" \t");
        n.lang = b->ex().info.substr(0, sp);
        if (sp != std::string::npos) {
          std::size_t m = b->ex().info.find_first_not_of(" \t", sp);
          if (m != std::string::npos) n.meta = b->ex().info.substr(m);
        }
      }
      break;
    }
    case BK::Indented:
      n.type = "code";
      n.value = code_value(text_, b->lines);
      break;
    case BK::Html: {
      n.type = "html";
      std::size_t e = b->end;
      n.value = std::string(text_.substr(b->start, e - b->start));
      // Blank lines of kinds 1-5 inside stay; trailing line breaks do not.
      while (!n.value->empty() && (n.value->back() == '\n' || n.value->back() == '\r')) n.value->pop_back();
      break;
    }
    case BK::Table: {
      n.type = "table";
      n.align = b->ex().align;
      for (const TableRow& r : b->ex().rows) {
        count_node(nodes_made_, o_, r.start);
        Node row;
        row.type = "tableRow";
        row.start = r.start;
        row.end = r.end;
        // Each row gets as many cells as the delimiter row has columns. Missing cells are added
        // empty at the end of the row, and surplus ones are left out.
        for (std::size_t i = 0; i < b->ex().align.size(); ++i) {
          count_node(nodes_made_, o_, r.start);
          Node cell;
          cell.type = "tableCell";
          if (i < r.cells.size()) {
            cell.start = r.cells[i].first;
            cell.end = r.cells[i].second;
            std::vector<LineRange> one{{r.cells[i].first, r.cells[i].second, 0}};
            // Three levels below the table: the row, the cell and its content.
            cell.children = inlines_of(one, depth + 3);
          } else {
            cell.start = cell.end = r.end;
          }
          row.children.push_back(std::move(cell));
        }
        n.children.push_back(std::move(row));
      }
      break;
    }
    case BK::Yaml:
      n.type = "yaml";
      n.value = b->ex().value;
      break;
    case BK::Toml:
      n.type = "toml";
      n.value = b->ex().value;
      break;
    case BK::Esm:
      n.type = "mdxjsEsm";
      n.value = b->ex().value;
      break;
    case BK::FlowExpr:
      n.type = "mdxFlowExpression";
      n.value = b->ex().value;
      break;
    case BK::Definition:
      n.type = "definition";
      n.url = b->ex().url;
      n.title = b->ex().title;
      n.identifier = b->ex().identifier;
      n.label = b->ex().label;
      break;
    case BK::JsxTag:
      n = jsx_element(b->ex().tag, b->start, b->end, true);
      break;
  }
  return n;
}

// Lines from offsets. Starts never go back in document order, so the
// search goes on from the line found last; a few steps forward cover most
// ends.
std::size_t Reader::line_from(std::size_t off, std::size_t& cursor) const {
  const std::vector<std::size_t>& ls = line_starts_;
  if (cursor >= ls.size() || ls[cursor] > off) {
    cursor = static_cast<std::size_t>(std::upper_bound(ls.begin(), ls.end(), off) - ls.begin()) - 1;
    return cursor + 1;
  }
  std::size_t k = cursor;
  for (int step = 0; step < 8; ++step) {
    if (k + 1 >= ls.size() || ls[k + 1] > off) return k + 1;
    ++k;
  }
  k = static_cast<std::size_t>(std::upper_bound(ls.begin() + static_cast<std::ptrdiff_t>(k), ls.end(), off) - ls.begin()) - 1;
  return k + 1;
}

void Reader::set_lines(Node& n, std::size_t& cursor) const {
  n.start_line = line_from(n.start, cursor);
  cursor = n.start_line - 1;
  // The end is looked up with a cursor of its own. The children start near the beginning of this
  // node, so moving the shared cursor to its end would force each of them back into a full search.
  std::size_t end_cursor = cursor;
  // The end is exclusive, so the last byte of the node decides its line. An empty node has no last
  // byte and uses its start.
  n.end_line = line_from(n.end > n.start ? n.end - 1 : n.start, end_cursor);
  if (n.end_line < n.start_line) n.end_line = n.start_line;
  for (Node& c : n.children) set_lines(c, cursor);
}

// Reads all blocks before making any node, because a reference may stand before its definition.
// The line numbers come last, as they need the finished offsets.
Node Reader::run() {
  flow_.source = text_;
  root_ = make(BK::Document, 0);
  root_->start_line_start = 0;
  tip_ = root_;
  std::size_t pos = 0;
  frontmatter();
  if (resume_set_) {
    pos = resume_;
    resume_set_ = false;
  }
  while (pos < text_.size()) {
    set_line(pos);
    resume_set_ = false;
    process_line();
    // A handler that took several lines says where to go on. The line below makes sure of
    // progress: an offset that does not lie past the start of the current line is ignored, so the
    // loop cannot stand still.
    pos = resume_set_ ? resume_ : line_next_;
    if (resume_set_ && resume_ <= line_start_) pos = line_next_;
  }
  close_all();
  // Complete and sorted before to_tree, which passes them to the inline phase with each text.
  std::sort(defs_.links.begin(), defs_.links.end());
  std::sort(defs_.footnotes.begin(), defs_.footnotes.end());
  Node tree = to_tree(root_, 0);
  line_starts_.push_back(0);
  for (std::size_t i = 0; i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      line_starts_.push_back(i + 1);
    } else if (text_[i] == '\r' && (i + 1 >= text_.size() || text_[i + 1] != '\n')) {
      line_starts_.push_back(i + 1);
    }
  }
  std::size_t cursor = 0;
  set_lines(tree, cursor);
  return tree;
}

}  // namespace detail

// Turns the exceptions thrown inside the reader into a result, so a bad text does not throw at the
// caller. On failure the tree keeps its default value and the error says where and what.
// Exceptions of other types, from a hook for instance, pass through.
ParseResult parse(std::string_view text, const Options& options, const Hooks& hooks) {
  ParseResult r;
  try {
    detail::Reader reader(text, options, hooks);
    r.tree = reader.run();
  } catch (detail::Failure& f) {
    r.error = std::move(f.error);
  } catch (const std::bad_alloc&) {
    r.error.kind = ErrorKind::Other;
    r.error.offset = 0;
    r.error.detail = "the text is too large to read";
  }
  return r;
}

}  // namespace rez::mdast
