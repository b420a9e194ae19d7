// The filter language of change rules: SQLite expressions over `new` (the
// change as JSON) and `old` (always NULL), behind a lexical allow-list, run
// on a throwaway in-memory database that cannot be written.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include "orchestration/change_events/change_events.hpp"
#include "orchestration/change_events/store.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"

namespace rez::change_events {

namespace {

// Decides whether a change passes a rule's filter by letting SQLite evaluate it. Text first goes
// through check_filter_syntax, which admits only the words and characters listed here, and is then
// set into a fixed SELECT that offers the change as columns. validate_filter only compiles that
// statement, while eval_filter also binds the change and runs it under a time limit. Both open a
// fresh database per call, so no state passes from one filter to the next.
constexpr std::array<std::string_view, 39> kFilterWords = {
    "and",  "or",      "not",          "is",           "null",              "in",         "between", "like",
    "glob", "escape",  "true",         "false",        "case",              "when",       "then",    "else",
    "end",  "as",      "text",         "integer",      "real",              "cast",       "new",     "old",
    "json_extract",    "json_type",    "json_array_length", "json_valid", "lower",      "upper",   "length",
    "coalesce",        "ifnull",       "nullif",       "abs",               "substr",     "instr",   "trim",
    "typeof"};
// Checked one character at a time, so operators such as <=, || and ->> pass as their parts. The
// semicolon, the double quote and the question mark are not here, which keeps out a second
// statement, quoted names and extra parameters.
constexpr std::string_view kFilterPunct = "().,=<>!+-*/%|";

bool word_start_filter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool word_char_filter(char c) { return word_start_filter(c) || (c >= '0' && c <= '9'); }

// The outer coalesce turns a NULL result into 0, so a comparison with a missing key counts as
// false. An argument holding the text null becomes an SQL NULL, not a JSON null.
std::string statement_filter(std::string_view filter) {
  return "SELECT coalesce((" + std::string(filter) +
         "), 0) FROM (SELECT CASE WHEN ?1 = 'null' THEN NULL ELSE json(?1) END AS new, CASE WHEN ?2 = 'null' THEN "
         "NULL ELSE json(?2) END AS old)";
}

struct FilterDbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using FilterDb = std::unique_ptr<sqlite3, FilterDbClose>;
struct FilterStmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using FilterStmt = std::unique_ptr<sqlite3_stmt, FilterStmtFinalize>;

// A fresh ":memory:" database on which nothing can be written.
Result<FilterDb> filter_db() {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Owned before the result is checked, because a failed open can still leave a handle to close.
  FilterDb db(raw);
  if (rc != SQLITE_OK) return fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  char* err = nullptr;
  if (sqlite3_exec(db.get(), "PRAGMA query_only = ON", nullptr, nullptr, &err) != SQLITE_OK) {
    // Copied out before sqlite3_free releases the message.
    std::string text = err ? err : sqlite3_errmsg(db.get());
    sqlite3_free(err);
    return fail(std::move(text));
  }
  return db;
}

// The evaluation's deadline: SQLite asks every few thousand steps, and a
// non-zero answer interrupts the statement ("interrupted").
struct FilterDeadline {
  std::chrono::steady_clock::time_point until;
};
// Returns 1 from the deadline on, which makes SQLite stop the running statement.
int past_deadline_filter(void* p) {
  return std::chrono::steady_clock::now() >= static_cast<FilterDeadline*>(p)->until ? 1 : 0;
}

}  // namespace

// Checks words and characters, not grammar: "and and" passes here and is refused when SQLite
// compiles it.
Status check_filter_syntax(std::string_view f) {
  if (text::trim(f).empty()) return fail("the filter is empty");
  // Counts characters, not bytes, so accented text gets the same room.
  if (text::char_count(f) > 500) return fail("a filter is at most 500 characters");
  for (std::size_t i = 0; i < f.size();) {
    const char c = f[i];
    if (c == '\'') {
      std::size_t j = i + 1;
      for (;;) {
        if (j >= f.size()) return fail("a string in the filter is not closed");
        if (f[j] == '\'') {
          // A doubled quote is a quote inside the string, so 'it''s' is skipped as one string.
          // What stands between the quotes is not checked against the lists.
          if (j + 1 < f.size() && f[j + 1] == '\'') {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      i = j + 1;
      continue;
    }
    if (word_start_filter(c)) {
      std::size_t j = i;
      while (j < f.size() && word_char_filter(f[j])) ++j;
      std::string w(f.substr(i, j - i));
      // The list is in lower case, so the word is folded first: LOWER and lower both pass, and an
      // error shows the folded form.
      for (auto& ch : w)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if (std::find(kFilterWords.begin(), kFilterWords.end(), w) == kFilterWords.end())
        return fail("'" + w +
                    "' is not allowed in a filter (it is an expression over new and old: comparisons, and/or/not, "
                    "json_extract, ->, ->>, lower, length \u2026)");
      i = j;
      continue;
    }
    // Has to come before the punctuation test, which would let each of these characters through.
    // It also refuses 1--1, while 1 - -1 passes.
    if ((c == '-' && i + 1 < f.size() && f[i + 1] == '-') || (c == '/' && i + 1 < f.size() && f[i + 1] == '*'))
      return fail("a comment is not allowed in a filter");
    // Takes one digit at a time, and letters after it start a word of their own: 0x10 is refused
    // for "x10" and 1e5 for "e5".
    if (c >= '0' && c <= '9') {
      ++i;
      continue;
    }
    const auto step = text::decode_step(f.substr(i));
    // A step of length 0 still moves on by one byte, so the loop always ends.
    const std::size_t len = step.len ? step.len : 1;
    if (text::is_whitespace(step.cp)) {
      i += len;
      continue;
    }
    if (kFilterPunct.find(c) != std::string_view::npos) {
      ++i;
      continue;
    }
    if (c == ':') return fail("':' is not allowed in a filter \u2014 SQLite has no :: cast; write CAST(x AS TEXT)");
    return fail("'" + std::string(f.substr(i, len)) + "' is not allowed in a filter");
  }
  return {};
}

// Finds what SQLite refuses to compile, but not a wrong result type: the filter 'x' is accepted
// here and fails in eval_filter.
Status validate_filter(std::string_view filter) {
  if (auto ok = check_filter_syntax(filter); !ok) return ok;
  auto db = filter_db();
  if (!db) return fail_with(db.error());
  const std::string sql = statement_filter(filter);
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db->get(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
  FilterStmt st(raw);
  if (rc != SQLITE_OK)
    return fail("filter is not a valid boolean expression over new/old: " + std::string(sqlite3_errmsg(db->get())));
  return {};
}

// An error means that the filter could not be judged, which is not the same as false; match_rules
// records the one and passes over the other.
Result<bool> eval_filter(const json::Value& row, std::string_view filter) {
  if (auto ok = check_filter_syntax(filter); !ok) return fail_with(ok.error());
  auto db = filter_db();
  if (!db) return fail_with(db.error());
  // The same bound as a watchdog interrupting after 2 s, without a thread.
  FilterDeadline deadline{std::chrono::steady_clock::now() + std::chrono::seconds(2)};
  // SQLite keeps the bare pointer to deadline and asks every 1000 instructions, so the struct must
  // outlive the prepare and the step below.
  sqlite3_progress_handler(db->get(), 1000, &past_deadline_filter, &deadline);
  // Reads the connection's latest error, so call it straight after the call that failed, before
  // another one replaces the message.
  auto failed = [&] { return fail("evaluating filter: " + std::string(sqlite3_errmsg(db->get()))); };
  const std::string sql = statement_filter(filter);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db->get(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
    return failed();
  FilterStmt st(raw);
  const std::string text = json::write(row);
  // SQLITE_STATIC makes no copy: text must stay unchanged until the step is done.
  sqlite3_bind_text(st.get(), 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  // Makes old an SQL NULL, so "old is null" is true, and comparing a value taken from old ends as
  // false.
  sqlite3_bind_text(st.get(), 2, "null", 4, SQLITE_STATIC);
  const int rc = sqlite3_step(st.get());
  if (rc != SQLITE_ROW) return failed();
  // Numbers count as true unless zero: a comparison gives 0 or 1, and 0.5 is true. Text, such as a
  // json_extract of a title on its own, is an error rather than a guess.
  switch (sqlite3_column_type(st.get(), 0)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(st.get(), 0) != 0;
    case SQLITE_FLOAT:
      return sqlite3_column_double(st.get(), 0) != 0.0;
    case SQLITE_NULL:
      return false;
    default: return fail("the filter does not give true or false");
  }
}

}  // namespace rez::change_events
