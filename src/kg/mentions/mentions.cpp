#include "kg/mentions/mentions.hpp"

#include <algorithm>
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
  return !mentions_common_words().contains(mentions_lower(name));
}

Indexes::Indexes(const std::vector<model::NodeRow>& nodes, const Wanted* wanted) { build(nodes, wanted); }

Indexes::Indexes(const std::vector<graph_store::NodeName>& nodes, const Wanted* wanted) { build(nodes, wanted); }

template <class Nodes>
void Indexes::build(const Nodes& nodes, const Wanted* w) {
  // With wanted words, an entry no word can reach is left out; a name two
  // nodes share is dropped the same way, for both are reached or neither.
  const auto lowered_wanted = [&](const std::string& l) { return !w || w->lowered.contains(l) || w->wiki.contains(l); };
  const auto wiki_wanted = [&](const std::string& l) { return !w || w->wiki.contains(l); };
  const auto raw_wanted = [&](std::string_view r) { return !w || w->raw.contains(r); };
  const bool titles_wanted = !w || !w->wiki.empty();
  std::unordered_set<std::string> dropped_titles, dropped_symbols;
  for (const auto& n : nodes) {
    auto key = mentions_key_of(n.id);
    // Only counters, notes and commits are looked up by the lowered key.
    const bool counter = is_counter_id(key), commit = n.kind == "commit";
    const bool note = n.kind == "note";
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

Result<graph_store::ApplyReport> link_mentions(graph_store::GraphStore& store,
                                               const std::optional<std::vector<std::string>>& changed) {
  if (changed && changed->empty()) return graph_store::ApplyReport{};
  // The texts first: a run over a few changed nodes builds only the
  // lookups their words can reach, not those of the whole graph.
  std::vector<std::pair<std::string, std::string>> texts;  // (owner, text)
  if (changed) {
    for (const auto& id : *changed) {
      auto chunks = store.chunks_of(id);
      if (!chunks) return std::unexpected(chunks.error());
      for (auto& c : *chunks) texts.emplace_back(std::move(c.node_id), std::move(c.text));
    }
  } else {
    auto chunks = store.all_chunks_lite();
    if (!chunks) return std::unexpected(chunks.error());
    texts.reserve(chunks->size());
    for (auto& c : *chunks) texts.emplace_back(std::move(c.node_id), std::move(c.text));
  }
  auto got_names = store.node_names();
  if (!got_names) return std::unexpected(got_names.error());
  const graph_store::NodeNames names = std::move(*got_names);
  std::optional<Wanted> wanted;
  if (changed) {
    wanted.emplace();
    for (const auto& [owner, text] : texts) wanted->add_text(text);
  }
  const Indexes indexes(*names, wanted ? &*wanted : nullptr);

  // The texts are read on a few threads, each into rows of its own; the
  // rows are then ordered by (owner, target) and summed: the same counts in
  // the same order whatever thread read what.
  struct Row {
    const std::string* owner;
    const std::string* target;
    std::uint64_t count;
  };
  const std::size_t blocks = texts.size() < 256 ? 1 : parallel::default_threads();
  const std::size_t per = (texts.size() + blocks - 1) / blocks;
  std::vector<std::vector<Row>> counted(blocks);
  parallel::for_each_index(
      blocks,
      [&](std::size_t b) {
        Indexes::Found found;
        for (std::size_t i = b * per; i < std::min(texts.size(), (b + 1) * per); ++i) {
          const auto& [owner, text] = texts[i];
          indexes.find_into(owner, text, found);
          mentions_cap(found);
          for (const auto& [target, count] : found) counted[b].push_back(Row{&owner, target, count});
        }
      },
      blocks);
  std::vector<Row> rows;
  {
    std::size_t total = 0;
    for (const auto& c : counted) total += c.size();
    rows.reserve(total);
    for (auto& c : counted) rows.insert(rows.end(), c.begin(), c.end());
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (const int o = a.owner->compare(*b.owner); o != 0) return o < 0;
    return *a.target < *b.target;
  });
  std::size_t merged = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (merged > 0 && *rows[merged - 1].owner == *rows[i].owner && *rows[merged - 1].target == *rows[i].target)
      rows[merged - 1].count += rows[i].count;
    else rows[merged++] = rows[i];
  }
  rows.resize(merged);

  model::Batch batch;
  batch.edges.reserve(rows.size());
  for (const auto& r : rows) batch.edges.push_back(mention_edge(*r.owner, *r.target, r.count));
  if (changed) {
    auto old = store.edges_from(*changed);
    if (!old) return std::unexpected(old.error());
    auto linked = [&](const model::Edge& e) {
      return std::binary_search(rows.begin(), rows.end(), std::pair<std::string_view, std::string_view>(e.from, e.to),
                                [](const auto& a, const auto& b) {
                                  if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Row>)
                                    return std::pair<std::string_view, std::string_view>(*a.owner, *a.target) < b;
                                  else
                                    return a < std::pair<std::string_view, std::string_view>(*b.owner, *b.target);
                                });
    };
    for (const auto& e : *old) {
      if (e.rel != "mentions" || e.source != "link") continue;
      if (linked(e)) continue;
      batch.delete_edges.push_back(e.id.empty() ? model::edge_key(e.from, e.rel, e.to) : e.id);
    }
  } else {
    batch.complete_for_source = "link";
  }
  // The names are in id order: a node is looked up there, with no set of
  // every id made for a few links.
  const auto exists = [&](std::string_view id) {
    auto it = std::lower_bound(names->begin(), names->end(), id,
                               [](const graph_store::NodeName& n, std::string_view x) { return n.id < x; });
    return it != names->end() && it->id == id;
  };
  auto checked = model::normalize_batch(batch, registry::get(), exists);
  if (!checked) return std::unexpected(checked.error());
  return store.apply_taking(batch);
}

}  // namespace rez::mentions
