/*
 * Runs a case file line by line against the runners registered by name. A section line sets the
 * current runner and mode, which hold for the cases below it until the next section. Problems are
 * reported at their line of the case file and reading goes on, so one run shows them all.
 */
#include "base/testing/record_cases.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/testing.hpp"

namespace rez::testing {

int RecordCases::run(const std::filesystem::path& file) const {
  const std::filesystem::path path = source_dir() / file;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "no case file " << path;
    return 0;
  }
  const std::string where = path.string();
  const Runner* runner = nullptr;
  std::string mode;
  std::string line;
  int number = 0, cases = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("== ")) {
      // In "== TargetsBody body" the name starts at 3 and the space is at 14, giving 11 characters
      // of name and the mode from 15.
      const auto space = line.find(' ', 3);
      if (space == std::string::npos) {
        ADD_FAILURE_AT(where.c_str(), number) << "a section is == <Record> <mode>: " << line;
        runner = nullptr;
        continue;
      }
      const std::string name = line.substr(3, space - 3);
      mode = line.substr(space + 1);
      auto it = runners_.find(name);
      runner = it == runners_.end() ? nullptr : &it->second;
      // With runner null the section's well-formed cases are skipped uncounted, so an unknown
      // record fails once and not per case.
      if (!runner) ADD_FAILURE_AT(where.c_str(), number) << "no record registered as " << name;
      continue;
    }
    // The first arrow splits the line, so the expected text may contain another but a plain input
    // may not.
    const auto arrow = line.find(" ==> ");
    if (arrow == std::string::npos) {
      ADD_FAILURE_AT(where.c_str(), number) << "a case is <input> ==> <expected>: " << line;
      continue;
    }
    if (!runner) continue;
    std::string input = line.substr(0, arrow);
    const std::string expected = line.substr(arrow + 5);
    if (!input.empty() && input[0] == '@') {
      auto s = json::parse(std::string_view(input).substr(1));
      if (!s || !s->is_string()) {
        ADD_FAILURE_AT(where.c_str(), number) << "an input after @ is a JSON string: " << input;
        continue;
      }
      input = s->as_string();
    }
    bool positioned = false;
    const std::string got = (*runner)(mode, input, positioned);
    // Counts wrong answers too, but not malformed lines.
    ++cases;
    if (got != expected) ADD_FAILURE_AT(where.c_str(), number) << "input: " << input << "\n  got: " << got
                                                               << "\n want: " << expected;
    if (positioned) ADD_FAILURE_AT(where.c_str(), number) << "a read from a value has no position: " << got;
  }
  return cases;
}

}  // namespace rez::testing
