/*
 * Turns the built-in JSON text into one shared MdxContract and answers lookups on it. The text is
 * first read into a private Contract shaped like the document, its format number is checked, and
 * the members are then moved into the flat public struct. contract() does this once, on first use,
 * and a text that does not load ends the process, so its callers have no error to handle. The two
 * name lookups are plain scans in list order, which is why order decides between equal matches.
 */
#include "ui/mdx_check/contract.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "ui/mdx_check/node.hpp"

namespace rez::mdx_check {

// Declared outside the unnamed namespace to keep external linkage. It must end in a NUL byte,
// since contract_text() measures it with strlen.
extern const char* const kContractText;

namespace {

constexpr std::uint64_t kFormat = 1;

// The document's front-matter rules, held flat in MdxContract.
struct FrontmatterSpec {
  std::vector<std::string> kinds;
  json::OrderedMap<json::Value> keys;
  static const json::Record<FrontmatterSpec>& json_record() {
    static const auto r = json::record<FrontmatterSpec>("FrontmatterSpec",
                                                        json::field("kinds", &FrontmatterSpec::kinds),
                                                        json::field("keys", &FrontmatterSpec::keys));
    return r;
  }
};

// The document as read; `_about` and every other member it does not name
// are passed over.
struct Contract {
  std::uint64_t format = 0;
  Limits limits;
  json::OrderedMap<json::Value> tags;
  std::vector<std::string> imports;
  FrontmatterSpec frontmatter;
  std::vector<Component> components;
  // No field is marked defaulted, so a document without `tags` is refused rather than read with an
  // empty map.
  static const json::Record<Contract>& json_record() {
    static const auto r = json::record<Contract>(
        "Contract", json::field("format", &Contract::format), json::field("limits", &Contract::limits),
        json::field("tags", &Contract::tags), json::field("imports", &Contract::imports),
        json::field("frontmatter", &Contract::frontmatter), json::field("components", &Contract::components));
    return r;
  }
};

json::Value object_of(json::OrderedMap<json::Value>&& map) {
  json::Object o;
  for (auto& [k, v] : map) o.push_back(std::move(k), std::move(v));
  return json::Value(std::move(o));
}

// UTF-8 to one entry per character, so an accented letter of two bytes counts as one edit. The
// loop ends only because decode_step consumes at least one byte of a non-empty text.
std::u32string chars_of(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const text::Decoded d = text::decode_step(s);
    out.push_back(d.cp);
    s.remove_prefix(d.len);
  }
  return out;
}

// Edits (insert, delete, substitute; each 1) between two character lists,
// or `cap` when there are `cap` or more. Only the cells within `cap` of the
// diagonal are computed, so two long names cost their length times the
// band, not the product of their lengths.
std::size_t levenshtein_below(const std::u32string& a, const std::u32string& b, std::size_t cap) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // Each surplus character costs an edit. Past this point the lengths differ by less than cap,
  // which keeps lo within the row and column m inside the last row's band.
  if ((n > m ? n - m : m - n) >= cap) return cap;
  // Cells outside the band hold cap; the row starts as row 0 cut at cap.
  std::vector<std::size_t> row(m + 1);
  for (std::size_t j = 0; j <= m; ++j) row[j] = std::min(j, cap);
  for (std::size_t i = 1; i <= n; ++i) {
    const std::size_t lo = i > cap ? i - cap : 1;
    const std::size_t hi = std::min(m, i + cap);
    // Saved before the next line overwrites it: this is the previous row's cell up and to the left
    // of column lo.
    std::size_t diagonal = row[lo - 1];
    // Column 0 costs i deletions. With a later lo, the cell lies left of the band and must read as
    // cap, not as a stale value.
    row[lo - 1] = lo == 1 ? std::min(i, cap) : cap;
    std::size_t least = row[lo - 1];
    for (std::size_t j = lo; j <= hi; ++j) {
      // Still the previous row's value. At the band's new right edge it is the cap left there by
      // row 0.
      const std::size_t above = row[j];
      const std::size_t cell =
          std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1), cap});
      diagonal = above;
      row[j] = cell;
      least = std::min(least, cell);
    }
    // No step lowers a cost, so once a whole row has reached cap no later row can get below it.
    if (least >= cap) return cap;
  }
  return std::min(row[m], cap);
}

}  // namespace

