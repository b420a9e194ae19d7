// A query string of ten keys decoded into its query record, beside the same
// query split into decoded name/value pairs by the form parser alone (what
// every hand-written reader started from). Each timed call does a batch of
// decodes; the rounds alternate so a busy machine weighs on both alike.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "base/json/record.hpp"
#include "base/text/form.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace {

namespace json = rez::json;

struct TenQuery {
  std::string projectId;
  std::string path;
  std::string rev;
  std::optional<std::string> q;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> skip;
  std::uint32_t depth = 0;
  bool subtree = false;
  json::Flag refresh;
  std::optional<std::int64_t> staleMin;
  static constexpr bool kQuery = true;
  static const json::Record<TenQuery>& json_record() {
    static const auto r = json::record<TenQuery>(
        "TenQuery", json::field("projectId", &TenQuery::projectId), json::field("path", &TenQuery::path),
        json::field("rev", &TenQuery::rev).defaults_to("worktree"), json::field("q", &TenQuery::q),
        json::field("limit", &TenQuery::limit), json::field("skip", &TenQuery::skip),
        json::field("depth", &TenQuery::depth).defaulted(), json::field("subtree", &TenQuery::subtree).defaulted(),
        json::field("refresh", &TenQuery::refresh).defaulted(), json::field("staleMin", &TenQuery::staleMin));
    return r;
  }
};

}  // namespace

REZ_QUERY_RECORD(TenQuery);

int main() {
  const std::string query =
      "projectId=p1&path=src%2Fmain%2Fapp.cpp&rev=HEAD&q=find+this%20text&limit=50&skip=%2B10&depth=3"
      "&subtree=true&refresh=%20On%20&staleMin=-15";
  constexpr int kBatch = 2000;
  std::size_t sink = 0;
  rez::bench::Aims aims;
  auto check = json::read_query<TenQuery>(query);
  aims.holds("the query decodes", check && check->limit == 50u && check->refresh.on && check->staleMin == -15);

  auto decode = [&] {
    for (int i = 0; i < kBatch; ++i) sink += json::read_query<TenQuery>(query)->path.size();
  };
  auto split = [&] {
    for (int i = 0; i < kBatch; ++i) sink += rez::text::form_fields(query).size();
  };
  decode();
  split();
  const auto p = rez::bench::paired(41, decode, split);
  const double ratio = 1.0 / p.ratio;  // decode over split, the median of the rounds
  std::printf("{\"decode_us\":%.3f,\"split_us\":%.3f,\"decode_vs_split\":%.3f,\"sink\":%zu}\n", p.a / kBatch * 1e6,
              p.b / kBatch * 1e6, ratio, sink);
  aims.at_most("decode_vs_split", ratio, 1.5);
  return aims.exit_code();
}
