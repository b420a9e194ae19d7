// The inline phase of the reader: code spans, emphasis and strike-through
// by the delimiter-run rules, links and images (inline, full, collapsed and
// shortcut references) with a bracket stack, autolinks and the GFM literal
// ones, raw HTML, escapes, character references, breaks, and the MDX text
// constructs (JSX tags and expressions). One pass over the text; nodes sit
// in a linked list so that wrapping a run of them is constant work.
#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include "ui/mdast/mdast.hpp"
#include "ui/mdast/reader.hpp"

namespace rez::mdast::detail {
namespace {

// Each kind but Text and Tag becomes one mdast node type in to_nodes(). Text pieces may be merged
// there, and Tag items are paired into elements.
enum class IK : std::uint8_t {
  Text,
  Code,
  Emphasis,
  Strong,
  Delete,
  Link,
  Image,
  LinkRef,
  ImageRef,
  FootRef,
  Break,
  Html,
  Tag,
  Expr,
};

// What links, references and tags carry besides a node's place.
struct Extra {
  // A link or image fills url and title, a reference or footnote call fills identifier and label,
  // and a JSX tag fills tag. The rest stays empty.
  std::string url;
  std::optional<std::string> title;
  std::string identifier;
  std::string label;
  Tag tag;
};

// Kept small: a text holds many of them.
struct In {
  // The int links are indexes into Inlines::nodes_ with -1 for none. first and last are the ends
  // of a child list, prev and next join siblings.
  IK kind = IK::Text;
  bool literal = false;  // a GFM literal autolink
  int first = -1, last = -1, prev = -1, next = -1;
  int extra = -1;  // index into the extras, for links, references and tags
  std::size_t start = 0;  // source offsets
  std::size_t end = 0;
  std::string value;
};

// One run of "*", "_" or "~" that may open or close a mark. prev and next index delims_, not
// nodes_. count shrinks as marks are used up, while orig keeps the first length for the
// multiple-of-three rule.
struct Delim {
  int node;
  int prev, next;
  char c;
  int count;
  int orig;
  bool can_open, can_close;
};

// An opening "[" or "![" waiting for its "]". delim_prev is the top of the delimiter stack when
// the bracket was met, so close_bracket() can resolve the emphasis inside the link and leave
// earlier delimiters alone.
struct Bracket {
  int node;
  bool image;
  bool active;
  std::size_t content;  // index just past "[" (or "![")
  int delim_prev;
};

bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The code point ending just before s[i] / starting at s[i], for the
// flanking rules; '\n' at the edges.
std::uint32_t cp_before(std::string_view s, std::size_t i) {
  // The edges of the text count as a line end, so a delimiter run at the very start has white
  // space before it.
  if (i == 0) return '\n';
  std::size_t k = i - 1;
  if (static_cast<unsigned char>(s[k]) < 0x80) return static_cast<unsigned char>(s[k]);
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && i - k < 4) --k;
  // The loop has stepped back over at most three continuation bytes to the lead byte. For "é" (C3
  // A9) len is 2 and cp is (3 << 6) | 0x29 = 0xE9. Bytes whose length and lead disagree yield 'a',
  // which the flanking rules treat as a letter.
  unsigned char b = static_cast<unsigned char>(s[k]);
  std::uint32_t cp = 0;
  std::size_t len = i - k;
  if (len == 2 && (b & 0xE0) == 0xC0) cp = b & 0x1F;
  else if (len == 3 && (b & 0xF0) == 0xE0) cp = b & 0x0F;
  else if (len == 4 && (b & 0xF8) == 0xF0) cp = b & 0x07;
  else return 'a';
  for (std::size_t j = k + 1; j < i; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
  return cp;
}

std::uint32_t cp_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return '\n';
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return b;
  std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  // A stray continuation byte or a sequence cut off by the end reads as a letter, so malformed
  // bytes count neither as white space nor as punctuation, and nothing past the view is read.
  if (len == 0 || i + len > s.size()) return 'a';
  std::uint32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
  return cp;
}

bool unicode_ws(std::uint32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool unicode_punct(std::uint32_t c) {
  // ASCII goes to the shared helper. Above it just the listed ranges count, so a letter such as
  // U+00E9 is not punctuation.
  if (c < 0x80) return ascii_punct(static_cast<int>(c));
  return (c >= 0xA1 && c <= 0xBF && c != 0xAA && c != 0xB2 && c != 0xB3 && c != 0xB5 && c != 0xB9 && c != 0xBA) ||
         c == 0xD7 || c == 0xF7 || (c >= 0x2010 && c <= 0x2027) || (c >= 0x2030 && c <= 0x205E) ||
         (c >= 0x20A0 && c <= 0x20CF) || (c >= 0x2100 && c <= 0x214F && false) || (c >= 0x2190 && c <= 0x23FF) ||
         (c >= 0x2500 && c <= 0x27BF) || (c >= 0x3001 && c <= 0x3003) || (c >= 0x3008 && c <= 0x3011) ||
         (c >= 0xFF01 && c <= 0xFF0F);
}

bool ascii_alnum_c(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

class Inlines {
 public:
  // The object keeps references to its arguments and a view into t.bytes, so these must outlive it
  // and the bytes must stay in place while it runs.
  Inlines(Content& t, const Options& o, const Hooks& h, const Definitions& d, std::size_t& nodes,
          const FlowContext* flow)
      : t_(t), o_(o), h_(h), d_(d), made_(nodes), flow_(flow) {
    s_ = std::string_view(t_.bytes);
    n_ = s_.size();
    while (n_ > 0 && (s_[n_ - 1] == ' ' || s_[n_ - 1] == '\t')) --n_;
    // Trailing spaces and tabs are cut off before parsing, so n_ may be smaller than
    // t_.bytes.size(). Scans in this class are bounded by n_.
    s_ = s_.substr(0, n_);
    special_.fill(false);
    // These bytes stop the plain-text loop in run() whatever the options say. Their handlers look
    // at the options and fall back to literal text. "~", "{" and "@" stop it just when their
    // construct is on.
    for (unsigned char c : std::string_view("\n\\`*_[]!<&")) special_[c] = true;
    if (o_.gfm_strikethrough) special_['~'] = true;
    if (o_.mdx_expression_text) special_['{'] = true;
    if (o_.gfm_autolink_literal) special_['@'] = true;
  }

  std::vector<Node> run(std::size_t depth);

 private:
  Content& t_;
  const Options& o_;
  const Hooks& h_;
  const Definitions& d_;
  std::size_t& made_;
  const FlowContext* flow_;
  std::string_view s_;
  std::size_t n_ = 0;
  std::size_t pos_ = 0;
  std::array<bool, 256> special_{};
  // Storage for every item, in order of creation rather than of reading. Items are named by index
  // because push_back may move them: a reference from at() is stale after add() or wrap().
  std::vector<In> nodes_;
  int head_ = -1, tail_ = -1;
  // Removed delimiters stay in the vector and are merely unlinked, so indexes held by brackets_
  // and by other entries keep their meaning.
  std::vector<Delim> delims_;
  int delim_top_ = -1;
  std::vector<Bracket> brackets_;
  // Link openers at a stack index below this can no longer match, since a link was closed inside
  // them. One number replaces clearing a flag on each outer bracket.
  std::size_t deactivated_below_ = 0;
  // pending text
  std::string pending_;
  // pending_ gathers adjacent plain text so that it becomes one node. These two are content
  // indexes, turned into source offsets by flush().
  std::size_t pending_start_ = 0;  // content index
  std::size_t pending_end_ = 0;
  bool has_pending_ = false;
  std::size_t verbatim_from_ = 0;  // content index from which pending_ is the content as written
  // searches that found nothing from a place on: they find nothing later either
  std::unordered_map<std::size_t, std::vector<std::size_t>> runs_;
  // The table maps a backtick run's length to the ascending starts of such runs. It is built at
  // the first code span, so texts without backticks pay nothing.
  bool runs_built_ = false;
  // One entry per terminator searched by raw_html(): the place from which a search failed, or 0
  // when none has failed yet.
  std::array<std::size_t, 6> no_html_end_{};

  std::size_t src(std::size_t i) const { return t_.source_of(i); }
  std::size_t src_end(std::size_t i) const { return t_.source_end(i); }

  // Appends to the end of the top-level list. Pending text must be flushed before, or it would
  // land after this node although it was read first.
  int add(In in) {
    nodes_.push_back(std::move(in));
    int id = static_cast<int>(nodes_.size()) - 1;
    // This reference is taken after push_back, which may have moved the storage.
    In& x = nodes_[static_cast<std::size_t>(id)];
    x.prev = tail_;
    x.next = -1;
    if (tail_ >= 0) nodes_[static_cast<std::size_t>(tail_)].next = id;
    tail_ = id;
    if (head_ < 0) head_ = id;
    return id;
  }
  // Takes the item out of the list but not out of nodes_. It repairs head_ and tail_ but no
  // parent's first and last, so it suits items still in the top-level list.
  void unlink(int id) {
    In& x = nodes_[static_cast<std::size_t>(id)];
    if (x.prev >= 0) nodes_[static_cast<std::size_t>(x.prev)].next = x.next;
    else if (head_ == id) head_ = x.next;
    if (x.next >= 0) nodes_[static_cast<std::size_t>(x.next)].prev = x.prev;
    else if (tail_ == id) tail_ = x.prev;
    x.prev = x.next = -1;
  }
  In& at(int id) { return nodes_[static_cast<std::size_t>(id)]; }
  std::vector<Extra> extras_;
  // Makes the record on first use. The returned reference can go stale when another item gets its
  // record, because extras_ may grow.
  Extra& extra(In& x) {
    if (x.extra < 0) {
      extras_.emplace_back();
      x.extra = static_cast<int>(extras_.size()) - 1;
    }
    return extras_[static_cast<std::size_t>(x.extra)];
  }

  // from and to are the content range that v stands for. Pass verbatim as false when v differs
  // from those bytes or some bytes were dropped, because literal_email() cuts pending_ by content
  // length and relies on the two matching.
  void text_append(std::size_t from, std::size_t to, std::string_view v, bool verbatim) {
    if (!has_pending_) {
      has_pending_ = true;
      pending_.clear();
      pending_start_ = from;
      verbatim_from_ = from;
    }
    // After "&amp;bob", for instance, this is 5: "bob" can be the local part of an address but the
    // decoded "&" cannot be reached.
    if (!verbatim) verbatim_from_ = to;
    pending_.append(v);
    pending_end_ = to;
  }
  void flush() {
    if (!has_pending_) return;
    has_pending_ = false;
    // The buffer can be empty after newline() or literal_email() took its end away; no empty node
    // is made then.
    if (pending_.empty()) return;
    In x;
    x.kind = IK::Text;
    x.start = src(pending_start_);
    x.end = src_end(pending_end_);
    x.value = std::move(pending_);
    pending_.clear();
    add(std::move(x));
  }
  // Gives brackets and delimiter runs a node of their own, so it can later be shortened or
  // unlinked without touching the text around it.
  int add_text_node(std::size_t from, std::size_t to, std::string v) {
    flush();
    In x;
    x.kind = IK::Text;
    x.start = src(from);
    x.end = src_end(to);
    x.value = std::move(v);
    return add(std::move(x));
  }

  void newline();
  void backslash();
  void code_span();
  void delimiters(char c);
  void close_bracket();
  void angle();
  bool autolink();
  bool raw_html();
  bool literal_www_or_http();
  bool literal_email();
  void process_emphasis(int bottom);
  void remove_delim(int d);
  int wrap(IK kind, int after, int before, std::size_t start, std::size_t end);
  std::vector<Node> to_nodes(int first, std::size_t depth, bool in_link);
  void plain_text(int first, std::string& out, std::size_t depth);
};

// Handles both hard and soft breaks. In either case the spaces before the line end and the blanks
// that open the next line are dropped.
void Inlines::newline() {
  // Trailing spaces before the break: two or more make a hard break.
  std::size_t spaces = 0;
  if (has_pending_) {
    while (spaces < pending_.size() && pending_[pending_.size() - 1 - spaces] == ' ') ++spaces;
  }
  std::size_t nl = pos_;
  if (spaces > 0) pending_.resize(pending_.size() - spaces);
  ++pos_;
  while (pos_ < n_ && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  // "foo" with two spaces before the line end gives a Break, with one space a plain "\n". With the
  // option off, the spaces are still removed and the break is soft.
  if (spaces >= 2 && o_.hard_break_trailing) {
    flush();
    In x;
    x.kind = IK::Break;
    x.start = src(nl - spaces);
    x.end = src(nl) + 1;
    add(std::move(x));
    return;
  }
  // Marked as not verbatim because bytes around the line end may have been skipped.
  text_append(nl, nl + 1, "\n", false);
}

// Tries a hard break, then an escape, then a literal backslash. A backslash that ends the text has
// nothing to escape and is kept.
void Inlines::backslash() {
  std::size_t p = pos_;
  if (p + 1 < n_ && s_[p + 1] == '\n' && o_.hard_break_escape) {
    flush();
    In x;
    x.kind = IK::Break;
    x.start = src(p);
    x.end = src(p + 1) + 1;
    add(std::move(x));
    pos_ = p + 2;
    while (pos_ < n_ && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    return;
  }
  if (o_.character_escape && p + 1 < n_ && ascii_punct(static_cast<unsigned char>(s_[p + 1]))) {
    // Both bytes are consumed at once, so the escaped character never reaches its own handler: the
    // "*" of "\*" cannot open emphasis.
    text_append(p, p + 2, s_.substr(p + 1, 1), false);
    pos_ = p + 2;
    return;
  }
  text_append(p, p + 1, "\\", true);
  pos_ = p + 1;
}

// Pairs a backtick run with the next run of exactly the same length. Nothing between them is
// parsed, so delimiters and brackets in there have no effect.
void Inlines::code_span() {
  std::size_t p = pos_;
  std::size_t q = p;
  while (q < n_ && s_[q] == '`') ++q;
  std::size_t len = q - p;
  if (!o_.code_text) {
    text_append(p, q, s_.substr(p, len), true);
    pos_ = q;
    return;
  }
  if (!runs_built_) {
    // Every run of backticks, by length, once per text.
    runs_built_ = true;
    for (std::size_t i = 0; i < n_;) {
      if (s_[i] != '`') {
        ++i;
        continue;
      }
      std::size_t e = i;
      while (e < n_ && s_[e] == '`') ++e;
      // With one table for the text, an opener without a partner costs a lookup instead of a scan
      // to the end, which keeps long rows of unmatched backticks cheap.
      runs_[e - i].push_back(i);
      i = e;
    }
  }
  std::size_t close = std::string_view::npos;
  auto found = runs_.find(len);
  if (found != runs_.end()) {
    const std::vector<std::size_t>& starts = found->second;
    // The first start after p is wanted. p itself may be absent from the list: after an escaped
    // backtick the remaining run is shorter than the one recorded. In "`` a ` b ``" the list for
    // length 2 is {0, 9}, so close is 9 and the single backtick at 5 is content.
    auto it = std::upper_bound(starts.begin(), starts.end(), p);
    if (it != starts.end()) close = *it;
  }
  if (close == std::string_view::npos) {
    // The whole run becomes text and is stepped over, so its tail is not tried again as a shorter
    // opener.
    text_append(p, q, s_.substr(p, len), true);
    pos_ = q;
    return;
  }
  std::string v(s_.substr(q, close - q));
  for (char& c : v) {
    if (c == '\n') c = ' ';
  }
  // One space is stripped from both sides, which lets content begin or end with a backtick: "` ``
  // `" gives "``". Content made of spaces alone is kept. Line ends were turned into spaces just
  // before, so they count here.
  if (v.size() >= 2 && v.front() == ' ' && v.back() == ' ' && v.find_first_not_of(' ') != std::string::npos) {
    v = v.substr(1, v.size() - 2);
  }
  flush();
  In x;
  x.kind = IK::Code;
  x.start = src(p);
  x.end = src_end(close + len);
  x.value = std::move(v);
  add(std::move(x));
  pos_ = close + len;
}

// Classifies a whole run as possible opener or closer and pushes it on the delimiter stack. The
// pairing waits for process_emphasis(), when a link closes or the text ends.
void Inlines::delimiters(char c) {
  std::size_t p = pos_;
  std::size_t q = p;
  while (q < n_ && s_[q] == c) ++q;
  std::size_t count = q - p;
  pos_ = q;
  // Three or more tildes are never strike-through, and a single one needs its own option.
  bool enabled = c == '~' ? (o_.gfm_strikethrough && (count == 2 || (count == 1 && o_.gfm_strikethrough_single_tilde)))
                          : o_.attention;
  if (!enabled) {
    text_append(p, q, s_.substr(p, count), true);
    return;
  }
  std::uint32_t before = cp_before(s_, p);
  std::uint32_t after = cp_at(s_, q);
  bool ws_before = unicode_ws(before), ws_after = unicode_ws(after);
  bool p_before = unicode_punct(before), p_after = unicode_punct(after);
  // Left-flanking means the run leans on text to its right, right-flanking on text to its left.
  // Next to punctuation, the other side must be white space or punctuation too.
  bool left = !ws_after && (!p_after || ws_before || p_before);
  bool right = !ws_before && (!p_before || ws_after || p_after);
  bool can_open, can_close;
  // An underscore inside a word must not open or close: in "snake_case" the run flanks both ways
  // with letters around it, so both flags are false and it stays text. An asterisk in the same
  // place may do both.
  if (c == '_') {
    can_open = left && (!right || p_before);
    can_close = right && (!left || p_after);
  } else {
    can_open = left;
    can_close = right;
  }
  int node = add_text_node(p, q, std::string(s_.substr(p, count)));
  // The node stays in the list as literal text; to_nodes() joins it with its neighbours.
  if (!(can_open || can_close)) return;
  Delim d{node, delim_top_, -1, c, static_cast<int>(count), static_cast<int>(count), can_open, can_close};
  delims_.push_back(d);
  int id = static_cast<int>(delims_.size()) - 1;
  if (delim_top_ >= 0) delims_[static_cast<std::size_t>(delim_top_)].next = id;
  delim_top_ = id;
}

// The entry's own prev and next are left as they were; its neighbours are joined past it. The top
// moves down when the last entry goes.
void Inlines::remove_delim(int d) {
  Delim& x = delims_[static_cast<std::size_t>(d)];
  if (x.prev >= 0) delims_[static_cast<std::size_t>(x.prev)].next = x.next;
  if (x.next >= 0) delims_[static_cast<std::size_t>(x.next)].prev = x.prev;
  else if (delim_top_ == d) delim_top_ = x.prev;
}

// Moves the nodes strictly between `after` and `before` into a new node of
// `kind`, placed between them; returns it.
int Inlines::wrap(IK kind, int after, int before, std::size_t start, std::size_t end) {
  In x;
  x.kind = kind;
  x.start = start;
  x.end = end;
  // Pushed directly instead of through add(), because the node belongs in the middle of the list
  // and not at its end.
  nodes_.push_back(std::move(x));
  int id = static_cast<int>(nodes_.size()) - 1;
  // A negative `after` means from the head, a negative `before` means to the tail. When nothing
  // lies between the two, both child links become -1.
  int first = after >= 0 ? at(after).next : head_;
  if (first == before) first = -1;
  int last = before >= 0 ? at(before).prev : tail_;
  if (first < 0) last = -1;
  In& w = at(id);
  w.first = first;
  w.last = last;
  if (first >= 0) at(first).prev = -1;
  if (last >= 0) at(last).next = -1;
  w.prev = after;
  w.next = before;
  if (after >= 0) at(after).next = id;
  else head_ = id;
  if (before >= 0) at(before).prev = id;
  else tail_ = id;
  return id;
}

// Resolves the delimiters above `bottom`, which itself stays untouched; -1 takes the whole stack.
// It walks closers from left to right and looks back from each for the nearest opener that fits,
// so inner pairs are made before outer ones.
void Inlines::process_emphasis(int bottom) {
  // openers_bottom by character, closer length mod 3 and whether it can open
  std::array<int, 18> openers_bottom;
  openers_bottom.fill(bottom);
  auto slot = [](char c, int orig, bool can_open) {
    int ci = c == '*' ? 0 : c == '_' ? 1 : 2;
    // Three characters times three remainders times two flags make the 18 slots. "_" with length 4
    // that can open gives 1 * 6 + 1 * 2 + 1 = 9. Tilde runs have length 1 or 2, so the remainder
    // tells them apart as well.
    return ci * 6 + (orig % 3) * 2 + (can_open ? 1 : 0);
  };
  int closer = bottom >= 0 ? delims_[static_cast<std::size_t>(bottom)].next : -1;
  if (bottom < 0) {
    // The first delimiter above the bottom of the stack.
    int d = delim_top_;
    while (d >= 0 && delims_[static_cast<std::size_t>(d)].prev >= 0) d = delims_[static_cast<std::size_t>(d)].prev;
    closer = d;
  }
  while (closer >= 0) {
    // References into delims_ hold for the whole loop, as nothing is added to it here.
    Delim& cl = delims_[static_cast<std::size_t>(closer)];
    if (!cl.can_close) {
      closer = cl.next;
      continue;
    }
    int s = slot(cl.c, cl.orig, cl.can_open);
    int opener = cl.prev;
    bool found = false;
    // The search ends at the caller's bottom or at the place below which a closer of this slot has
    // already found nothing.
    while (opener >= 0 && opener != bottom && opener != openers_bottom[static_cast<std::size_t>(s)]) {
      Delim& op = delims_[static_cast<std::size_t>(opener)];
      if (op.c == cl.c && op.can_open) {
        bool ok;
        if (cl.c == '~') {
          // Tilde runs pair just with an equal count, so "~~a~" is not a match.
          ok = op.count == cl.count;
        } else {
          // The multiple-of-three rule, for runs that can both open and close. In "*foo**bar*" the
          // "**" cannot close the first "*" since 1 + 2 = 3. The last "*" skips the "**" for the
          // same reason and pairs with the first, leaving the "**" as text.
          bool odd = (cl.can_open || op.can_close) && (op.orig + cl.orig) % 3 == 0 && !(op.orig % 3 == 0 && cl.orig % 3 == 0);
          ok = !odd;
        }
        if (ok) {
          found = true;
          break;
        }
      }
      opener = op.prev;
    }
    int old_closer = closer;
    if (found) {
      Delim& op = delims_[static_cast<std::size_t>(opener)];
      // Two marks make Strong, one makes Emphasis. "***a***" first uses 2 from both sides, then
      // the remaining 1 and 1 wrap that result, giving strong inside emphasis.
      int use = cl.c == '~' ? cl.count : (cl.count >= 2 && op.count >= 2 ? 2 : 1);
      // Edit both items and read their offsets before wrap(), which adds to nodes_ and may leave
      // these references stale.
      In& on = at(op.node);
      In& cn = at(cl.node);
      op.count -= use;
      cl.count -= use;
      // The opener gives up marks from its right end and the closer from its left, so the ones
      // nearest the content are used first and any left over remain outside the new node.
      on.value.resize(on.value.size() - static_cast<std::size_t>(use));
      on.end -= static_cast<std::size_t>(use);
      std::size_t start = on.end;
      std::size_t end = cn.start + static_cast<std::size_t>(use);
      cn.value.erase(0, static_cast<std::size_t>(use));
      cn.start += static_cast<std::size_t>(use);
      IK kind = cl.c == '~' ? IK::Delete : use == 2 ? IK::Strong : IK::Emphasis;
      wrap(kind, op.node, cl.node, start, end);
      // Delimiters between the two are spent.
      int d = cl.prev;
      // A pair may not cross the border of the new node. In "*a _b* c_" the first "_" is dropped
      // here, so the second finds no opener and both stay text.
      while (d >= 0 && d != opener) {
        int prev = delims_[static_cast<std::size_t>(d)].prev;
        remove_delim(d);
        d = prev;
      }
      if (op.count == 0) {
        unlink(op.node);
        remove_delim(opener);
      }
      // A closer with marks left stays current and is tried against the openers further down.
      if (cl.count == 0) {
        int next = cl.next;
        unlink(cl.node);
        remove_delim(closer);
        closer = next;
      }
    } else {
      closer = cl.next;
      // Later closers of the same slot need not search below this point again, which keeps long
      // rows of unmatched closers from costing quadratic time.
      openers_bottom[static_cast<std::size_t>(s)] = cl.prev;
      // A run that can also open stays on the stack, since a later closer may still want it.
      if (!cl.can_open) remove_delim(old_closer);
    }
  }
  // Everything above the bottom is spent.
  while (delim_top_ >= 0 && delim_top_ != bottom) remove_delim(delim_top_);
}

// Decides what a "]" ends, trying a footnote call, then an inline "(...)" part, then a reference.
// On success the items since the opener become children of the new node; otherwise the bracket is
// text.
void Inlines::close_bracket() {
  std::size_t close = pos_;
  pos_ = close + 1;
  if (brackets_.empty()) {
    text_append(close, close + 1, "]", true);
    return;
  }
  std::size_t index = brackets_.size() - 1;
  Bracket op = brackets_.back();
  // In "[a [b](c) d](e)" the inner link sets the mark to 1, so the outer "[" at index 0 fails here
  // and its "]" is text. Image openers are exempt, because an image may contain a link.
  bool active = op.active && !(index < deactivated_below_ && !op.image);
  auto give_up = [&]() {
    brackets_.pop_back();
    // The mark must not exceed the stack size, or a bracket pushed later at this index would count
    // as deactivated.
    if (brackets_.size() < deactivated_below_) deactivated_below_ = brackets_.size();
    text_append(close, close + 1, "]", true);
  };
  if (!active || !o_.label_end) {
    give_up();
    return;
  }
  std::string_view label = s_.substr(op.content, close - op.content);
  IK kind = IK::Link;
  std::string url;
  std::optional<std::string> title;
  std::string identifier, label_text;
  std::size_t after = close + 1;
  bool matched = false;
  // A footnote call: "[^label]" with the label defined.
  if (!op.image && o_.gfm_label_start_footnote && label.size() > 1 && label[0] == '^' && label.size() <= 1000) {
    // Tested before "(", so "[^a](b)" with a defined is a footnote call followed by the text
    // "(b)". With an undefined label the code goes on to the link forms.
    std::string id = normalize_label(label.substr(1));
    if (d_.has_footnote(id)) {
      kind = IK::FootRef;
      identifier = std::move(id);
      label_text = std::string(label.substr(1));
      matched = true;
    }
  }
  if (!matched && after < n_ && s_[after] == '(') {
    std::size_t k = after + 1;
    while (k < n_ && is_ws(s_[k])) ++k;
    std::size_t de = k;
    bool ok = true;
    // "()" is accepted and leaves the destination empty.
    if (k < n_ && s_[k] == ')') {
      de = k;
    } else {
      de = scan_destination(s_, k, url);
      if (de == std::string_view::npos) ok = false;
    }
    if (ok) {
      std::size_t m = de;
      while (m < n_ && is_ws(s_[m])) ++m;
      // m > de demands white space between the destination and the title.
      if (m < n_ && m > de && (s_[m] == '"' || s_[m] == '\'' || s_[m] == '(')) {
        std::string tv;
        std::size_t te = scan_title(s_, m, tv);
        if (te != std::string_view::npos) {
          title = std::move(tv);
          m = te;
          while (m < n_ && is_ws(s_[m])) ++m;
        }
      }
      if (m < n_ && s_[m] == ')') {
        after = m + 1;
        kind = op.image ? IK::Image : IK::Link;
        matched = true;
      } else {
        // The bracket may still match as a reference below, which must not inherit a half-read
        // destination or title.
        url.clear();
        title.reset();
      }
    }
  }
  if (!matched) {
    std::string_view ref;
    std::size_t ref_end = after;
    bool full = false;
    if (after < n_ && s_[after] == '[') {
      std::size_t j = after + 1;
      // A backslash skips the next byte, so an escaped bracket does not end the label. The length
      // bound stops an unclosed "[" from being scanned to the end of the text.
      while (j < n_ && j - after <= 1000 && s_[j] != ']' && s_[j] != '[') {
        if (s_[j] == '\\' && j + 1 < n_) ++j;
        ++j;
      }
      if (j < n_ && s_[j] == ']' && j - after - 1 <= 999) {
        ref = s_.substr(after + 1, j - after - 1);
        ref_end = j + 1;
        // An empty "[]" is the collapsed form: ref_end already lies past it, while the label comes
        // from the first pair of brackets.
        full = !ref.empty();
      }
    }
    // A full reference whose label is undefined does not fall back to the first label. In
    // "[foo][bar]" without bar, the first pair becomes text and "[bar]" is then tried by itself.
    if (!full) ref = label;
    if (ref.size() <= 999 && ref.find_first_not_of(" \t\n") != std::string_view::npos) {
      std::string id = normalize_label(ref);
      if (d_.has_link(id)) {
        kind = op.image ? IK::ImageRef : IK::LinkRef;
        identifier = std::move(id);
        label_text = std::string(ref);
        after = ref_end;
        matched = true;
      }
    }
  }
  if (!matched) {
    give_up();
    return;
  }
  // The text before the "]" has to be in the list before wrap() takes everything up to the tail.
  flush();
  // Emphasis within the brackets is settled first and its delimiters are removed, so none of them
  // can pair with one after the link.
  process_emphasis(op.delim_prev);
  // Fetched only now, since process_emphasis() may have grown nodes_. prev is saved before
  // unlink() resets it to -1.
  In& opener_node = at(op.node);
  std::size_t start = opener_node.start;
  int before_opener = opener_node.prev;
  unlink(op.node);
  int id = wrap(kind, before_opener, -1, start, src_end(after));
  In& w = at(id);
  Extra& we = extra(w);
  we.url = std::move(url);
  we.title = std::move(title);
  we.identifier = std::move(identifier);
  we.label = std::move(label_text);
  if (kind == IK::FootRef) {
    // The label is kept in the extras, so the wrapped text is detached and the call has no
    // children.
    w.first = w.last = -1;
  }
  brackets_.pop_back();
  if (!op.image) {
    // Any non-image match, footnote calls included, stops the link openers still on the stack from
    // matching.
    deactivated_below_ = brackets_.size();
  } else if (brackets_.size() < deactivated_below_) {
    deactivated_below_ = brackets_.size();
  }
  pos_ = after;
}

// Reads "<scheme:rest>" or "<address>" and returns false without moving pos_ when neither fits.
bool Inlines::autolink() {
  std::size_t p = pos_ + 1;
  // scheme:rest
  std::size_t i = p;
  while (i < n_ && (ascii_alnum_c(s_[i]) || s_[i] == '+' || s_[i] == '.' || s_[i] == '-') && i - p <= 32) ++i;
  // A scheme has 2 to 32 characters and starts with a letter; or-ing 0x20 folds upper case to
  // lower. The scan may reach 33 so that an overlong scheme fails here instead of being cut.
  if (i - p >= 2 && i - p <= 32 && i < n_ && s_[i] == ':' && ((s_[p] | 0x20) >= 'a' && (s_[p] | 0x20) <= 'z')) {
    std::size_t j = i + 1;
    while (j < n_ && s_[j] != '>' && s_[j] != '<' && static_cast<unsigned char>(s_[j]) > 0x20) ++j;
    if (j < n_ && s_[j] == '>') {
      flush();
      In x;
      x.kind = IK::Link;
      x.start = src(pos_);
      x.end = src_end(j + 1);
      extra(x).url = std::string(s_.substr(p, j - p));
      In tx;
      tx.kind = IK::Text;
      tx.start = src(p);
      tx.end = src_end(j);
      tx.value = std::string(s_.substr(p, j - p));
      int link = add(std::move(x));
      // The child goes straight into nodes_, because add() would also put it in the top-level
      // list. The same is done for the other kinds of autolink.
      nodes_.push_back(std::move(tx));
      int child = static_cast<int>(nodes_.size()) - 1;
      at(link).first = at(link).last = child;
      pos_ = j + 1;
      return true;
    }
  }
  // email
  std::size_t j = p;
  auto local = [](char c) {
    return ascii_alnum_c(c) || std::string_view(".!#$%&'*+/=?^_`{|}~-").find(c) != std::string_view::npos;
  };
  while (j < n_ && local(s_[j])) ++j;
  if (j > p && j < n_ && s_[j] == '@') {
    std::size_t k = j + 1;
    std::size_t label_start = k;
    bool ok = false;
    while (k < n_) {
      std::size_t ls = k;
      while (k < n_ && (ascii_alnum_c(s_[k]) || s_[k] == '-') && k - ls < 63) ++k;
      // A domain label may not be empty or begin or end with a hyphen. The scan stops after 63
      // characters, so a longer label is followed by neither "." nor ">" and the address is
      // refused.
      if (k == ls || s_[ls] == '-' || s_[k - 1] == '-') break;
      if (k < n_ && s_[k] == '.') {
        ++k;
        continue;
      }
      if (k < n_ && s_[k] == '>') ok = true;
      break;
    }
    if (ok && k > label_start) {
      flush();
      In x;
      x.kind = IK::Link;
      x.start = src(pos_);
      x.end = src_end(k + 1);
      std::string addr(s_.substr(p, k - p));
      extra(x).url = "mailto:" + addr;
      In tx;
      tx.kind = IK::Text;
      tx.start = src(p);
      tx.end = src_end(k);
      tx.value = addr;
      int link = add(std::move(x));
      nodes_.push_back(std::move(tx));
      int child = static_cast<int>(nodes_.size()) - 1;
      at(link).first = at(link).last = child;
      pos_ = k + 1;
      return true;
    }
  }
  return false;
}

// Recognises comments, instructions, CDATA, declarations and tags. end stays 0 until a form is
// complete, and then nothing has been consumed.
bool Inlines::raw_html() {
  std::size_t p = pos_;
  std::size_t end = 0;
  auto find_from = [&](int slot, std::size_t from, std::string_view needle) -> std::size_t {
    std::size_t& memo = no_html_end_[static_cast<std::size_t>(slot)];
    // Once a terminator is missing from some place on, later searches fail at once. Many unclosed
    // "<!--" in one text therefore cost one scan rather than one each.
    if (memo != 0 && from >= memo) return std::string_view::npos;
    std::size_t f = s_.find(needle, from);
    if (f == std::string_view::npos || f + needle.size() > n_) {
      memo = from;
      return std::string_view::npos;
    }
    return f;
  };
  std::string_view rest = s_.substr(p);
  if (rest.starts_with("<!--")) {
    // These two short forms are whole comments. The general search starts after "<!--" and would
    // run past their end.
    if (rest.starts_with("<!-->")) {
      end = p + 5;
    } else if (rest.starts_with("<!--->")) {
      end = p + 6;
    } else {
      std::size_t f = find_from(0, p + 4, "-->");
      if (f != std::string_view::npos) end = f + 3;
    }
  } else if (rest.starts_with("<?")) {
    std::size_t f = find_from(1, p + 2, "?>");
    if (f != std::string_view::npos) end = f + 2;
  } else if (rest.starts_with("<![CDATA[")) {
    std::size_t f = find_from(2, p + 9, "]]>");
    if (f != std::string_view::npos) end = f + 3;
  } else if (rest.size() > 2 && rest[1] == '!' && ((rest[2] | 0x20) >= 'a' && (rest[2] | 0x20) <= 'z')) {
    std::size_t f = find_from(3, p + 2, ">");
    if (f != std::string_view::npos) end = f + 1;
  } else {
    // An open or closing tag, bounded so a long attribute list stays linear.
    std::size_t limit = std::min(n_, p + 8192);
    std::string_view window = s_.substr(0, limit);
    std::size_t i = p + 1;
    bool closing = i < limit && window[i] == '/';
    if (closing) ++i;
    if (i < limit && ((window[i] | 0x20) >= 'a' && (window[i] | 0x20) <= 'z')) {
      while (i < limit && (ascii_alnum_c(window[i]) || window[i] == '-')) ++i;
      auto skip = [&](std::size_t& k) {
        std::size_t b = k;
        while (k < limit && is_ws(window[k])) ++k;
        return k > b;
      };
      // A closing tag may have white space before ">" but no attributes.
      if (closing) {
        skip(i);
        if (i < limit && window[i] == '>') end = i + 1;
      } else {
        while (true) {
          bool had = skip(i);
          if (i < limit && window[i] == '>') {
            end = i + 1;
            break;
          }
          if (i + 1 < limit && window[i] == '/' && window[i + 1] == '>') {
            end = i + 2;
            break;
          }
          // White space must separate an attribute from what precedes it; without it the tag is
          // refused.
          if (!had || i >= limit) break;
          char c = window[i];
          if (!(((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_' || c == ':')) break;
          while (i < limit && (ascii_alnum_c(window[i]) || window[i] == '_' || window[i] == '.' || window[i] == ':' || window[i] == '-')) ++i;
          // Looks ahead for "=" with a copy. If there is none, i still stands right after the
          // name, so the next turn sees the white space that separates the following attribute.
          std::size_t k = i;
          skip(k);
          if (k < limit && window[k] == '=') {
            ++k;
            skip(k);
            if (k >= limit) break;
            if (window[k] == '"' || window[k] == '\'') {
              std::size_t e = window.find(window[k], k + 1);
              if (e == std::string_view::npos) break;
              i = e + 1;
            } else {
              std::size_t b = k;
              while (k < limit && !is_ws(window[k]) && std::string_view("\"'=<>`").find(window[k]) == std::string_view::npos) ++k;
              // An "=" with no value after it makes the whole tag invalid.
              if (k == b) break;
              i = k;
            }
          }
        }
      }
    }
  }
  if (end == 0) return false;
  flush();
  In x;
  x.kind = IK::Html;
  x.start = src(p);
  x.end = src_end(end);
  x.value = std::string(s_.substr(p, end - p));
  add(std::move(x));
  pos_ = end;
  return true;
}

// With JSX on, each "<" goes to scan_tag(), and neither autolinks nor raw HTML are tried.
void Inlines::angle() {
  if (o_.mdx_jsx_text) {
    flush();
    Tag tag = scan_tag(t_, pos_, h_);
    In x;
    x.kind = IK::Tag;
    x.start = src(pos_);
    x.end = src_end(tag.end);
    // pos_ is set before the tag is moved into the extras.
    pos_ = tag.end;
    extra(x).tag = std::move(tag);
    add(std::move(x));
    return;
  }
  if (o_.autolink && autolink()) return;
  if (o_.html_text && raw_html()) return;
  text_append(pos_, pos_ + 1, "<", true);
  ++pos_;
}

// --- GFM literal autolinks ---------------------------------------------------

// The end of a valid domain at s[i]; 0 when none.
std::size_t domain_end(std::string_view s, std::size_t i, std::size_t n, bool need_dot) {
  std::size_t j = i;
  int dots = 0;
  bool underscore_last = false, underscore_prev = false;
  std::size_t seg_start = j;
  while (j < n) {
    char c = s[j];
    if (c == '.') {
      if (j == seg_start) break;
      ++dots;
      underscore_prev = underscore_last;
      underscore_last = false;
      ++j;
      seg_start = j;
      continue;
    }
    if (ascii_alnum_c(c) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80) {
      if (c == '_') underscore_last = true;
      ++j;
      continue;
    }
    break;
  }
  // A final dot belongs to the sentence: for "x.com." the end moves back to just after "com" and
  // dots falls from 2 to 1.
  if (j > i && s[j - 1] == '.') {
    --j;
    --dots;
    underscore_last = underscore_prev;
  }
  if (j == i || (need_dot && dots < 1) || underscore_last || underscore_prev) return 0;
  return j;
}

// The end of a literal autolink's path: trailing punctuation, unbalanced
// closing parentheses and a trailing character reference are left out.
std::size_t path_end(std::string_view s, std::size_t start, std::size_t j, std::size_t n) {
  while (j < n && !is_ws(s[j]) && s[j] != '<') ++j;
  // Parentheses of the whole candidate, counted once and kept as it shrinks.
  std::size_t open = 0, closed = 0;
  for (std::size_t k = start; k < j; ++k) {
    if (s[k] == '(') ++open;
    if (s[k] == ')') ++closed;
  }
  while (j > start) {
    char c = s[j - 1];
    if (std::string_view("?!.,:*_~'\"").find(c) != std::string_view::npos) {
      --j;
      continue;
    }
    if (c == ')' && closed > open) {
      --j;
      --closed;
      continue;
    }
    if (c == ';') {
      std::size_t k = j - 1;
      while (k > start && ascii_alnum_c(s[k - 1])) --k;
      // A tail such as "&copy;" is dropped whole, provided at least one letter or digit stands
      // between "&" and ";". Any other ";" stays and ends the trimming.
      if (k > start && s[k - 1] == '&' && k < j - 1) {
        for (std::size_t m = k - 1; m < j; ++m) {
          if (s[m] == '(') --open;
          if (s[m] == ')') --closed;
        }
        j = k - 1;
        continue;
      }
    }
    break;
  }
  return j;
}

// Called by run() at a "w" or "h" in a fitting place. It returns false with pos_ unchanged when no
// valid domain follows.
bool Inlines::literal_www_or_http() {
  std::size_t p = pos_;
  std::string_view rest = s_.substr(p);
  std::size_t dom = 0;
  std::string prefix;
  if (rest.starts_with("www.")) {
    dom = p;
    prefix = "http://";
  } else if (rest.starts_with("http://")) {
    dom = p + 7;
  } else if (rest.starts_with("https://")) {
    dom = p + 8;
  } else {
    return false;
  }
  std::size_t de = domain_end(s_, dom, n_, true);
  if (de == 0) return false;
  std::size_t e = path_end(s_, p, de, n_);
  if (e <= dom) return false;
  // If trimming went back into the domain, what remains has to be a valid domain too.
  if (e < de) {
    if (domain_end(s_, dom, e, true) == 0) return false;
  }
  flush();
  In x;
  x.kind = IK::Link;
  // The flag lets to_nodes() turn the link back into text when it ends up inside another link.
  x.literal = true;
  x.start = src(p);
  x.end = src_end(e);
  extra(x).url = prefix + std::string(s_.substr(p, e - p));
  In tx;
  tx.kind = IK::Text;
  tx.start = x.start;
  tx.end = x.end;
  tx.value = std::string(s_.substr(p, e - p));
  int link = add(std::move(x));
  nodes_.push_back(std::move(tx));
  int child = static_cast<int>(nodes_.size()) - 1;
  at(link).first = at(link).last = child;
  pos_ = e;
  return true;
}

// Works backwards from the "@": the local part has already been read as pending text and is taken
// out of it again once the domain proves valid.
bool Inlines::literal_email() {
  // The local part is the plain text just before "@".
  std::size_t at_pos = pos_;
  if (!has_pending_ || !brackets_.empty()) return false;
  // The walk back may not pass decoded or escaped text, since there the bytes of pending_ and of
  // the content no longer match one to one.
  std::size_t floor = std::max(pending_start_, verbatim_from_);
  std::size_t b = at_pos;
  while (b > floor && (ascii_alnum_c(s_[b - 1]) || s_[b - 1] == '.' || s_[b - 1] == '+' || s_[b - 1] == '-' || s_[b - 1] == '_')) --b;
  if (b == at_pos || pending_end_ != at_pos) return false;
  std::size_t j = at_pos + 1;
  int dots = 0;
  while (j < n_ && (ascii_alnum_c(s_[j]) || s_[j] == '.' || s_[j] == '-' || s_[j] == '_')) {
    if (s_[j] == '.') ++dots;
    ++j;
  }
  while (j > at_pos + 1 && s_[j - 1] == '.') {
    --j;
    --dots;
  }
  if (dots < 1 || j == at_pos + 1) return false;
  char last = s_[j - 1];
  if (last == '-' || last == '_') return false;
  std::size_t local_len = at_pos - b;
  if (pending_.size() < local_len) return false;
  // Removes the local part, 3 bytes in that example, so that "mail " is emitted before the link
  // and "bob" does not appear twice.
  pending_.resize(pending_.size() - local_len);
  pending_end_ = b;
  flush();
  In x;
  x.kind = IK::Link;
  x.literal = true;
  x.start = src(b);
  x.end = src_end(j);
  std::string addr(s_.substr(b, j - b));
  extra(x).url = "mailto:" + addr;
  In tx;
  tx.kind = IK::Text;
  tx.start = x.start;
  tx.end = x.end;
  tx.value = addr;
  int link = add(std::move(x));
  nodes_.push_back(std::move(tx));
  int child = static_cast<int>(nodes_.size()) - 1;
  at(link).first = at(link).last = child;
  pos_ = j;
  return true;
}

// --- the tree ----------------------------------------------------------------

void Inlines::plain_text(int first, std::string& out, std::size_t depth) {
  // Flattens an image's content into its alt text: marks and links give their inner text, while
  // HTML and expressions give nothing. Past the nesting limit it stops quietly instead of failing.
  if (depth > o_.max_nesting) return;
  for (int i = first; i >= 0; i = at(i).next) {
    In& x = at(i);
    if (x.kind == IK::Text || x.kind == IK::Code) out += x.value;
    else if (x.kind == IK::Break) out += '\n';
    else plain_text(x.first, out, depth + 1);
  }
}

// Turns one sibling list into nodes and calls itself for child lists. It moves text values out of
// the items, so a list can be converted just once.
std::vector<Node> Inlines::to_nodes(int first, std::size_t depth, bool in_link) {
  if (depth > o_.max_nesting) {
    fail(ErrorKind::TooDeep, first >= 0 ? at(first).start : 0,
         "inline marks nest deeper than " + std::to_string(o_.max_nesting) + " levels here");
  }
  std::vector<Node> out;
  std::size_t siblings = 0;
  for (int i = first; i >= 0; i = at(i).next) ++siblings;
  out.reserve(siblings);
  struct Open {
    Node node;
    int tag;
  };
  // JSX elements still open in this sibling list. As each list has its own stack, an element
  // opened inside emphasis must also be closed inside it.
  std::vector<Open> stack;
  // The target is looked up anew each time, because pushing or popping an element changes where
  // the next node belongs.
  auto sink = [&]() -> std::vector<Node>& { return stack.empty() ? out : stack.back().node.children; };
  for (int i = first; i >= 0; i = at(i).next) {
    In& x = at(i);
    count_node(made_, o_, x.start);
    if (x.kind == IK::Text) {
      if (x.value.empty()) continue;
      std::vector<Node>& dst = sink();
      // Pieces that touch in the source are joined, so an unmatched "[" or "*" disappears into the
      // text around it.
      if (!dst.empty() && dst.back().type == "text" && dst.back().end == x.start) {
        *dst.back().value += x.value;
        dst.back().end = x.end;
      } else {
        Node n;
        n.type = "text";
        n.start = x.start;
        n.end = x.end;
        n.value = std::move(x.value);
        dst.push_back(std::move(n));
      }
      continue;
    }
    if (x.kind == IK::Tag) {
      const Tag& t = extras_[static_cast<std::size_t>(x.extra)].tag;
      if (t.closing) {
        // Nothing is open in this list, but the innermost element around the paragraph has this
        // name, which allows a more helpful message than a stray closing tag.
        if (stack.empty() && flow_ && !flow_->open.empty() && flow_->open.back().first == t.name) {
          // It closes the element around the paragraph, from inside it.
          std::size_t opened = flow_->open.back().second;
          std::size_t line = 1;
          for (std::size_t k = 0; k < opened && k < flow_->source.size(); ++k) {
            char ch = flow_->source[k];
            // "\r\n" counts as one line end: its "\r" is skipped here and the "\n" is counted.
            if (ch == '\n' || (ch == '\r' && !(k + 1 < flow_->source.size() && flow_->source[k + 1] == '\n'))) ++line;
          }
          std::string closing = t.abbreviated();
          // Leaves out the second character, the slash, so "</b>" becomes "<b>".
          std::string opening = closing.substr(0, 1) + closing.substr(2);
          fail(ErrorKind::Other, x.start,
               "`" + closing + "` closes the `" + opening + "` of line " + std::to_string(line) +
                   " from inside a paragraph: give it a line of its own");
        }
        if (stack.empty()) {
          Failure f;
          f.error.kind = ErrorKind::ClosingTagClosesNothing;
          f.error.offset = x.start + 1;  // the "/"
          f.error.closing = t.abbreviated();
          throw f;
        }
        const In& open = at(stack.back().tag);
        const Tag& open_tag = extras_[static_cast<std::size_t>(open.extra)].tag;
        if (open_tag.name != t.name) {
          Failure f;
          f.error.kind = ErrorKind::WrongClosingTag;
          f.error.offset = x.start;
          f.error.closing = t.abbreviated();
          f.error.tag = open_tag.abbreviated();
          f.error.tag_offset = open.start;
          throw f;
        }
        // The element is taken off the stack before sink() is asked, so it goes to its parent and
        // not to itself. Its end grows to cover the closing tag.
        Node done = std::move(stack.back().node);
        stack.pop_back();
        done.end = x.end;
        sink().push_back(std::move(done));
        continue;
      }
      Node n;
      n.type = "mdxJsxTextElement";
      n.start = x.start;
      n.end = x.end;
      n.name = t.name;
      n.attributes = t.attributes;
      if (t.self_closing) {
        sink().push_back(std::move(n));
        continue;
      }
      // Open elements are held on the stack rather than by recursion, so their depth has to be
      // added to the limit check here.
      if (depth + stack.size() + 1 > o_.max_nesting) {
        fail(ErrorKind::TooDeep, x.start, "elements nest deeper than " + std::to_string(o_.max_nesting) + " levels here");
      }
      stack.push_back(Open{std::move(n), i});
      continue;
    }
    std::size_t d = depth + stack.size() + 1;
    static const Extra kNone;
    const Extra& e = x.extra >= 0 ? extras_[static_cast<std::size_t>(x.extra)] : kNone;
    Node n;
    n.start = x.start;
    n.end = x.end;
    switch (x.kind) {
      case IK::Code:
        n.type = "inlineCode";
        n.value = x.value;
        break;
      case IK::Emphasis:
        n.type = "emphasis";
        n.children = to_nodes(x.first, d, in_link);
        break;
      case IK::Strong:
        n.type = "strong";
        n.children = to_nodes(x.first, d, in_link);
        break;
      case IK::Delete:
        n.type = "delete";
        n.children = to_nodes(x.first, d, in_link);
        break;
      case IK::Link:
        // in_link is passed down through emphasis, so this holds at any depth below a link or link
        // reference.
        if (x.literal && in_link) {
          // No link inside a link: the address stays text.
          std::vector<Node> inner = to_nodes(x.first, d, true);
          for (Node& c : inner) sink().push_back(std::move(c));
          continue;
        }
        n.type = "link";
        n.url = e.url;
        n.title = e.title;
        n.children = to_nodes(x.first, d, true);
        break;
      case IK::Image: {
        n.type = "image";
        n.url = e.url;
        n.title = e.title;
        std::string alt;
        // An image has no child nodes in the tree; its content survives as a flat string.
        plain_text(x.first, alt, d);
        n.alt = std::move(alt);
        break;
      }
      case IK::LinkRef:
        n.type = "linkReference";
        n.identifier = e.identifier;
        n.label = e.label;
        n.children = to_nodes(x.first, d, true);
        break;
      case IK::ImageRef: {
        n.type = "imageReference";
        n.identifier = e.identifier;
        n.label = e.label;
        std::string alt;
        plain_text(x.first, alt, d);
        n.alt = std::move(alt);
        break;
      }
      case IK::FootRef:
        n.type = "footnoteReference";
        n.identifier = e.identifier;
        n.label = e.label;
        break;
      case IK::Break:
        n.type = "break";
        break;
      case IK::Html:
        n.type = "html";
        n.value = x.value;
        break;
      case IK::Expr:
        n.type = "mdxTextExpression";
        n.value = x.value;
        break;
      // Both kinds were dealt with above and cannot get here.
      case IK::Text:
      case IK::Tag:
        break;
    }
    sink().push_back(std::move(n));
  }
  // Reports the innermost element still open, at the place where it was opened.
  if (!stack.empty()) {
    const In& open = at(stack.back().tag);
    Failure f;
    f.error.kind = ErrorKind::UnclosedTag;
    f.error.tag = extras_[static_cast<std::size_t>(open.extra)].tag.abbreviated();
    f.error.tag_offset = open.start;
    f.error.offset = open.start;
    throw f;
  }
  return out;
}

// Reads the text once, building the flat list, then resolves the remaining delimiters and converts
// the list into nodes.
std::vector<Node> Inlines::run(std::size_t depth) {
  std::array<std::size_t, 6> zero{};
  no_html_end_ = zero;
  while (pos_ < n_) {
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (!special_[c]) {
      std::size_t j = pos_;
      bool literal = o_.gfm_autolink_literal;
      while (j < n_) {
        unsigned char d = static_cast<unsigned char>(s_[j]);
        if (special_[d]) break;
        // "w" and "h" are not special bytes, so they are tested here, and not at all while a
        // bracket is open.
        if (literal && (d == 'w' || d == 'h') && brackets_.empty()) {
          // "www." after white space or one of ( * _ ~; a scheme after
          // anything but a letter; none after a "[" still open.
          char prev = j == 0 ? ' ' : s_[j - 1];
          bool boundary = d == 'h' ? !((prev >= 'a' && prev <= 'z') || (prev >= 'A' && prev <= 'Z'))
                                   : (is_ws(prev) || std::string_view("(*_~").find(prev) != std::string_view::npos);
          // Stops so that the text before the address is stored first. The next turn starts
          // exactly at the letter and tries the autolink there.
          if (boundary && j > pos_) break;
          if (boundary && j == pos_) {
            if (literal_www_or_http()) {
              // pos_ has moved past the link, and the scan goes on from there. If the attempt
              // failed, the letter is passed over as ordinary text.
              j = pos_;
              continue;
            }
          }
        }
        ++j;
      }
      if (j > pos_) {
        text_append(pos_, j, s_.substr(pos_, j - pos_), true);
        pos_ = j;
      }
      continue;
    }
    switch (c) {
      case '\n':
        newline();
        break;
      case '\\':
        backslash();
        break;
      case '`':
        code_span();
        break;
      case '*':
      case '_':
      case '~':
        delimiters(static_cast<char>(c));
        break;
      case '[':
        // "[^" opens a bracket even when links are off, so that footnote calls can still be found.
        if (o_.label_start_link || (pos_ + 1 < n_ && s_[pos_ + 1] == '^')) {
          int node = add_text_node(pos_, pos_ + 1, "[");
          // The "[" is a text node already, so a bracket that never closes needs no cleanup.
          brackets_.push_back(Bracket{node, false, true, pos_ + 1, delim_top_});
        } else {
          text_append(pos_, pos_ + 1, "[", true);
        }
        ++pos_;
        break;
      case '!':
        if (pos_ + 1 < n_ && s_[pos_ + 1] == '[' && o_.label_start_image) {
          int node = add_text_node(pos_, pos_ + 2, "![");
          brackets_.push_back(Bracket{node, true, true, pos_ + 2, delim_top_});
          pos_ += 2;
        } else {
          text_append(pos_, pos_ + 1, "!", true);
          ++pos_;
        }
        break;
      case ']':
        close_bracket();
        break;
      case '<':
        angle();
        break;
      case '&': {
        std::string out;
        std::size_t len = o_.character_reference ? decode_reference(s_.substr(pos_), out) : 0;
        if (len > 0) {
          // The decoded text is appended directly, so a reference that yields "*" or "[" does not
          // act as markup.
          text_append(pos_, pos_ + len, out, false);
          pos_ += len;
        } else {
          text_append(pos_, pos_ + 1, "&", true);
          ++pos_;
        }
        break;
      }
      case '{': {
        flush();
        std::string value;
        std::size_t e = scan_expression(t_, pos_, ExpressionKind::Body, h_, value);
        In x;
        x.kind = IK::Expr;
        x.start = src(pos_);
        x.end = src_end(e);
        x.value = std::move(value);
        add(std::move(x));
        pos_ = e;
        break;
      }
      case '@':
        if (!literal_email()) {
          text_append(pos_, pos_ + 1, "@", true);
          ++pos_;
        }
        break;
      default:
        text_append(pos_, pos_ + 1, s_.substr(pos_, 1), true);
        ++pos_;
        break;
    }
  }
  // The last text has to be in the list before the final pass over the delimiters wraps parts of
  // it.
  flush();
  process_emphasis(-1);
  return to_nodes(head_, depth, false);
}

}  // namespace

std::vector<Node> parse_inlines(Content& text, const Options& options, const Hooks& hooks, const Definitions& defs,
                                std::size_t depth, std::size_t& nodes, const FlowContext* flow) {
  // A fresh object per text, so its tables and memos cannot leak into another. The caller's
  // `nodes` counter is shared and keeps counting across calls.
  Inlines in(text, options, hooks, defs, nodes, flow);
  return in.run(depth);
}

}  // namespace rez::mdast::detail
