#pragma once
// Model prices in USD per million tokens: the built-in table, with the rows
// of the person's spend-prices.json added or replaced.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.hpp"
#include "base/result/result.hpp"

namespace rez::spend {

struct Price {
  double input = 0, output = 0;
  // Null: the input price applies.
  std::optional<double> cache_write, cache_read;
  static const json::Record<Price>& json_record();
};

using PriceTable = std::map<std::string, Price>;

// The embedded price document as written (asOf, sources, models).
std::string_view builtin_price_document();
Result<PriceTable> parse_prices(std::string_view text);
// The built-in rows with spend-prices.json's on top; a broken file is
// logged and ignored whole.
PriceTable load_prices();
std::string prices_override_path();
// Exact id after trimming, lower-casing and dropping a provider prefix;
// else the longest row id the id extends by dashes and at least 4 digits.
std::optional<Price> price_for_model(const PriceTable& t, std::string_view model);
std::optional<Price> price_of(const std::optional<std::string>& model);
double call_cost(const Price& p, std::uint64_t input, std::uint64_t output, std::uint64_t cache_read,
                 std::uint64_t cache_write);

}  // namespace rez::spend
