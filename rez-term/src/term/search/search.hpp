#pragma once
// Scrollback search: finds literal text or a regular expression in the main
// screen's history and the screen now shown; soft-wrapped rows are searched
// as one line.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "term/vt/terminal.hpp"

namespace rez::search {

enum class Order : std::uint8_t { Newest, Oldest };

struct ScrollbackQuery {
  std::string q;
  bool regex = false;
  bool case_sensitive = false;
  std::uint64_t limit = 50;
  std::uint64_t context = 0;
  std::optional<std::uint64_t> scrollback;
  Order order = Order::Newest;
};

struct ScrollbackHit {
  std::uint64_t row = 0;
  std::uint64_t from_bottom = 0;
  std::uint64_t col = 0;
  bool in_history = false;
  std::string matched;
  std::string line;
  bool line_truncated = false;
  std::vector<std::string> before;
  std::vector<std::string> after;
};

struct ScrollbackResult {
  std::vector<ScrollbackHit> hits;
  bool truncated = false;
  std::uint64_t rows_searched = 0;
};

struct ScrollbackError {
  enum class Kind : std::uint8_t { EmptyQuery, InvalidPattern };
  Kind kind;
  std::string message;  // "nothing to search for" or "not a valid pattern: ..."
};

Result<ScrollbackResult, ScrollbackError> search(const vt::Terminal& t, const ScrollbackQuery& q);

// The 2,048-byte window around a match: the text and whether it was cut.
std::pair<std::string, bool> window(std::string_view text, std::size_t start, std::size_t len);

json::Value to_json(const ScrollbackHit& hit);
// hits, truncated, rowsSearched.
json::Object to_json(const ScrollbackResult& result);

}  // namespace rez::search
