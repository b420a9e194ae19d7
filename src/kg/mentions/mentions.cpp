#include "kg/mentions/mentions.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_set>

#include "base/parallel/parallel.hpp"
#include "base/text/text.hpp"
#include "zid/registry/registry.hpp"

namespace rez::mentions {

namespace {

std::string_view mentions_key_of(std::string_view id) {
  auto colon = id.find(':');
  return colon == std::string_view::npos ? id : id.substr(colon + 1);
}

bool mentions_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string mentions_lower(std::string_view s) { return mentions_ascii(s) ? text::ascii_lower(s) : text::to_lower(s); }

bool mentions_hex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool mentions_is_lower(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  auto s = text::encode_utf8(c);
  return text::is_alphabetic(c) && text::to_upper(s) != s && text::to_lower(s) == s;
}

bool mentions_is_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  auto s = text::encode_utf8(c);
  return text::is_alphabetic(c) && text::to_lower(s) != s && text::to_upper(s) == s;
}

bool mentions_token_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '-' ||
           c == '.' || c == '/' || c == '_';
  }
  return text::is_alphanumeric(c);
}

bool mentions_edge_punct(char c) { return c == '#' || c == '-' || c == '.' || c == '/' || c == '_'; }

const std::unordered_set<std::string_view>& mentions_common_words() {
  static const std::unordered_set<std::string_view> words = {
      "open",     "close",    "flag",     "shell",    "request",  "response", "message",  "content",  "context",
      "session",  "account",  "profile",  "setting",  "options",  "details",  "summary",  "history",  "storage",
      "network",  "service",  "manager",  "handler",  "adapter",  "wrapper",  "builder",  "factory",  "creator",
      "checker",  "printer",  "logger",   "monitor",  "watcher",  "listener", "template", "resource", "argument",
      "variable", "constant", "property", "instance", "function", "keyword",  "example",  "feature",  "version",
      "install",  "package",  "project",  "process",  "product",  "purpose",  "reason",   "result",   "value",
      "number",   "string",   "object",   "array",    "field",    "table",    "record",   "column",   "database",
      "document", "section",  "chapter",  "comment",  "question", "answer",   "problem",  "solution", "warning",
      "notice",   "welcome"};
  return words;
}

}  // namespace

bool is_counter_id(std::string_view t) {
  auto us = t.rfind('_');
  if (us == std::string_view::npos || us == 0 || us + 1 == t.size()) return false;
  auto head = t.substr(0, us), tail = t.substr(us + 1);
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!letter(head[0])) return false;
  for (char c : head)
    if (!letter(c) && !digit(c)) return false;
  for (char c : tail)
    if (!digit(c)) return false;
  return true;
}

std::string_view symbol_name(std::string_view key) {
  auto hash = key.find('#');
  if (hash == std::string_view::npos) return key;
  auto rest = key.substr(hash + 1);
  return rest.substr(0, rest.find('#'));
}

bool symbol_name_passes(std::string_view name) {
  auto chars = text::char_count(name);
  if (chars < 4) return false;
  bool shaped = chars >= 8 || name.find_first_of("_.#") != std::string_view::npos ||
                name.find("::") != std::string_view::npos;
  if (!shaped) {
    char32_t prev = 0;
    for (std::size_t i = 0; i < name.size() && !shaped;) {
      auto d = text::decode_step(name.substr(i));
      if (d.len == 0) break;
      if (prev && mentions_is_lower(prev) && mentions_is_upper(d.cp)) shaped = true;
      prev = d.cp;
      i += d.len;
    }
  }
  if (!shaped) return false;
  // No common word is longer than 8 letters: a longer ASCII name is none
  // of them, and a short one is lower-cased in place.
  if (mentions_ascii(name)) {
    if (name.size() > 8) return true;
    char lowered[8];
    for (std::size_t i = 0; i < name.size(); ++i)
      lowered[i] = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    return !mentions_common_words().contains(std::string_view(lowered, name.size()));
  }
  return !mentions_common_words().contains(mentions_lower(name));
}

Indexes::Indexes(const std::vector<model::NodeRow>& nodes, const Wanted* wanted, bool wiki_links) {
  build(nodes, wanted, wiki_links);
}

Indexes::Indexes(const std::vector<graph_store::NodeName>& nodes, const Wanted* wanted, bool wiki_links) {
  build(nodes, wanted, wiki_links);
}

