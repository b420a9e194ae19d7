/*
 * Turns a ref update into revision arguments for git, and a ref with its commit into a JSON entry.
 */
#include "repo/git_refs/git_refs.hpp"

namespace rez::git_refs {

std::vector<std::string> rev_list_args(const Range& range) {
  if (const auto* s = std::get_if<SimpleRange>(&range)) return {s->next, "--not", s->previous};
  const auto& f = std::get<FullRange>(range);
  std::vector<std::string> out{f.next, "--not"};
  if (f.previous) out.push_back(*f.previous);
  // git applies --exclude only to the next --glob, so it has to come first.
  out.push_back("--exclude=" + f.ref);
  out.push_back("--glob=" + f.glob);
  return out;
}

json::Value ref_entry(std::string_view ref, const std::optional<std::string>& sha) {
  json::Object o;
  o.push_back("ref", std::string(ref));
  o.push_back("sha", sha ? json::Value(*sha) : json::Value());
  return json::Value(std::move(o));
}

}  // namespace rez::git_refs
