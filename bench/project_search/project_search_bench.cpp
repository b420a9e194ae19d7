// The project search over a synthetic project of 5,000 documents (titles,
// tags, ids and bodies of mixed ASCII and accented words), each against its
// floor in the same run:
// - a three-term keyword query (run_query: scores, stable sort, snippets of
//   the kept hits) against a bare loop doing the same substring tests over
//   the same pre-lowered texts (the title, tags and id found, the body's
//   occurrences counted); aim at most 1.5x;
// - building the index (build_index: four lowered texts a document and the
//   distinct-term count) against one ICU lower-casing pass over every
//   document's four texts; aim at most 2x.
#include <unicode/unistr.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "aim.hpp"
#include "panels/search/search.hpp"
#include "rounds.hpp"

namespace {

namespace ps = rez::project_search;

const char* const kWords[] = {"deploy",  "pipeline", "canary",  "rollback", "traffic", "service", "Grüße",
                              "schema",  "release",  "Ångström", "cache",    "queue",   "worker",  "façade",
                              "metrics", "budget",   "review",  "naïve",    "index",   "search",  "ΣΟΦΙΑ",
                              "tenant",  "billing",  "Straße",  "token",    "router",  "Éclair",  "widget"};
constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

std::string words(std::mt19937& rng, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += (i % 13 == 0) ? ". " : " ";
    out += kWords[rng() % kWordCount];
  }
  return out;
}

std::vector<ps::SearchDoc> corpus() {
  std::mt19937 rng(7);
  std::vector<ps::SearchDoc> docs;
  for (std::size_t i = 0; i < 5000; ++i) {
    ps::SearchDoc d;
    d.source = std::string(ps::kSources[i % 10]);
    d.id = "item-" + std::to_string(i);
    d.title = words(rng, 4);
    d.tags = {kWords[rng() % kWordCount], "knowledge"};
    d.body = words(rng, 90);
    docs.push_back(std::move(d));
  }
  return docs;
}

std::string icu_lower(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower().toUTF8String(out);
  return out;
}

std::size_t count_in(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

int main() {
  rez::bench::Aims aims;
  const std::vector<ps::SearchDoc> docs = corpus();
  const ps::ProjectSearchIndex index = ps::build_index(docs, {}, 1, {}, "files");
  const std::vector<std::string> terms = ps::tokenize("Deploy CANARY façade");
  aims.holds("the query has three terms", terms.size() == 3);
  aims.holds("the query finds hits", !ps::run_query(index, terms, std::nullopt, 20).empty());

  volatile std::size_t sink = 0;
  const auto query = rez::bench::turns(
      21,
      [&] {
        std::size_t n = 0;
        for (const auto& low : index.lowered)
          for (const auto& t : terms)
            n += (low[0].find(t) != std::string::npos) + (low[1].find(t) != std::string::npos) +
                 (low[2].find(t) != std::string::npos) + count_in(low[3], t);
        sink = n;
      },
      [&] { sink = ps::run_query(index, terms, std::nullopt, 20).size(); });
  std::printf("a three-term query over 5,000 documents: %.3f ms against the substring tests alone %.3f ms (%.2fx median, "
              "%.2fx best) [aim 1.5]\n",
              query.code_median(), query.floor_median(), query.ratio(), query.best_ratio());
  aims.at_most("run_query / substring tests", query.ratio(), 1.5);

  std::vector<ps::SearchDoc> fresh;
  const auto build = rez::bench::turns(
      11,
      [&] {
        std::size_t n = 0;
        for (const auto& d : docs) {
          std::string tags;
          for (const auto& t : d.tags) tags += (tags.empty() ? "" : " ") + t;
          n += icu_lower(d.title).size() + icu_lower(tags).size() + icu_lower(d.id).size() + icu_lower(d.body).size();
        }
        sink = n;
      },
      [&] { sink = ps::build_index(std::move(fresh), {}, 1, {}, "files").stats.terms; }, [&] { fresh = docs; });
  std::printf("building the index of 5,000 documents: %.2f ms against one ICU lower-casing pass %.2f ms (%.2fx median, "
              "%.2fx best) [aim 2]\n",
              build.code_median(), build.floor_median(), build.ratio(), build.best_ratio());
  aims.at_most("build_index / ICU lower-casing", build.ratio(), 2.0);
  return aims.exit_code();
}
