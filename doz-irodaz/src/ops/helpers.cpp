// Query strings, directions and the store epoch.
#include <array>

#include "ops/ops.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "server/stores.hpp"
#include "store/db/db.hpp"

namespace rez::ops {

namespace {

// Takes both letter cases; -1 marks a non-digit, which the decoder must rule out before doing
// arithmetic with the result.
int helpers_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One form-urlencoded name or value: '+' is a blank, %XX a byte.
std::string helpers_form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && helpers_hex(s[i + 1]) >= 0 && helpers_hex(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash. An escape that is cut short or has a non-hex digit
      // fails the test above and is copied as it stands, so "100%" keeps its percent sign.
      out.push_back(static_cast<char>(helpers_hex(s[i + 1]) * 16 + helpers_hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  // Runs on the whole result because one character may span several escapes, as "%C3%A9" does.
  return text::lossy_utf8(out);
}

zavava_server::ApiError helpers_bad_query(std::string_view why) {
  return {400, "bad_query", "Failed to deserialize query string: " + std::string(why)};
}

}  // namespace

// Absent and empty both mean Both; the match is case-sensitive, so "In" is an error.
zavava_server::Outcome<Direction> parse_direction(const std::optional<std::string>& text) {
  if (!text || text->empty() || *text == "both") return Direction::Both;
  if (*text == "in") return Direction::In;
  if (*text == "out") return Direction::Out;
  return fail_with(zavava_server::ApiError::bad_request("direction must be in, out or both, not '" + *text + "'"));
}

zavava_server::ApiError bad_query(std::string_view why) { return helpers_bad_query(why); }

// Results line up with `names` by position. An absent field stays nullopt, while "dir" and "dir="
// both give an empty string; unknown names are skipped, even when repeated.
zavava_server::Outcome<std::vector<std::optional<std::string>>> query_fields(
    std::string_view query, std::initializer_list<std::string_view> names) {
  std::vector<std::optional<std::string>> out(names.size());
  std::size_t at = 0;
  while (at <= query.size() && !query.empty()) {
    std::size_t amp = query.find('&', at);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(at, amp - at);
    at = amp + 1;
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of the text.
      // Without '=', the whole pair is the name.
      const std::string name = helpers_form_decode(pair.substr(0, eq));
      std::size_t k = 0;
      for (std::string_view n : names) {
        if (n == name) break;
        ++k;
      }
      // k equals out.size() when no name matched.
      if (k < out.size()) {
        if (out[k]) return fail_with(helpers_bad_query("duplicate field `" + name + "`"));
        out[k] = eq == std::string_view::npos ? std::string() : helpers_form_decode(pair.substr(eq + 1));
      }
    }
    if (amp == query.size()) break;
  }
  return out;
}

zavava_server::Outcome<NeighboursQuery> neighbours_query(std::string_view query) {
  auto fields = query_fields(query, {"dir", "rel", "limit"});
  if (!fields) return fail_with(fields.error());
  // The indexes follow the order of the names passed above; the references point into `fields`.
  const std::optional<std::string>&dir = (*fields)[0], &rel = (*fields)[1], &limit = (*fields)[2];
  NeighboursQuery q;
  if (limit) {
    std::uint64_t v = 0;
    // Ten digits at most keep the sum below far inside 64 bits, so the 32-bit bound can be tested
    // afterwards without wrapping. Leading zeros count towards the ten.
    bool ok = !limit->empty() && limit->size() <= 10;
    for (char c : *limit) ok = ok && c >= '0' && c <= '9';
    if (ok) {
      for (char c : *limit) v = v * 10 + static_cast<std::uint64_t>(c - '0');
      ok = v <= 0xffffffffu;
    }
    if (!ok) return fail_with(helpers_bad_query("limit: invalid digit found in string"));
    // Out-of-range numbers are clamped, not refused: 0 becomes 1 and 5000 becomes 2000.
    q.limit = v == 0 ? 1 : std::min<std::uint64_t>(v, 2000);
  }
  if (dir) {
    // Unlike parse_direction, an empty value is an error here; only a missing `dir` leaves the
    // default.
    if (*dir == "out") q.dir = Direction::Out;
    else if (*dir == "in") q.dir = Direction::In;
    else if (*dir == "both") q.dir = Direction::Both;
    else return fail_with(zavava_server::ApiError{400, "bad_dir", "dir must be out, in or both, not '" + *dir + "'"});
  }
  if (rel) {
    std::string_view rest = *rel;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = text::trim(rest.substr(0, comma));
      // Blank pieces are dropped, so "a,, b" yields "a" and "b".
      if (!piece.empty()) q.rels.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return q;
}

// Returns the stored epoch, creating it on first use.
Result<std::string> store_epoch(zavava_server::ZavavaState& s, std::string_view id) {
  auto store = zavava_server::opened_store(s, id);
  if (!store) return fail(store.error().message);
  return (*store)->with_conn([](sqlite::Conn& c) -> Result<std::string> {
    using namespace store::store_db;
    // Separates a failed query (an error) from a missing row (an empty optional).
    auto read = [&]() -> Result<std::optional<std::string>> {
      std::optional<std::string> v;
      auto st = query(c, "SELECT value FROM meta WHERE key = 'epoch'", true, [](Stmt&) {},
                      [&](Stmt& r) { v = r.text(0); });
      if (!st) return fail("epoch: " + sqlite::db_text(st.error()));
      return v;
    };
    if (auto first = read(); first && *first) return **first;
    std::array<std::uint8_t, 16> raw{};
    if (!random::random_bytes(raw)) throw std::runtime_error("the system's random source failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string made;
    for (std::uint8_t b : raw) {
      // High nibble first, so 0xa7 becomes "a7" and 16 bytes make 32 characters.
      made.push_back(kHex[b >> 4]);
      made.push_back(kHex[b & 15]);
    }
    // OR IGNORE leaves an existing row in place if the insert conflicts with it.
    auto put = query(c, "INSERT OR IGNORE INTO meta (key, value) VALUES ('epoch', ?1)", true,
                     [&](Stmt& st) { st.bind(1, made); }, [](Stmt&) {});
    if (!put) return fail("epoch: " + sqlite::db_text(put.error()));
    // Reads back instead of returning `made`, since the insert may have been ignored and the
    // stored value is the one that counts.
    auto again = read();
    if (!again) return fail(again.error().message);
    if (!*again) return fail(std::string("epoch: no row"));
    return **again;
  });
}

}  // namespace rez::ops
