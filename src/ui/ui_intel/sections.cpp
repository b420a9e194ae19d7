/*
 * Turns one corpus style or one UX guideline into the Markdown body of a guide section. Each body
 * is built by appending blocks in a fixed order to a local string. Values are trimmed first, and
 * an optional block whose value is then blank is left out together with its label. The closing
 * source line is written in every case, even when the names in it are blank. No state is kept
 * between calls.
 */
#include "ui/ui_intel/sections.hpp"

#include <string_view>

#include "base/text/text.hpp"

namespace rez::ui_intel {

namespace {

constexpr std::string_view kBallot = "\u2610";
constexpr std::string_view kFence = "```";

// Cuts the text at each ballot box and makes a list line of each piece that is not blank. For "☐
// A, ☐ B,, ☐" the pieces are empty, "A,", "B,," and empty, which gives "- A" and "- B". Text
// without a ballot box is one piece and so one line.
std::string checklist_lines(std::string_view checklist) {
  std::string out;
  std::size_t from = 0;
  while (true) {
    std::size_t at = checklist.find(kBallot, from);
    std::string_view piece = checklist.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    piece = text::trim(piece);
    while (!piece.empty() && piece.back() == ',') piece.remove_suffix(1);
    // Trimmed again because taking off the comma can bare a blank before it: "A ," becomes "A "
    // and then "A".
    piece = text::trim(piece);
    if (!piece.empty()) {
      if (!out.empty()) out += '\n';
      out += "- " + std::string(piece);
    }
    if (at == std::string_view::npos) break;
    // The size is in bytes, so the whole multi-byte character is stepped over.
    from = at + kBallot.size();
  }
  return out;
}

}  // namespace

std::string style_section_body(const Style& s) {
  std::string out;
  // The line breaks sit at the front of each label, so a skipped block leaves no gap behind.
  auto part = [&](std::string_view label, std::string_view value) {
    std::string_view v = text::trim(value);
    if (!v.empty()) out += std::string(label) + std::string(v);
  };
  part("", s.keywords);
  part("\n\n**Best for:** ", s.bestFor);
  part("\n\n**Not for:** ", s.doNotUseFor);
  part("\n\n**Motion & effects:** ", s.effects);
  if (std::string items = checklist_lines(s.checklist); !items.empty()) out += "\n\n**Checklist**\n" + items;
  if (std::string_view v = text::trim(s.variables); !v.empty())
    out += "\n\n**Design tokens**\n" + std::string(kFence) + "\n" + std::string(v) + "\n" + std::string(kFence);
  out += "\n\n_Source: UI UX Pro Max style \u00b7 " + std::string(text::trim(s.type)) + "._";
  return out;
}

std::string guideline_section_body(const Guideline& g) {
  // The description ends with one line break, so Do adds one more to get a blank line, while each
  // later part brings two. Without a Do, three breaks stand in a row. The bad example is not
  // written.
  std::string out = std::string(text::trim(g.description)) + "\n";
  if (auto v = text::trim(g.do_); !v.empty()) out += "\n**Do:** " + std::string(v);
  if (auto v = text::trim(g.dont); !v.empty()) out += "\n\n**Don't:** " + std::string(v);
  if (auto v = text::trim(g.good); !v.empty()) out += "\n\n" + std::string(kFence) + "\n" + std::string(v) + "\n" + std::string(kFence);
  out += "\n\n_Source: Rez UX guidelines \u00b7 " + std::string(text::trim(g.category)) + " \u00b7 severity " +
         std::string(text::trim(g.severity)) + "._";
  return out;
}

}  // namespace rez::ui_intel
