// rez_bench_kg_vectors [vectors]: the file store's brute-force vector search
// (cosine similarity of the query with every stored vector, the best 60
// kept) over 50,000 vectors of 384 components, against a plain loop of dot
// products over the same vectors. The two alternate in rounds so a busy
// machine weighs on both alike; the figures are the best rounds. Aim: at
// most 1.5 times the loop. Exits 1 when the aim is missed.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "aim.hpp"
#include "rounds.hpp"
#include "zid/file_store/vectors.hpp"

namespace fsx = rez::file_store;

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int n = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 50000;
  constexpr std::size_t kDims = 384, kTop = 60;
  rez::bench::Aims aims;
  std::mt19937 rng(7);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  fsx::VectorIndex index;
  std::vector<std::vector<float>> plain;
  plain.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::vector<float> v(kDims);
    for (auto& f : v) f = gauss(rng);
    plain.push_back(v);
    index.put({"chunk:" + std::to_string(i), "h", std::move(v)});
  }
  std::vector<float> query(kDims);
  for (auto& f : query) f = gauss(rng);

  volatile float sink = 0;
  std::vector<float> dots(static_cast<std::size_t>(n));
  auto floor_loop = [&] {
    for (std::size_t i = 0; i < plain.size(); ++i) {
      const float* p = plain[i].data();
      float d = 0;
      for (std::size_t c = 0; c < kDims; ++c) d += p[c] * query[c];
      dots[i] = d;
    }
    sink = sink + dots[0];
  };
  std::size_t got = 0;
  auto search = [&] {
    auto hits = fsx::top_k(query, index, kTop);
    got = hits.size();
    sink = sink + (hits.empty() ? 0 : hits[0].second);
  };
  double floor_ms = 1e300, search_ms = 1e300;
  for (int r = 0; r < 15; ++r) {
    floor_ms = std::min(floor_ms, rez::bench::best_ms(floor_loop, [] {}, 1));
    search_ms = std::min(search_ms, rez::bench::best_ms(search, [] {}, 1));
  }
  aims.holds("the search answers the best 60", got == kTop);
  const double ratio = floor_ms > 0 ? search_ms / floor_ms : 0;
  std::printf("kg vectors: %d vectors of %zu, top %zu, best of 15 rounds\n", n, kDims, kTop);
  std::printf("  dot-product loop   %9.3f ms\n", floor_ms);
  std::printf("  cosine top-k       %9.3f ms\n", search_ms);
  std::printf("  ratio              %9.3f (aim: at most 1.5)\n", ratio);
  aims.at_most("vector top-60 / plain dot-product loop", ratio, 1.5);
  return aims.exit_code();
}