template <class Nodes>
void Indexes::build(const Nodes& nodes, const Wanted* w, bool wiki_links) {
  // With wanted words, an entry no word can reach is left out; a name two
  // nodes share is dropped the same way, for both are reached or neither.
  const auto lowered_wanted = [&](const std::string& l) { return !w || w->lowered.contains(l) || w->wiki.contains(l); };
  const auto wiki_wanted = [&](const std::string& l) { return !w || w->wiki.contains(l); };
  const auto raw_wanted = [&](std::string_view r) { return !w || w->raw.contains(r); };
  const bool titles_wanted = wiki_links && (!w || !w->wiki.empty());
  std::unordered_set<std::string> dropped_titles, dropped_symbols;
  if (!w) {
    // Every node may take a place: the tables are made large enough once.
    std::size_t files = 0, symbols = 0;
    for (const auto& n : nodes) {
      files += n.kind == "doc" || n.kind == "file";
      symbols += n.kind == "symbol";
    }
    files_.reserve(files);
    symbols_.reserve(symbols);
    if (titles_wanted) titles_.reserve(nodes.size());
  }
  for (const auto& n : nodes) {
    auto key = mentions_key_of(n.id);
    // Only counters, notes and commits are looked up by the lowered key.
    const bool counter = is_counter_id(key), commit = n.kind == "commit";
    const bool note = wiki_links && n.kind == "note";
    std::string lowered = counter || note || commit ? mentions_lower(key) : std::string();
    if (counter && lowered_wanted(lowered)) counters_[lowered] = n.id;
    if (note && wiki_wanted(lowered)) notes_[lowered] = n.id;
    auto title = titles_wanted ? text::trim(n.title) : std::string_view();
    if (!title.empty()) {
      auto t = mentions_lower(title);
      if (wiki_wanted(t) && !dropped_titles.contains(t)) {
        auto [it, added] = titles_.try_emplace(t, n.id);
        if (!added && it->second != n.id) {
          titles_.erase(it);
          dropped_titles.insert(std::move(t));
        }
      }
    }
    if ((n.kind == "doc" || n.kind == "file") && raw_wanted(key)) files_[std::string(key)] = n.id;
    if (n.kind == "symbol") {
      auto name = symbol_name(key);
      if (raw_wanted(name) && symbol_name_passes(name)) {
        std::string named(name);
        if (!dropped_symbols.contains(named)) {
          auto [it, added] = symbols_.try_emplace(named, n.id);
          if (!added) {
            symbols_.erase(it);
            dropped_symbols.insert(std::move(named));
          }
        }
      }
    }
    if (commit && lowered.size() >= 7 && mentions_hex(lowered) && (!w || w->hex7.contains(lowered.substr(0, 7))))
      commits_[lowered.substr(0, 7)].emplace_back(lowered, n.id);
  }
}

const std::string* Indexes::resolve_wiki(std::string_view lowered) const {
  for (const auto* index : {&notes_, &counters_, &titles_}) {
    auto it = index->find(lowered);
    if (it != index->end()) return &it->second;
  }
  return nullptr;
}

const std::string* Indexes::resolve_token(std::string_view t) const {
  std::string lowered;
  auto lower = [&]() -> const std::string& {
    if (lowered.empty()) lowered = mentions_lower(t);
    return lowered;
  };
  if (!counters_.empty() && is_counter_id(t)) {
    auto it = counters_.find(std::string_view(lower()));
    if (it != counters_.end()) return &it->second;
  }
  if (!files_.empty() && t.find('/') != std::string_view::npos && t.find('.') != std::string_view::npos) {
    auto it = files_.find(t);
    if (it != files_.end()) return &it->second;
  }
  if (!symbols_.empty() && t.size() >= 4 && text::char_count(t) >= 4) {
    auto it = symbols_.find(t);
    if (it != symbols_.end()) return &it->second;
  }
  if (!commits_.empty() && t.size() >= 7 && mentions_hex(t)) {
    const auto& l = lower();
    auto it = commits_.find(std::string_view(l).substr(0, 7));
    if (it != commits_.end())
      for (const auto& [key, id] : it->second)
        if (key.starts_with(l)) return &id;
  }
  return nullptr;
}

