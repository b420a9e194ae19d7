/*
 * Turns price documents into a table of rows by model id, finds the row for a model and works out
 * what a call cost. The built-in document is parsed once per process, while the override file is
 * read again on each load_prices call and laid over a copy of the built-in rows. A cost takes two
 * steps: price_of or price_for_model finds the row, then call_cost applies it to the token counts.
 */
#include "ai/spend/prices.hpp"

#include <mutex>

#include "base/json/parse.hpp"
#include "base/json_file/json_file.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "service/logs/logs.hpp"

namespace rez::spend {

extern const char* const kBuiltinPrices;

const json::Record<Price>& Price::json_record() {
  static const auto r = json::record<Price>("Price", json::field("input", &Price::input),
                                            json::field("output", &Price::output),
                                            json::field("cacheWrite", &Price::cache_write).defaulted(),
                                            json::field("cacheRead", &Price::cache_read).defaulted());
  return r;
}

std::string_view builtin_price_document() { return kBuiltinPrices; }

Result<PriceTable> parse_prices(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error().text());
  const json::Object* top = doc->get_object();
  const json::Value* models = top ? top->find("models") : nullptr;
  if (!models || !models->is_object()) return fail("no \"models\" object");
  PriceTable t;
  // One bad row fails the whole document, with its id in the message. Ids are stored as written,
  // but price_for_model looks them up in lower case and without a provider prefix, so rows must be
  // written that way.
  for (const auto& [id, row] : models->as_object()) {
    auto p = json::from_value<Price>(row);
    if (!p) return fail(id + ": " + p.error().message);
    t[id] = *p;
  }
  return t;
}

namespace {

const PriceTable& prices_builtin() {
  // Allocated once and never freed, so the table stays usable while other statics are destroyed at
  // exit.
  static const PriceTable* t = [] {
    auto parsed = parse_prices(kBuiltinPrices);
    return new PriceTable(parsed ? std::move(*parsed) : PriceTable{});
  }();
  return *t;
}

}  // namespace

std::string prices_override_path() { return (paths::rez_config_dir() / "spend-prices.json").string(); }

PriceTable load_prices() {
  PriceTable t = prices_builtin();
  const std::string path = prices_override_path();
  auto text = json_file::read_text(path);
  if (!text || !*text) return t;
  auto extra = parse_prices(**text);
  if (!extra) {
    logs::write_entry(logs::Level::Warn, logs::kServiceSource, "spend",
                      path + " cannot be read (" + extra.error().message + "); the built-in prices are used");
    return t;
  }
  // A row is replaced whole: an override without cacheRead does not inherit the built-in one but
  // falls back to its own input price.
  for (auto& [id, p] : *extra) t[id] = p;
  return t;
}

std::optional<Price> price_for_model(const PriceTable& t, std::string_view model) {
  std::string id = text::to_lower(std::string(text::trim(model)));
  if (auto slash = id.rfind('/'); slash != std::string::npos) id = id.substr(slash + 1);
  if (auto it = t.find(id); it != t.end()) return it->second;
  const Price* best = nullptr;
  std::size_t best_len = 0;
  // For "x/abc-1-20250101" the id becomes "abc-1-20250101". Rows "abc" and "abc-1" both fit, as
  // what follows them is only dashes and at least 4 digits, and the longer "abc-1" wins. "abc-12"
  // does not fit "abc": two digits may be another model, not a date.
  for (const auto& [k, p] : t) {
    if (id.size() <= k.size() || id.compare(0, k.size(), k) != 0) continue;
    std::size_t digits = 0;
    bool ok = true;
    for (std::size_t i = k.size(); i < id.size(); ++i) {
      if (id[i] >= '0' && id[i] <= '9')
        ++digits;
      else if (id[i] != '-')
        ok = false;
    }
    if (ok && digits >= 4 && k.size() > best_len) {
      best = &p;
      best_len = k.size();
    }
  }
  if (best) return *best;
  return std::nullopt;
}

std::optional<Price> price_of(const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  return price_for_model(load_prices(), *model);
}

double call_cost(const Price& p, std::uint64_t input, std::uint64_t output, std::uint64_t cache_read,
                 std::uint64_t cache_write) {
  // The four counts are priced separately and added, so a token must be counted in only one of
  // them. With input at 2 and no cache_read price, 500,000 cache reads cost 1.0.
  const double term_in = static_cast<double>(input) * p.input / 1'000'000;
  const double term_out = static_cast<double>(output) * p.output / 1'000'000;
  const double term_read = static_cast<double>(cache_read) * p.cache_read.value_or(p.input) / 1'000'000;
  const double term_write = static_cast<double>(cache_write) * p.cache_write.value_or(p.input) / 1'000'000;
  return ((term_out + term_in) + term_read) + term_write;
}

}  // namespace rez::spend

REZ_JSON_RECORD(rez::spend::Price);
