// The settle pass on a real ledger file: turns matched with the gateway
// requests around them, coverage and windows, the grace period, and the
// sync's refusal without a Cloudflare account.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>

#include "ai/spend/ledger.hpp"
#include "ai/spend_gateway/spend_gateway.hpp"
#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "base/time/time.hpp"

namespace rez::spend_gateway {
namespace {

constexpr std::int64_t kT = 1'800'000'000;  // seconds

std::string at_secs(std::int64_t s) { return time::rfc3339_ms_from_unix_ms(s * 1000); }

struct Ledger {
  testing::TempDir dir;
  std::string path = (dir / "spend.sqlite").string();
  std::map<std::string, std::string> vars{{"REZ_SPEND_DB", path}};
  env::ScopedLookup env{[this](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }};
  void row(const std::string& key, const char* source, std::int64_t at, std::uint64_t in, std::uint64_t out,
           double cost) {
    spend::UsageBody b;
    b.key = key;
    b.source = source;
    b.session = "s1";
    b.gateway = "cloudflare";
    b.cost_usd = cost;
    b.input_tokens = in;
    b.output_tokens = out;
    b.at = at_secs(at);
    ASSERT_TRUE(spend::record_usage(b));
  }
  void turn(const std::string& key, std::int64_t at, std::uint64_t in, std::uint64_t out) {
    row(key, "acp", at, in, out, 1.0);
  }
  void request(const std::string& key, std::int64_t at, std::uint64_t tokens) {
    row(key, "gateway", at, tokens, 0, 0.25);
  }
  std::string column(const std::string& key, const char* col) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    const std::string sql = std::string("SELECT ") + col + " FROM usage WHERE key = ?1";
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    std::string out = "<none>";
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
};

std::int64_t ns(std::int64_t s) { return s * 1'000'000'000; }

TEST(SpendGatewaySettle, TurnsTakeTheRequestsAroundThemOnce) {
  Ledger l;
  l.turn("t1", kT, 600, 400);
  l.request("r1", kT + 2, 600);
  l.request("r2", kT + 4, 300);
  auto n = settle(ns(kT + 1000));
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(l.column("t1", "priced_by"), "superseded");
  EXPECT_EQ(l.column("t1", "superseded"), R"({"costUsd":1.0,"input":600,"output":400,"cacheRead":0,"cacheWrite":0})");
  EXPECT_EQ(l.column("t1", "input"), "0");
  EXPECT_EQ(l.column("r1", "settles"), "t1");
  EXPECT_EQ(l.column("r2", "settles"), "t1");
  EXPECT_EQ(l.column("r2", "session"), "s1");
  auto again = settle(ns(kT + 2000));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST(SpendGatewaySettle, CoverageWindowsAndGrace) {
  {
    Ledger l;
    l.turn("t1", kT, 1000, 0);
    l.request("r1", kT + 2, 400);  // 400 < 500
    EXPECT_EQ(settle(ns(kT + 1000)).value(), 0u);
    EXPECT_EQ(l.column("r1", "settles"), "<none>");
  }
  {
    Ledger l;
    l.turn("t1", kT, 0, 0);
    l.request("r1", kT + 5, 10);  // exactly 5 s after: inside
    EXPECT_EQ(settle(ns(kT + 1000)).value(), 1u);
  }
  {
    Ledger l;
    l.turn("t1", kT, 100, 0);
    l.turn("t2", kT + 4, 100, 0);
    l.request("r1", kT + 3, 100);  // past the midpoint: the second turn's
    EXPECT_EQ(settle(ns(kT + 1000)).value(), 1u);
    EXPECT_EQ(l.column("r1", "settles"), "t2");
  }
  {
    Ledger l;
    l.turn("t1", kT, 100, 0);
    l.request("r1", kT + 1, 100);
    EXPECT_EQ(settle(ns(kT + 60)).value(), 0u);  // younger than the grace of 120 s
    l.vars["REZ_SPEND_GATEWAY_GRACE_SECS"] = " 30 ";
    EXPECT_EQ(settle(ns(kT + 60)).value(), 1u);
  }
  Ledger l;
  const std::pair<const char*, std::int64_t> graces[] = {{" 45 ", 45}, {"-10", 0}, {"99999", 3600}, {"x", 120}};
  for (const auto& [text, want] : graces) {
    l.vars["REZ_SPEND_GATEWAY_GRACE_SECS"] = text;
    EXPECT_EQ(grace_seconds(), want) << text;
  }
  auto refused = sync_now();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "no Cloudflare gateway is connected (cloudflare/CLOUDFLARE_ACCOUNT_ID): there is no gateway cost to read");
}

}  // namespace
}  // namespace rez::spend_gateway
