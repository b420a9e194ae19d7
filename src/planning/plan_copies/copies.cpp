/*
 * Stamps a plan document with the origin it was copied from, reads that origin back, and writes
 * the diff between two texts. stamp_origin and parse_origin are inverses, so a change to the
 * block's layout in one needs the same change in the other. The merged flag ties them together: it
 * records whether the block went into front matter the document already had, and so how much has
 * to be taken off again. unified_diff is independent of both and turns the line hunks of
 * merge_text into the text form of diff -u.
 */
#include "planning/plan_copies/copies.hpp"

#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "store/digest/digest.hpp"
#include "sync/text_merge/text_merge.hpp"

namespace rez::plan_copies {

std::string text_rev(std::string_view text) { return "sha256:" + store::digest::sha256_hex(text).substr(0, 16); }

namespace {

// Values are written as JSON strings, so a quote or line break inside a path stays within its one
// line, which parse_origin needs because it reads the block line by line.
std::string origin_block(const Origin& o, bool merged) {
  std::string b = "origin:\n";
  b += "  plan: " + json::quote(o.plan) + "\n";
  b += "  path: " + json::quote(o.path) + "\n";
  b += "  rev: " + json::quote(o.rev) + "\n";
  if (merged) b += "  merged: true\n";
  return b;
}

// Counts the line end too, so the caller can cut right behind the opener. Zero means the text does
// not begin with front matter.
std::size_t opener_length(std::string_view d) {
  if (d.starts_with("---\r\n")) return 5;
  if (d.starts_with("---\n")) return 4;
  return 0;
}

}  // namespace

std::string stamp_origin(std::string_view document, const Origin& origin) {
  const std::size_t open = opener_length(document);
  if (open > 0) {
    const std::string_view rest = document.substr(open);
    // The first two tests catch empty front matter, where the closing fence follows the opener
    // directly and no line break precedes it in rest. An opener that is never closed is ordinary
    // text and gets a new front matter before it.
    const bool closes = rest.starts_with("---\n") || rest.starts_with("---\r\n") ||
                        rest.find("\n---\n") != std::string_view::npos ||
                        rest.find("\n---\r\n") != std::string_view::npos || document.ends_with("\n---");
    if (closes) return std::string(document.substr(0, open)) + origin_block(origin, true) + std::string(rest);
  }
  return "---\n" + origin_block(origin, false) + "---\n" + std::string(document);
}

// Takes the block only directly behind the opener, where stamp_origin puts it. The first line not
// indented by two spaces ends it, and what remains is the document's own text, less a fence that
// stamping added.
std::optional<ParsedCopy> parse_origin(std::string_view document) {
  const std::size_t open = opener_length(document);
  if (open == 0) return std::nullopt;
  std::string_view rest = document.substr(open);
  if (rest.starts_with("origin:\n")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("origin:\r\n")) {
    rest.remove_prefix(9);
  } else {
    return std::nullopt;
  }
  std::optional<std::string> plan, path, rev, merged;
  while (rest.size() >= 2 && rest.starts_with("  ")) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    line.remove_prefix(2);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string key(text::trim(line.substr(0, colon)));
    std::string value(text::trim(line.substr(colon + 1)));
    if (value.starts_with('"')) {
      // A quoted value that is not valid JSON is kept with its outer quotes stripped: "bad\q"
      // reads as bad\q.
      if (auto v = json::parse(value); v && v->is_string()) {
        value = v->as_string();
      } else {
        while (!value.empty() && value.front() == '"') value.erase(0, 1);
        while (!value.empty() && value.back() == '"') value.pop_back();
      }
    }
    // Other keys are passed over, and a repeated key takes its last value.
    if (key == "plan") plan = value;
    else if (key == "path") path = value;
    else if (key == "rev") rev = value;
    else if (key == "merged") merged = value;
  }
  if (!plan || !path || !rev) return std::nullopt;
  ParsedCopy out{{*plan, *path, *rev}, {}};
  // A merged block sat inside the document's own front matter, so its opener goes back in front
  // and the closing fence in rest stays. Otherwise both fences came from stamping, and the closing
  // one is dropped below.
  if (merged && *merged == "true") {
    out.text = std::string(document.substr(0, open)) + std::string(rest);
  } else if (rest.starts_with("---\n")) {
    out.text = std::string(rest.substr(4));
  } else if (rest.starts_with("---\r\n")) {
    out.text = std::string(rest.substr(5));
  } else {
    out.text = std::string(rest);
  }
  return out;
}

