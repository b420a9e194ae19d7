/*
 * Turns the problems an MDX check finds in a file an agent has just written into a text for that
 * agent. mdx_feedback_for_event leads: mdx_write_path takes the file from the event, a chain of
 * tests confirms that it is a plain file inside the project and a system document, the gate checks
 * its bytes and mdx_feedback words the result. A test that fails ends the chain with no feedback
 * and no error.
 */
#include "orchestration/hooks/mdx_feedback.hpp"

#include <sys/stat.h>

#include "seats/claude_sessions/claude_sessions.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/text/text.hpp"
#include "project/mdx_gate/gate.hpp"

namespace rez::hooks {
namespace {

std::string text_of(const json::Value& problem, std::string_view key) {
  const json::Value* v = problem.find(key);
  const std::string* s = v ? v->get_string() : nullptr;
  return s ? *s : std::string();
}

std::string number_of(const json::Value& problem, std::string_view key) {
  const json::Value* v = problem.find(key);
  std::uint64_t n = 0;
  return v && v->get_u64(n) ? std::to_string(n) : std::string("0");
}

// The returned pointer reaches into v, so it is good only while the event lives unchanged.
const std::string* text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->get_string() : nullptr;
}

// A missing or mistyped member becomes "0" or an empty string, so a problem never loses its line.
// One with a fix reads "- 3:7 escape-lt — message (fix: write &lt;)".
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
    // The header counts towards the cap; the closing lines come on top. Stopping at the first line
    // that does not fit keeps the listed problems an unbroken start of the list, so n - listed is
    // the number left out.
    if (out.size() + line.size() > kMdxFeedbackBytes) break;
    out += line;
    ++listed;
  }
  if (listed < n) out += "\n- \u2026 and " + std::to_string(n - listed) + " more\n";
  out += "`rez_mdx_components` lists what a file may use; `rez_mdx_check` checks a text without writing it.";
  return out;
}

std::optional<std::filesystem::path> mdx_write_path(const json::Value& event) {
  const std::string* name = text_member(event, "hook_event_name");
  if (!name) name = text_member(event, "hookEventName");
  const std::string* tool = text_member(event, "tool_name");
  if (!name || *name != "PostToolUse" || !tool || (*tool != "Write" && *tool != "Edit" && *tool != "MultiEdit"))
    return std::nullopt;
  const json::Value* input = event.find("tool_input");
  const std::string* file = input ? text_member(*input, "file_path") : nullptr;
  if (!file || !mdx_gate::is_mdx_path(*file)) return std::nullopt;
  std::filesystem::path p(*file);
  // An absolute path is returned before cwd is looked at, which is why mdx_feedback_for_event
  // tests cwd itself.
  if (p.is_absolute()) return p;
  const std::string* cwd = text_member(event, "cwd");
  if (!cwd) return std::nullopt;
  return std::filesystem::path(*cwd) / p;
}

std::optional<std::string> mdx_feedback_for_event(const json::Value& event, const std::filesystem::path& projects_root) {
  namespace fs = std::filesystem;
  const std::string* cwd = text_member(event, "cwd");
  auto written = mdx_write_path(event);
  if (!cwd || !written) return std::nullopt;
  // The project folder that holds cwd, the longest one.
  std::optional<std::string> folder;
  for (const auto& r : claude_sessions::project_roots(projects_root))
    if (claude_sessions::folder_contains(*cwd, r.folder) && (!folder || r.folder.size() > folder->size()))
      folder = r.folder;
  if (!folder) return std::nullopt;
  std::error_code ec;
  struct stat st{};
  // lstat must come before canonical, which would follow a link and hide that there was one.
  if (::lstat(written->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const fs::path file = fs::canonical(*written, ec);
  if (ec) return std::nullopt;
  const fs::path base = fs::canonical(*folder, ec);
  if (ec) return std::nullopt;
  const fs::path rel = file.lexically_relative(base);
  // Both paths are canonical, so "..", as in code/notes/../docs/bad.mdx, is resolved already and a
  // leading ".." here means outside the folder. The empty test comes first because an empty path
  // has no first element to read.
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  auto read = filesys::read_regular(file, mdx_gate::kLargestChecked, /*no_links=*/true);
  if (!read.bytes || !text::valid_utf8(*read.bytes)) return std::nullopt;
  const std::string rel_text = rel.generic_string();
  if (!mdx_gate::is_system_document(rel_text, *read.bytes)) return std::nullopt;
  // Named by its path: the check's rules that look at where a file lies see it.
  auto outcome = mdx_gate::check_text(*read.bytes, std::chrono::milliseconds(2000), rel_text);
  // A check that did not complete says nothing about the file, so its outcome is not reported.
  if (!outcome.checked) return std::nullopt;
  return mdx_feedback(rel_text, outcome.problems);
}

}  // namespace rez::hooks
