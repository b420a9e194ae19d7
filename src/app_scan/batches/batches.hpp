#pragma once
// How a model scan groups the files it describes: communities of the import
// graph, docker, CI and migration groups, folder chunks and pooled leftovers,
// each file with its neighbours in other batches; and the scan's cost
// estimate from the pipeline's shape.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"

namespace rez::batches {

struct Neighbour {
  std::string path;
  std::vector<std::string> symbols;
};

struct Batch {
  std::vector<std::string> files;
  std::string kind;  // louvain, count, docker, ci, migrations, folder, misc
  std::uint64_t number = 0;
  std::map<std::string, std::vector<Neighbour>> neighbours;
};

using PathMap = std::map<std::string, std::vector<std::string>>;

std::vector<Batch> plan(std::vector<std::string> code_files, std::vector<std::string> other_files,
                        const PathMap& imports, const PathMap& exports);

// A scan's cost turned into what may happen: more than 10 USD "refuse",
// more than 2 "ask", else "run".
std::string_view cost_decision(double usd);

// The estimate of a scan before it runs: `walk` holds at least files and
// bytes; `price` is [input, output] USD per million tokens, else the
// dearest prices of the price table.
json::Value estimate_cost(const json::Value& walk, std::string_view mode, std::string_view model,
                          std::optional<std::pair<double, double>> price);

}  // namespace rez::batches
