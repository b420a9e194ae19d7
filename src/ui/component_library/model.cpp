// The library's records and its naming rules: set ids, component names,
// component ids, story ids and the nearest id for a mistyped one.
#include <algorithm>
#include <string_view>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "ui/component_harness/stories.hpp"
#include "ui/component_library/library.hpp"

namespace rez::component_library {

// The single table for both directions: parse_zevireru and zevireru_word read it, so a new value
// is added here once. The argument's value is ignored; it only selects the function by type.
const json::Words<Zevireru>& json_words(Zevireru) {
  static const json::Words<Zevireru> w{
      {"ios", Zevireru::Ios}, {"android", Zevireru::Android}, {"web", Zevireru::Web}, {"custom", Zevireru::Custom}};
  return w;
}

std::optional<Zevireru> parse_zevireru(std::string_view text) { return json_words(Zevireru{}).find(text); }

std::string_view zevireru_word(Zevireru z) { return json_words(Zevireru{}).text(z); }

// A set without a version reads as version 1, the number list() compares with the shipped one.
const json::Record<SetEntry>& SetEntry::json_record() {
  static const auto r = json::record<SetEntry>(
      "SetEntry", json::field("id", &SetEntry::id), json::field("label", &SetEntry::label),
      json::field("zevireru", &SetEntry::zevireru), json::field("builtin", &SetEntry::builtin).defaulted(),
      json::field("version", &SetEntry::version).defaults_to(1),
      json::field("licence", &SetEntry::licence).skip_if_empty(),
      json::field("source", &SetEntry::source).skip_if_empty());
  return r;
}

const json::Record<LibraryFile>& LibraryFile::json_record() {
  static const auto r =
      json::record<LibraryFile>("LibraryFile", json::field("format", &LibraryFile::format).defaults_to(1),
                                json::field("sets", &LibraryFile::sets).defaulted());
  return r;
}

const json::Record<Story>& Story::json_record() {
  static const auto r = json::record<Story>("StoryEntry", json::field("export", &Story::export_name),
                                            json::field("name", &Story::name), json::field("id", &Story::id));
  return r;
}

// These key names are also written as plain text in summary() and in the listing route (`id`,
// `stories`, `hasDocs`). The compiler does not tie the two together, so a rename has to be made in
// both places.
const json::Record<Component>& Component::json_record() {
  static const auto r =
      json::record<Component>("ComponentEntry", json::field("id", &Component::id), json::field("set", &Component::set),
                              json::field("name", &Component::name), json::field("title", &Component::title),
                              json::field("stories", &Component::stories), json::field("hasDocs", &Component::has_docs),
                              json::field("files", &Component::files), json::field("origin", &Component::origin));
  return r;
}

// The pointer leads into this listing and is good only while the listing lives and its sets and
// components are not changed. An unknown id gives null.
const Component* Listing::find(std::string_view id) const {
  for (const auto& s : sets)
    for (const auto& c : s.components)
      if (c.id == id) return &c;
  return nullptr;
}

std::vector<std::string> Listing::ids() const {
  std::vector<std::string> out;
  for (const auto& s : sets)
    for (const auto& c : s.components) out.push_back(c.id);
  return out;
}

// ---------------------------------------------------------------- rules

namespace {

bool lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool upper_letter(char c) { return c >= 'A' && c <= 'Z'; }

// Turns text into whole characters, so that edit_distance counts an accented letter as one edit
// rather than one per byte.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    auto d = text::decode_step(s);
    // A step of length 0 would leave `s` unchanged and loop forever, so it ends the decoding.
    if (d.len == 0) break;
    out.push_back(d.cp);
    s.remove_prefix(d.len);
  }
  return out;
}

// Counts the single-character inserts, deletes and replacements that turn `a` into `b`, keeping
// only two rows of the table. "Buton" to "Button" is 1; two swapped neighbours cost 2.
std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  // Reaching the first j characters of `b` from nothing takes j inserts.
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // The first column is the opposite case: dropping all i characters of `a`.
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  // The swap has left the finished row in `prev`. With an empty `a` the loop does not run and the
  // first row answers b.size().
  return prev[b.size()];
}

}  // namespace

// The emptiness test comes first because front() and back() need at least one character. A '-' is
// allowed inside an id but not at either end.
Result<void, ApiError> check_set_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 31 && lower_letter(id.front()) && id.back() != '-';
  for (char c : id) ok = ok && (lower_letter(c) || digit(c) || c == '-');
  if (!ok)
    return std::unexpected(ApiError{400, "'" + std::string(id) +
                                             "' is not a set id: use lowercase letters, digits and '-', starting "
                                             "with a letter (at most 31 characters)"});
  // Compared exactly, which is enough because capitals were refused above. The routes also have
  // /api/components/sets/:id beside /api/components/:set/:name, so a set named 'sets' would share
  // paths with them.
  if (id == "sets" || id == "scaffold" || id == "project")
    return std::unexpected(ApiError{400, "'" + std::string(id) +
                                             "' is kept (the project's own components are 'project'; 'sets' and "
                                             "'scaffold' are the library's own words)"});
  return {};
}

