/*
 * Builds the JSON answers of the status route from a status that git has already reported and the
 * watch stamp taken before it. status_answer joins the four lists of the status into one array
 * through status_entry_json, then adds the totals, the branch details and the stamp.
 * unchanged_answer is the short form for a caller whose stamp still holds, and it carries no
 * entries. Nothing here runs git or keeps state.
 */
#include "repo/fs_git/status_answer.hpp"

#include <string>

namespace rez::fs_git {

json::Value status_entry_json(const git::GitStatusEntry& e, bool staged, bool conflicted) {
  json::Object o;
  o.push_back("path", e.path);
  // An unmerged entry shows "U" in place of its code, and the code git gave moves to "xy" below,
  // so neither is lost.
  o.push_back("code", conflicted ? std::string("U") : e.code);
  o.push_back("staged", staged);
  if (e.orig_path) o.push_back("origPath", *e.orig_path);
  // These three bytes are U+FFFD in UTF-8, the character that stands in for bytes that could not
  // be decoded. Such a path may not match the real file name, so the flag warns the caller.
  if (e.path.find("\xEF\xBF\xBD") != std::string::npos) o.push_back("lossy", true);
  if (conflicted) {
    o.push_back("xy", e.code);
    o.push_back("conflicted", true);
  }
  return json::Value(std::move(o));
}

json::Value status_answer(std::string_view repo, const git::GitStatus& st, const git_watch::GitWatchStatus& stamp) {
  json::Array entries;
  bool cut = st.truncated;
  // Appends one list until the shared limit is reached. The flag is set only when an entry is
  // actually left out: 5,000 entries in all give cut = false, and 5,001 give 5,000 entries and cut
  // = true.
  auto add = [&](const std::vector<git::GitStatusEntry>& list, bool staged, bool conflicted) {
    for (const auto& e : list) {
      if (entries.size() >= kStatusEntries) {
        cut = true;
        return;
      }
      entries.push_back(status_entry_json(e, staged, conflicted));
    }
  };
  // The order of these calls decides what the limit drops: untracked files go first and conflicts
  // last. A file in both the staged and the unstaged list gets two entries, told apart by
  // "staged".
  add(st.conflicted, false, true);
  add(st.staged, true, false);
  add(st.unstaged, false, false);
  add(st.untracked, false, false);
  json::Object counts;
  // The counts come from the full lists, not from the entries sent, so they can add up to more
  // than the length of the array.
  counts.push_back("staged", static_cast<unsigned long long>(st.staged.size()));
  counts.push_back("unstaged", static_cast<unsigned long long>(st.unstaged.size()));
  counts.push_back("untracked", static_cast<unsigned long long>(st.untracked.size()));
  counts.push_back("conflicted", static_cast<unsigned long long>(st.conflicted.size()));
  json::Object o;
  o.push_back("repo", std::string(repo));
  o.push_back("entries", json::Value(std::move(entries)));
  o.push_back("truncated", cut);
  o.push_back("counts", json::Value(std::move(counts)));
  o.push_back("branch", st.branch);
  o.push_back("detached", st.branch == "(detached)");
  // The key is present even without an upstream, then holding null, whereas origPath is left out
  // of an entry that has none.
  o.push_back("upstream", st.upstream ? json::Value(*st.upstream) : json::Value());
  o.push_back("ahead", static_cast<unsigned long long>(st.ahead));
  o.push_back("behind", static_cast<unsigned long long>(st.behind));
  o.push_back("state", st.state);
  o.push_back("stashCount", static_cast<unsigned long long>(st.stash_count));
  o.push_back("stamp", stamp.stamp);
  o.push_back("git", stamp.git);
  o.push_back("watching", stamp.watching);
  return json::Value(std::move(o));
}

json::Value unchanged_answer(std::string_view repo, const git_watch::GitWatchStatus& stamp) {
  json::Object o;
  o.push_back("repo", std::string(repo));
  o.push_back("unchanged", true);
  o.push_back("stamp", stamp.stamp);
  o.push_back("git", stamp.git);
  o.push_back("watching", stamp.watching);
  return json::Value(std::move(o));
}

}  // namespace rez::fs_git
