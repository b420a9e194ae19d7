#pragma once
// The brief a fresh agent gets from a stopped session: what it was asked,
// where it stopped, which files it touched, framed as history rather than
// orders; with the two text helpers every hand-off text uses.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rez::session_handoff {

// Trimmed; over `max` characters, its first `max` with trailing white space
// removed and "…" after.
std::string cut(std::string_view text, std::size_t max);
// "```text\n{body}\n```", the fence one backtick longer than the body's
// longest run of backticks, never shorter than three.
std::string fence(std::string_view body);

struct SessionFacts {
  std::string agent;  // empty reads "claude"
  std::string title;
  std::optional<std::string> cwd, branch, last_active;
  std::string transcript;
};

struct Digest {
  std::vector<std::string> prompts;  // oldest first
  std::vector<std::string> files;
  std::optional<std::string> last_answer;
};

std::string fresh_brief(const SessionFacts& s, const Digest& d);

}  // namespace rez::session_handoff
