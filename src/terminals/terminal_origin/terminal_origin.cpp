/*
 * Builds a terminal's origin record from its spawn settings in one pass, each derived field
 * following a fixed order of precedence.
 */
#include "terminals/terminal_origin/terminal_origin.hpp"

#include "base/text/text.hpp"

namespace rez::terminal_origin {

TerminalOrigin describe(const SpawnFacts& s, bool orchestration_node) {
  TerminalOrigin o;
  o.label = s.label.empty() ? s.id : s.label;
  o.id = s.id;
  // The target outranks the seat: "ssh:box" with a seat is ssh, while "ssh" without the colon
  // falls through.
  if (s.target && s.target->size() >= 4 && s.target->starts_with("ssh:")) o.kind = "ssh";
  else if (s.seat && orchestration_node) o.kind = "orchestration";
  else if (s.seat) o.kind = "seat";
  else if (!s.run && !s.run_name) o.kind = s.view && *s.view == "dock" ? "pane" : "tab";
  else o.kind = "run";
  if (!s.title.empty()) {
    o.title = s.title;
  } else if (s.seat || s.run_name || s.other_name) {
    o.title = s.seat ? *s.seat : s.run_name ? *s.run_name : *s.other_name;
  } else {
    const std::string last = s.cwd.filename().string();
    // "/" has no last part, so the whole path becomes the title.
    o.title = !last.empty() && text::valid_utf8(last) ? last : s.cwd.string();
  }
  o.passed_through = s.passed_through;
  o.target = s.target;
  o.generation = s.generation;
  return o;
}

}  // namespace rez::terminal_origin
