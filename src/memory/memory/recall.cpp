// The read side of the notes: recall, briefing, related notes, statistics
// and the starter notes. Each starts from the listing; nothing is indexed.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "memory/memory/store.hpp"
#include "base/text/text.hpp"

namespace rez::memory {

namespace {

// Cuts the query into lower-case runs of letters and digits; any other character ends a word. `Fix
// MCP-v2, a` gives fix, mcp and v2, and the lone `a` is dropped as too short. Repeated words stay
// and count twice in the score.
std::vector<std::string> terms_recall(std::string_view q) {
  const std::string lower = text::to_lower(q);
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    // The length is in bytes, so a single letter that takes two bytes in UTF-8, such as é, is
    // kept.
    if (cur.size() >= 2) out.push_back(cur);
    cur.clear();
  };
  std::string_view rest = lower;
  while (!rest.empty()) {
    auto d = text::decode_step(rest);
    // A step of at least one byte makes the loop end even when the decoder reports no length.
    const std::size_t len = d.len ? d.len : 1;
    if (d.valid && text::is_alphanumeric(d.cp))
      cur.append(rest.substr(0, len));
    else
      flush();
    rest.remove_prefix(len);
  }
  // The last word has no separator after it, so it must be flushed by hand.
  flush();
  return out;
}

// Counts matches that do not overlap: `aa` occurs once in `aaa`. The needle must not be empty,
// since the search would then never move on.
std::size_t occurrences_recall(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

// Indexed by the number of the kind, so the entries must stay in enum order. A new kind needs a
// weight here and a place in the counters of stats.
float kind_weight(NoteKind k) {
  static constexpr float w[] = {1.0f, 1.25f, 1.4f, 1.15f, 1.05f};
  return w[static_cast<int>(k)];
}
// Indexed like the kind weights. No factor is above 1, so confidence can lower a score but not
// raise it.
float confidence_weight(Confidence c) {
  static constexpr float w[] = {1.0f, 0.85f, 0.6f};
  return w[static_cast<int>(c)];
}

// Rates one note against the words, or returns nothing when none is found. Title, tags and id
// count once per word however often it occurs there; the body grows with the logarithm of the
// count. A word in the title and three times in the body gives 3 + 1 + ln 3, about 5.1. The words
// must already be lower case, as terms_recall makes them.
std::optional<std::pair<Note, float>> score_note(const std::vector<std::string>& words,
                                                const std::optional<std::string>& scope, Note n) {
  const std::string title = text::to_lower(n.title);
  const std::string body = text::to_lower(n.body);
  const std::string tags = text::to_lower(text::join(n.tags, " "));
  // With no words there is nothing to match, so each note starts at 1 and the later factors alone
  // rank it.
  float score = words.empty() ? 1.0f : 0.0f;
  for (const auto& t : words) {
    if (t.empty()) continue;  // an empty word would be found everywhere
    if (title.find(t) != std::string::npos) score += 3.0f;
    if (tags.find(t) != std::string::npos) score += 2.0f;
    if (n.id.find(t) != std::string::npos) score += 1.5f;
    // The logarithm keeps long notes from winning by repetition: one hit adds 1, ten hits add
    // about 3.3.
    if (std::size_t c = occurrences_recall(body, t)) score += std::log(static_cast<float>(c)) + 1.0f;
  }
  if (!(score > 0.0f)) return std::nullopt;
  // The scope shifts the rank but hides nothing. A score of 3 becomes 4.5 in the asked scope,
  // stays 3 for a global note and drops to 2.1 elsewhere.
  if (scope) {
    if (n.scope == *scope)
      score *= 1.5f;
    else if (n.scope != "global")
      score *= 0.7f;
  }
  return std::pair<Note, float>{std::move(n), score};
}

// Filters first, then scores, weighs, sorts and cuts. Superseded notes never appear.
std::vector<std::pair<Note, float>> recall(const MemoryStore& store, const RecallQuery& query) {
  const auto terms = terms_recall(query.q);
  std::vector<std::pair<Note, float>> out;
  for (auto& n : list_notes(store)) {
    if (!n.live()) continue;
    if (query.kind && n.kind != *query.kind) continue;
    // A tag filter needs the exact tag, case included, while a query word may match any part of a
    // tag.
    if (query.tag && std::find(n.tags.begin(), n.tags.end(), *query.tag) == n.tags.end()) continue;
    // The note is moved away here, so the filters that read it must come before.
    auto scored = score_note(terms, query.scope, std::move(n));
    if (!scored) continue;
    auto& [note, score] = *scored;
    score *= kind_weight(note.kind) * confidence_weight(note.confidence);
    out.push_back(std::move(*scored));
  }
  // A stable sort leaves notes of equal score in listing order, so the same notes give the same
  // answer.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // Cut only after sorting, so the best ones stay; a limit of 0 gives an empty list.
  if (out.size() > query.limit) out.resize(query.limit);
  return out;
}

// Here the scope is a filter, unlike in recall: with one given, only its own notes and the global
// ones remain.
std::vector<Note> briefing(const MemoryStore& store, const std::optional<std::string>& scope, std::size_t limit) {
  std::vector<Note> out;
  for (auto& n : list_notes(store))
    if (n.live() && (!scope || n.scope == *scope || n.scope == "global")) out.push_back(std::move(n));
  // Notes without an author come first, then the heavier kind, then the greater `updated`. Kind
  // decides before age, so an old gotcha stands ahead of a fact changed today.
  std::stable_sort(out.begin(), out.end(), [](const Note& a, const Note& b) {
    if (a.author.has_value() != b.author.has_value()) return !a.author;
    const float wa = kind_weight(a.kind), wb = kind_weight(b.kind);
    if (wa != wb) return wa > wb;
    return a.updated > b.updated;
  });
  // One author may fill at most a quarter of the list: 3 of 12. The minimum of 1 matters for
  // limits below 4, where the division gives 0.
  const std::size_t share = std::max<std::size_t>(1, limit / 4);
  std::map<std::string, std::size_t> held;
  std::vector<Note> kept;
  for (auto& n : out) {
    if (kept.size() >= limit) break;
    // The count is raised only for notes with an author, so the others are not capped. Since the
    // list is sorted, an author's best notes use up the share and later ones are passed over,
    // leaving room for other notes.
    if (n.author && ++held[*n.author] > share) continue;
    kept.push_back(std::move(n));
  }
  return kept;
}

// Finds neighbours in both directions: notes this one links to and notes that link to it. An
// unknown id has no links of its own, but notes that name it are still returned. Superseded notes
// are included.
std::vector<Note> related(const MemoryStore& store, std::string_view id) {
  auto all = list_notes(store);
  std::vector<std::string> links;
  // A pass of its own, because the links must be known before the first note is judged; they are
  // copied since the second loop moves notes out.
  for (const auto& n : all)
    if (n.id == id) links = n.links;
  std::vector<Note> out;
  for (auto& n : all) {
    if (n.id == id) continue;
    const bool linked = std::find(links.begin(), links.end(), n.id) != links.end();
    const bool links_back = std::find(n.links.begin(), n.links.end(), id) != n.links.end();
    if (linked || links_back) out.push_back(std::move(n));
  }
  return out;
}

// Only the total covers superseded notes; the kinds and scopes describe live notes alone.
json::Value stats(const MemoryStore& store) {
  const auto all = list_notes(store);
  std::size_t live = 0;
  std::size_t by_kind[5] = {};
  // The set removes duplicates and gives the scopes in sorted order.
  std::set<std::string> scopes;
  for (const auto& n : all) {
    if (!n.live()) continue;
    ++live;
    ++by_kind[static_cast<int>(n.kind)];
    scopes.insert(n.scope);
  }
  json::Object kinds;
  // A kind with no live note gets no key, so readers must take a missing key as 0.
  for (int k = 0; k < 5; ++k)
    if (by_kind[k]) kinds.push_back(std::string(kind_name(static_cast<NoteKind>(k))), by_kind[k]);
  json::Array scope_list;
  for (const auto& s : scopes) scope_list.emplace_back(s);
  json::Object o;
  o.push_back("total", all.size());
  o.push_back("live", live);
  o.push_back("superseded", all.size() - live);
  o.push_back("byKind", std::move(kinds));
  o.push_back("scopes", std::move(scope_list));
  o.push_back("dir", store.dir.string());
  return json::Value(std::move(o));
}

// Built once, on the first call. The `[[...]]` marks in the bodies name ids of other rows, so
// renaming an id means changing those texts too. The row order is also the order of the lists
// write_seeds returns.
const std::vector<SeedNote>& seed_notes() {
  static const std::vector<SeedNote> rows = {
      {"control-plane-is-the-agent-door",
       "Agents drive the app over HTTP on 127.0.0.1:7421, not through the window's IPC commands",
       "rez-platform",
       {"architecture", "api"},
       "The window's IPC commands reach only its own web view, so an agent outside it (an MCP server, a command "
       "line, an assistant in a terminal) must use the loopback control plane. The window reads the same HTTP "
       "surface, so both see one state.\n\n- relates_to [[mcp-must-be-user-scope]]",
       NoteKind::Fact},
      {"mcp-must-be-user-scope",
       "Register the MCP server at user scope, never local",
       "rez-platform",
       {"mcp", "setup"},
       "The Claude command line registers an MCP server at local (folder) scope by default, so an agent started "
       "in another folder silently lacks it. Register it at user scope, and in one scope only: the in-app and "
       "outside terminals start in different folders.",
       NoteKind::Gotcha},
      {"never-await-a-child-process-without-a-deadline",
       "Every child process and D-Bus call needs a timeout",
       "global",
       {"cpp", "async", "reliability"},
       "Two outages came from waits without a time limit: a speech program that never returned froze the "
       "control plane, and desktop-portal calls hung a transcription. Run every child under a time limit and "
       "kill it when its handle goes away.",
       NoteKind::Gotcha},
      {"router-cancels-handlers-on-disconnect",
       "Long work in an HTTP handler must be spawned, or a client disconnect kills it",
       "global",
       {"cpp", "http-router", "reliability"},
       "The router drops a handler's work when its client goes away. A hot-key client with a two-second "
       "time-out cancelled a three-second transcription and left its phase stuck. Detach long work as a task "
       "and await it, and test with the real caller's time-out.\n\n"
       "- relates_to [[never-await-a-child-process-without-a-deadline]]",
       NoteKind::Gotcha},
      {"the-shell-is-configuration",
       "Tabs, rails and navigation come from workspace.json, not from the interface code",
       "rez-platform",
       {"architecture", "ui"},
       "The workspace document declares the project types, their tabs and the widgets in them; the interface "
       "only interprets it, so a new domain is a document edit and may also remove surface. List the interface "
       "components before placing a widget: unknown components are refused.\n\n"
       "- relates_to [[control-plane-is-the-agent-door]]",
       NoteKind::Decision},
      {"procedural-knowledge-lives-in-the-repo",
       "How-it-works documentation belongs in docs/, not in memory",
       "global",
       {"memory", "docs"},
       "Memory holds decisions, gotchas, preferences and facts that matter across sessions. Procedures belong "
       "in the repository's documentation beside the code, where they are reviewed: a stored procedure rots at "
       "the first rename.\n\n- relates_to [[the-shell-is-configuration]]",
       NoteKind::Decision},
      {"verify-on-the-surface-the-user-uses",
       "Check the desktop window, not a convenient proxy",
       "global",
       {"testing", "process"},
       "A change confirmed in an ordinary browser was reported working while the desktop window showed "
       "nothing. When a surface cannot be checked, say so plainly, and state what was checked and what was not.",
       NoteKind::Preference},
  };
  return rows;
}

// Can be run again: a seed that reads is skipped, so changes made to it survive. The first failed
// write ends the run without an outcome, but rows written before it stay stored and are skipped
// next time.
Result<SeedOutcome> write_seeds(const MemoryStore& store) {
  SeedOutcome out;
  for (const auto& row : seed_notes()) {
    if (get_note(store, row.id)) {
      out.skipped.emplace_back(row.id);
      continue;
    }
    RememberInput in;
    in.id = std::string(row.id);
    in.title = std::string(row.title);
    in.body = std::string(row.body);
    in.kind = row.kind;
    in.scope = std::string(row.scope);
    for (auto t : row.tags) in.tags.emplace_back(t);
    in.confidence = Confidence::Certain;
    auto id = remember(store, in);
    if (!id) return std::unexpected(id.error());
    // Reports the id that remember returned rather than the one in the row.
    out.written.push_back(std::move(*id));
  }
  return out;
}

}  // namespace rez::memory
