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

const std::string* text_member_analysis(const json::Value& o, std::string_view k) {
  const auto* v = o.find(k);
  return v ? v->get_string() : nullptr;
}

}  // namespace

std::string print_hash(const scan_files::Fingerprint& f) {
  json::Array syms;
  for (const auto& s : f.symbols) syms.push_back(json::to_value(s));
  const json::Value v = json::Object{{"s", std::move(syms)}, {"i", texts_analysis(f.imports)}, {"e", texts_analysis(f.exports)}};
  return scan_files::sha256_hex(json::write(v));
}

AnalysisResult file_analysis_pass(const AnalysisInput& in) {
  AnalysisResult out;
  const auto& batch = *in.batch;
  const std::size_t n = batch.files.size();
  const std::size_t budget = std::min<std::size_t>(16000, 140000 / std::max<std::size_t>(1, n));
  std::string user;
  json::Array files;
  std::size_t redacted = 0, symbol_count = 0;
  for (const auto& path : batch.files) {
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
    const std::string text = in.read ? in.read(path).value_or("") : std::string();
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
  const auto limit = static_cast<std::uint32_t>(std::min<std::size_t>(16000, 800 + 350 * n + 60 * symbol_count));
  const std::set<std::string> paths(batch.files.begin(), batch.files.end());
  auto check = [&](const json::Value& v) -> std::optional<std::string> {
    const auto* fs = v.find("files");
    if (!fs || !fs->is_array()) return std::string("the JSON does not fit the schema: missing field `files`");
    std::set<std::string> described;
    for (const auto& f : fs->as_array()) {
      const auto* p = text_member_analysis(f, "path");
      if (!p) return std::string("the JSON does not fit the schema: missing field `path`");
      if (paths.contains(*p)) described.insert(*p);
    }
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
  out.usage = asked.usage;
  for (const auto& w : asked.warnings)
    if (in.warn) in.warn(w);
  if (!asked.answer) {
    out.failure = asked.failure;
    return out;
  }
  for (const auto& f : asked.answer->find("files")->as_array()) {
    const std::string path = *text_member_analysis(f, "path");
    auto print = in.prints->find(path);
    if (!paths.contains(path) || print == in.prints->end()) continue;
    json::Value complexity = nullptr;
    if (const auto* c = text_member_analysis(f, "complexity")) {
      const std::string w = text::ascii_lower(text::trim(*c));
      if (w == "simple" || w == "moderate" || w == "complex") complexity = w;
    }
    json::Array tags;
    if (const auto* ts = f.find("tags"); ts && ts->is_array())
      for (const auto& t : ts->as_array()) {
        if (!t.is_string() || tags.size() >= 5) continue;
        std::string tag = text::ascii_lower(text::trim(t.as_string()));
        std::replace(tag.begin(), tag.end(), ' ', '-');
        if (!tag.empty() && tag.size() <= 40) tags.emplace_back(std::move(tag));
      }
    const auto* sum = text_member_analysis(f, "summary");
    json::Value notes = nullptr;
    if (const auto* ln = text_member_analysis(f, "languageNotes"); ln && !text::trim(*ln).empty())
      notes = std::string(text::truncate_chars(*ln, 300));
    std::map<std::string, std::string> syms;
    if (const auto* ss = f.find("symbols"); ss && ss->is_array())
      for (const auto& s : ss->as_array()) {
        const auto* name = text_member_analysis(s, "name");
        const auto* ssum = text_member_analysis(s, "summary");
        if (name && ssum && !text::trim(*ssum).empty()) syms[*name] = std::string(text::truncate_chars(*ssum, 300));
      }
    json::Object sym_obj;
    for (auto& [k, v] : syms) sym_obj.push_back(k, v);
    json::Array edges;
    if (const auto* es = f.find("edges"); es && es->is_array())
      for (const auto& e : es->as_array())
        if (edges.size() < 40) edges.push_back(e);
    out.records[path] = json::Object{{"contentHash", print->second.content_hash},
                                     {"printHash", print_hash(print->second)},
                                     {"structural", print->second.structural},
                                     {"model", in.model->model_id()},
                                     {"summary", sum ? std::string(text::truncate_chars(*sum, 600)) : std::string()},
                                     {"tags", std::move(tags)},
                                     {"complexity", complexity},
                                     {"languageNotes", notes},
                                     {"symbols", std::move(sym_obj)},
                                     {"edges", std::move(edges)},
                                     {"at", time::now_rfc3339()}};
  }
  return out;
}

}  // namespace rez::driver
