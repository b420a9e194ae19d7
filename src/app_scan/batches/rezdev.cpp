// rezdev app-scan estimate < {"walk":{...},"mode":..,"model":..,"price":[in,out]|null}
//   The scan's cost estimate.
// rezdev app-scan batches < {"code":[..],"other":[..],"imports":{..},"exports":{..}}
//   The batches of a model scan: [{number, kind, files, neighbours}].
#include <cstdio>

#include "app_scan/batches/batches.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

using namespace rez;

// Input is read leniently: a missing key arrives as a null pointer and gives an empty list, as
// does a value that is not an array. Elements that are not strings are skipped, so ["a.ts", 3,
// "b.ts"] yields two entries.
std::vector<std::string> texts_batches_rezdev(const json::Value* v) {
  std::vector<std::string> out;
  if (v && v->is_array())
    for (const auto& x : v->as_array())
      if (x.is_string()) out.push_back(x.as_string());
  return out;
}

// A key stays in the map even when its value is not an array; texts_batches_rezdev then gives it
// an empty list.
batches::PathMap map_batches_rezdev(const json::Value* v) {
  batches::PathMap out;
  if (v && v->is_object())
    for (const auto& [k, x] : v->as_object()) out[k] = texts_batches_rezdev(&x);
  return out;
}

int run_app_scan_estimate(const rezdev::Args&) {
  auto in = json::parse(rezdev::read_stdin());
  // Only unparsable text or a top-level value that is not an object is refused. Members of the
  // wrong type fall back to defaults below.
  if (!in || !in->is_object()) return rezdev::fail("the input is a JSON object {walk, mode, model, price}");
  const auto* walk = in->find("walk");
  const auto* mode = in->find("mode");
  const auto* model = in->find("model");
  std::optional<std::pair<double, double>> price;
  // The price counts only as a pair of two numbers. For null, [1] or [1,"x"] it stays empty, and
  // estimate_cost is told there is none.
  if (const auto* p = in->find("price"); p && p->is_array() && p->as_array().size() == 2) {
    double a = 0, b = 0;
    if (p->as_array()[0].get_f64(a) && p->as_array()[1].get_f64(b)) price = std::pair{a, b};
  }
  // A missing walk becomes an empty object, a missing or non-string mode becomes "light", and a
  // missing model becomes the empty string.
  const auto out = batches::estimate_cost(walk ? *walk : json::Value(json::Object{}),
                                          mode && mode->is_string() ? mode->as_string() : "light",
                                          model && model->is_string() ? model->as_string() : "", price);
  std::printf("%s\n", json::write(out).c_str());
  return 0;
}

int run_app_scan_batches(const rezdev::Args&) {
  auto in = json::parse(rezdev::read_stdin());
  if (!in || !in->is_object()) return rezdev::fail("the input is a JSON object {code, other, imports, exports}");
  const auto plan = batches::plan(texts_batches_rezdev(in->find("code")), texts_batches_rezdev(in->find("other")),
                                  map_batches_rezdev(in->find("imports")), map_batches_rezdev(in->find("exports")));
  json::Array out;
  for (const auto& b : plan) {
    json::Array files;
    for (const auto& f : b.files) files.emplace_back(f);
    json::Object neighbours;
    // Neighbours are written as an object keyed by file, each key holding its list of {path,
    // symbols}.
    for (const auto& [f, list] : b.neighbours) {
      json::Array ns;
      for (const auto& n : list) {
        json::Array syms;
        for (const auto& s : n.symbols) syms.emplace_back(s);
        ns.push_back(json::Object{{"path", n.path}, {"symbols", std::move(syms)}});
      }
      neighbours.push_back(f, std::move(ns));
    }
    out.push_back(json::Object{{"number", b.number}, {"kind", b.kind}, {"files", std::move(files)},
                               {"neighbours", std::move(neighbours)}});
  }
  std::printf("%s\n", json::write(json::Value(std::move(out))).c_str());
  return 0;
}

// Nothing else in this code calls the two handlers; these objects tie each one to its command
// words and input hint.
const rezdev::Family family_app_scan_estimate("app-scan estimate", "< {walk, mode, model, price}", &run_app_scan_estimate);
const rezdev::Family family_app_scan_batches("app-scan batches", "< {code, other, imports, exports}", &run_app_scan_batches);

}  // namespace
