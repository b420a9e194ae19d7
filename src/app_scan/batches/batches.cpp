/*
 * Splits the files of a scan into batches and prices a scan before it runs. In plan, code files
 * are clustered by who imports whom, the other files are claimed in turn by docker, CI, migration
 * and folder groups, small groups are pooled, and only then are batches numbered and linked to
 * neighbours in other batches. Sorting and ordered maps make the result independent of the order
 * in which paths are listed. estimate_cost shares no state with plan: it derives its own batch
 * count from the file total, and cost_decision turns its dollar figure into a verdict.
 */
#include "app_scan/batches/batches.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "ai/spend/prices.hpp"

namespace rez::batches {

namespace {

// A path without a slash gives the empty string, so files at the root share one folder key.
std::string folder_batches(const std::string& p) {
  const auto s = p.rfind('/');
  return s == std::string::npos ? std::string() : p.substr(0, s);
}

std::string name_batches(const std::string& p) {
  const auto s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// A mergeable group of fewer than three files is dissolved into the misc pool by plan; one that is
// not mergeable stays a batch of its own even with a single file.
struct GroupBatches {
  std::vector<std::string> files;
  std::string kind;
  bool mergeable = true;
};

void sort_unique_batches(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Louvain communities of an undirected graph on nodes 0..n-1: the final
// community of every node.
std::vector<std::size_t> louvain_batches(std::size_t n, const std::vector<std::pair<std::size_t, std::size_t>>& edges) {
  // adj holds each edge from both ends, while self holds the weight collapsed inside a node once.
  // That is why the degree adds self twice.
  std::vector<std::map<std::size_t, double>> adj(n);
  std::vector<double> self(n, 0.0);
  // Both ends must differ and pairs must be unique for each edge to weigh 1; plan ensures this
  // before calling.
  for (auto [a, b] : edges) {
    adj[a][b] += 1.0;
    adj[b][a] += 1.0;
  }
  std::vector<std::size_t> of_file(n);
  for (std::size_t i = 0; i < n; ++i) of_file[i] = i;
  for (int level = 0; level < 20; ++level) {
    const std::size_t nodes = adj.size();
    std::vector<double> degree(nodes, 0.0);
    double m2 = 0;
    for (std::size_t i = 0; i < nodes; ++i) {
      for (const auto& [_, w] : adj[i]) degree[i] += w;
      degree[i] += 2 * self[i];
      m2 += degree[i];
    }
    // m2 is twice the total edge weight and the divisor of the gains below, so a graph without
    // edges has to leave here, with each node still its own community.
    if (m2 == 0) break;
    std::vector<std::size_t> comm(nodes);
    std::vector<double> total(nodes);
    for (std::size_t i = 0; i < nodes; ++i) comm[i] = i, total[i] = degree[i];
    bool moved_any = false;
    for (int sweep = 0; sweep < 50; ++sweep) {
      bool moved = false;
      for (std::size_t i = 0; i < nodes; ++i) {
        const double k = degree[i];
        const std::size_t c = comm[i];
        std::map<std::size_t, double> w;
        for (const auto& [j, wt] : adj[i])
          if (j != i) w[comm[j]] += wt;
        // The node leaves its community before gains are compared, so that staying and moving are
        // measured alike, without its own degree in the total.
        total[c] -= k;
        std::size_t best = c;
        // Gain is the weight towards a community less the share expected by chance. For two nodes
        // joined by one edge, k is 1 and m2 is 2: staying gives 0, joining the other gives 1 - 1 *
        // 1 / 2 = 0.5, so the node moves.
        double best_gain = (w.contains(c) ? w[c] : 0.0) - total[c] * k / m2;
        for (const auto& [d, wd] : w) {
          const double gain = wd - total[d] * k / m2;
          // The margin keeps rounding noise from moving nodes back and forth; on a tie the node
          // stays where it is.
          if (gain > best_gain + 1e-12) best = d, best_gain = gain;
        }
        total[best] += k;
        if (best != c) {
          comm[i] = best;
          moved = true;
        }
      }
      if (!moved) break;
      moved_any = true;
    }
    if (!moved_any) break;
    std::map<std::size_t, std::size_t> renum;
    for (std::size_t i = 0; i < nodes; ++i)
      if (!renum.contains(comm[i])) renum.emplace(comm[i], renum.size());
    // of_file maps an original node to its node at this level, so it has to be carried through
    // comm and renum before the graph is replaced by the smaller one.
    for (auto& f : of_file) f = renum.at(comm[f]);
    const std::size_t k = renum.size();
    std::vector<std::map<std::size_t, double>> next(k);
    std::vector<double> next_self(k, 0.0);
    for (std::size_t i = 0; i < nodes; ++i) {
      const std::size_t a = renum.at(comm[i]);
      next_self[a] += self[i];
      // An edge inside a community is met from both ends, so each end adds half. Two nodes joined
      // by weight 1 become one node with self 1 and degree 2, which keeps m2 the same on the next
      // level.
      for (const auto& [j, wt] : adj[i]) {
        const std::size_t b = renum.at(comm[j]);
        if (a == b)
          next_self[a] += wt / 2;
        else
          next[a][b] += wt;
      }
    }
    adj = std::move(next);
    self = std::move(next_self);
    if (k == nodes) break;
  }
  return of_file;
}

void chunk_batches(const std::vector<std::string>& files, std::size_t size, const std::string& kind, bool mergeable,
                   std::vector<GroupBatches>& out) {
  // The order of files is kept and the last chunk takes the remainder. An empty list adds no
  // group; size must not be zero, or the loop would not advance.
  for (std::size_t i = 0; i < files.size(); i += size)
    out.push_back({std::vector<std::string>(files.begin() + static_cast<std::ptrdiff_t>(i),
                                            files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), i + size))),
                   kind, mergeable});
}

}  // namespace

