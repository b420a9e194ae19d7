/*
 * Turns requirement sections and tasks into a list of findings by plain text matching and
 * counting. Each section first meets the wording rules, whatever its level; sections of level 2 or
 * more then go on to the rules about criteria, body and tasks. The last of these relies on
 * task_counts and says_no_task, which callers can also use alone. Word list entries must be lower
 * case, because they are sought in lower-cased text.
 */
#include "project/prd/lint.hpp"

#include <array>

#include "base/text/text.hpp"

namespace rez::prd {

namespace {

constexpr std::array<std::string_view, 6> kPlaceholders = {"tbd", "todo", "as needed", "appropriate",
                                                           "handle edge cases", "similar to"};
constexpr std::array<std::string_view, 4> kVague = {"properly", "correctly", "etc.", "and so on"};

// List order decides, not position in the text: "etc. properly" gives "properly". The returned
// view points into the static list, so it outlives the local copy.
template <std::size_t N>
std::optional<std::string_view> first_listed_word(std::string_view text, const std::array<std::string_view, N>& words) {
  const std::string lower = text::ascii_lower(text);
  for (std::string_view w : words)
    if (lower.find(w) != std::string::npos) return w;
  return std::nullopt;
}

std::string upper_lint(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

bool says_no_task(const std::optional<std::string>& body) {
  return body && text::ascii_lower(*body).find("no task") != std::string::npos;
}

std::pair<std::uint64_t, std::uint64_t> task_counts(const std::vector<v2_tasks::TaskPtr>& tasks, std::string_view id) {
  std::uint64_t total = 0, done = 0;
  for (const auto& t : tasks) {
    if (!t || !t->task.prd || *t->task.prd != id) continue;
    ++total;
    if (t->task.status == "done") ++done;
  }
  return {total, done};
}

std::uint64_t count_approved(const std::vector<item_file::PrdSection>& sections) {
  std::uint64_t n = 0;
  for (const auto& s : sections) n += s.status == "approved";
  return n;
}

std::vector<PrdFinding> lint(const std::vector<item_file::PrdSection>& sections,
                             const std::vector<v2_tasks::TaskPtr>& tasks) {
  std::vector<PrdFinding> out;
  for (const auto& s : sections) {
    // `code` and `severity` are stored as views, so pass string literals or other text that
    // outlives the findings.
    auto add = [&](std::string message, std::string_view code, std::string_view severity) {
      out.push_back(PrdFinding{s.id, std::move(message), code, severity});
    };
    // The newline keeps a phrase from matching across the join, as with a title ending in "similar
    // " and a body starting with "to".
    const std::string text = s.title + "\n" + s.body.value_or("");
    if (auto w = first_listed_word(text, kPlaceholders))
      add("'" + std::string(*w) + "' is a placeholder — decide it or take it out", "placeholder", "error");
    // The closing bracket is left out so that a marker with a question inside still matches.
    if (upper_lint(text).find("[NEEDS CLARIFICATION") != std::string::npos)
      add("carries a [NEEDS CLARIFICATION] marker — answer it before review", "needs-clarification", "error");
    for (const auto& a : s.acceptance)
      if (auto w = first_listed_word(a.text, kVague))
        add("acceptance item " + a.id + " says '" + std::string(*w) + "' — say what a tester would observe instead",
            "vague-criterion", "warn");
    if (s.level < 2) continue;
    const bool must = s.priority && *s.priority == "must";
    if (s.acceptance.empty()) {
      if (must)
        add("a must-have requirement with no acceptance criteria cannot be verified", "no-acceptance", "error");
      else
        add("no acceptance criteria yet — how will anyone know it is done?", "no-acceptance", "warn");
    }
    if (!s.body || text::trim(*s.body).empty()) add("the requirement has a title and nothing else", "empty-body", "warn");
    if (must && task_counts(tasks, s.id).first == 0 && !says_no_task(s.body))
      add("a must-have requirement with no task pointing at it — add one, or say 'no task' in the body if it is "
          "informational",
          "no-task", "warn");
  }
  return out;
}

}  // namespace rez::prd
