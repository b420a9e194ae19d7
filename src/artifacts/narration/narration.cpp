/*
 * Turns a project into a guide to be listened to: an ordered list of short segments with a word
 * count and an estimated length. build_guide writes the intro and outro and calls narrate_step for
 * the steps in order; that adds the opening, the content, the tasks and the checks. A Counter
 * travels through these calls, carrying both the running segment number and the choice between the
 * long and the short form. Project text mostly passes through speakable, which replaces markup and
 * symbols with words, before the small phrase helpers set case, articles, plurals and end
 * punctuation. The segments are appended to one vector, so call order is listening order.
 */
#include "artifacts/narration/narration.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "v2/project_records/records.hpp"

namespace rez::narration {

namespace {

// Spelled out in ASCII so the answer doesn't depend on the locale and bytes of multi-byte
// characters can be passed without a cast.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Runs of white space as single spaces, no white space at the ends.
std::string collapse(std::string_view s) {
  std::string out;
  bool pending = false;
  for (char c : s) {
    if (is_space(c)) {
      // White space before the first character leaves this false, so nothing is written at the
      // front. A run at the end sets it, but no character follows to write the space.
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(c);
  }
  return out;
}

// Keeps a link's words and drops its target: "see [docs](x) now" becomes "see docs now". The
// parenthesis must follow the bracket directly; a bracket that doesn't form a whole link is copied
// as it stands.
std::string replace_links(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '[') {
      const std::size_t close = s.find(']', i + 1);
      if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == '(') {
        const std::size_t paren = s.find(')', close + 2);
        if (paren != std::string_view::npos) {
          out.append(s.substr(i + 1, close - i - 1));
          i = paren + 1;
          continue;
        }
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

// Both views point at string literals, so the table owns nothing and can be constexpr.
struct Swap {
  std::string_view from;
  std::string_view to;
};
constexpr Swap kSpoken[] = {
    {"(+)", "(plus)"},        {"(\u2212)", "(minus)"},  {"(-)", "(minus)"},
    {"\u2212 rail", " minus rail"}, {"+ rail", " plus rail"}, {"k\u03a9", " kilohm "},
    {"M\u03a9", " megohm "},  {"\u03a9", " ohm "},      {"\u00b5F", " microfarad "},
    {"\u03bcF", " microfarad "}, {"nF", " nanofarad "}, {"pF", " picofarad "},
    {"mA", " milliamps "},    {"\u2192", " to "},       {"\u2190", " from "},
    {"\u00d7", " by "},       {"\u00b1", " plus or minus "}, {"\u00b0", " degrees "},
    {"\u00bd", " a half "},   {"\u00bc", " a quarter "}, {"\u00be", " three quarters "},
    {"\u2014", ", "},         {"\u2013", ", "},         {"\u2026", "."},
    {"&", " and "},
};

// The characters of a text as their UTF-8 pieces.
std::vector<std::string_view> chars_of(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto d = text::decode_step(s);
    // At least one byte is taken each round, so the loop ends even if the decoder reports a length
    // of zero.
    const std::size_t n = std::max<std::size_t>(d.len, 1);
    out.push_back(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

bool is_upper_char(std::string_view ch) {
  if (ch.size() == 1) return ch[0] >= 'A' && ch[0] <= 'Z';
  // Characters without case, such as most symbols, fail the first test because lowering leaves
  // them unchanged.
  return text::to_lower(ch) != ch && text::to_upper(ch) == ch;
}

bool ends_with_s(std::string_view t) {
  const std::size_t sp = t.rfind(' ');
  std::string_view last = sp == std::string_view::npos ? t : t.substr(sp + 1);
  return last.ends_with('s');
}

// Indexed by the number itself. Slot 0 is a filler; count_words looks up 2 to 10 here.
constexpr const char* kNumberWords[] = {"", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"};

// A count written in digits passes unchanged: "four steps" becomes "Four steps", "12 steps" stays.
std::string upper_first_ascii(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

std::string upper_first(std::string_view s) {
  auto cs = chars_of(s);
  if (cs.empty()) return {};
  std::string out = text::to_upper(cs[0]);
  // The rest is cut by the length of the original first character, as its upper case may take a
  // different number of bytes.
  out.append(s.substr(cs[0].size()));
  return out;
}

// Pads the number to three digits, so segment 7 of the short form is "short-007". From 1000 on the
// number is simply longer.
std::string id_of(const Counter& c) {
  std::string id = c.long_form ? "long-" : "short-";
  const std::string n = std::to_string(c.n);
  if (n.size() < 3) id.append(3 - n.size(), '0');
  id += n;
  return id;
}

// The members that depend on a block's type are read from here by name; type and id are fields of
// the block itself.
const json::Object& props(const project::Block& b) { return b.rest; }

// text_member without the copy.
std::optional<std::string_view> member_view(const json::Object& o, std::string_view name) {
  // Missing, not a string and blank all give nullopt, so callers test once. The view points into
  // the object and must not outlive it; the text is returned untrimmed.
  const json::Value* v = o.find(name);
  if (!v || !v->is_string() || text::trim(v->as_string()).empty()) return std::nullopt;
  return std::string_view(v->as_string());
}

std::string lower_text(std::string_view s) {
  // One byte outside ASCII sends the whole text to the Unicode version; plain ASCII is lowered in
  // place below.
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return text::to_lower(s);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// strip_end_punctuation as a view of the text.
std::string_view clean_view(std::string_view t) {
  // Trimmed on both sides of the cut: the first trim exposes the closing mark in "Done. ", the
  // second removes a space left before it. A question mark stays, since it changes how the
  // sentence is read.
  t = text::trim(t);
  while (!t.empty() && (t.back() == '.' || t.back() == '!' || t.back() == ':')) t.remove_suffix(1);
  return text::trim(t);
}

// Reads an array member as spoken texts in their order. A member that is missing or no array gives
// an empty list; elements that aren't strings, or have nothing left to say, are dropped.
std::vector<std::string> spoken_list(const json::Object& o, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = o.find(key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) continue;
    std::string sp = speakable(e.as_string());
    if (!sp.empty()) out.push_back(std::move(sp));
  }
  return out;
}

// An id without an entry counts as not done.
bool progress_of(const Progress& p, std::string_view id) {
  auto it = p.find(std::string(id));
  return it != p.end() && it->second;
}

// Counts a last line without a newline too: "a\nb" and "a\nb\n" are both 2 lines, and empty
// content is 0.
std::size_t line_count(std::string_view content) {
  if (content.empty()) return 0;
  std::size_t n = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
  if (!content.ends_with('\n')) ++n;
  return n;
}

// One thing to do, passed from gather_tasks to narrate_step. The text is already a finished
// sentence; task_id is set for task blocks and left empty for checklist items.
struct StepTask {
  std::string text;
  std::optional<std::string> detail;
  std::optional<std::string> task_id;
  bool done = false;
};

// Reads a table as one segment, a sentence per row. Under the headers From and To, the row D13,
// LED becomes "D13 to LED."; under Part and Value, the row R1, 220 becomes "R1: value, 220."
void narrate_table(Counter& c, std::size_t index, const project::Step& step, const json::Object& p,
                   std::vector<Segment>& out) {
  const std::vector<std::string> headers = spoken_list(p, "headers");
  const json::Value* rows = p.find("rows");
  if (!rows || !rows->is_array() || rows->as_array().empty()) return;
  const bool connections = headers.size() == 2 && text::ascii_iequals(headers[0], "from") &&
                           text::ascii_iequals(headers[1], "to");
  std::vector<std::string> read;
  std::vector<std::string> cells;  // one row's, the room kept for the next
  for (const auto& row : rows->as_array()) {
    if (!row.is_array()) continue;
    cells.clear();
    for (const auto& cell : row.as_array())
      if (cell.is_string()) {
        std::string sp = speakable(cell.as_string());
        const std::string_view clean = clean_view(sp);
        // clean_view only removes characters, so equal sizes mean nothing was cut and the string
        // can be moved instead of copied.
        cells.push_back(clean.size() == sp.size() ? std::move(sp) : std::string(clean));
      }
    if (cells.empty()) continue;
    // Moving out of cells[0] is fine because cells is cleared before the next row. The reference
    // holds until the next emplace_back on read.
    std::string& line = read.emplace_back(std::move(cells[0]));
    if (connections && cells.size() == 2) {
      line.append(" to ").append(cells[1]).append(".");
      continue;
    }
    line += ": ";
    for (std::size_t k = 1; k < cells.size(); ++k) {
      if (k > 1) line += "; ";
      // Cells beyond the last header are read without a column name.
      if (k < headers.size()) line.append(lower_text(headers[k])).append(", ");
      line += cells[k];
    }
    line += ".";
  }
  // Rows may exist and still give nothing to read; then the lead-in sentence must not stand alone.
  if (read.empty()) return;
  std::string text = connections ? "Here are the connections." : "From the table:";
  for (const auto& r : read) text.append(" ").append(r);
  push_step_segment(c, out, "context", index, step, std::nullopt, false, "Connections", std::move(text));
}

// Reads out a step's explanatory blocks in their order, for the long form. Tasks, checklists and
// checks match no branch here; narrate_step adds them after this. A block of an unknown type
// passes silently.
void narrate_content(Counter& c, std::size_t index, const project::Step& step, std::vector<Segment>& out) {
  // Set by the first code or sketch block, so later ones in the same step are not announced.
  bool code_done = false;
  for (const auto& b : step.blocks) {
    const json::Object& p = props(b);
    // Compared as a view: the length first, the bytes only when it matches.
    const std::string_view t = b.type;
    // Content is nothing a person ticks off, so these segments carry no task id and are not marked
    // done.
    auto ctx = [&](std::string kind, std::string label, std::string text) {
      push_step_segment(c, out, std::move(kind), index, step, std::nullopt, false, std::move(label), std::move(text));
    };
    if (t == "text") {
      auto body = member_view(p, "text");
      if (!body) continue;
      // Each paragraph becomes its own segment with its own label. A single line break stays
      // inside the piece, and speakable turns it into a space.
      std::string_view rest = *body;
      while (true) {
        const std::size_t cut = rest.find("\n\n");
        // On the last paragraph cut is npos, and substr then takes all that is left.
        std::string_view piece = rest.substr(0, cut);
        if (!text::trim(piece).empty()) {
          std::string sp = speakable(piece);
          if (!sp.empty()) {
            std::string label = label_from_text(sp);
            ctx("context", std::move(label), std::move(sp));
          }
        }
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 2);
      }
    } else if (t == "list") {
      auto items = spoken_list(p, "items");
      if (items.empty()) continue;
      std::string text;
      // Every item is closed with a full stop of its own: "Red wire." and "Black wire" join as
      // "Red wire. Black wire."
      for (const auto& i : items) {
        if (!text.empty()) text += " ";
        text += clean_view(i);
        text += ".";
      }
      ctx("context", label_from_text(items[0]), std::move(text));
    } else if (t == "table") {
      narrate_table(c, index, step, p, out);
    } else if (t == "image" || t == "svg") {
      // A picture without a usable caption is still announced, with a general sentence.
      auto cap = member_view(p, "caption");
      std::string sp = cap ? speakable(*cap) : std::string();
      ctx("context", "Diagram",
          sp.empty() ? std::string("There's a diagram on screen for this step.") : "There's a diagram on screen: " + sp);
    } else if (t == "code" || t == "sketch") {
      if (code_done) continue;
      code_done = true;
      // filename wins over artifactPath, and only the part after the last slash is spoken:
      // "src/blink.ino" is read as "blink.ino".
      auto name = member_view(p, "filename");
      if (!name) name = member_view(p, "artifactPath");
      if (name) {
        const std::size_t slash = name->rfind('/');
        if (slash != std::string_view::npos) name->remove_prefix(slash + 1);
      }
      const json::Value* content = p.find("content");
      std::string text;
      // The length is mentioned only when there is content to count; the code itself is never put
      // into the text.
      if (name && content && content->is_string()) {
        text = "There's code for this step \u2014 " + speakable(*name) + ", about " +
               count_words(line_count(content->as_string()), "line") + ". It's on screen; I won't read it out.";
      } else if (name) {
        text = "There's a sketch for this step, " + speakable(*name) + ".";
      } else {
        text = "There's code for this step, on screen.";
      }
      ctx("context", "Code", std::move(text));
    } else if (t == "callout") {
      auto body = member_view(p, "text");
      if (!body) continue;
      // A missing variant counts as info, and an unknown one gets the same phrase through the last
      // branch.
      const std::string_view variant = member_view(p, "variant").value_or("info");
      const char* phrase = variant == "danger"    ? "Stop \u2014 this one matters. "
                           : variant == "success" ? "Good news. "
                           : variant == "warn"    ? "A word of caution. "
                                                  : "Worth knowing. ";
      const std::string sp = speakable(*body);
      auto title = member_view(p, "title");
      const std::string st = title ? speakable(*title) : std::string();
      std::string text = phrase;
      if (title && !st.empty()) {
        text += clean_view(st);
        text += ". ";
      }
      text += sp;
      std::string label = title ? st : label_from_text(sp);
      // danger and warn change the segment's kind as well as its opening phrase; success and the
      // rest stay ordinary context.
      ctx(variant == "danger" || variant == "warn" ? "warning" : "context", std::move(label), std::move(text));
    } else if (t == "heading") {
      auto body = member_view(p, "text");
      if (!body) continue;
      std::string sp = speakable(*body);
      if (sp.empty()) continue;
      ctx("context", sp, sp + ".");
    } else if (t == "knowledge") {
      auto title = member_view(p, "title");
      auto body = member_view(p, "body");
      // The sentence needs both halves, so a title or a body alone is skipped.
      if (!title || !body) continue;
      const std::string st = speakable(*title);
      ctx("concept", "Concept \u2014 " + st,
          "Here's the idea behind it. " + strip_end_punctuation(st) + ". " + speakable(*body));
    }
  }
}

// Collects what the step asks for, from checklists and task blocks alike, in block order.
// narrate_step needs the full list before it reads any of it, because the count and the last
// position shape the wording.
std::vector<StepTask> gather_tasks(const project::Step& step, const Progress& progress) {
  std::vector<StepTask> tasks;
  for (const auto& b : step.blocks) {
    const json::Object& p = props(b);
    const std::string_view type = b.type;
    if (type == "checklist") {
      const json::Value* items = p.find("items");
      if (!items || !items->is_array()) continue;
      for (const auto& item : items->as_array()) {
        std::string text, id;
        // A plain string has no id, so it can't be looked up in the progress and stays not done.
        if (item.is_string()) {
          text = item.as_string();
        } else if (item.is_object()) {
          const json::Value* t = item.find("text");
          if (!t || !t->is_string()) continue;
          text = t->as_string();
          if (const json::Value* i = item.find("id"); i && i->is_string()) id = i->as_string();
        } else {
          continue;
        }
        if (text::trim(text).empty()) continue;
        // The item is fitted behind "Make sure": "Wires are tight" becomes "Make sure wires are
        // tight."
        tasks.push_back({sentence("Make sure " + lower_first(speakable(text))), std::nullopt, std::nullopt,
                         !id.empty() && progress_of(progress, id)});
      }
    } else if (type == "task") {
      auto text = member_view(p, "text");
      if (!text) continue;
      // The block's id serves twice, as the key into the progress and as the task id the segment
      // carries.
      StepTask t{sentence(speakable(*text)), std::nullopt, b.id, progress_of(progress, b.id)};
      // The detail is kept apart from the text so that the short form can leave it out.
      if (auto d = member_view(p, "detail")) {
        std::string sd = speakable(*d);
        if (!sd.empty()) t.detail = std::move(sd);
      }
      tasks.push_back(std::move(t));
    }
  }
  return tasks;
}

}  // namespace

// The intro and outro belong to no step, so their step fields stay empty and are left out of the
// JSON instead of being written as null.
const json::Record<Segment>& Segment::json_record() {
  using R = Segment;
  static const auto r = json::record<R>(
      "NarrationSegment", json::field("id", &R::id), json::field("kind", &R::kind),
      json::field("stepIndex", &R::step_index).skip_if_empty(), json::field("stepId", &R::step_id).skip_if_empty(),
      json::field("stepTitle", &R::step_title).skip_if_empty(), json::field("taskId", &R::task_id).skip_if_empty(),
      json::field("label", &R::label), json::field("text", &R::text), json::field("done", &R::done));
  return r;
}

const json::Record<Guide>& Guide::json_record() {
  using R = Guide;
  // The record is named "Narration", unlike the C++ type; renaming one doesn't rename the other.
  static const auto r = json::record<R>("Narration", json::field("length", &R::length),
                                        json::field("projectTitle", &R::project_title),
                                        json::field("segments", &R::segments),
                                        json::field("estimatedSeconds", &R::estimated_seconds),
                                        json::field("words", &R::words));
  return r;
}

std::string speakable(std::string_view text) {
  // Links; then the marks and line breaks; then the spoken symbols, in one
  // pass with the spacing: no replacement's output holds a later pattern,
  // so the leftmost match (the table's first at one place) gives what
  // applying the table in order gives.
  std::string linked;
  // in is a view of whichever buffer holds the current stage, so linked and bare are declared out
  // here to live as long as it does.
  std::string_view in = text;
  if (in.find('[') != std::string_view::npos) {
    linked = replace_links(text);
    in = linked;
  }
  std::string bare;
  // One pass over the bytes (find_first_of would search the set once a byte).
  if (std::any_of(in.begin(), in.end(), [](char c) { return c == '*' || c == '_' || c == '`' || c == '\n'; })) {
    bare.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      const char c = in[i];
      // Only doubled marks are dropped here. A single underscore stays, which keeps a name like
      // LED_PIN whole; a single star is treated as white space further down.
      if ((c == '*' || c == '_') && i + 1 < in.size() && in[i + 1] == c) {
        ++i;
      } else if (c == '\n') {
        // A Windows line end would otherwise leave its carriage return behind; this way the pair
        // becomes one space.
        if (!bare.empty() && bare.back() == '\r') bare.pop_back();
        bare.push_back(' ');
      } else if (c != '`') {
        bare.push_back(c);
      }
    }
    in = bare;
  }
  // The patterns by their first byte, each list in the table's order.
  static const auto by_first = [] {
    // Filled in table order, so each list keeps the order its patterns are tried in. The indices
    // are stored in one byte, which limits the table to 256 entries.
    std::array<std::vector<std::uint8_t>, 256> t{};
    for (std::size_t k = 0; k < std::size(kSpoken); ++k)
      t[static_cast<unsigned char>(kSpoken[k].from[0])].push_back(static_cast<std::uint8_t>(k));
    return t;
  }();
  // One space for each run, none at the ends, none before punctuation.
  std::string out;
  // A short text stays in the string itself; a longer one gets its room once.
  if (in.size() > 15) out.reserve(in.size() + 16);
  bool pending = false;
  auto emit = [&](char c) {
    if (c == '*' || is_space(c)) {
      // White space is only remembered here; the next visible character decides whether a space is
      // written.
      pending = !out.empty();
      return;
    }
    if (pending && c != ',' && c != '.' && c != ';' && c != ':' && c != '?' && c != '!') out.push_back(' ');
    pending = false;
    out.push_back(c);
  };
  // Bytes that start a pattern or touch the spacing; runs of other bytes
  // are copied whole.
  static const auto special = [] {
    std::array<bool, 256> t{};
    // Built from kSpoken, so a new pattern is noticed without a change here. In UTF-8 a
    // character's first byte can't be mistaken for a later one, so a match doesn't start inside a
    // character.
    for (const auto& sw : kSpoken) t[static_cast<unsigned char>(sw.from[0])] = true;
    for (unsigned char c : std::string_view("* \t\n\r\f\v,.;:?!")) t[c] = true;
    return t;
  }();
  for (std::size_t i = 0; i < in.size();) {
    const char c = in[i];
    if (!special[static_cast<unsigned char>(c)]) {
      std::size_t j = i + 1;
      while (j < in.size() && !special[static_cast<unsigned char>(in[j])]) ++j;
      // The run holds neither white space nor the listed punctuation, so a waiting space can be
      // written without emit's tests.
      if (pending) out.push_back(' ');
      pending = false;
      out.append(in.substr(i, j - i));
      i = j;
      continue;
    }
    bool swapped = false;
    for (std::uint8_t k : by_first[static_cast<unsigned char>(c)]) {
      const Swap& sw = kSpoken[k];
      const std::size_t n = sw.from.size();
      // Near the end of the text a longer pattern can't fit; without this the comparison would
      // read past the view.
      if (in.size() - i < n) continue;
      // Byte 0 already matched, as it chose the list.
      std::size_t j = 1;
      while (j < n && in[i + j] == sw.from[j]) ++j;
      if (j == n) {
        // The replacement goes through emit as well, so its padding merges with the spaces around
        // it and disappears at the start of the text.
        for (char o : sw.to) emit(o);
        i += sw.from.size();
        swapped = true;
        break;
      }
    }
    if (swapped) continue;
    emit(c);
    ++i;
  }
  return out;
}

// Adds a full stop unless the text already ends in one, or in an exclamation or question mark.
// Blank text stays empty rather than becoming a lone full stop.
std::string sentence(std::string_view text) {
  std::string t(text::trim(text));
  if (t.empty()) return t;
  if (!t.ends_with('.') && !t.ends_with('!') && !t.ends_with('?')) t.push_back('.');
  return t;
}

// Follows the rules of member_view but returns a copy, which may outlive the object.
std::optional<std::string> text_member(const json::Object& o, std::string_view name) {
  const json::Value* v = o.find(name);
  if (!v || !v->is_string() || text::trim(v->as_string()).empty()) return std::nullopt;
  return v->as_string();
}

// index counts from zero, the spoken number from one. For "Wire the LED" at index 2 of 4 the
// result is "Step 3 of 4, wire the LED."; at index 3 it is "Last one. Step 4, wire the LED."
std::string step_intro(std::size_t index, std::size_t count, std::string_view text) {
  const std::string_view clause = clean_view(text);
  // A project of one step needs no number, and the text opens the sentence, so its capital stays.
  if (count == 1) return std::string(clause) + ".";
  const std::string lowered = lower_first(clause);
  // The sentence is joined in one string with room for all of it.
  std::string out;
  out.reserve(lowered.size() + 48);
  if (index == 0) out = "Let's start with step one, ";
  else if (index + 1 == count) out.append("Last one. Step ").append(std::to_string(count)).append(", ");
  else if (index == 1) out = "Next, step two, ";
  else out.append("Step ").append(std::to_string(index + 1)).append(" of ").append(std::to_string(count)).append(", ");
  return out.append(lowered).append(".");
}

std::string strip_end_punctuation(std::string_view text) { return std::string(clean_view(text)); }

// Lowers the first letter so the text can follow other words in a sentence, unless a capital among
// the next two characters suggests an abbreviation: "Wire it" becomes "wire it", while "LED on"
// and "I2C bus" stay.
std::string lower_first(std::string_view text) {
  if (text.empty()) return {};
  // The first three characters; ASCII ones are read without the tables.
  std::string_view first = text.substr(0, std::max<std::size_t>(text::decode_step(text).len, 1));
  std::string_view rest = text.substr(first.size());
  for (int k = 0; k < 2 && !rest.empty(); ++k) {
    const std::size_t n = std::max<std::size_t>(text::decode_step(rest).len, 1);
    if (is_upper_char(rest.substr(0, n))) return std::string(text);
    rest.remove_prefix(n);
  }
  std::string out;
  if (first.size() == 1) {
    const char c = first[0];
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  } else {
    out = text::to_lower(first);
  }
  out.append(text.substr(first.size()));
  return out;
}

// Counting depth drops nested brackets whole: "Fit (the (red)) LED" becomes "Fit LED", with
// collapse closing the gap. After an opening bracket that is never closed, the rest is dropped.
std::string drop_parentheses(std::string_view text) {
  std::string kept;
  int depth = 0;
  for (char c : text) {
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // A stray closing bracket is dropped too, and the depth stays at zero so the text after it
      // is kept.
      depth = std::max(0, depth - 1);
    } else if (depth == 0) {
      kept.push_back(c);
    }
  }
  return collapse(kept);
}

// The limit counts characters, not bytes. Longer text is cut to 69 so that the ellipsis brings it
// to 70 at most, and trimming first avoids a space before the ellipsis.
std::string clip(std::string_view text) {
  if (text::char_count(text) <= 70) return std::string(text);
  std::string out(text::trim_end(text::truncate_chars(text, 69)));
  out += "\u2026";
  return out;
}

// Unlike spoken_list, this returns the strings as stored, empty ones included.
std::vector<std::string> string_list(const json::Object& o, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = o.find(key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array())
    if (e.is_string()) out.push_back(e.as_string());
  return out;
}

std::string label_from_text(std::string_view text) {
  // t may point into owned after the brackets are removed, so owned has to live until the return.
  std::string owned;
  std::string_view t = text;
  if (std::any_of(t.begin(), t.end(), [](char c) { return c == '(' || c == ')'; })) {
    owned = drop_parentheses(t);
    t = owned;
  }
  return clip(clean_view(t));
}

// Words up to ten, digits beyond: 1 gives "one line", 4 "four lines", 12 "12 lines" and 0 "0
// lines". The plural is a bare s, so pass nouns that form it that way.
std::string count_words(std::uint64_t n, std::string_view noun) {
  if (n == 1) return "one " + std::string(noun);
  if (n >= 2 && n <= 10) return std::string(kNumberWords[n]) + " " + std::string(noun) + "s";
  return std::to_string(n) + " " + std::string(noun) + "s";
}

// A name already ending in s is taken as plural: "jumper wires" is unchanged.
std::string plural(std::string_view text) {
  if (ends_with_s(text)) return std::string(text);
  return std::string(text) + "s";
}

std::string article(std::string_view word) {
  auto cs = chars_of(word);
  if (cs.empty()) return "a";
  auto cap_or_digit = [](std::string_view ch) { return ch.size() == 1 && ((ch[0] >= 'A' && ch[0] <= 'Z') || (ch[0] >= '0' && ch[0] <= '9')); };
  // Two capitals or digits in a row mean the word is said letter by letter, so the sound of the
  // first letter's name decides: "LED" takes "an", "USB cable" takes "a". "Arduino" has a small
  // second letter and goes by its vowel.
  const bool spelled = cap_or_digit(cs[0]) && (cs.size() == 1 || cap_or_digit(cs[1]));
  // A first character outside ASCII is mapped to NUL, which ends in "a".
  const char f = cs[0].size() == 1 ? cs[0][0] : '\0';
  if (spelled) return std::string_view("AEFHILMNORSX").find(f) != std::string_view::npos && f != '\0' ? "an" : "a";
  return std::string_view("aeiouAEIOU").find(f) != std::string_view::npos && f != '\0' ? "an" : "a";
}

std::string part_phrase(std::uint64_t quantity, std::string_view name) {
  // Quantities 0 and 1 both read as a single item, "an LED"; 3 gives "3 LEDs".
  if (quantity < 2) return article(name) + " " + std::string(name);
  return std::to_string(quantity) + " " + plural(name);
}

// Counts the changes from white space to text, so runs of spaces and spaces at the ends add
// nothing.
std::uint64_t word_count(std::string_view text) {
  std::uint64_t n = 0;
  bool in = false;
  for (char c : text) {
    if (is_space(c)) {
      in = false;
    } else if (!in) {
      in = true;
      ++n;
    }
  }
  return n;
}

void push_segment(Counter& c, std::vector<Segment>& out, std::string kind, std::string label, std::string text) {
  // Counted up before the id is made, so the first segment is number 001. Every segment passes
  // through here, which keeps ids unique within a guide.
  ++c.n;
  // Filled in place: a segment is eight texts, too many to build and move.
  Segment& s = out.emplace_back();
  s.id = id_of(c);
  s.kind = std::move(kind);
  s.label = std::move(label);
  s.text = std::move(text);
}

void push_step_segment(Counter& c, std::vector<Segment>& out, std::string kind, std::size_t index,
                       const project::Step& step, std::optional<std::string> task_id, bool done, std::string label,
                       std::string text) {
  push_segment(c, out, std::move(kind), std::move(label), std::move(text));
  // Refers to the segment just appended; the reference is good until the vector grows again.
  Segment& s = out.back();
  s.step_index = index;
  s.step_id = step.id;
  s.step_title = step.title;
  s.task_id = std::move(task_id);
  s.done = done;
}

// Emits one step in a fixed order: the opening, the content (long form), the tasks, then the
// checks. A narration written for the step replaces everything after the opening, its tasks and
// checks included.
void narrate_step(Counter& c, std::size_t step_count, std::size_t index, const project::Step& step,
                  const Progress& progress, std::vector<Segment>& out) {
  std::string label;
  label.reserve(step.title.size() + 16);
  label.append("Step ").append(std::to_string(index + 1)).append(" \u2014 ").append(step.title);
  std::string opening = step_intro(index, step_count, speakable(step.title));
  if (step.narration) {
    // Only the text for the current form is considered. If it is missing or blank, the step is
    // narrated from its blocks, even when the other form has one.
    const auto& over = c.long_form ? step.narration->long_text : step.narration->short_text;
    if (over && !text::trim(*over).empty()) {
      opening.append(" ").append(speakable(*over));
      push_step_segment(c, out, "step", index, step, std::nullopt, false, std::move(label), std::move(opening));
      return;
    }
  }
  push_step_segment(c, out, "step", index, step, std::nullopt, false, std::move(label), std::move(opening));
  if (c.long_form) narrate_content(c, index, step, out);

  auto tasks = gather_tasks(step, progress);
  const std::size_t n = tasks.size();
  if (n > 0) {
    // One task needs no announcement, and the short form never has one.
    if (c.long_form && n != 1)
      push_step_segment(c, out, "lead", index, step, std::nullopt, false, "\u2014 what to do \u2014",
                        "There are " + count_words(n, "thing") + " to do here.");
    for (std::size_t j = 0; j < n; ++j) {
      StepTask& t = tasks[j];
      std::string text;
      if (c.long_form && n != 1) {
        // The order of the tests matters: of three tasks the last is "After that,", since position
        // 2 is tested before the end. Of five, the fourth gets "Next," and the fifth "Finally,".
        const char* ord = j == 0 ? "First," : j == 1 ? "Then," : j == 2 ? "After that," : j + 1 == n ? "Finally," : "Next,";
        text.append(ord).append(" ").append(lower_first(t.text));
      } else {
        text = t.text;
      }
      if (c.long_form && t.detail) text.append(" ").append(*t.detail);
      // The task's own text is its label; it is not read again.
      push_step_segment(c, out, "task", index, step, std::move(t.task_id), t.done, std::move(t.text), std::move(text));
    }
  }

  // A second pass over the blocks, so checks come after all the tasks wherever they stand in the
  // step.
  for (const auto& b : step.blocks) {
    if (std::string_view(b.type) != "check") continue;
    auto body = member_view(props(b), "text");
    if (!body) continue;
    const std::string t = speakable(*body);
    std::string text;
    if (!c.long_form) {
      text = "Check: " + t;
    } else {
      // The default has an empty hint, as does any value not listed below.
      const std::string_view verify = member_view(props(b), "verify").value_or("human");
      const char* hint = verify == "photo"     ? "Take a photo of it if you want a record."
                         : verify == "compile" ? "The compile has to succeed first."
                         : verify == "serial"  ? "Watch the serial monitor."
                                               : "";
      text = "You'll know that worked when ";
      // "The LED blinks." loses its full stop and its capital and becomes "You'll know that worked
      // when the LED blinks."
      text.append(lower_first(clean_view(t))).append(". ").append(hint);
      // An empty hint leaves a space at the end. The copy is made before the assignment because
      // kept points into text.
      if (const std::string_view kept = text::trim(text); kept.size() != text.size()) text = std::string(kept);
    }
    push_step_segment(c, out, "check", index, step, std::nullopt, progress_of(progress, b.id), "Check \u2014 " + t,
                      std::move(text));
  }
}

// Builds the whole guide: first the intro, then the steps, then the outro, and the totals last,
// when the list is final.
Guide build_guide(const project::Project& project, const Progress& progress, bool long_form) {
  Guide g;
  g.length = long_form ? "long" : "short";
  const std::string& title = project.meta.title;
  g.project_title = title;
  const std::size_t steps = project.steps.size();
  const std::string steps_phrase = count_words(steps, "step");

  std::string intro;
  if (long_form) {
    intro = title + ". ";
    if (project.meta.summary && !text::trim(*project.meta.summary).empty()) intro += speakable(*project.meta.summary) + " ";
    std::string_view domain = project.meta.domain;
    // Only the last part of the domain is spoken, with a capital: "electronics/audio" gives
    // "Audio", and a blank one falls back to "this workshop".
    if (auto slash = domain.rfind('/'); slash != std::string_view::npos) domain.remove_prefix(slash + 1);
    std::string word = upper_first(text::trim(domain));
    if (word.empty()) word = "this workshop";
    intro += "This is a " + project.meta.difficulty + " project in " + word + ", and it runs to " + steps_phrase + ". ";
    if (!project.parts.empty()) {
      std::vector<std::string> named;
      // Names at most six parts. With eight, the six names are followed by ", and 2 more".
      for (std::size_t i = 0; i < project.parts.size() && i < 6; ++i)
        named.push_back(part_phrase(project.parts[i].qty, project.parts[i].label));
      std::string phrase;
      if (named.size() == 1) {
        phrase = named[0];
      } else if (named.size() == 2) {
        phrase = named[0] + " and " + named[1];
      } else {
        for (std::size_t i = 0; i + 1 < named.size(); ++i) phrase += (i ? ", " : "") + named[i];
        phrase += ", and " + named.back();
      }
      if (project.parts.size() > 6) phrase += ", and " + std::to_string(project.parts.size() - 6) + " more";
      intro += "Before you start, get " + phrase + " together. ";
    }
    intro += "I'll walk through each step, what you're doing and why, so you can listen first and build after.";
  } else {
    intro = title + ". " + upper_first_ascii(steps_phrase) + ". Here's what to do.";
  }

  Counter c{0, long_form};
  // An estimate to save reallocations, not a limit; steps with many blocks may go past it.
  g.segments.reserve(2 + project.steps.size() * (long_form ? 12 : 4));
  push_segment(c, g.segments, "intro", "Intro \u2014 " + title, std::move(intro));
  for (std::size_t i = 0; i < steps; ++i) narrate_step(c, steps, i, project.steps[i], progress, g.segments);
  // A project without steps has nothing to wrap up, so it ends after the intro.
  if (steps > 0) {
    push_segment(c, g.segments, "outro", "Wrap up",
                 long_form ? "That's the whole of " + title +
                                 ". If something doesn't work, the usual suspects are a wire in the wrong row, a "
                                 "component in backwards, or the board running code you edited but never uploaded. Go "
                                 "back a step and check the connections before you change anything else."
                           : "That's all " + steps_phrase + ". You're done.");
  }
  // Has to run before the words are counted. The ids are already given, so a removed segment
  // leaves a gap in the numbering.
  std::erase_if(g.segments, [](const Segment& s) { return text::trim(s.text).empty(); });
  std::uint64_t words = 0;
  for (const auto& s : g.segments) words += word_count(s.text);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  g.words = static_cast<std::uint32_t>(std::min(words, kMax));
  // Reckons with 155 spoken words a minute: 310 words make 120 seconds.
  const double secs = std::round(static_cast<double>(words) / 155.0 * 60.0);
  // Capped while still a double, because converting a value too large for the integer type is
  // undefined.
  g.estimated_seconds = static_cast<std::uint32_t>(std::min(secs, static_cast<double>(kMax)));
  return g;
}

// Three names ask for the long form. The comparison is exact, so other spellings, "Long" among
// them, give false.
bool is_deep_detail(std::string_view length) { return length == "long" || length == "full" || length == "deep"; }

}  // namespace rez::narration

REZ_JSON_RECORD(rez::narration::Segment);
REZ_JSON_RECORD(rez::narration::Guide);
