/*
 * Answers queries on the feature catalogue: it filters features by release and area, matches
 * search words against their lower-cased text, orders the hits and builds a JSON object with
 * counts and an explanatory note. Search words lose outer punctuation, stop words and plural
 * endings in search_words, and word_matches then looks for them at word starts, so that "previews"
 * and "preview" find the same features. The catalogue is only read, and the scored lists point
 * into it. The comparison of change times at the end stands apart from the search.
 */
#include "control/release_notes/notes.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/json/record.hpp"
#include "base/text/text.hpp"

namespace rez::release_notes {

namespace {

// Compared with words that are already stripped and lower-cased, so entries here must be
// lower-case and free of outer marks.
constexpr std::array<std::string_view, 19> kStopWords = {"a",  "an", "and", "are", "can", "do", "for",
                                                         "from", "i",  "in",  "is",  "it", "my", "of",
                                                         "on", "or", "the", "to",  "with"};

bool ends_with(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.ends_with(tail); }

// The code point that ends just before byte `at` (0 when `at` is 0).
char32_t code_point_before(std::string_view s, std::size_t at) {
  if (at == 0) return 0;
  // Steps back over continuation bytes to the lead byte, looking at no more than four bytes, the
  // longest UTF-8 sequence.
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && at - start < 4) --start;
  return text::decode_step(s.substr(start, at - start)).cp;
}

bool alnum_at_start(std::string_view s) { return !s.empty() && text::is_alphanumeric(text::decode_step(s).cp); }

// The text with what is not a letter or digit removed at both ends.
std::string_view strip_marks(std::string_view s) {
  // Only the ends are cleaned: "(web)," becomes "web", while the hyphen in "read-only" stays. A
  // piece made of marks alone ends up empty.
  while (!s.empty()) {
    const auto d = text::decode_step(s);
    if (text::is_alphanumeric(d.cp)) break;
    s.remove_prefix(d.len);
  }
  while (!s.empty() && !text::is_alphanumeric(code_point_before(s, s.size()))) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// A feature's search text: title, text, area, sections and items, lower-cased.
std::string search_text(const Feature& f) {
  // The spaces between the parts keep the last word of one from running into the first of the
  // next, which would hide a word start from word_matches.
  std::string t = f.title + " " + f.text + " " + f.area + " " + text::join(f.sections, " ") + " " +
                  text::join(f.items, " ");
  return text::to_lower(t);
}

// One feature with its search result. The pointer refers into the catalogue, which must outlive
// the list; in_title means that every search word is in the title, and a lower rank is a release
// listed earlier.
struct Scored {
  const Feature* feature;
  std::size_t matched;
  bool in_title;
  std::size_t rank;
};

std::size_t release_rank(const Catalogue& c, const std::string& version) {
  for (std::size_t i = 0; i < c.releases.size(); ++i)
    if (c.releases[i].version == version) return i;
  // A version that is not listed ranks behind all listed ones.
  return c.releases.size();
}

json::Array feature_values(const std::vector<Scored>& list, std::size_t at_most) {
  json::Array out;
  for (std::size_t i = 0; i < list.size() && i < at_most; ++i) out.push_back(json::to_value(*list[i].feature));
  return out;
}

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

// Reduces a plural by its ending, trying the rules in order: "entries" gives "entry", "boxes"
// gives "box", "notes" gives "note". Lengths are counted in bytes, and the input is expected in
// lower case.
std::string singular(std::string_view w) {
  const std::size_t n = w.size();
  if (n > 4 && ends_with(w, "ies")) return std::string(w.substr(0, n - 3)) + "y";
  if (n > 4 && (ends_with(w, "ches") || ends_with(w, "shes") || ends_with(w, "sses") || ends_with(w, "xes")))
    return std::string(w.substr(0, n - 2));
  // At least three bytes must remain, and a double s is left alone, so "bus" and "class" stay as
  // they are. "status" is cut to "statu", which still finds "status" because longer words match as
  // prefixes.
  if (ends_with(w, "s") && n - 1 >= 3 && w[n - 2] != 's') return std::string(w.substr(0, n - 1));
  return std::string(w);
}

// Splits at white space and cleans each piece: "my Previews, and the logs" gives "preview" and
// "log". A search of nothing but stop words gives an empty list, which answer treats as no search
// at all.
std::vector<std::string> search_words(std::string_view search) {
  std::vector<std::string> words;
  std::string_view rest = text::trim(search);
  auto take = [&](std::string_view piece) {
    const std::string w = text::to_lower(strip_marks(piece));
    // Stop words are checked before the plural ending is removed, so the list has to hold the
    // forms as typed.
    if (w.empty() || std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end()) return;
    words.push_back(singular(w));
  };
  std::size_t start = 0, at = 0;
  while (at < rest.size()) {
    const auto d = text::decode_step(rest.substr(at));
    if (text::is_whitespace(d.cp)) {
      // Two white-space characters in a row hand over an empty piece, which take drops.
      take(rest.substr(start, at - start));
      start = at + d.len;
    }
    at += d.len;
  }
  // The last piece has no white space after it and must be taken here.
  take(rest.substr(start));
  return words;
}

// A match must begin at a word start: "preview" is found in "previews", but "view" is not found in
// "preview". Both arguments must already be in the same case.
bool word_matches(std::string_view word, std::string_view text) {
  if (word.empty()) return false;
  // Words of up to three characters must match a whole word, so that "log" does not hit "login".
  // Characters are counted, not bytes, so accented letters do not make a word long.
  const bool short_word = text::char_count(word) <= 3;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    if (at > 0 && text::is_alphanumeric(code_point_before(text, at))) continue;
    if (short_word && alnum_at_start(text.substr(at + word.size()))) continue;
    return true;
  }
  return false;
}

json::Array release_rows(const Catalogue& c, std::string_view running_version) {
  json::Array rows;
  for (const Release& r : c.releases) {
    // Counts the whole catalogue, so the numbers do not depend on the filters of the query.
    const auto count = std::count_if(c.features.begin(), c.features.end(),
                                     [&](const Feature& f) { return f.release == r.version; });
    json::Object row;
    row.push_back("version", r.version);
    row.push_back("date", r.date ? json::Value(*r.date) : json::Value(nullptr));
    // Only the answer says "current"; the stored state is left unchanged. A released version keeps
    // its state even when it is the one running.
    row.push_back("state", r.state == "preparing" && r.version == running_version ? std::string("current") : r.state);
    row.push_back("count", static_cast<std::int64_t>(count));
    rows.push_back(std::move(row));
  }
  return rows;
}

json::Array area_rows(const Catalogue& c) {
  // A vector rather than a map keeps the areas in the order in which they first appear among the
  // features.
  std::vector<std::pair<std::string, std::int64_t>> counts;
  for (const Feature& f : c.features) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& p) { return p.first == f.area; });
    if (it == counts.end())
      counts.emplace_back(f.area, 1);
    else
      ++it->second;
  }
  json::Array rows;
  for (auto& [area, n] : counts) {
    json::Object row;
    row.push_back("area", area);
    row.push_back("count", n);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Filters, scores and sorts the features, then picks at most one note and assembles the object.
// Absent and blank parameters are treated alike, as no restriction.
json::Value answer(const Catalogue& c, const ReleaseNotesQuery& q, std::string_view running_version) {
  const std::string release = q.release ? std::string(text::trim(*q.release)) : std::string();
  const std::string area = q.area ? text::to_lower(text::trim(*q.area)) : std::string();
  const std::string search = q.search ? std::string(text::trim(*q.search)) : std::string();
  const auto words = search_words(search);

  auto passes = [&](const Feature& f) {
    // A release must match as a whole, ignoring ASCII case, whereas part of an area's name is
    // enough.
    if (!release.empty() && !text::ascii_iequals(f.release, release)) return false;
    if (!area.empty() && text::to_lower(f.area).find(area) == std::string::npos) return false;
    return true;
  };

  std::vector<Scored> list, near;
  for (const Feature& f : c.features) {
    if (!passes(f)) continue;
    if (words.empty()) {
      // Without search words every feature that passes is listed in catalogue order, and the
      // scoring fields are not used.
      list.push_back({&f, 0, false, 0});
      continue;
    }
    const std::string hay = search_text(f), title = text::to_lower(f.title);
    std::size_t matched = 0;
    bool in_title = true;
    for (const auto& w : words) {
      if (word_matches(w, hay)) ++matched;
      if (!word_matches(w, title)) in_title = false;
    }
    // A feature with all the words is a hit. Otherwise it is near when it has at least half of
    // them, rounded up: one of two, two of three, three of five.
    Scored s{&f, matched, in_title, release_rank(c, f.release)};
    if (matched == words.size())
      list.push_back(s);
    else if (words.size() >= 2 && matched >= (words.size() + 1) / 2)
      near.push_back(s);
  }
  if (!words.empty())
    std::stable_sort(list.begin(), list.end(), [](const Scored& a, const Scored& b) {
      // Features with every word in the title come first, then those of releases listed earlier.
      // The sort is stable, so ties keep the catalogue order.
      if (a.in_title != b.in_title) return a.in_title;
      return a.rank < b.rank;
    });
  // Partial matches are offered only when there is no full one.
  if (!list.empty() || words.size() < 2) near.clear();
  std::stable_sort(near.begin(), near.end(), [](const Scored& a, const Scored& b) {
    if (a.matched != b.matched) return a.matched > b.matched;
    return a.rank < b.rank;
  });

  json::Value note = nullptr;
  auto joined_areas = [&] {
    std::vector<std::string> names;
    // The dereference relies on area_rows putting an "area" key into each row.
    for (const auto& row : area_rows(c)) names.push_back(row.find("area")->as_string());
    return text::join(names, ", ");
  };
  // Both checks look at the whole catalogue rather than the filtered list, so an existing area
  // without features in the chosen release is not reported as unknown.
  const bool area_unknown =
      !area.empty() && std::none_of(c.features.begin(), c.features.end(), [&](const Feature& f) {
        return text::to_lower(f.area).find(area) != std::string::npos;
      });
  const bool release_unknown = !release.empty() && std::none_of(c.releases.begin(), c.releases.end(), [&](const Release& r) {
    return text::ascii_iequals(r.version, release);
  });
  // Only the first reason that applies is given, since an unknown area or release already explains
  // an empty list better than the search words do.
  if (area_unknown) {
    note = "No area is called " + in_quotes(text::trim(*q.area)) + ". The areas are: " + joined_areas() + ".";
  } else if (release_unknown) {
    std::vector<std::string> versions;
    for (const Release& r : c.releases) versions.push_back(r.version);
    note = "No release is called " + in_quotes(release) + ". The releases are: " + text::join(versions, ", ") + ".";
  } else if (!search.empty() && list.empty()) {
    note = near.empty() ? "No feature in the catalogue matches " + in_quotes(search) + "."
                        : "No feature has every word of " + in_quotes(search) + "; `near` lists those with some of them.";
  }

  // Taken before the limit is applied, so a caller can tell that the features array was shortened.
  const std::size_t total = list.size();
  const std::size_t at_most = q.limit ? static_cast<std::size_t>(*q.limit) : total;
  json::Object o;
  o.push_back("nextVersion", c.nextVersion);
  o.push_back("releases", release_rows(c, running_version));
  o.push_back("areas", area_rows(c));
  o.push_back("catalogueSize", static_cast<std::int64_t>(c.features.size()));
  o.push_back("total", static_cast<std::int64_t>(total));
  o.push_back("features", feature_values(list, at_most));
  o.push_back("near", feature_values(near, 10));
  o.push_back("note", std::move(note));
  return o;
}

bool changed_since(std::string_view created_at, const std::optional<std::string>& updated_at,
                   const std::optional<std::string>& since) {
  if (!since) return true;
  // The update time takes precedence, and the creation time stands in for items that were not
  // updated.
  const std::string_view when = updated_at ? std::string_view(*updated_at) : created_at;
  // The times are compared as text, which follows their order in time only if all share one format
  // and time zone. A time equal to since does not count as changed.
  return when > std::string_view(*since);
}

}  // namespace rez::release_notes
