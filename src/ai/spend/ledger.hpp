#pragma once
// The spend ledger: spend.sqlite (REZ_SPEND_DB overrides the path) in WAL
// mode with its `usage` table; one row per model call, booked under the
// call's purpose.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.hpp"

struct sqlite3;

namespace rez::spend {

// One connection to the ledger. When it goes it is kept for the next
// operation on the same file (a few per file), so an opening after the first
// costs no new connection and no schema reading.
struct Ledger {
  sqlite3* db = nullptr;
  std::string path;
  std::uint64_t made = 0;  // which making of the file it belongs to
  Ledger() = default;
  Ledger(Ledger&& o) noexcept : db(o.db), path(std::move(o.path)), made(o.made) { o.db = nullptr; }
  Ledger(const Ledger&) = delete;
  ~Ledger();
};

struct UsageBody {
  std::string key, source;
  std::optional<std::string> provider, agent_cli, model, session, parent_session, project, orchestration, node,
      gateway, purpose, mechanism;
  std::optional<double> cost_usd;
  std::uint64_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0, cache_write_tokens = 0;
  // When the call was made (RFC 3339), for a row booked after the fact;
  // none: now.
  std::optional<std::string> at;
};

struct UsageOutcome {
  bool recorded = false;
  double cost_usd = 0;
  std::string priced_by;
};

std::string ledger_path();
// The current UTC time as the ledger writes it: RFC 3339 ending in Z, the
// seconds with a fraction only when it is not zero, without trailing zeros.
std::string ledger_now();
// Opens the ledger, its schema made once per process and path (again when
// the file was missing).
Result<Ledger> ensure_schema();
// Validates and stores one row with INSERT OR IGNORE; a second report of a
// key answers the stored figures.
Result<UsageOutcome> record_usage(const UsageBody& body);
// The first column of the first row of `sql`, which takes one text
// parameter; 0 for NULL.
Result<double> query_sum(Ledger& l, const std::string& sql, const std::string& param);
// The same with any number of text parameters, bound as ?1, ?2, ...
Result<double> query_usd(Ledger& l, const std::string& sql, const std::vector<std::string>& params);
// Every column of the first row (0 for NULL; none when there is no row),
// the statement kept prepared on the connection as query_usd's.
Result<std::vector<double>> query_usds(Ledger& l, const std::string& sql, const std::vector<std::string>& params);
// What one day (a: YYYY-MM-DD), one orchestration (a) or one node of an
// orchestration (a, b) spent, from the running totals every write of the
// ledger keeps: one row read, however many calls the day had.
enum class SpendScope { day, orchestration, node };
Result<double> spent_usd(Ledger& l, SpendScope scope, const std::string& a, const std::string& b = {});

// A row's purpose: absent or blank is work, else one of the seven names.
Result<std::string> parse_purpose(const std::optional<std::string>& text);
// A row's mechanism: absent, blank or "none" is none, else one of four.
Result<std::optional<std::string>> parse_mechanism(const std::optional<std::string>& text);

}  // namespace rez::spend
