#pragma once
// Mention links: after the sources have written a project's nodes and
// chunks, every chunk's text is read for references to other nodes (wiki
// links, counter ids such as task_7, file paths, symbol names, commit
// hashes) and one "mentions" edge is written per pair of nodes, weighted by
// how often the reference occurs. All these edges carry the source "link".
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/result/result.hpp"
#include "zid/graph_store/graph_store.hpp"

namespace rez::mentions {

inline constexpr std::size_t kMaxTargetsPerChunk = 24;

// Head "_" digits, the head a letter then letters and digits (ASCII).
bool is_counter_id(std::string_view text);
// The name part of a symbol key and whether it is worth linking.
std::string_view symbol_name(std::string_view key);
bool symbol_name_passes(std::string_view name);

// The words a set of chunk texts could be linked by, gathered before the
// lookups are built, so that a run over a few chunks builds only the
// lookups those words can reach.
// A set of words asked with a text view as well as a string.
struct WordHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using WordSet = std::unordered_set<std::string, WordHash, std::equal_to<>>;

struct Wanted {
  // Tokens as they stand, tokens lower-cased, wiki links' inner texts
  // lower-cased, and the first 7 characters of lower-cased hex tokens.
  WordSet raw, lowered, wiki, hex7;
  void add_text(std::string_view text);
};

// The lookups built once per run from the graph's nodes: all of them, or
// only those the wanted words can reach (the same answers for texts whose
// words were added to it). Without wiki links (no text to be read holds
// "[["), the lookups only they reach (notes, titles) are left out.
class Indexes {
 public:
  explicit Indexes(const std::vector<model::NodeRow>& nodes, const Wanted* wanted = nullptr, bool wiki_links = true);
  explicit Indexes(const std::vector<graph_store::NodeName>& nodes, const Wanted* wanted = nullptr,
                   bool wiki_links = true);
  // Target node id -> count for one chunk owned by `owner`, uncapped.
  std::map<std::string, std::uint64_t> find(std::string_view owner, std::string_view text) const;
  // The same counts as (target id in these lookups, count), in target id
  // order, into `out` (cleared first): no map and no copy of an id, for a
  // run over many chunks.
  using Found = std::vector<std::pair<const std::string*, std::uint64_t>>;
  void find_into(std::string_view owner, std::string_view text, Found& out) const;

 private:
  // Looked up by a view of the chunk's text, without a copy.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using KeyMap = std::unordered_map<std::string, V, KeyHash, std::equal_to<>>;

  template <class Nodes>
  void build(const Nodes& nodes, const Wanted* wanted, bool wiki_links);
  // The target's node id, or null.
  const std::string* resolve_wiki(std::string_view lowered) const;
  const std::string* resolve_token(std::string_view token) const;

  KeyMap<std::string> counters_, notes_, titles_, files_, symbols_;
  KeyMap<std::vector<std::pair<std::string, std::string>>> commits_;
};

// At most 24 targets: highest count first, ties by target id.
std::vector<std::pair<std::string, std::uint64_t>> cap_targets(const std::map<std::string, std::uint64_t>& counts);

// The mention edge: weight min(count, 5) / 5, props {"count": count}.
model::Edge mention_edge(std::string from, std::string to, std::uint64_t count);

// A full run (changed absent) or a run over the chunks of the changed nodes.
Result<graph_store::ApplyReport> link_mentions(graph_store::GraphStore& store,
                                               const std::optional<std::vector<std::string>>& changed);

}  // namespace rez::mentions