const json::Record<Limits>& Limits::json_record() {
  static const auto r = json::record<Limits>(
      "Limits", json::field("bytes", &Limits::bytes), json::field("depth", &Limits::depth),
      json::field("dataRows", &Limits::data_rows), json::field("components", &Limits::components),
      json::field("literalDepth", &Limits::literal_depth), json::field("literalNodes", &Limits::literal_nodes),
      json::field("angles", &Limits::angles), json::field("problems", &Limits::problems));
  return r;
}

const json::Record<DataSpec>& DataSpec::json_record() {
  static const auto r = json::record<DataSpec>(
      "DataSpec", json::field("prop", &DataSpec::prop), json::field("maxRows", &DataSpec::max_rows),
      json::field("maxPoints", &DataSpec::max_points), json::field("seriesProp", &DataSpec::series_prop));
  return r;
}

const json::Record<Component>& Component::json_record() {
  // Only allowedChildren is defaulted: the array `["X"]` therefore fails at length 2, on the
  // missing kind, not at length 1.
  static const auto r = json::record<Component>(
      "Component", json::field("name", &Component::name),
      json::field("allowedChildren", &Component::allowed_children).defaulted(),
      json::field("kind", &Component::kind), json::field("children", &Component::children),
      json::field("data", &Component::data), json::field("props", &Component::props));
  return r;
}

std::string_view contract_text() {
  static const std::string_view text(kContractText, std::strlen(kContractText));
  return text;
}

Result<MdxContract> read_contract(std::string_view text) {
  auto read = json::read<Contract>(text);
  if (!read) return fail("components.json: " + read.error().text());
  Contract& doc = *read;
  // Checked after the full read, so a text of another format that also lacks a member reports the
  // reader's error instead.
  if (doc.format != kFormat)
    return fail("components.json has format " + std::to_string(doc.format) + ", this build reads " +
                std::to_string(kFormat));
  MdxContract c;
  c.format = doc.format;
  c.limits = doc.limits;
  c.tags = object_of(std::move(doc.tags));
  c.imports = std::move(doc.imports);
  c.frontmatter_kinds = std::move(doc.frontmatter.kinds);
  c.frontmatter_keys = object_of(std::move(doc.frontmatter.keys));
  c.components = std::move(doc.components);
  return c;
}

MdxContract read_builtin_contract(std::string_view text) {
  auto read = read_contract(text);
  if (!read) {
    // The contract is part of the build: only a broken build gets here.
    std::fprintf(stderr, "[rez] fatal: the built-in components.json (the generated component contract) does not load: %s\n",
                 read.error().message.c_str());
    std::fflush(stderr);
    std::abort();
  }
  return std::move(*read);
}

const MdxContract& contract() {
  static const MdxContract shared = read_builtin_contract(contract_text());
  return shared;
}

// The pointer goes into contract.components and holds only while that vector is neither changed
// nor destroyed.
const Component* find_component(const MdxContract& contract, std::string_view name) {
  for (const Component& c : contract.components)
    if (c.name == name) return &c;
  return nullptr;
}

std::optional<std::string> did_you_mean(std::string_view name, const std::vector<std::string>& candidates) {
  const std::u32string wanted = chars_of(name);
  // An exclusive bound: distances 1 and 2 pass. It shrinks with each better match, and the strict
  // comparison below leaves ties with the earlier candidate.
  std::size_t best_distance = 3;
  const std::string* best = nullptr;
  for (const std::string& candidate : candidates) {
    if (candidate == name) continue;
    const std::u32string other = chars_of(candidate);
    // The distance is at least the difference in length.
    const std::size_t floor = other.size() > wanted.size() ? other.size() - wanted.size() : wanted.size() - other.size();
    // Skips the table when length alone rules the candidate out. An empty name stops here for each
    // candidate, since floor is never below 0.
    if (floor >= best_distance || floor >= wanted.size()) continue;
    const std::size_t d = levenshtein_below(wanted, other, best_distance);
    if (d < best_distance && d < wanted.size()) {
      best_distance = d;
      best = &candidate;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

bool is_jsx_element(const MdxNode& node) {
  return node.kind == "mdxJsxFlowElement" || node.kind == "mdxJsxTextElement";
}

}  // namespace rez::mdx_check

REZ_JSON_RECORD(rez::mdx_check::Limits);
REZ_JSON_RECORD(rez::mdx_check::DataSpec);
REZ_JSON_RECORD(rez::mdx_check::Component);