namespace {

// Lines carry their own line break, so one without it is the last of its text and gets the marker
// diff prints.
void diff_line(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  if (!line.ends_with('\n')) out += "\n\\ No newline at end of file\n";
}

// start counts from 0 and the output from 1: start 9 with 6 lines gives "10,6", start 2 with one
// line gives "3".
std::string range_of(std::size_t start, std::size_t len) {
  // A side without lines is numbered by the line before it.
  const std::size_t first = len == 0 ? start : start + 1;
  if (len == 1) return std::to_string(first);
  return std::to_string(first) + "," + std::to_string(len);
}

}  // namespace

std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view old_name,
                         std::string_view new_name) {
  if (old_text == new_text) return {};
  const auto base = merge_text::split_lines(old_text);
  const auto other = merge_text::split_lines(new_text);
  const auto hunks = merge_text::diff_lines(base, other);
  if (hunks.empty()) return {};
  constexpr std::size_t kContext = 3;
  std::string out = "--- " + std::string(old_name) + "\n+++ " + std::string(new_name) + "\n";
  std::ptrdiff_t delta = 0;  // new line number minus old line number before the group
  std::size_t i = 0;
  while (i < hunks.size()) {
    // Hunks whose context touches join one group.
    std::size_t j = i;
    while (j + 1 < hunks.size() && hunks[j + 1].base_start <= hunks[j].base_end + 2 * kContext) ++j;
    // The sizes are unsigned, so the start is tested before subtracting. In 15 lines with index 2
    // and index 12 replaced, 12 is beyond 3 + 6, so two groups form: 0 to 6 and 9 to 15.
    const std::size_t from = hunks[i].base_start > kContext ? hunks[i].base_start - kContext : 0;
    const std::size_t to = std::min(base.size(), hunks[j].base_end + kContext);
    std::ptrdiff_t grow = 0;
    for (std::size_t k = i; k <= j; ++k)
      grow += static_cast<std::ptrdiff_t>(hunks[k].lines.size()) -
              static_cast<std::ptrdiff_t>(hunks[k].base_end - hunks[k].base_start);
    const std::size_t old_len = to - from;
    // Context lines are equal on both sides, so only the hunks change the length. With a line
    // added before and after seven others, the groups are "-1,3 +1,4" and "-5,3 +6,4"; the second
    // starts one later because delta is 1 by then.
    const std::size_t new_len = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(old_len) + grow);
    out += "@@ -" + range_of(from, old_len) + " +" +
           range_of(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(from) + delta), new_len) + " @@\n";
    // at walks the old lines once through the group: context up to a hunk, its removed lines, its
    // added lines, then the trailing context.
    std::size_t at = from;
    for (std::size_t k = i; k <= j; ++k) {
      for (; at < hunks[k].base_start; ++at) diff_line(out, ' ', base[at]);
      for (std::size_t b = hunks[k].base_start; b < hunks[k].base_end; ++b) diff_line(out, '-', base[b]);
      for (const auto& l : hunks[k].lines) diff_line(out, '+', l);
      at = hunks[k].base_end;
    }
    for (; at < to; ++at) diff_line(out, ' ', base[at]);
    delta += grow;
    i = j + 1;
  }
  return out;
}

}  // namespace rez::plan_copies