namespace {

// Calls on_wiki with each wiki link's lower-cased inner text and on_token
// with each token of the rest (the links blanked out), edge punctuation cut.
template <class Wiki, class Token>
void mentions_scan(std::string_view x, Wiki&& on_wiki, Token&& on_token) {
  // Wiki links are resolved and blanked out; the rest is tokenised.
  std::string w;
  std::string_view ws = x;
  if (x.find("[[") != std::string_view::npos) {
    std::size_t at = 0;
    while (true) {
      auto open = x.find("[[", at);
      if (open == std::string_view::npos) {
        w.append(x.substr(at));
        break;
      }
      w.append(x.substr(at, open - at));
      auto close = x.find("]]", open + 2);
      if (close == std::string_view::npos) {
        w.append(x.substr(open));
        break;
      }
      auto inner = mentions_lower(text::trim(x.substr(open + 2, close - open - 2)));
      if (!inner.empty()) on_wiki(inner);
      w += ' ';
      at = close + 2;
    }
    ws = w;
  }
  // One character: its length (0 for a byte that starts none) and whether
  // it belongs to a token; ASCII is told without decoding.
  auto step = [&](std::size_t at, bool& token_char) -> std::size_t {
    const auto c = static_cast<unsigned char>(ws[at]);
    if (c < 0x80) {
      token_char = mentions_token_char(c);
      return 1;
    }
    auto d = text::decode_step(ws.substr(at));
    token_char = d.len != 0 && mentions_token_char(d.cp);
    return d.len;
  };
  std::size_t i = 0;
  while (i < ws.size()) {
    std::size_t start = i;
    while (i < ws.size()) {
      bool token_char = false;
      auto len = step(i, token_char);
      if (!token_char) break;
      i += len;
    }
    if (i == start) {
      bool token_char = false;
      auto len = step(i, token_char);
      i += len ? len : 1;
      continue;
    }
    auto token = ws.substr(start, i - start);
    while (!token.empty() && mentions_edge_punct(token.front())) token.remove_prefix(1);
    while (!token.empty() && mentions_edge_punct(token.back())) token.remove_suffix(1);
    if (!token.empty()) on_token(token);
  }
}

}  // namespace

void Wanted::add_text(std::string_view text) {
  mentions_scan(
      text, [&](const std::string& inner) { wiki.insert(inner); },
      [&](std::string_view token) {
        if (raw.contains(token) || !raw.insert(std::string(token)).second) return;
        auto l = mentions_lower(token);
        if (l.size() >= 7 && mentions_hex(l)) hex7.insert(l.substr(0, 7));
        lowered.insert(std::move(l));
      });
}

void Indexes::find_into(std::string_view owner, std::string_view x, Found& out) const {
  out.clear();
  auto add = [&](const std::string* target) {
    if (target && *target != owner) out.emplace_back(target, 1);
  };
  mentions_scan(
      x, [&](const std::string& inner) { add(resolve_wiki(inner)); },
      [&](std::string_view token) { add(resolve_token(token)); });
  if (out.empty()) return;
  // One entry per target id (two lookups may name the same node).
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  std::size_t kept = 0;
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (*out[i].first == *out[kept].first) out[kept].second += out[i].second;
    else out[++kept] = out[i];
  }
  out.resize(kept + 1);
}

std::map<std::string, std::uint64_t> Indexes::find(std::string_view owner, std::string_view x) const {
  Found found;
  find_into(owner, x, found);
  std::map<std::string, std::uint64_t> counts;
  for (const auto& [target, count] : found) counts.emplace_hint(counts.end(), *target, count);
  return counts;
}

namespace {

// Keeps the 24 highest counts of targets given in id order: highest count
// first, ties by target id.
template <class T>
void mentions_cap(std::vector<std::pair<T, std::uint64_t>>& targets) {
  if (targets.size() <= kMaxTargetsPerChunk) return;
  std::stable_sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  targets.resize(kMaxTargetsPerChunk);
}

}  // namespace

std::vector<std::pair<std::string, std::uint64_t>> cap_targets(const std::map<std::string, std::uint64_t>& counts) {
  std::vector<std::pair<std::string, std::uint64_t>> out(counts.begin(), counts.end());
  mentions_cap(out);
  return out;
}

model::Edge mention_edge(std::string from, std::string to, std::uint64_t count) {
  model::Edge e;
  e.from = std::move(from);
  e.to = std::move(to);
  e.rel = "mentions";
  e.weight = static_cast<float>(std::min<std::uint64_t>(count, 5)) / 5.0f;
  e.props.push_back("count", count);
  e.source = "link";
  return e;
}