std::vector<Batch> plan(std::vector<std::string> code, std::vector<std::string> other, const PathMap& imports,
                        const PathMap& exports) {
  std::vector<GroupBatches> groups;
  // 1-2. The code files: communities of the import graph, else chunks.
  sort_unique_batches(code);
  std::map<std::string, std::size_t> node;
  // A file's node number is its position in the sorted list, which is how the communities are
  // turned back into paths below.
  for (std::size_t i = 0; i < code.size(); ++i) node.emplace(code[i], i);
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  for (const auto& [file, targets] : imports) {
    auto a = node.find(file);
    if (a == node.end()) continue;
    for (const auto& t : targets) {
      auto b = node.find(t);
      if (b == node.end() || b->second == a->second) continue;
      // Putting the smaller number first makes mutual imports the same pair, so the unique step
      // below leaves one edge whichever way the import goes.
      edges.emplace_back(std::min(a->second, b->second), std::max(a->second, b->second));
    }
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  // Without edges every file would be a community of one and end up in the pool, so plain chunks
  // of 12 are used instead.
  if (edges.empty()) {
    chunk_batches(code, 12, "count", true, groups);
  } else {
    const auto comm = louvain_batches(code.size(), edges);
    std::map<std::size_t, std::vector<std::string>> members;
    for (std::size_t i = 0; i < code.size(); ++i) members[comm[i]].push_back(code[i]);
    std::vector<GroupBatches> louvain;
    for (auto& [_, files] : members) {
      const std::size_t s = files.size();
      if (s <= 35) {
        louvain.push_back({files, "louvain", true});
        continue;
      }
      // Both divisions round up, to give even parts instead of full ones and a small rest: 36
      // files make 2 parts of 18, not 35 and 1.
      const std::size_t parts = (s + 34) / 35;
      chunk_batches(files, (s + parts - 1) / parts, "louvain", true, louvain);
    }
    // Larger groups come first and ties go by first path, which settles the batch numbers. front()
    // is valid because a community has at least one file.
    std::stable_sort(louvain.begin(), louvain.end(), [](const GroupBatches& a, const GroupBatches& b) {
      if (a.files.size() != b.files.size()) return a.files.size() > b.files.size();
      return a.files.front() < b.files.front();
    });
    groups.insert(groups.end(), louvain.begin(), louvain.end());
  }
  // 3. The other files.
  sort_unique_batches(other);
  std::map<std::string, std::vector<std::string>> by_folder;
  for (const auto& f : other) by_folder[folder_batches(f)].push_back(f);
  // Files already claimed by a special group. The steps below run in order of precedence, and each
  // one skips what is in here, so a file lands in one group only.
  std::set<std::string> taken;
  for (const auto& [folder, files] : by_folder) {
    // Only a folder with a file named exactly Dockerfile forms a docker group; compose files
    // elsewhere fall through to the later steps.
    if (std::none_of(files.begin(), files.end(), [](const std::string& f) { return name_batches(f) == "Dockerfile"; }))
      continue;
    GroupBatches g{{}, "docker", false};
    for (const auto& f : files) {
      const std::string n = name_batches(f);
      if (n == ".dockerignore" || n == "Dockerfile" || n.starts_with("docker-compose.") || n.starts_with("compose.")) {
        g.files.push_back(f);
        taken.insert(f);
      }
    }
    groups.push_back(std::move(g));
  }
  {
    // One group serves the whole tree. The tests are on full paths, so a workflow folder nested
    // below another folder does not match.
    GroupBatches ci{{}, "ci", false};
    for (const auto& f : other) {
      if (taken.contains(f)) continue;
      if ((f.starts_with(".github/workflows/") && (f.ends_with(".yml") || f.ends_with(".yaml"))) ||
          f == ".gitlab-ci.yml" || f.starts_with(".circleci/")) {
        ci.files.push_back(f);
        taken.insert(f);
      }
    }
    if (!ci.files.empty()) groups.push_back(std::move(ci));
  }
  for (const auto& [folder, files] : by_folder) {
    // Only the last part of the folder counts, and case matters. Each such folder gets its own
    // group, and files in it that are not .sql are left for the folder chunks.
    const std::string last = name_batches(folder);
    if (last != "migration" && last != "migrations") continue;
    GroupBatches g{{}, "migrations", false};
    for (const auto& f : files)
      if (f.ends_with(".sql") && !taken.contains(f)) {
        g.files.push_back(f);
        taken.insert(f);
      }
    if (!g.files.empty()) groups.push_back(std::move(g));
  }
  for (const auto& [folder, files] : by_folder) {
    std::vector<std::string> left;
    for (const auto& f : files)
      if (!taken.contains(f)) left.push_back(f);
    chunk_batches(left, 20, "folder", true, groups);
  }
  // 4. Batches, small mergeable groups pooled.
  std::vector<Batch> out;
  std::vector<std::string> pool;
  for (auto& g : groups) {
    if (g.files.empty()) continue;
    // Code and other files share this pool, including the short last chunk of a longer list: 21
    // files in a folder give a batch of 20 and one pooled file.
    if (g.mergeable && g.files.size() < 3) {
      pool.insert(pool.end(), g.files.begin(), g.files.end());
      continue;
    }
    out.push_back({std::move(g.files), g.kind, 0, {}});
  }
  std::sort(pool.begin(), pool.end());
  for (std::size_t i = 0; i < pool.size(); i += 25)
    out.push_back({std::vector<std::string>(pool.begin() + static_cast<std::ptrdiff_t>(i),
                                            pool.begin() + static_cast<std::ptrdiff_t>(std::min(pool.size(), i + 25))),
                   "misc", 0, {}});
  // Numbers start at 1 and are given after the pool is added, so misc batches come last. The code
  // below uses the index, not the number.
  for (std::size_t i = 0; i < out.size(); ++i) out[i].number = i + 1;
  // 5. Neighbours in other batches.
  std::map<std::string, std::size_t> batch_of;
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const auto& f : out[i].files) batch_of.emplace(f, i);
  std::map<std::string, std::vector<std::string>> importers;
  for (const auto& [file, targets] : imports)
    for (const auto& t : targets) importers[t].push_back(file);
  // Counts raw list entries in both directions, so a repeated import or a target outside the
  // batches raises the degree too.
  auto degree = [&](const std::string& f) {
    std::size_t d = 0;
    if (auto it = imports.find(f); it != imports.end()) d += it->second.size();
    if (auto it = importers.find(f); it != importers.end()) d += it->second.size();
    return d;
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& f : out[i].files) {
      std::set<std::string> cand;
      if (auto it = imports.find(f); it != imports.end()) cand.insert(it->second.begin(), it->second.end());
      if (auto it = importers.find(f); it != importers.end()) cand.insert(it->second.begin(), it->second.end());
      std::vector<std::pair<std::size_t, std::string>> kept;
      for (const auto& c : cand) {
        auto b = batch_of.find(c);
        // Drops paths that are in no batch and those in this same batch, which also removes a file
        // that imports itself.
        if (b == batch_of.end() || b->second == i) continue;
        kept.emplace_back(degree(c), c);
      }
      if (kept.empty()) continue;
      // Best connected first, with the path breaking ties; sorting has to come before the cut to
      // 50, so that the least connected are the ones dropped.
      std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
      });
      if (kept.size() > 50) kept.resize(50);
      auto& list = out[i].neighbours[f];
      for (const auto& [_, p] : kept) {
        auto e = exports.find(p);
        list.push_back({p, e == exports.end() ? std::vector<std::string>{} : e->second});
      }
    }
  }
  return out;
}

