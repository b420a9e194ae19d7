// rezdev spend ...:
//   spend price MODEL           the price row the model takes (after trimming, lower-casing, dropping a
//                               provider prefix, and a dated id's base), or null
#include <cstdio>
#include <string>

#include "ai/spend/prices.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

int run_spend(const rezdev::Args& a) {
  if (a.size() != 2 || a[0] != "price") return rezdev::fail("spend price MODEL");
  auto p = rez::spend::price_for_model(rez::spend::load_prices(), a[1]);
  std::printf("%s\n", p ? rez::json::write(rez::json::to_value(*p)).c_str() : "null");
  std::fflush(stdout);
  return 0;
}

}  // namespace

static rezdev::Family spend_family("spend", "price MODEL", &run_spend);
