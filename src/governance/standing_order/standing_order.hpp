#pragma once
// Standing orders: what the owner has said an agent may do by itself (alone),
// must ask about first (ask), or must never do (never), written as action
// kinds ("git:commit"), prefix patterns ("read:*") or tool names.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::standing_order {

struct StandingOrder {
  std::vector<std::string> alone;
  std::vector<std::string> ask;
  std::vector<std::string> never;
  bool empty() const { return alone.empty() && ask.empty() && never.empty(); }
  bool operator==(const StandingOrder&) const = default;
};

// The object form a caller sends: a list left out is empty, a list given
// twice is refused, other members are ignored.
struct OrderLists {
  std::vector<std::string> alone;
  std::vector<std::string> ask;
  std::vector<std::string> never;
  static const json::Record<OrderLists>& json_record();
};

// How a caller gives an order: one word ("default", "open", "none") or the
// three lists. Read through SpecCodec ("data did not match any variant of
// untagged enum OrderSpec" for any other shape).
using OrderSpec = std::variant<std::string, OrderLists>;
struct SpecCodec {
  static bool read(json::TextIn& in, OrderSpec& out);
  static bool read(json::ValueIn& in, const json::Value& v, OrderSpec& out);
  static json::Value write(const OrderSpec& s);
};

inline constexpr int kMaxEntries = 500;
inline constexpr std::size_t kMaxEntryChars = 128;

enum class Verdict { Alone, Ask, Never, Unlisted };

// The built-in default order (the shipped standing_order_default.json).
const StandingOrder& default_order();
// alone ["*"], nothing else.
StandingOrder open_order();

// "default", "open", "none" or absent (empty), or the lists as given; any
// other word: "standingOrder '<word>': use default, open, none or the lists
// {alone, ask, never}".
Result<StandingOrder> resolve(const std::optional<OrderSpec>& spec);

// The entry limits, lists checked in the order alone, ask, never; the first
// failure's sentence.
Status validate(const StandingOrder& order);

// {alone, ask, never}, each a list of texts.
json::Value to_json(const StandingOrder& order);
// The object form (a list left out is empty); none when the value is not an
// object of text lists.
std::optional<StandingOrder> from_json(const json::Value& v);

// An entry matches a kind it equals, or, ending in "*", every kind that
// begins with the text before that last "*".
bool list_matches(const std::vector<std::string>& entries, std::string_view kind);
// never, else ask, else alone, else unlisted.
Verdict verdict(const StandingOrder& order, std::string_view kind);

// The decision over a request's kinds: never weighs 3, ask 2, unlisted 2
// (nothing when the request only reads), alone 0; the heaviest decides and
// among equals the first kind is named. Anything under 2 (no kinds too) is
// alone, without a kind.
struct Evaluation {
  Verdict verdict = Verdict::Alone;
  std::string kind;
};
Evaluation evaluate(const StandingOrder& order, const std::vector<std::string>& kinds, bool reads_only);

}  // namespace rez::standing_order