std::string_view cost_decision(double usd) {
  if (usd > 10.0) return "refuse";
  if (usd > 2.0) return "ask";
  return "run";
}

json::Value estimate_cost(const json::Value& walk, std::string_view mode, std::string_view model,
                          std::optional<std::pair<double, double>> price) {
  std::uint64_t files = 0, bytes = 0;
  if (const auto* f = walk.find("files")) f->get_u64(files);
  if (const auto* b = walk.find("bytes")) b->get_u64(bytes);
  // Rounds up: 26 files count as 2 batches, and 0 files as none.
  const std::uint64_t batches = (files + 24) / 25;
  std::uint64_t in = 3000 * batches, out = 0;
  // The fixed 18000 output tokens apply only when there are files. The 40 per file stops growing
  // at 1500 files, and the bytes are capped at 60000 per file on average.
  if (files > 0) {
    in += 3 * std::min<std::uint64_t>(40 * files, 60000);
    in += static_cast<std::uint64_t>(0.6 * 0.25 * static_cast<double>(std::min<std::uint64_t>(60000 * files, bytes)));
    out = 220 * files + 18000;
  }
  double usd = 0;
  if (mode == "deterministic") {
    in = out = 0;
  } else {
    std::pair<double, double> p{0, 0};
    if (price) {
      p = *price;
    } else {
      // The highest input and output prices are sought separately and may come from different
      // rows, so the estimate is no lower than with any single row.
      for (const auto& [_, row] : spend::load_prices()) {
        p.first = std::max(p.first, row.input);
        p.second = std::max(p.second, row.output);
      }
    }
    // Rounded to a tenth of a cent before the decision, so 10.0004 becomes 10.0 and still asks.
    usd = std::round((static_cast<double>(in) * p.first + static_cast<double>(out) * p.second) / 1'000'000 * 1000) / 1000;
  }
  const std::string decision(cost_decision(usd));
  // The two limits repeat those in cost_decision and the basis text repeats the figures above, so
  // they have to change together. A null price means that the table's highest prices were used.
  return json::Object{
      {"mode", std::string(mode)},
      {"tier", "light"},
      {"model", std::string(model)},
      {"price", price ? json::Value(json::Array{price->first, price->second}) : json::Value(nullptr)},
      {"files", files},
      {"batches", batches},
      {"inputTokens", in},
      {"outputTokens", out},
      {"usd", usd},
      {"decision", decision},
      {"askAboveUsd", 2.0},
      {"refuseAboveUsd", 10.0},
      {"deterministicOnlyUsd", 0.0},
      {"basis",
       "estimate from the pipeline's shape (batches of 25 files, 0.6 of the source read, 220 tokens written per file, "
       "three single calls); the scan learns its own profile from past scans (50.77-T21)"},
      {"walk", walk}};
}

}  // namespace rez::batches
