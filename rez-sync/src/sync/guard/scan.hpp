#pragma once
// The guard's look at what a push would send: every line that the commits
// not yet on the destination add, run through the detectors. Callers let the
// data go only when the answer is empty.
//
// Before a push the sync runner calls
//
//   auto hits = guard::scan_unpushed(git, {remote_commit}, "HEAD", guard::load_allow(folder));
//
// where `git` runs one git command in the data repository and answers its
// standard output, or the runner's own failure value (a non-zero exit is a
// failure), which the scan hands back unchanged. With no exclusion refs (the
// destination has nothing yet) the whole history of the tip is scanned.
#include <cstdint>
#include <expected>
#include <type_traits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::guard {

// Fingerprints the person has said are not secrets.
using AllowSet = std::set<std::string>;

// One line a commit adds.
struct AddedLine {
  std::string commit;
  std::string path;
  std::string text;  // without the "+" and trailing carriage returns
  std::uint32_t line = 0;
  bool operator==(const AddedLine&) const = default;
};

// One credential in data that would leave the machine. `value` stays in
// memory (for redaction): it is never written, sent or shown.
struct GuardHit {
  std::string path;
  std::uint32_t line = 0;
  std::string rule;
  std::string label;
  std::string excerpt;
  std::string commit;
  std::string fingerprint;
  std::string value;
};

// A hit as it is shown: path, line, rule, label, excerpt, commit,
// fingerprint, never the value.
json::Value to_json(const GuardHit& hit);
json::Value to_json(const std::vector<GuardHit>& hits);

// The tip, then "--not" and the exclusion refs when there are any.
std::vector<std::string> range_args(std::string_view tip, const std::vector<std::string>& exclude);
// The added lines of `git log -p -U0` or `git diff -U0` output (bytes;
// invalid UTF-8 becomes U+FFFD); lines before any "@@@commit " line are
// given `initial_commit`.
std::vector<AddedLine> parse_patch(std::string_view patch, std::string_view initial_commit);
// The lines of the first parent's diff that every other parent's diff adds
// too (compared by path and text): what a merge adds against all sides.
std::vector<AddedLine> common_to_all(const std::vector<std::vector<AddedLine>>& per_parent);
// The hits of the lines, without allowed fingerprints, each (fingerprint,
// commit) once; ".gitignore" and ".gitattributes" are never reported, and a
// line in the change store is a "change-store" hit whatever it says.
std::vector<GuardHit> hits_from_lines(const std::vector<AddedLine>& lines, const AllowSet& allow);

// The git arguments of each step of the scan.
std::vector<std::string> log_args(std::string_view tip, const std::vector<std::string>& exclude);
std::vector<std::string> merges_args(std::string_view tip, const std::vector<std::string>& exclude);
std::vector<std::string> parents_args(std::string_view merge);
std::vector<std::string> diff_args(std::string_view parent, std::string_view merge);
// The non-empty lines of a git answer, each trimmed.
std::vector<std::string> words_of(std::string_view out, bool split_spaces);

// The failure type of a git callable: `git(args)` gives
// std::expected<std::string, E> (git's standard output, or the failure).
template <class Run>
using GitFailure = typename std::invoke_result_t<const Run&, const std::vector<std::string>&>::error_type;

// The added lines of the non-merge commits of the range, oldest first, then
// of each merge what it adds against every parent.
template <class Run, class E = GitFailure<Run>>
std::expected<std::vector<AddedLine>, E> added_lines(const Run& git, const std::vector<std::string>& exclude,
                                                     std::string_view tip) {
  auto log = git(log_args(tip, exclude));
  if (!log) return std::unexpected(std::move(log.error()));
  std::vector<AddedLine> lines = parse_patch(*log, "");
  auto merges = git(merges_args(tip, exclude));
  if (!merges) return std::unexpected(std::move(merges.error()));
  for (const std::string& merge : words_of(*merges, false)) {
    auto parents = git(parents_args(merge));
    if (!parents) return std::unexpected(std::move(parents.error()));
    std::vector<std::string> words = words_of(*parents, true);
    std::vector<std::vector<AddedLine>> per_parent;
    for (std::size_t i = 1; i < words.size(); ++i) {
      auto diff = git(diff_args(words[i], merge));
      if (!diff) return std::unexpected(std::move(diff.error()));
      per_parent.push_back(parse_patch(*diff, merge));
    }
    for (auto& l : common_to_all(per_parent)) lines.push_back(std::move(l));
  }
  return lines;
}

template <class Run, class E = GitFailure<Run>>
std::expected<std::vector<GuardHit>, E> scan_unpushed(const Run& git, const std::vector<std::string>& exclude,
                                                      std::string_view tip, const AllowSet& allow) {
  auto lines = added_lines(git, exclude, tip);
  if (!lines) return std::unexpected(std::move(lines.error()));
  return hits_from_lines(*lines, allow);
}

}  // namespace rez::guard
