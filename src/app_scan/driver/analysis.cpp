/*
 * Turns one batch of source files into stored descriptions by asking a model about them. The pass
 * builds a prompt from redacted file texts and parser facts, sends it through passes::ask_answer
 * with a check on the reply, then trims what comes back and ties it to each file's fingerprint.
 * The record tables define the JSON both of the model's answer and of the stored descriptions, so
 * a change to one changes what can be read. Stored text comes back through analyses_of_text, which
 * uses the same table that wrote the records.
 */
#include "app_scan/driver/analysis.hpp"

#include <algorithm>
#include <set>

#include "app_scan/redact/redact.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"

namespace rez::driver {

namespace {

// The answer shape at the end must keep the key names of AnsweredFile, AnsweredSymbol and AEdge,
// since the reply is read through their tables. The three complexity words are also the only ones
// the pass keeps.
constexpr std::string_view kInstructionsAnalysis = R"(<!-- the file-analysis pass -->
You describe the files of a software repository for a map of its code. You are given a batch of files: their text, the functions and classes a parser already found in each, the files each one imports, and the neighbouring files of other batches with the symbols they export.

For every file of the batch, write:
- `summary`: one or two sentences on what the file is for and what it does, grounded in its text. Plain words, no marketing.
- `tags`: three to five lowercase, hyphenated tags (for example entry-point, utility, api-handler, data-model, test, config, middleware, component, hook, service, type-definition, validation, database, ci-cd, deployment, documentation).
- `complexity`: `simple` (under about 50 lines of real code), `moderate` (50 to 200) or `complex` (over 200, or dense logic).
- `languageNotes`: optional, one sentence on a language or framework idiom the file relies on, only when it helps a newcomer.
- `symbols`: for each function or class name listed for the file, one sentence (`summary`) on what it does. Use the names exactly as listed; do not add names that are not listed.
- `edges`: the relations the text shows that a parser cannot see: a function that calls a function of a neighbour, a file that reads from or writes to a table or a store, validates input, publishes or subscribes to an event, configures, documents, deploys, serves or routes to another file. Each edge has `source` (a symbol name of this file, or leave it out for the file itself), `target` (a path from the file's imports or neighbours, or `function:<path>:<name>` / `class:<path>:<name>` for a symbol a neighbour exports), `type` and an optional short `description`.

Edge types you may use: calls, depends_on, reads_from, writes_to, validates, transforms, publishes, subscribes, middleware, configures, documents, deploys, serves, routes, triggers, related, inherits, implements. Never invent a path or a symbol: an edge to anything not listed is dropped. Imports are already known; do not repeat them as edges.

Answer with one JSON object and nothing else:
{"files":[{"path":"<path exactly as given>","summary":"...","tags":["..."],"complexity":"simple|moderate|complex","languageNotes":"...","symbols":[{"name":"<listed name>","summary":"..."}],"edges":[{"source":"<symbol name, optional>","target":"<path or id>","type":"<edge type>","description":"..."}]}]})";

json::Array texts_analysis(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

}  // namespace

// The table is a function-local static, built on the first call and valid for the rest of the
// program, so returning a reference is fine. Target and type are not defaulted: one edge without a
// target makes the whole batch answer unreadable.
const json::Record<AEdge>& AEdge::json_record() {
  static const auto r = json::record<AEdge>("AEdge", json::field("source", &AEdge::source).defaulted(),
                                            json::field("target", &AEdge::target), json::field("type", &AEdge::type),
                                            json::field("description", &AEdge::description).defaulted());
  return r;
}

const json::Record<AnsweredSymbol>& AnsweredSymbol::json_record() {
  using T = AnsweredSymbol;
  static const auto r =
      json::record<T>("AnsweredSymbol", json::field("name", &T::name), json::field("summary", &T::summary).defaulted());
  return r;
}

// Only the path is required. An entry of just {"path":"a.ts"} still reads, with an empty summary
// and empty lists.
const json::Record<AnsweredFile>& AnsweredFile::json_record() {
  using T = AnsweredFile;
  static const auto r = json::record<T>(
      "AnsweredFile", json::field("path", &T::path), json::field("summary", &T::summary).defaulted(),
      json::field("tags", &T::tags).defaulted(), json::field("complexity", &T::complexity).defaulted(),
      json::field("languageNotes", &T::language_notes).defaulted(), json::field("symbols", &T::symbols).defaulted(),
      json::field("edges", &T::edges).defaulted());
  return r;
}

const json::Record<BatchAnswer>& BatchAnswer::json_record() {
  static const auto r = json::record<BatchAnswer>("BatchAnswer", json::field("files", &BatchAnswer::files));
  return r;
}

// Unlike the answer's tables, no field here is defaulted. Adding another required field makes
// records stored earlier fail to read, and analyses_of_text then gives back nothing at all.
const json::Record<FileAnalysis>& FileAnalysis::json_record() {
  using T = FileAnalysis;
  static const auto r = json::record<T>(
      "FileAnalysis", json::field("contentHash", &T::content_hash), json::field("printHash", &T::print_hash),
      json::field("structural", &T::structural), json::field("model", &T::model), json::field("summary", &T::summary),
      json::field("tags", &T::tags), json::field("complexity", &T::complexity),
      json::field("languageNotes", &T::language_notes), json::field("symbols", &T::symbols),
      json::field("edges", &T::edges), json::field("at", &T::at));
  return r;
}

// Hashes the symbols, imports and exports as JSON text, in the order the fingerprint lists them.
// Changing the short keys or the symbol record's fields changes the hash of files that did not
// change.
std::string print_hash(const scan_files::Fingerprint& f) {
  json::Array syms;
  for (const auto& s : f.symbols) syms.push_back(json::to_value(s));
  const json::Value v = json::Object{{"s", std::move(syms)}, {"i", texts_analysis(f.imports)}, {"e", texts_analysis(f.exports)}};
  return scan_files::sha256_hex(json::write(v));
}

// The pointers in the input must be set, as they are used without a test; read and warn may be
// left empty. A failed batch returns its reason in failure and no records.
AnalysisResult file_analysis_pass(const AnalysisInput& in) {
  AnalysisResult out;
  const auto& batch = *in.batch;
  const std::size_t n = batch.files.size();
  // The files share a total of 140000, with at most 16000 for one. Eight files would get 17500 and
  // are held to 16000; twenty get 7000 each. The inner max avoids dividing by zero for an empty
  // batch.
  const std::size_t budget = std::min<std::size_t>(16000, 140000 / std::max<std::size_t>(1, n));
  std::string user;
  json::Array files;
  std::size_t redacted = 0, symbol_count = 0;
  for (const auto& path : batch.files) {
    // The set sorts the names and merges repeats, such as overloads, so each is listed and counted
    // once.
    std::set<std::string> names;
    if (auto it = in.structures->find(path); it != in.structures->end())
      for (const auto& s : it->second.symbols) names.insert(s.name);
    symbol_count += names.size();
    json::Array syms;
    for (const auto& s : names) syms.emplace_back(s);
    json::Array imps;
    if (auto it = in.imports->find(path); it != in.imports->end()) imps = texts_analysis(it->second);
    auto cat = in.categories->find(path);
    files.push_back(json::Object{{"path", path},
                                 {"category", cat == in.categories->end() ? json::Value(nullptr) : json::Value(cat->second)},
                                 {"symbols", std::move(syms)},
                                 {"parts", json::Array{}},
                                 {"imports", std::move(imps)}});
    // A file that cannot be read, or a missing reader, gives empty text; the file is still listed
    // in the request.
    const std::string text = in.read ? in.read(path).value_or("") : std::string();
    // Only the block's text enters the prompt, never the raw text, so redaction has to happen
    // here.
    auto block = redact::file_block(path, text, budget);
    redacted += block.count;
    user += block.text + "\n";
  }
  json::Object neighbours;
  for (const auto& [f, list] : batch.neighbours) {
    json::Array ns;
    for (const auto& nb : list) ns.push_back(json::Object{{"path", nb.path}, {"symbols", texts_analysis(nb.symbols)}});
    neighbours.push_back(f, std::move(ns));
  }
  user += "\n\n<request>" + json::write(json::Value(json::Object{{"files", std::move(files)}, {"neighbours", std::move(neighbours)}})) +
          "</request>\n";
  if (redacted && in.warn)
    in.warn("batch " + std::to_string(batch.number) + ": " + std::to_string(redacted) +
            " secret(s) redacted before the model call");
  // The answer's limit grows with the work asked for: 10 files with 40 distinct names give 800 +
  // 3500 + 2400 = 6700. It never exceeds 16000.
  const auto limit = static_cast<std::uint32_t>(std::min<std::size_t>(16000, 800 + 350 * n + 60 * symbol_count));
  const std::set<std::string> paths(batch.files.begin(), batch.files.end());
  // The answer is read whole through its record: one file or edge that does
  // not read refuses it all, and nothing of a refused answer is used.
  auto check = [&](const json::Value& v) -> std::optional<std::string> {
    auto read = json::from_value<BatchAnswer>(v);
    if (!read) return "the JSON does not fit the schema: " + read.error().detail();
    // A set, so a path answered twice counts once, and paths outside the batch do not count.
    std::set<std::string> described;
    for (const auto& f : read->files)
      if (paths.contains(f.path)) described.insert(f.path);
    // At least half the files must be described. Of five, two are refused (4 < 5) and three pass
    // (6 >= 5).
    if (described.size() * 2 < paths.size())
      return "the answer described " + std::to_string(described.size()) + " of the " + std::to_string(paths.size()) +
             " files";
    return std::nullopt;
  };
  model::ScanModelRequest req{passes::system_prompt(kInstructionsAnalysis), user, "file-analysis", limit};
  // The first batch's rows are keyed "file-analysis:<attempt>"; later ones carry their batch too, so no row
  // of one scan takes another's key.
  const std::string suffix = batch.number > 1 ? ":batch-" + std::to_string(batch.number) : std::string();
  auto asked = passes::ask_answer(*in.model, in.meter, req, "file-analysis", suffix, check, in.may_call_again);
  // Usage is copied before the failure test, so a failed batch still reports what it spent.
  out.usage = asked.usage;
  for (const auto& w : asked.warnings)
    if (in.warn) in.warn(w);
  if (!asked.answer) {
    out.failure = asked.failure;
    return out;
  }
  // The check returns only a verdict and drops what it parsed, so the accepted JSON is read again
  // here.
  auto answer = json::from_value<BatchAnswer>(*asked.answer);
  if (!answer) {  // the check took it, so this does not happen
    out.failure = "the JSON does not fit the schema: " + answer.error().detail();
    return out;
  }
  for (auto& f : answer->files) {
    auto print = in.prints->find(f.path);
    // A record needs the fingerprint's hashes, so a file without one is skipped, as is a path the
    // batch did not contain.
    if (!paths.contains(f.path) || print == in.prints->end()) continue;
    FileAnalysis rec;
    rec.content_hash = print->second.content_hash;
    rec.print_hash = print_hash(print->second);
    rec.structural = print->second.structural;
    rec.model = in.model->model_id();
    rec.summary = std::string(text::truncate_chars(f.summary, 600));
    // Case and outer spaces are forgiven: " Moderate " is kept as "moderate". Another word, such
    // as "medium", leaves the field empty rather than failing the file.
    if (f.complexity) {
      std::string w = text::ascii_lower(text::trim(*f.complexity));
      if (w == "simple" || w == "moderate" || w == "complex") rec.complexity = std::move(w);
    }
    for (const auto& t : f.tags) {
      // Counts kept tags, so an empty or overlong one does not use up a place.
      if (rec.tags.size() >= 5) break;
      std::string tag = text::ascii_lower(text::trim(t));
      // Inner spaces become hyphens after trimming: " API Handler " ends as "api-handler".
      std::replace(tag.begin(), tag.end(), ' ', '-');
      if (!tag.empty() && tag.size() <= 40) rec.tags.push_back(std::move(tag));
    }
    if (f.language_notes && !text::trim(*f.language_notes).empty())
      rec.language_notes = std::string(text::truncate_chars(*f.language_notes, 300));
    // Symbols with a blank summary are left out; when a name is repeated, the last summary wins.
    for (const auto& sym : f.symbols)
      if (!text::trim(sym.summary).empty()) rec.symbols[sym.name] = std::string(text::truncate_chars(sym.summary, 300));
    // Keeps the first 40 edges in the model's order. The cut must come before the move below,
    // which empties the source list.
    if (f.edges.size() > 40) f.edges.resize(40);
    rec.edges = std::move(f.edges);
    rec.at = time::now_rfc3339();
    // Assignment by path means a file answered twice keeps its later description.
    out.records[f.path] = json::to_value(rec);
  }
  return out;
}

json::Object analyses_of_text(const std::optional<std::string>& text) {
  json::Object out;
  if (!text) return out;
  // The map is read as one value, so a single bad record fails the whole read.
  auto read = json::read<std::map<std::string, FileAnalysis>>(*text);
  if (!read) return out;
  for (const auto& [path, a] : *read) out.push_back(path, json::to_value(a));
  return out;
}

}  // namespace rez::driver

// These lines stand outside the namespace, hence the full names. There is one for each type with a
// json_record table above.
REZ_JSON_RECORD(rez::driver::AEdge);
REZ_JSON_RECORD(rez::driver::AnsweredSymbol);
REZ_JSON_RECORD(rez::driver::AnsweredFile);
REZ_JSON_RECORD(rez::driver::BatchAnswer);
REZ_JSON_RECORD(rez::driver::FileAnalysis);
