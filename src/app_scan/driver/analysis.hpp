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
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::driver {

// One relation a file's text shows, from the file (no source) or one of
// its symbols to another file or symbol.
struct AEdge {
  std::optional<std::string> source;
  std::string target;
  std::string type;
  std::optional<std::string> description;
  static const json::Record<AEdge>& json_record();
};

// The model's answer for one batch: one described file each, read whole
// before any of it is used.
struct AnsweredSymbol {
  std::string name;
  std::string summary;
  static const json::Record<AnsweredSymbol>& json_record();
};
struct AnsweredFile {
  std::string path;
  std::string summary;
  std::vector<std::string> tags;
  std::optional<std::string> complexity;
  std::optional<std::string> language_notes;
  std::vector<AnsweredSymbol> symbols;
  std::vector<AEdge> edges;
  static const json::Record<AnsweredFile>& json_record();
};
struct BatchAnswer {
  std::vector<AnsweredFile> files;
  static const json::Record<BatchAnswer>& json_record();
};

// The kept description of one file in analysis.json, tied to the state of
// the file it describes.
struct FileAnalysis {
  std::string content_hash;
  std::string print_hash;
  bool structural = false;
  std::string model;
  std::string summary;
  std::vector<std::string> tags;
  std::optional<std::string> complexity;
  std::optional<std::string> language_notes;
  std::map<std::string, std::string> symbols;
  std::vector<AEdge> edges;
  std::string at;
  static const json::Record<FileAnalysis>& json_record();
};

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

// analysis.json's text: path -> FileAnalysis, each record read through its
// table and given back as its object, the paths in order. A missing or
// unreadable file, or one record that does not read, is no earlier analysis.
json::Object analyses_of_text(const std::optional<std::string>& text);
std::string print_hash(const scan_files::Fingerprint& f);

}  // namespace rez::driver
