/*
 * Checks a filter's values and decides whether an item passes it. `check_filter` returns a message
 * for an unknown kind or agent, while `filter_matches` does no such check and simply matches
 * nothing for one. Both treat an empty kind or agent as not given and pick the agent through
 * `agent_of`, so they agree on which value counts.
 */
#include "seats/catalog/filter.hpp"

#include <string_view>
#include <vector>

#include "base/text/text.hpp"

namespace rez::catalog {

namespace {

template <std::size_t N>
bool known(const char* const (&list)[N], const std::string& v) {
  for (const char* k : list)
    if (v == k) return true;
  return false;
}

template <std::size_t N>
std::string joined(const char* const (&list)[N]) {
  std::string out;
  for (const char* k : list) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

// `agent` takes precedence whenever it is present, and `cli` is read only in its absence. The
// reference points into the filter, so it must not outlive it.
const std::optional<std::string>& agent_of(const Filter& f) { return f.agent ? f.agent : f.cli; }

bool set(const std::optional<std::string>& v) { return v && !v->empty(); }

// Pieces of the text between runs of White_Space characters.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::decode_step(s.substr(i));
    // A zero length still advances by one byte, so the loop ends on input that does not decode.
    // Such bytes are kept as part of the current word.
    const std::size_t len = d.len ? d.len : 1;
    if (d.valid && text::is_whitespace(d.cp)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(s.substr(i, len));
    }
    i += len;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

std::optional<std::string> check_filter(const Filter& f) {
  if (set(f.kind) && !known(kKinds, *f.kind)) return "kind '" + *f.kind + "' is not one of " + joined(kKinds);
  const auto& agent = agent_of(f);
  if (set(agent) && !known(kAgents, *agent)) return "agent '" + *agent + "' is not one of " + joined(kAgents);
  return std::nullopt;
}

bool filter_matches(const Filter& f, const ItemView& item) {
  if (set(f.kind) && *f.kind != item.kind) return false;
  if (set(f.source) && *f.source != item.source) return false;
  if (const auto& agent = agent_of(f); set(agent) && *agent != item.agent) return false;
  // Tests whether the switch was given at all, so an explicit false selects the items that do not
  // load.
  if (f.loads && *f.loads != item.loads) return false;
  const std::string query = text::to_lower(f.q ? *f.q : f.text ? *f.text : std::string());
  const auto pieces = words(query);
  // A missing or blank query places no limit on the text.
  if (pieces.empty()) return true;
  // Fields are joined with spaces and the pieces contain no whitespace, so a piece cannot match
  // across two fields. Both sides are lowercased, which makes the search ignore case.
  const std::string hay = text::to_lower(item.name + " " + item.description.value_or("") + " " + item.source + " " +
                                         item.kind + " " + item.path.value_or(""));
  // Every piece must occur somewhere, in any order and as part of a word: "doc mcp" finds an item
  // of kind "mcp" named "docs".
  for (const auto& p : pieces)
    if (hay.find(p) == std::string::npos) return false;
  return true;
}

}  // namespace rez::catalog
