#include "repo/git_refs/git_refs.hpp"

namespace rez::git_refs {

std::vector<std::string> rev_list_args(const Range& range) {
  if (const auto* s = std::get_if<SimpleRange>(&range)) return {s->next, "--not", s->previous};
  const auto& f = std::get<FullRange>(range);
  std::vector<std::string> out{f.next, "--not"};
  if (f.previous) out.push_back(*f.previous);
  out.push_back("--exclude=" + f.ref);
  out.push_back("--glob=" + f.glob);
  return out;
}

}  // namespace rez::git_refs