namespace {

// The order of two strings each made of three pieces one after another,
// without making them: negative, zero or positive.
int mentions_joined_compare(std::array<std::string_view, 3> a, std::array<std::string_view, 3> b) {
  std::size_t i = 0, k = 0;
  while (true) {
    while (i < a.size() && a[i].empty()) ++i;
    while (k < b.size() && b[k].empty()) ++k;
    if (i == a.size() || k == b.size()) return (i == a.size() ? 0 : 1) - (k == b.size() ? 0 : 1);
    const std::size_t n = std::min(a[i].size(), b[k].size());
    if (const int c = a[i].substr(0, n).compare(b[k].substr(0, n)); c != 0) return c;
    a[i].remove_prefix(n);
    b[k].remove_prefix(n);
  }
}

constexpr std::string_view kMentionsJoint = "|mentions|";

// Whether the link (from, to) comes before (from2, to2) in the order of
// the links' ids (from|mentions|to), pairs of one id by their ends: a run's
// batch goes to the store in the order the store keeps.
bool mentions_link_before(std::string_view from, std::string_view to, std::string_view from2, std::string_view to2) {
  int c = 0;
  if (from == from2) {
    c = to.compare(to2);
  } else {
    // Owners that differ within the shorter one are ordered by it alone.
    const std::size_t n = std::min(from.size(), from2.size());
    c = from.substr(0, n).compare(from2.substr(0, n));
    if (c == 0) c = mentions_joined_compare({from, kMentionsJoint, to}, {from2, kMentionsJoint, to2});
  }
  if (c != 0) return c < 0;
  return std::pair(from, to) < std::pair(from2, to2);
}

// One counted link of a run: the owner as a view of its chunk's, the
// target as the lookups hold it.
struct MentionRow {
  std::string_view owner;
  const std::string* target;
  std::uint64_t count;
};

// The whole graph's lookups a full run last built, kept beside the name
// list they were built from: a list handed out never changes, and a store
// hands out the same list again until a node's name changes, so a later
// run over a few nodes that gets that list answers from these lookups
// instead of building narrowed ones. One entry per list still held by its
// store (a store that made a new list lets the old one and its entry go).
class BuiltLookups {
 public:
  struct Entry {
    std::weak_ptr<const std::vector<graph_store::NodeName>> names;
    std::shared_ptr<const Indexes> indexes;
    bool wiki_links = false;
  };

  void keep(const graph_store::NodeNames& names, std::shared_ptr<const Indexes> indexes, bool wiki_links) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const Entry& e) {
      auto held = e.names.lock();
      return !held || held == names;
    });
    entries_.push_back(Entry{names, std::move(indexes), wiki_links});
  }

  // The lookups built over this very list, when they answer wiki links or
  // none is asked for; the entries of lists let go are dropped on the way.
  std::shared_ptr<const Indexes> find(const graph_store::NodeNames& names, bool wiki_asked) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [](const Entry& e) { return e.names.expired(); });
    for (const auto& e : entries_)
      if (e.names.lock() == names && (e.wiki_links || !wiki_asked)) return e.indexes;
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;
};

BuiltLookups& mentions_built() {
  static BuiltLookups built;
  return built;
}

// Whether any of the texts holds a wiki link's opening, looked for on a
// few threads when there are many.
bool mentions_any_wiki_link(const std::vector<graph_store::ChunkText>& texts) {
  const std::size_t blocks = texts.size() < 1024 ? 1 : parallel::default_threads();
  const std::size_t per = (texts.size() + blocks - 1) / blocks;
  std::atomic<bool> found{false};
  parallel::for_each_index(
      blocks,
      [&](std::size_t b) {
        for (std::size_t i = b * per; i < std::min(texts.size(), (b + 1) * per); ++i) {
          if (found.load(std::memory_order_relaxed)) return;
          if (texts[i].text.find("[[") != std::string_view::npos) found.store(true, std::memory_order_relaxed);
        }
      },
      blocks);
  return found.load();
}

// Orders rows as the links' ids are and sums the rows of one pair.
void mentions_sort_and_sum(std::vector<MentionRow>& rows) {
  std::sort(rows.begin(), rows.end(), [](const MentionRow& a, const MentionRow& b) {
    return mentions_link_before(a.owner, *a.target, b.owner, *b.target);
  });
  std::size_t merged = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (merged > 0 && rows[merged - 1].owner == rows[i].owner && *rows[merged - 1].target == *rows[i].target)
      rows[merged - 1].count += rows[i].count;
    else rows[merged++] = rows[i];
  }
  rows.resize(merged);
}

