#pragma once
// The file-analysis pass of one batch: the prompt of its files' texts and
// what the parsers know of them, one typed model call, and one stored
// description per described file.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app_scan/batches/batches.hpp"
#include "app_scan/passes/ask.hpp"
#include "app_scan/scan_files/scan_files.hpp"
#include "app_scan/structure/structure.hpp"
#include "base/json/value.hpp"

namespace rez::driver {

struct AnalysisInput {
  const batches::Batch* batch = nullptr;
  const std::map<std::string, structure::FileStructure>* structures = nullptr;
  const std::map<std::string, std::vector<std::string>>* imports = nullptr;
  const std::map<std::string, scan_files::Fingerprint>* prints = nullptr;
  const std::map<std::string, std::string>* categories = nullptr;
  std::function<std::optional<std::string>(const std::string& path)> read;
  const model::ScanModel* model = nullptr;
  model::MeterContext meter;
  std::function<void(std::string)> warn;
  passes::MayCallAgain may_call_again;
};

struct AnalysisResult {
  std::map<std::string, json::Value> records;
  passes::Usage usage;
  std::string failure;  // not empty: the batch failed
};

AnalysisResult file_analysis_pass(const AnalysisInput& in);
std::string print_hash(const scan_files::Fingerprint& f);

}  // namespace rez::driver
