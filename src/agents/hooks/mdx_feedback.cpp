/*
 * Turns the problems found in an MDX file into one text an agent can act on: a heading that names
 * the file and the full count, a line per problem, a count of those left out, and the tools to use
 * next. The small readers fill in for missing members, so an incomplete problem still gets its
 * line.
 */
#include "agents/hooks/mdx_feedback.hpp"

namespace rez::hooks {
namespace {

std::string text_of(const json::Value& problem, std::string_view key) {
  const json::Value* v = problem.find(key);
  const std::string* s = v ? v->get_string() : nullptr;
  return s ? *s : std::string();
}

// A member that is missing or not an unsigned number reads as "0".
std::string number_of(const json::Value& problem, std::string_view key) {
  const json::Value* v = problem.find(key);
  std::uint64_t n = 0;
  return v && v->get_u64(n) ? std::to_string(n) : std::string("0");
}

std::string problem_line(const json::Value& p) {
  std::string line = "- " + number_of(p, "line") + ":" + number_of(p, "col") + " " + text_of(p, "rule") +
                     " \u2014 " + text_of(p, "message");
  const json::Value* fix = p.find("fix");
  if (fix && fix->is_string()) line += " (fix: " + fix->as_string() + ")";
  return line + "\n";
}

}  // namespace

std::optional<std::string> mdx_feedback(std::string_view path, const json::Array& problems) {
  if (problems.empty()) return std::nullopt;
  const std::size_t n = problems.size();
  std::string out = "[rez] MDX check: ";
  out += path;
  out += " has " + std::to_string(n) + " problem" + (n == 1 ? "" : "s") + " that stop Rez from drawing it. Fix " +
         (n == 1 ? "it" : "them") + " in the file you just wrote (line:col, rule, what to do):\n";
  std::size_t listed = 0;
  for (const json::Value& p : problems) {
    if (listed == kMdxFeedbackListed) break;
    std::string line = problem_line(p);
    // The heading counts towards the limit too. The first line that does not fit ends the list,
    // even if a shorter one follows.
    if (out.size() + line.size() > kMdxFeedbackBytes) break;
    out += line;
    ++listed;
  }
  // With 25 short problems, 20 are listed and this says 5 more.
  if (listed < n) out += "\n- \u2026 and " + std::to_string(n - listed) + " more\n";
  out += "`rez_mdx_components` lists what a file may use; `rez_mdx_check` checks a text without writing it.";
  return out;
}

}  // namespace rez::hooks