// The texts are read on a few threads, each taking whole owners (the
// chunks of a node lie together in the store's order) into rows of its
// own, each owner's rows ordered by target and summed there; the owners
// are then put in the order of the links' ids. The same counts in the same
// order whatever thread read what. Where owners' rows would interleave
// (chunks of one node apart, an owner's id running on into another's with
// a "|") every row is sorted instead.
std::vector<MentionRow> mentions_count(const Indexes& indexes, const std::vector<graph_store::ChunkText>& texts) {
  const std::size_t want = texts.size() < 256 ? 1 : parallel::default_threads();
  std::vector<std::size_t> starts{0};
  for (std::size_t b = 1; b < want; ++b) {
    std::size_t at = std::max(starts.back(), texts.size() * b / want);
    while (at < texts.size() && at > 0 && texts[at].node_id == texts[at - 1].node_id) ++at;
    if (at > starts.back() && at < texts.size()) starts.push_back(at);
  }
  starts.push_back(texts.size());
  const std::size_t blocks = starts.size() - 1;
  struct Group {
    std::size_t block, begin, end;
  };
  std::vector<std::vector<MentionRow>> counted(blocks);
  std::vector<std::vector<Group>> groups(blocks);
  parallel::for_each_index(
      blocks,
      [&](std::size_t b) {
        Indexes::Found found;
        auto& out = counted[b];
        std::size_t begin = 0;
        const auto close = [&] {
          if (begin == out.size()) return;
          const auto first = out.begin() + static_cast<std::ptrdiff_t>(begin);
          std::sort(first, out.end(), [](const MentionRow& x, const MentionRow& y) { return *x.target < *y.target; });
          std::size_t kept = begin;
          for (std::size_t i = begin; i < out.size(); ++i) {
            if (kept > begin && *out[kept - 1].target == *out[i].target)
              out[kept - 1].count += out[i].count;
            else
              out[kept++] = out[i];
          }
          out.resize(kept);
          groups[b].push_back(Group{b, begin, kept});
          begin = kept;
        };
        for (std::size_t i = starts[b]; i < starts[b + 1]; ++i) {
          const auto& [owner, text] = texts[i];
          if (i > starts[b] && owner != texts[i - 1].node_id) close();
          indexes.find_into(owner, text, found);
          mentions_cap(found);
          for (const auto& [target, count] : found) out.push_back(MentionRow{owner, target, count});
        }
        close();
      },
      blocks);
  std::vector<Group> all;
  std::size_t total = 0;
  for (auto& g : groups) {
    all.insert(all.end(), g.begin(), g.end());
    for (const auto& x : g) total += x.end - x.begin;
  }
  const auto first_of = [&](const Group& g) -> const MentionRow& { return counted[g.block][g.begin]; };
  std::sort(all.begin(), all.end(), [&](const Group& x, const Group& y) {
    const auto &a = first_of(x), &b = first_of(y);
    return mentions_link_before(a.owner, *a.target, b.owner, *b.target);
  });
  std::vector<MentionRow> rows;
  rows.reserve(total);
  for (const auto& g : all)
    rows.insert(rows.end(), counted[g.block].begin() + static_cast<std::ptrdiff_t>(g.begin),
                counted[g.block].begin() + static_cast<std::ptrdiff_t>(g.end));
  // Each row strictly after the one before, or the owners interleave.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (!mentions_link_before(rows[i - 1].owner, *rows[i - 1].target, rows[i].owner, *rows[i].target)) {
      mentions_sort_and_sum(rows);
      break;
    }
  }
  return rows;
}

// The rows' edges, ids and all, made on a few threads when there are many.
std::vector<model::Edge> mentions_edges(const std::vector<MentionRow>& rows) {
  std::vector<model::Edge> edges(rows.size());
  const std::size_t blocks = rows.size() < 4096 ? 1 : parallel::default_threads();
  const std::size_t per = (rows.size() + blocks - 1) / blocks;
  parallel::for_each_index(
      blocks,
      [&](std::size_t b) {
        for (std::size_t i = b * per; i < std::min(rows.size(), (b + 1) * per); ++i) {
          auto& e = edges[i];
          e = mention_edge(std::string(rows[i].owner), *rows[i].target, rows[i].count);
          e.id = model::edge_key(e.from, e.rel, e.to);
        }
      },
      blocks);
  return edges;
}

}  // namespace

