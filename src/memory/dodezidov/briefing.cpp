// Recall and the briefing a bank's mental model keeps up to date.
#include <cmath>
#include <mutex>

#include "base/env/env.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "memory/dodezidov/dodezidov.hpp"

namespace rez::dodezidov {

namespace {

// Any 2xx status counts as success.
bool ok_briefing(const Reply& r) { return r.status >= 200 && r.status < 300; }

// Guards the models file among threads of this process. As a function-local static it is
// initialised once, on first use, even when threads race to it.
std::mutex& models_mu_briefing() {
  static std::mutex mu;
  return mu;
}

// The caller must already hold the mutex: save_briefing_model calls this with it locked, and
// std::mutex cannot be locked twice by one thread. A file that yields no bytes, or is not a JSON
// object, gives an empty map, and so does a single value that is not a string.
std::map<std::string, std::string> load_models_locked_briefing() {
  std::map<std::string, std::string> out;
  auto f = filesys::read_regular(briefing_models_path(), 1u << 20, /*no_links=*/false);
  if (!f.bytes) return out;
  auto v = json::parse(*f.bytes);
  if (!v || !v->is_object()) return out;
  for (const auto& [k, x] : v->as_object()) {
    if (!x.is_string()) return {};
    out[k] = x.as_string();
  }
  return out;
}

}  // namespace

// An empty optional means the service is not up or the call failed; an empty array means the call
// succeeded but its reply held no "results" array.
std::optional<json::Array> recall(std::string_view bank, std::string_view query, std::string_view budget,
                                  std::uint32_t max_tokens, const std::optional<std::vector<std::string>>& types,
                                  std::optional<float> min_score) {
  if (!is_up_cached()) return std::nullopt;
  json::Object body;
  body.push_back("query", query);
  body.push_back("budget", budget);
  body.push_back("max_tokens", max_tokens);
  // Absent types leave the key out of the request, whereas an empty list is sent as an empty
  // array.
  if (types) {
    json::Array t;
    for (const auto& x : *types) t.push_back(json::Value(x));
    body.push_back("types", std::move(t));
  }
  if (min_score) {
    json::Object m;
    // JSON has no notation for NaN or infinity, so such a score is sent as an empty value.
    m.push_back("final", std::isfinite(*min_score) ? json::Value(static_cast<double>(*min_score)) : json::Value());
    body.push_back("min_scores", std::move(m));
  }
  const Reply r = call("POST", "/v1/default/banks/" + percent_encode(bank) + "/memories/recall", json::Value(std::move(body)));
  if (!ok_briefing(r)) return std::nullopt;
  if (r.body.is_object())
    if (const auto* res = r.body.find("results"); res && res->is_array()) return res->as_array();
  return json::Array{};
}

fs::path briefing_models_path() {
  if (auto p = env::raw("REZ_DODEZIDOV_BRIEFING_MODELS_FILE")) return *p;
  return paths::rez_config_dir() / "dodezidov-briefing-models.json";
}

// Returns a copy, so callers go on to their network calls without holding the lock.
std::map<std::string, std::string> load_briefing_models() {
  std::lock_guard lk(models_mu_briefing());
  return load_models_locked_briefing();
}

void save_briefing_model(std::string_view bank, std::string_view model_id) {
  // One process lock around read, change and write, so two briefings made
  // together keep each other's entry.
  std::lock_guard lk(models_mu_briefing());
  auto models = load_models_locked_briefing();
  models[std::string(bank)] = std::string(model_id);
  json::Object o;
  // The map iterates in key order, so the file is written sorted by bank.
  for (const auto& [k, v] : models) o.push_back(k, v);
  const fs::path file = briefing_models_path();
  std::error_code ec;
  if (file.has_parent_path()) ec = paths::create_service_dirs(file.parent_path());
  (void)paths::write_atomic(file, json::write_pretty(json::Value(std::move(o))), 0600);
}

// The text is returned untrimmed, but blank text counts as none.
std::optional<std::string> mental_model_content(std::string_view bank, std::string_view model_id) {
  const Reply r = call("GET",
                       "/v1/default/banks/" + percent_encode(bank) + "/mental-models/" + percent_encode(model_id) +
                           "?detail=content",
                       std::nullopt);
  if (!ok_briefing(r) || !r.body.is_object()) return std::nullopt;
  const json::Value* text = r.body.find("content");
  // "answer" is tried just when "content" is missing; a "content" that is not a string ends in no
  // result.
  if (!text) text = r.body.find("answer");
  if (!text || !text->is_string() || text::trim(text->as_string()).empty()) return std::nullopt;
  return text->as_string();
}

// Reads the bank's recorded model, or creates one if none is recorded. The cost gate stands before
// creation alone, so a bank with a recorded model is served without asking it.
std::optional<std::string> briefing(const fs::path& root, std::string_view bank) {
  if (!is_up_cached()) return std::nullopt;
  const auto models = load_briefing_models();
  // Returns even when the content cannot be read; a failed read does not lead to a second model.
  if (auto it = models.find(std::string(bank)); it != models.end()) return mental_model_content(bank, it->second);
  if (cost_gate(root)) return std::nullopt;
  json::Object q;
  q.push_back("question", kBriefingQuestion);
  const Reply r = call("POST", "/v1/default/banks/" + percent_encode(bank) + "/mental-models", json::Value(std::move(q)));
  if (!ok_briefing(r) || !r.body.is_object()) return std::nullopt;
  const auto* id = r.body.find("id");
  if (!id || !id->is_string()) return std::nullopt;
  // Recorded before the content is fetched, so the id is kept even if that fetch brings nothing.
  save_briefing_model(bank, id->as_string());
  return mental_model_content(bank, id->as_string());
}

// The lookup half of briefing(): it creates no model and so needs no cost gate; a bank without a
// recorded model gives none.
std::optional<std::string> cached_briefing(std::string_view bank) {
  if (!is_up_cached()) return std::nullopt;
  const auto models = load_briefing_models();
  if (auto it = models.find(std::string(bank)); it != models.end()) return mental_model_content(bank, it->second);
  return std::nullopt;
}

}  // namespace rez::dodezidov
