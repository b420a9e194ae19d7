// The feature find.
#include "planning/feature_routes/find.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "base/text/text.hpp"
#include "planning/features/readers.hpp"
#include "project/collections/feature_spec.hpp"
#include "planning/features/tree.hpp"

namespace rez::feature_routes {

// Finds feature records by the share of query words that begin some word of the record. search
// checks and trims the query, loads the records, scores them, sorts them and returns the best as
// JSON hits. Query and record text go through the same splitter, which lower-cases and cuts at
// anything that is not a letter or digit, so a change to words affects both sides of the match.
std::vector<std::string> words(std::string_view input) {
  std::vector<std::string> out;
  const std::string lowered = text::to_lower(input);
  std::string current;
  auto flush = [&] {
    // The size is in bytes: "a" is dropped, while a single "é" takes two bytes and is kept.
    if (current.size() >= 2) out.push_back(current);
    current.clear();
  };
  std::string_view rest = lowered;
  while (!rest.empty()) {
    const text::Decoded d = text::decode_step(rest);
    // Always step at least one byte, or a zero-length decode would loop forever.
    const std::size_t len = d.len == 0 ? 1 : d.len;
    if (d.valid && (text::is_alphabetic(d.cp) || text::is_numeric(d.cp)))
      current.append(rest.substr(0, len));
    else
      flush();
    rest.remove_prefix(len);
  }
  flush();
  return out;
}

// The spaces keep neighbouring fields from merging into one word; missing or non-string fields add
// nothing.
std::string record_text(const json::Value& r) {
  auto text_of = [](const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); };
  std::string out = text_of(r.find("title"));
  out += ' ';
  out += text_of(features::field(r, "summary"));
  out += ' ';
  out += text_of(features::field(r, "route"));
  for (std::string_view g : features::PART_GROUPS)
    for (const json::Object& e : features::node_parts_of(r, g)) {
      out += ' ';
      out += text_of(e.find("ref"));
    }
  return out;
}

double word_score(const json::Value& record, const std::vector<std::string>& query) {
  // Avoids dividing by zero. A query such as "a ?" has no words, so search returns no hits rather
  // than an error.
  if (query.empty()) return 0.0;
  const std::vector<std::string> text_words = words(record_text(record));
  std::size_t hit = 0;
  // Prefixes count, inner matches do not: "use" finds "users", "sers" does not. With the query
  // "user list", a record that has only "users" scores 1/2 = 0.5.
  for (const std::string& q : query)
    if (std::any_of(text_words.begin(), text_words.end(), [&](const std::string& w) { return w.starts_with(q); })) ++hit;
  return static_cast<double>(hit) / static_cast<double>(query.size());
}

namespace {

json::Value copy_find(const json::Value* v) { return v ? *v : json::Value(); }

}  // namespace

Result<json::Value> search(const std::filesystem::path& root, std::string_view project_id,
                                        std::string_view q, std::optional<std::uint64_t> limit) {
  const std::string trimmed(text::trim(q));
  if (trimmed.empty()) return std::unexpected(to_error(std::string("q is empty — say what to look for")));
  // No limit means 20; 0 is raised to 1 and 500 is cut to 100.
  const std::uint64_t cap = std::clamp<std::uint64_t>(limit.value_or(20), 1, 100);
  auto records = features::load_records(root, project_id);
  if (!records) return std::unexpected(to_error(std::move(records.error())));
  const auto index = features::status_index(*records);
  // No knowledge-graph search is wired to this module yet: the find answers
  // word matches alone and says so with indexed false.
  const bool indexed = false;
  const std::vector<std::string> query = words(trimmed);
  struct Scored {
    double score;
    // Points into the loaded records, which must stay in place until the hits are built.
    const json::Value* record;
  };
  std::vector<Scored> scored;
  for (const json::Value& r : *records)
    if (const double s = word_score(r, query); s > 0) scored.push_back({s, &r});
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    // Equal scores are ordered by id, so the result does not depend on load order.
    return features::record_id(*a.record) < features::record_id(*b.record);
  });
  json::Array hits;
  for (const Scored& s : scored) {
    if (hits.size() >= cap) break;
    const std::string id(features::record_id(*s.record));
    auto st = index.find(id);
    auto parent = features::node_parent(*s.record);
    // Absent values are written as null, so every hit has the same keys.
    hits.emplace_back(json::Object{{"id", id},
                                   {"kind", features::node_kind(*s.record)},
                                   {"title", copy_find(s.record->find("title"))},
                                   {"status", st == index.end() ? json::Value() : json::Value(st->second.status)},
                                   {"route", copy_find(features::field(*s.record, "route"))},
                                   {"parent", parent ? json::Value(*parent) : json::Value()},
                                   {"score", std::isfinite(s.score) ? json::Value(s.score) : json::Value()},
                                   {"by", "words"},
                                   {"snippet", json::Value()}});
  }
  return json::Value(json::Object{{"q", trimmed}, {"hits", json::Value(std::move(hits))}, {"indexed", indexed}});
}

}  // namespace rez::feature_routes
