/*
 * Answers the project find and the project ask from the cached keyword index. Both fetch the
 * index, split the question into terms and run the same ranked query; a question without terms
 * gives an empty result, not an error. The find adds the full text of each document hit, while the
 * ask builds text pieces up to a byte budget, or hands over to the graph when that applies.
 */
#include "panels/search/find_source.hpp"

#include <map>
#include <set>
#include <utility>

#include "kg/ask/graph_context.hpp"
#include "panels/search/corpus.hpp"
#include "panels/search/graph_engine.hpp"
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
    // The key is copied before the next statement moves the strings out of h.
    wanted.emplace(h.source, h.id);
    run.hits.push_back(find::KeywordHit{std::move(h.source), std::move(h.id), std::move(h.title),
                                        std::move(h.snippet), h.score, std::move(h.ref)});
  }
  for (const auto& d : (*index)->documents)
    if (wanted.contains({d.source, d.id}) && !run.texts.contains({d.source, d.id}))
      run.texts[{d.source, d.id}] = d.body.empty() ? d.title : d.title + "\n" + d.body;
  return run;
}

Result<std::vector<ask::ContextPiece>> ask_context(const std::filesystem::path& root, const ask::AskJob& job,
                                                   const std::string& question, std::uint32_t k) {
  // Any one of these sends the job to the graph, so the keyword path serves a legacy job with no
  // share whose project has no graph index.
  if (job.engine != "legacy" || job.shareId || has_graph_index(root, job.projectId))
    return ask::graph_context(root, job, question, k);
  auto index = index_for(root, root / "memory", job.projectId, false);
  if (!index) return std::unexpected(std::move(index.error()));
  std::vector<ask::ContextPiece> out;
  const auto terms = tokenize(question);
  if (terms.empty()) return out;
  std::optional<SourceSelection> sources;
  if (job.sources) sources = SourceSelection(job.sources->begin(), job.sources->end());
  std::map<std::pair<std::string, std::string>, const SearchDoc*> docs;
  // The pointers refer to documents inside the index, which the local `index` keeps reachable
  // until the function returns.
  for (const auto& d : (*index)->documents) docs.emplace(std::pair{d.source, d.id}, &d);
  std::size_t used = 0;
  for (const auto& h : run_query(**index, terms, sources, k)) {
    if (used >= ask::kAskBudget) break;
    auto it = docs.find({h.source, h.id});
    std::string text = "(search: " + h.title + ")\n" + (it == docs.end() ? h.snippet : it->second->body);
    // The last piece is cut to the bytes left: with 100 left, a 250-byte piece is clipped to that
    // remainder, and the next round stops.
    if (used + text.size() > ask::kAskBudget) text = find::clip_bytes(text, ask::kAskBudget - used);
    used += text.size();
    out.push_back(ask::ContextPiece{hit_json(h), std::move(text)});
  }
  return out;
}

}  // namespace rez::project_search