// Makes a set id out of a free label: "My  Set 2!" becomes "my-set-2", each run of other
// characters turning into one '-'. The result is empty when the label has no ASCII letter, and it
// may be a kept word ("Sets" gives "sets"), so check_set_id still has to be asked.
std::string slug_set_id(std::string_view label) {
  std::string out;
  std::string_view rest = text::trim(label);
  while (!rest.empty()) {
    auto d = text::decode_step(rest);
    if (d.len == 0) break;
    rest.remove_prefix(d.len);
    // The range test must precede the cast: U+0141 cut down to one byte would be 0x41 and pass as
    // 'A'.
    if (d.cp < 0x80 && (upper_letter(static_cast<char>(d.cp)) || lower_letter(static_cast<char>(d.cp)))) {
      // Setting bit 0x20 lowers an ASCII capital (0x41 to 0x61) and leaves a lowercase letter as
      // it is.
      out += static_cast<char>(d.cp | 0x20);
    } else if (d.cp < 0x80 && digit(static_cast<char>(d.cp))) {
      out += static_cast<char>(d.cp);
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  const auto first = std::find_if(out.begin(), out.end(), lower_letter);
  // An id must start with a letter, so everything before the first one goes: "3d-icons" becomes
  // "d-icons", and "42" becomes empty.
  out.erase(out.begin(), first);
  // Cutting at 31 can leave a '-' at the end, which check_set_id refuses, so trailing dashes are
  // dropped a second time.
  if (out.size() > 31) out.resize(31);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// Only ASCII letters and digits pass, up to 40 of them; '-' is refused here although set ids allow
// it.
Result<void, ApiError> check_component_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 40 && upper_letter(name.front());
  for (char c : name) ok = ok && (upper_letter(c) || lower_letter(c) || digit(c));
  if (!ok)
    return std::unexpected(ApiError{400, "'" + std::string(name) +
                                             "' is not a component name: use letters and digits, starting with a "
                                             "capital (for example 'PriceTag')"});
  return {};
}

// Splits at the first '/' and checks nothing else: "ios/Button" gives "ios" and "Button", while
// "ios/a/b" gives "ios" and "a/b".
Result<std::pair<std::string, std::string>, ApiError> parse_component_id(std::string_view id) {
  const auto slash = id.find('/');
  if (slash == std::string_view::npos) return std::unexpected(ApiError{400, "a component id is <set>/<Name>"});
  return std::pair{std::string(id.substr(0, slash)), std::string(id.substr(slash + 1))};
}

// The strict form, failing when either part has nothing left after cleaning. The title is tested
// first, so it is the one named when both are empty. The listing uses story_id_or_plain instead,
// which has no error to return.
Result<std::string> story_id(std::string_view title, std::string_view export_name) {
  const std::string t = component_harness::sanitize_id_part(title);
  if (t.empty()) return std::unexpected("the title '" + std::string(title) + "' must include a letter or a digit");
  const std::string n = component_harness::sanitize_id_part(export_name);
  if (n.empty()) return std::unexpected("the name '" + std::string(export_name) + "' must include a letter or a digit");
  return t + "--" + n;
}

std::string story_id_or_plain(std::string_view title, std::string_view export_name) {
  return component_harness::story_id_lenient(title, export_name);
}

// Each name gets a readable title, and the id is built from that title, not from the raw name.
// Order and duplicates are kept.
std::vector<NameEntry> entries(const std::vector<std::string>& names, std::string_view given) {
  std::vector<NameEntry> out;
  for (const auto& n : names) {
    std::string title = component_harness::story_name_from_export(n);
    std::string id = story_id_or_plain(given, title);
    out.push_back(NameEntry{n, std::move(title), std::move(id)});
  }
  return out;
}

bool both_filled(std::string_view a, std::string_view b) { return !text::trim(a).empty() && !text::trim(b).empty(); }

// Suggests an id for a mistyped one: "ios/Buton" finds "ios/Button". The start value 3 is a limit,
// so only ids one or two edits away qualify, and on a tie the earlier one in the listing stays.
std::optional<std::string> closest_id(const Listing& listing, std::string_view id) {
  const std::u32string want = code_points(id);
  std::optional<std::string> best;
  std::size_t best_d = 3;
  for (const auto& s : listing.sets)
    for (const auto& c : s.components) {
      // The id itself is no suggestion for itself.
      if (c.id == id) continue;
      const std::size_t d = edit_distance(want, code_points(c.id));
      // The second test stops very short input from matching anything: two characters could be
      // turned into any other two with two edits.
      if (d < best_d && d < want.size()) {
        best_d = d;
        best = c.id;
      }
    }
  return best;
}

}  // namespace rez::component_library
