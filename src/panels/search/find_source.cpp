#include "panels/search/find_source.hpp"

#include <set>
#include <utility>

#include "panels/search/corpus.hpp"
#include "panels/search/search.hpp"

namespace rez::project_search {

Result<find::KeywordRun> find_keywords(const std::filesystem::path& root, const std::string& project,
                                       const std::string& q, std::size_t limit) {
  auto index = index_for(root, root / "memory", project, false);
  if (!index) return std::unexpected(std::move(index.error()));
  const auto terms = tokenize(q);
  find::KeywordRun run;
  if (terms.empty()) return run;
  std::set<std::pair<std::string, std::string>> wanted;
  for (auto& h : run_query(**index, terms, std::nullopt, limit)) {
    wanted.emplace(h.source, h.id);
    run.hits.push_back(find::KeywordHit{std::move(h.source), std::move(h.id), std::move(h.title),
                                        std::move(h.snippet), h.score, std::move(h.ref)});
  }
  for (const auto& d : (*index)->documents)
    if (wanted.contains({d.source, d.id}) && !run.texts.contains({d.source, d.id}))
      run.texts[{d.source, d.id}] = d.body.empty() ? d.title : d.title + "\n" + d.body;
  return run;
}

}  // namespace rez::project_search
