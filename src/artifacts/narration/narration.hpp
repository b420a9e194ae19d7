#pragma once
// The audio guide of a project: its build guide turned into short spoken
// segments (an intro, every step's opening, content, tasks and checks, an
// outro), with the word count and the listening time. Text written for the
// eye (Markdown marks, links, electronics symbols) is made speakable first.
// Nothing is stored: the same document and progress give the same segments.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::project {
struct Project;
struct Step;
}  // namespace rez::project

namespace rez::narration {

// ------------------------------------------------------------ speakable text

// Links reduced to their text, emphasis and code marks removed, one line,
// symbols spoken as words, spaces tidied.
std::string speakable(std::string_view text);
// Trimmed, with "." appended unless it ends in ".", "!" or "?"; blank gives "".
std::string sentence(std::string_view text);
// The member as stored when it is a string that is not blank; else none.
std::optional<std::string> text_member(const json::Object& o, std::string_view name);

// ------------------------------------------------------------ spoken phrases

// The opening sentence of the step at `index` (from 0) of `count`.
std::string step_intro(std::size_t index, std::size_t count, std::string_view text);
// Trimmed, without any run of ".", "!" and ":" at its end, trimmed again.
std::string strip_end_punctuation(std::string_view text);
// The first character lowered, unless the second or third is upper case.
std::string lower_first(std::string_view text);
// Without parentheses and what they enclose, white space collapsed.
std::string drop_parentheses(std::string_view text);
// At most 70 characters: 69 and "…" when longer.
std::string clip(std::string_view text);
// The string elements of the array at `key` (none when it is no array).
std::vector<std::string> string_list(const json::Object& o, std::string_view key);
// A short title for a segment made from its text.
std::string label_from_text(std::string_view text);

// ------------------------------------------------------------ counts and words

// "one step", "two steps" ... "ten steps", then "11 steps" (and "0 steps").
std::string count_words(std::uint64_t n, std::string_view noun);
// The text with "s" appended unless its last word ends in "s".
std::string plural(std::string_view text);
// "a" or "an" before the word (letters read one by one for LED or R2).
std::string article(std::string_view word);
// "a resistor", "an LED" for a quantity below 2, else "3 resistors".
std::string part_phrase(std::uint64_t quantity, std::string_view name);
// The number of white-space separated words.
std::uint64_t word_count(std::string_view text);

// ------------------------------------------------------------ segments

struct Segment {
  std::string id;
  std::string kind;
  std::optional<std::uint64_t> step_index;
  std::optional<std::string> step_id;
  std::optional<std::string> step_title;
  std::optional<std::string> task_id;
  std::string label;
  std::string text;
  bool done = false;
  bool operator==(const Segment&) const = default;
  static const json::Record<Segment>& json_record();
};

struct Guide {
  std::string length;  // "short" or "long"
  std::string project_title;
  std::vector<Segment> segments;
  std::uint32_t estimated_seconds = 0;
  std::uint32_t words = 0;
  bool operator==(const Guide&) const = default;
  static const json::Record<Guide>& json_record();
};

// The running number of one script's segments and its length.
struct Counter {
  std::uint64_t n = 0;
  bool long_form = false;
};

// Done flags by block id or checklist item id; a missing key is not done.
using Progress = std::map<std::string, bool>;

// Counts one more and appends a segment "<length>-<nnn>" with no step fields.
void push_segment(Counter& c, std::vector<Segment>& out, std::string kind, std::string label, std::string text);
void push_step_segment(Counter& c, std::vector<Segment>& out, std::string kind, std::size_t index,
                       const project::Step& step, std::optional<std::string> task_id, bool done, std::string label,
                       std::string text);
// The segments of one step, appended in order.
void narrate_step(Counter& c, std::size_t step_count, std::size_t index, const project::Step& step,
                  const Progress& progress, std::vector<Segment>& out);
// The whole guide of a project.
Guide build_guide(const project::Project& project, const Progress& progress, bool long_form);

// "long", "full" and "deep" ask for the long form.
bool is_deep_detail(std::string_view length);

}  // namespace rez::narration