Result<graph_store::ApplyReport> link_mentions(graph_store::GraphStore& store,
                                               const std::optional<std::vector<std::string>>& changed) {
  if (changed && changed->empty()) return graph_store::ApplyReport{};
  model::Batch batch;
  graph_store::NodeNames names;
  if (changed) {
    // The texts first: a run over a few changed nodes builds only the
    // lookups their words can reach, not those of the whole graph.
    std::vector<model::Chunk> chunks;
    for (const auto& id : *changed) {
      auto got = store.chunks_of(id);
      if (!got) return std::unexpected(got.error());
      std::move(got->begin(), got->end(), std::back_inserter(chunks));
    }
    std::vector<graph_store::ChunkText> texts;
    texts.reserve(chunks.size());
    Wanted wanted;
    for (const auto& c : chunks) {
      texts.push_back({c.node_id, c.text});
      wanted.add_text(c.text);
    }
    auto got_names = store.node_names();
    if (!got_names) return std::unexpected(got_names.error());
    names = std::move(*got_names);
    std::shared_ptr<const Indexes> kept = mentions_built().find(names, !wanted.wiki.empty());
    std::optional<Indexes> narrowed;
    if (!kept) narrowed.emplace(*names, &wanted);
    const Indexes& indexes = kept ? *kept : *narrowed;
    const auto rows = mentions_count(indexes, texts);
    batch.edges = mentions_edges(rows);
    auto old = store.rel_edges_from(*changed, "mentions");
    if (!old) return std::unexpected(old.error());
    auto linked = [&](const model::Edge& e) {
      return std::binary_search(rows.begin(), rows.end(), std::pair<std::string_view, std::string_view>(e.from, e.to),
                                [](const auto& a, const auto& b) {
                                  if constexpr (std::is_same_v<std::decay_t<decltype(a)>, MentionRow>)
                                    return mentions_link_before(a.owner, *a.target, b.first, b.second);
                                  else
                                    return mentions_link_before(a.first, a.second, b.owner, *b.target);
                                });
    };
    for (const auto& e : *old) {
      if (e.rel != "mentions" || e.source != "link") continue;
      if (linked(e)) continue;
      batch.delete_edges.push_back(e.id.empty() ? model::edge_key(e.from, e.rel, e.to) : e.id);
    }
  } else {
    // Every chunk, read where the store keeps it, against the lookups of
    // the whole graph; the edges are made before the texts are let go.
    auto got_names = store.node_names();
    if (!got_names) return std::unexpected(got_names.error());
    names = std::move(*got_names);
    auto read = store.read_chunk_texts([&](const std::vector<graph_store::ChunkText>& texts) {
      const bool wiki_links = mentions_any_wiki_link(texts);
      auto indexes = std::make_shared<const Indexes>(*names, nullptr, wiki_links);
      batch.edges = mentions_edges(mentions_count(*indexes, texts));
      mentions_built().keep(names, std::move(indexes), wiki_links);
    });
    if (!read) return std::unexpected(read.error());
    batch.complete_for_source = "link";
  }
  // The names are in id order: for a few links a node is looked up there,
  // with no table of every id made; for many, in an open table of the
  // names' places (one allocation, not one a name).
  std::vector<std::uint32_t> table;  // place + 1, 0 for none
  const std::hash<std::string_view> hash;
  if (batch.edges.size() > names->size() / 8 && names->size() < (1u << 30)) {
    std::size_t size = 16;
    while (size < names->size() * 2) size *= 2;
    table.assign(size, 0);
    for (std::size_t i = 0; i < names->size(); ++i) {
      std::size_t at = hash((*names)[i].id) & (size - 1);
      while (table[at] != 0) at = (at + 1) & (size - 1);
      table[at] = static_cast<std::uint32_t>(i + 1);
    }
  }
  const auto exists = [&](std::string_view id) {
    if (!table.empty()) {
      for (std::size_t at = hash(id) & (table.size() - 1);; at = (at + 1) & (table.size() - 1)) {
        if (table[at] == 0) return false;
        if ((*names)[table[at] - 1].id == id) return true;
      }
    }
    auto it = std::lower_bound(names->begin(), names->end(), id,
                               [](const graph_store::NodeName& n, std::string_view x) { return n.id < x; });
    return it != names->end() && it->id == id;
  };
  auto checked = model::normalize_batch(batch, registry::get(), exists);
  if (!checked) return std::unexpected(checked.error());
  return store.apply_taking(batch);
}

}  // namespace rez::mentions
