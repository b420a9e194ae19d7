// The embedded asset set measured beside its floors, in one run:
//  - look-up and decode of the largest script against a bare brotli decode
//    of its stream into a buffer of the known size (aim: within 1.1x);
//  - a look-up of a missing key against std::unordered_map::find over the
//    same keys (aim: at most 1x).
// Prints each benchmark and then the two ratios.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/assets/assets.hpp"
#include "lib/assets/embedded.hpp"

#include "aim.hpp"
#include "gbench_collect.hpp"

namespace {

using namespace rez::assets;

const Entry& largest_script() {
  static const Entry* best = [] {
    const Entry* b = nullptr;
    std::size_t size = 0;
    for (const auto& e : embedded().entries) {
      const std::string_view k = e.key;
      if (!k.ends_with(".js") && !k.ends_with(".mjs")) continue;
      const auto n = lookup(embedded(), k)->size();
      if (!b || n > size) b = &e, size = n;
    }
    return b;
  }();
  if (!best) std::abort();
  return *best;
}

void BM_LookupAndDecode(benchmark::State& state) {
  const std::string key(largest_script().key);
  for (auto _ : state) benchmark::DoNotOptimize(lookup(embedded(), key));
}
BENCHMARK(BM_LookupAndDecode);

void BM_BareDecode(benchmark::State& state) {
  const std::string_view in = stream(embedded(), largest_script());
  const std::size_t size = lookup(embedded(), largest_script().key)->size();
  for (auto _ : state) {
    std::string out;
    out.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    std::size_t n = size;
    BrotliDecoderDecompress(in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &n,
                            reinterpret_cast<std::uint8_t*>(out.data()));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BareDecode);

// Paths a page or a person asks for that the set does not hold: a stale
// build's script and style names (the length of the real ones), serving's
// other candidates, the usual strays. Both look-ups walk the same list and
// see each key as unknown to the compiler.
const std::vector<std::string>& missing_keys() {
  static const std::vector<std::string> keys = {
      "/assets/index-AB12CD34.js", "/assets/index-ZZ99YY88.css", "/assets/vendor-0000AAAA.js", "/favicon.ico",
      "/index", "/sub/", "/nope", "/robots.txt", "/assets/index-M6O7SQOL.js.map", "/apple-touch-icon.png",
      "/assets/", "/INDEX.HTML", "/settings/index.html", "/assets/logo.svg", "/manifest.json", "/a/b.js"};
  return keys;
}

template <class Find>
void walk_missing(benchmark::State& state, Find&& find) {
  std::vector<std::string_view> keys(missing_keys().begin(), missing_keys().end());
  std::size_t i = 0;
  for (auto _ : state) {
    std::string_view key = keys[i++ & 15];
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(find(key));
  }
}

void BM_MissingKey(benchmark::State& state) {
  const Set& set = embedded();
  walk_missing(state, [&](std::string_view key) { return find(set, key); });
}
BENCHMARK(BM_MissingKey);

void BM_MissingKeyUnorderedMap(benchmark::State& state) {
  std::unordered_map<std::string_view, const Entry*> map;
  for (const auto& e : embedded().entries) map.emplace(e.key, &e);
  walk_missing(state, [&](std::string_view key) { return map.find(key); });
}
BENCHMARK(BM_MissingKeyUnorderedMap);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  rez::bench::Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double decode = rep.ratio("BM_LookupAndDecode", "BM_BareDecode");
  const double missing = rep.ratio("BM_MissingKey", "BM_MissingKeyUnorderedMap");
  std::printf("ratio lookup+decode/bare decode: %.2f (aim: within 1.1)\n", decode);
  std::printf("ratio missing key/unordered_map find: %.2f (aim: at most 1)\n", missing);
  benchmark::Shutdown();
  rez::bench::Aims aims;
  aims.at_most("lookup+decode / bare decode", decode, 1.1);
  aims.at_most("missing key / unordered_map find", missing, 1.0);
  return aims.exit_code();
}
