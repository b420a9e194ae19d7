// Makefiles read line by line (no variable expansion, no pattern rules):
// one item per rule target with its prerequisites and recipe span.
#include <re2/re2.h>

#include "app_scan/parsers/internal.hpp"
#include "base/text/text.hpp"

namespace rez::parsers {

namespace {

// The targets of one rule line share its prerequisite list.
struct MakefileTarget {
  std::string name;
  std::size_t prereqs;  // index into the rule lines' prerequisite lists
  // Line numbers from 1: the rule line and the last recipe line, equal when there is no recipe.
  std::size_t first, last;
};

}  // namespace

// Works in two passes: the first collects targets and extends their spans as recipe lines follow,
// the second writes the items once the spans are final.
ParsedFile read_makefile(std::string_view path, std::string_view text) {
  auto lines = split_lines(text);
  std::string folder = before_last_slash(path);
  auto b = new_builder("pipeline", "makefile");
  std::vector<MakefileTarget> targets;
  std::vector<std::vector<std::string>> prereq_lists;
  // Targets of the latest rule, which following recipe lines belong to. They are indexes because
  // pointers would break when the vector grows.
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::size_t no = i + 1;
    if (!line.empty() && line[0] == '\t') {
      for (auto t : open) targets[t].last = no;
      continue;
    }
    std::string_view t = text::trim(line);
    // Blank lines and comments leave the rule open, so a recipe may continue after them.
    if (t.empty() || t[0] == '#') continue;
    // Any other line closes the rule, even one skipped below; otherwise the recipe of a skipped
    // rule would count for the target before it.
    open.clear();
    if (auto m = search(patterns::make_include(), line)) {
      for (auto w : split_words(m->group(1))) add_reference(b, folder, w);
      continue;
    }
    if (line[0] == ' ') continue;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view target_part = std::string_view(line).substr(0, colon);
    // Rules out assignments, variables, patterns and quoted text before the colon, such as "%.o:
    // %.c".
    if (target_part.find_first_of("=$%(#\"'") != std::string_view::npos) continue;
    // Skips ":=". For "A ::= b" the second colon is removed below, and the remaining "=" rejects
    // the line.
    if (colon + 1 < line.size() && line[colon + 1] == '=') continue;
    std::string_view after = std::string_view(line).substr(colon + 1);
    if (!after.empty() && after[0] == ':') after.remove_prefix(1);
    after = after.substr(0, after.find('#'));
    // Cuts off an inline recipe before the "=" test, so "all: ; X=1 run" stays a rule while
    // "debug: CFLAGS=-g" is dropped.
    after = after.substr(0, after.find(';'));
    if (after.find('=') != std::string_view::npos) continue;
    auto names = split_words(target_part);
    if (names.empty()) continue;
    bool special = false;
    // One special name such as ".PHONY" drops the whole line; "./app" is an ordinary target.
    for (auto n : names)
      if (n[0] == '.' && n.substr(0, 2) != "./") special = true;
    if (special) continue;
    // At the limit further rules are skipped, but the loop goes on and still collects includes.
    if (targets.size() >= 1000) continue;
    std::vector<std::string> prereqs;
    for (auto p : split_words(after)) prereqs.emplace_back(p);
    prereq_lists.push_back(std::move(prereqs));
    for (auto n : names) {
      if (targets.size() >= 1000) break;
      targets.push_back(MakefileTarget{std::string(n), prereq_lists.size() - 1, no, no});
      open.push_back(targets.size() - 1);
    }
  }
  for (const auto& t : targets) {
    const std::vector<std::string>& prereqs = prereq_lists[t.prereqs];
    add_command(b, t.name);
    std::string desc = "Make target " + clip(t.name, 100);
    if (!prereqs.empty()) desc += ", depends on " + join_limited(prereqs, 6);
    desc += ", " + counted(t.last - t.first, "recipe line", "recipe lines") + ".";
    if (auto id = add_item(b, "pipeline", t.name, t.name, Lines{t.first, t.last}, desc, {"make"}))
      for (const auto& p : prereqs) add_edge(b, *id, p, "depends_on");
  }
  std::string summary = "Makefile with " + counted(targets.size(), "target", "targets");
  // Without other instructions make builds the first target, and those starting with a dot were
  // skipped above.
  if (!targets.empty()) summary += ", default target " + clip(targets[0].name, 60);
  summary += ".";
  return finish(std::move(b), std::move(summary));
}

}  // namespace rez::parsers
