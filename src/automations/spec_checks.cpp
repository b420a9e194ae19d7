// The building blocks of the document checks: paths, values shown in a
// message, the member checks, the small text rules, placeholders, active
// hours; and the schedule texts (cron, intervals, weekdays).
#include <charconv>
#include <limits>

#include "automations/automation_spec.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"

namespace rez::automation_spec {

namespace {

// Puts the separator between words, never after the last; an empty list gives an empty text.
std::string chk_join(const std::vector<std::string_view>& words, std::string_view sep = ", ") {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += sep;
    out += words[i];
  }
  return out;
}

// Plain ASCII ranges, so neither the locale nor a byte above 0x7F can widen what counts as a digit
// or letter.
bool chk_digit(char c) { return c >= '0' && c <= '9'; }
bool chk_lower(char c) { return c >= 'a' && c <= 'z'; }
bool chk_letter(char c) { return chk_lower(c) || (c >= 'A' && c <= 'Z'); }

// A field's name as messages show it, and its bounds, both inclusive.
struct CronField {
  std::string_view name;
  std::uint32_t lo, hi;
};
// In the order the fields stand in a cron, as check_cron indexes this table by field position. Day
// of week takes 0 to 7, since cron writes Sunday as either end.
constexpr CronField kCronFields[] = {
    {"minute", 0, 59}, {"hour", 0, 23}, {"day of month", 1, 31}, {"month", 1, 12}, {"day of week", 0, 7}};

// The Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool chk_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// One leading + is dropped because from_chars does not take it; "+5" gives 5, while "+" and "++5"
// give nothing. A value above 32 bits, such as 4294967296, gives nothing either.
std::optional<std::uint32_t> cron_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (!chk_digit(c)) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits on runs of ASCII whitespace, so leading, trailing and doubled blanks make no empty
// fields: " 0  9 * " gives 0, 9 and *.
std::vector<std::string> split_fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f' || s[i] == '\v'))
      ++i;
    std::size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r' || s[j] == '\f' || s[j] == '\v'))
      ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// A top-level member has an empty parent and gets no leading dot: "" and "name" give "name",
// "scope" and "project" give "scope.project".
std::string member_path(std::string_view parent, std::string_view name) {
  return parent.empty() ? std::string(name) : std::string(parent) + "." + std::string(name);
}

// The value as JSON, so strings show their quotes. The cut counts characters and not bytes, so it
// does not split a UTF-8 sequence; a longer text becomes 40 characters and an ellipsis.
std::string describe_value(const json::Value& v) {
  const std::string all = json::write(v);
  if (text::char_count(all) <= 40) return all;
  return std::string(text::truncate_chars(all, 40)) + "\u2026";
}

namespace {
// Rebuilds the value without null members, carrying the dotted path so that the two exceptions can
// be told by place. An object that loses all its members stays as an empty object.
json::Value chk_strip(const json::Value& v, const std::string& path) {
  if (const json::Object* o = v.get_object()) {
    json::Object out;
    for (const auto& [k, m] : *o) {
      const std::string at = path.empty() ? k : path + "." + k;
      // scope.project keeps its null, so a document that says null there still differs from one
      // that leaves it out.
      if (m.is_null() && at != "scope.project") continue;
      // The body is copied as it is, so nulls at any depth inside it survive.
      out.push_back(k, at == "action.body" ? m : chk_strip(m, at));
    }
    return json::Value(std::move(out));
  }
  if (const json::Array* a = v.get_array()) {
    json::Array out;
    out.reserve(a->size());
    // Null items stay in a list, because dropping one would shift the index of those after it.
    for (std::size_t i = 0; i < a->size(); ++i) out.push_back(chk_strip((*a)[i], path + "." + std::to_string(i)));
    return json::Value(std::move(out));
  }
  return v;
}
}  // namespace

json::Value normalize(const json::Value& doc) { return chk_strip(doc, ""); }

// Returns null after adding a problem, so a caller must stop there, as check_active_hours does,
// instead of looking up members.
const json::Object* expect_object(Problems& out, std::string_view path, const json::Value& v, std::string_view what) {
  if (const json::Object* o = v.get_object()) return o;
  out.push_back({std::string(path), "must be an object (" + std::string(what) + ")"});
  return nullptr;
}

// Adds one problem for each unknown member and goes on, so a document with two misspelt names gets
// both reported at once.
void check_allowed_members(Problems& out, std::string_view parent, const json::Object& obj,
                           std::initializer_list<std::string_view> allowed, std::string_view what) {
  std::vector<std::string_view> names(allowed);
  for (const auto& [k, _] : obj) {
    bool known = false;
    for (auto a : names) known = known || a == k;
    if (!known)
      out.push_back({member_path(parent, k), "not a field of " + std::string(what) + " (it has: " + chk_join(names) + ")"});
  }
}

// Nothing comes back both for an absent optional member and for a bad value; the difference is
// whether a problem was added. Null counts as absent.
std::optional<std::string> check_choice(Problems& out, std::string_view parent, const json::Object& obj,
                                        std::string_view name, const std::vector<std::string_view>& allowed,
                                        bool required) {
  const json::Value* v = obj.find(name);
  if (!v || v->is_null()) {
    if (required) out.push_back({member_path(parent, name), "required: one of " + chk_join(allowed)});
    return std::nullopt;
  }
  if (v->is_string())
    for (auto a : allowed)
      if (v->as_string() == a) return v->as_string();
  // Reached by a string outside the list and by a value of another type alike.
  out.push_back({member_path(parent, name), "must be one of " + chk_join(allowed) + ", got " + describe_value(*v)});
  return std::nullopt;
}

// The tests run from type to content and stop at the first that fails, so a member adds at most
// one problem. The text comes back as written, with its outer blanks.
std::optional<std::string> check_text(Problems& out, std::string_view parent, const json::Object& obj,
                                      std::string_view name, std::size_t max_chars, bool required,
                                      std::string_view hint) {
  const json::Value* v = obj.find(name);
  const std::string path = member_path(parent, name);
  if (!v || v->is_null()) {
    if (required) out.push_back({path, "required: " + std::string(hint)});
    return std::nullopt;
  }
  if (!v->is_string()) {
    out.push_back({path, "must be a string: " + std::string(hint)});
    return std::nullopt;
  }
  const std::string& s = v->as_string();
  // Trimming is for this test alone: "   " is refused as empty, while " a " passes and keeps its
  // blanks.
  if (text::trim(s).empty()) {
    out.push_back({path, "must not be empty: " + std::string(hint)});
    return std::nullopt;
  }
  // Characters are counted, not bytes, so accented text gets the same room as ASCII.
  if (const std::size_t n = text::char_count(s); n > max_chars) {
    out.push_back({path, "at most " + std::to_string(max_chars) + " characters, got " + std::to_string(n)});
    return std::nullopt;
  }
  if (has_control_chars(s)) {
    out.push_back({path, "must not hold control characters"});
    return std::nullopt;
  }
  return s;
}

// True means present and in range. False covers both absent, which adds no problem, and wrong,
// which adds one.
bool check_whole_number(Problems& out, std::string_view parent, const json::Object& obj, std::string_view name,
                        std::uint64_t lowest, std::uint64_t highest) {
  const json::Value* v = obj.find(name);
  if (!v || v->is_null()) return false;
  std::optional<std::uint64_t> n;
  // A whole number may be held as either kind, so both are brought to uint64. A negative one is
  // not converted, as the cast would turn -1 into a huge value; it leaves `n` empty and is
  // reported.
  if (v->kind() == json::Kind::Uint) n = v->as_uint();
  else if (v->kind() == json::Kind::Int && v->as_int() >= 0) n = static_cast<std::uint64_t>(v->as_int());
  if (n && *n >= lowest && *n <= highest) return true;
  out.push_back({member_path(parent, name), "must be a whole number from " + std::to_string(lowest) + " to " +
                                                std::to_string(highest) + ", got " + describe_value(*v)});
  return false;
}

// Three outcomes matter to a caller: true, false, or nothing for absent and wrong. Testing the
// optional alone would take a given false for true.
std::optional<bool> check_flag(Problems& out, std::string_view parent, const json::Object& obj, std::string_view name) {
  const json::Value* v = obj.find(name);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_bool()) return v->as_bool();
  out.push_back({member_path(parent, name), "must be true or false, got " + describe_value(*v)});
  return std::nullopt;
}

// An absent id adds no problem. check_text has reported any failure of its own, so the alphabet is
// tested just for a text that passed, and one problem at most is added.
std::optional<std::string> check_id(Problems& out, std::string_view parent, const json::Object& obj,
                                    std::string_view name) {
  auto t = check_text(out, parent, obj, name, 80, false, "an id");
  if (!t) return std::nullopt;
  if (is_id_text(*t)) return t;
  out.push_back({member_path(parent, name), "an id of letters, digits and . _ : / - (at most 80), got \"" + *t + "\""});
  return std::nullopt;
}

// The prefix auto_ and then 6 to 12 lowercase letters or digits: auto_hello001 has 8 and passes,
// auto_abc has 3 and does not.
bool is_automation_id(std::string_view s) {
  if (!s.starts_with("auto_")) return false;
  const std::string_view rest = s.substr(5);
  if (rest.size() < 6 || rest.size() > 12) return false;
  for (char c : rest)
    if (!chk_lower(c) && !chk_digit(c)) return false;
  return true;
}

// The size is in bytes, which equals characters here because every allowed one is ASCII. A leading
// - is refused although - may stand further in.
bool is_id_text(std::string_view s) {
  if (s.empty() || s.size() > 80 || s.front() == '-') return false;
  for (char c : s)
    if (!chk_letter(c) && !chk_digit(c) && c != '.' && c != '_' && c != ':' && c != '/' && c != '-') return false;
  return true;
}

// Starts with a lowercase letter, so "2nd" and "_x" fail while "x_2" passes. The placeholder
// functions below rely on this same rule.
bool is_param_name(std::string_view s) {
  if (s.empty() || s.size() > 40 || !chk_lower(s.front())) return false;
  for (char c : s)
    if (!chk_lower(c) && !chk_digit(c) && c != '_') return false;
  return true;
}

// A test of the text alone; the disk is not looked at. ".." is refused anywhere, so even "a..b"
// fails, and a colon in second place rules out drive forms such as C:x.
bool is_relative_path(std::string_view s) {
  if (s.empty() || s.front() == '/') return false;
  if (s.find("..") != std::string_view::npos || s.find('\\') != std::string_view::npos) return false;
  return !(s.size() >= 2 && s[1] == ':');
}

// Minutes since midnight: "09:30" gives 9 * 60 + 30 = 570. Both parts need two digits, so "9:30"
// fails on its length, and "24:00" is out of range.
std::optional<int> parse_clock_time(std::string_view s) {
  if (s.size() != 5 || s[2] != ':' || !chk_digit(s[0]) || !chk_digit(s[1]) || !chk_digit(s[3]) || !chk_digit(s[4]))
    return std::nullopt;
  const int h = (s[0] - '0') * 10 + (s[1] - '0');
  const int m = (s[3] - '0') * 10 + (s[4] - '0');
  if (h >= 24 || m >= 60) return std::nullopt;
  return h * 60 + m;
}

// Takes 2024-02-29T09:00 with or without seconds, and a blank in place of the T. The length is
// tested first, which makes reading s[10] valid.
bool is_local_datetime(std::string_view s) {
  if ((s.size() != 16 && s.size() != 19) || (s[10] != 'T' && s[10] != ' ')) return false;
  std::string t(s);
  for (char& c : t)
    if (c == ' ') c = 'T';
  // The missing seconds and a Z are added just to give the RFC 3339 parser a full text; the parsed
  // time is not kept, so no zone is implied.
  t += t.size() == 16 ? ":00Z" : "Z";
  if (!time::parse_rfc3339(t)) return false;
  // The shape is checked above by the parser; the day against its month here.
  const int y = std::stoi(t.substr(0, 4)), mo = std::stoi(t.substr(5, 2)), d = std::stoi(t.substr(8, 2));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Must come before the table is read, since kDays is indexed by month minus one.
  if (mo < 1 || mo > 12) return false;
  // 30 February is refused in any year, 29 February in all but leap years.
  const int most = mo == 2 && chk_leap(y) ? 29 : kDays[mo - 1];
  return d >= 1 && d <= most;
}

// Names in order of appearance, trimmed, with repeats kept and no check of their form: "{{a}} to
// {{ b }}" gives a and b. An opening without a close ends the search, so "{{a" gives none.
std::vector<std::string> placeholder_names(std::string_view s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    const std::size_t open = s.find("{{", at);
    if (open == std::string_view::npos) break;
    const std::size_t close = s.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    out.emplace_back(text::trim(s.substr(open + 2, close - open - 2)));
    at = close + 2;
  }
  return out;
}

// Gives the name when the whole text is one placeholder. "{{a}}-{{b}}" also starts and ends with
// braces, but its inside, "a}}-{{b", is no parameter name, so it gives nothing.
std::optional<std::string> whole_placeholder(std::string_view s) {
  if (s.size() < 4 || !s.starts_with("{{") || !s.ends_with("}}")) return std::nullopt;
  const std::string_view name = text::trim(s.substr(2, s.size() - 4));
  if (!is_param_name(name)) return std::nullopt;
  return std::string(name);
}

bool has_control_chars(std::string_view s) {
  while (!s.empty()) {
    const text::Decoded d = text::decode_step(s);
    const char32_t c = d.cp;
    // Tab (0x09) and line feed (0x0A) are let through; carriage return, DEL and the C1 range up to
    // 0x9F are not. Decoding first keeps UTF-8 continuation bytes from being taken for C1
    // characters.
    if ((c <= 0x08) || (c >= 0x0B && c <= 0x1F) || (c >= 0x7F && c <= 0x9F)) return true;
    // A step of zero length still moves one byte on, or the loop would never end.
    s.remove_prefix(d.len ? d.len : 1);
  }
  return false;
}

// A name of the wrong form is reported as such and not also as undeclared. A name used twice is
// reported twice.
void check_placeholders(Problems& out, std::string_view path, std::string_view text, const Declared& declared) {
  for (const std::string& name : placeholder_names(text)) {
    if (!is_param_name(name)) {
      out.push_back({std::string(path), "\"{{" + name + "}}\" is not a parameter name (lowercase letters, digits and _)"});
      continue;
    }
    if (declared.contains(name)) continue;
    std::string list;
    for (const auto& d : declared) list += (list.empty() ? "" : ", ") + d;
    out.push_back({std::string(path), "\"{{" + name + "}}\" names a parameter this automation does not declare" +
                                          (declared.empty() ? std::string(" (it declares none)")
                                                            : " (it declares " + list + ")")});
  }
}

// Walks the body to any depth and looks at string values; member names are not searched, and
// numbers, flags and null have nothing to find. Problems carry the path action.body however deep
// the string lies.
void check_body_placeholders(Problems& out, const json::Value& v, const Declared& declared) {
  if (v.is_string()) return check_placeholders(out, "action.body", v.as_string(), declared);
  if (const json::Array* a = v.get_array())
    for (const auto& e : *a) check_body_placeholders(out, e, declared);
  if (const json::Object* o = v.get_object())
    for (const auto& [_, m] : *o) check_body_placeholders(out, m, declared);
}

// Each time is checked by itself and the two are not compared, so from 22:00 to 06:00 passes.
// `days` may be absent or null.
void check_active_hours(Problems& out, std::string_view path, const json::Value& v) {
  const json::Object* o = expect_object(out, path, v, R"({"from": "09:00", "to": "18:00", "days": [...]})");
  if (!o) return;
  check_allowed_members(out, path, *o, {"from", "to", "days"}, "active hours");
  for (std::string_view k : {"from", "to"}) {
    const json::Value* t = o->find(k);
    if (!t || t->is_null()) out.push_back({member_path(path, k), "required: a time such as 09:00"});
    else if (!t->is_string() || !parse_clock_time(t->as_string()))
      out.push_back({member_path(path, k), "a time such as 09:00 (two digits each), got " + describe_value(*t)});
  }
  const json::Value* days = o->find("days");
  if (!days || days->is_null()) return;
  const std::string at = member_path(path, "days");
  if (const json::Array* a = days->get_array()) {
    // Returns before looking at the entries, so an overlong list gives one problem and not one for
    // each bad day.
    if (a->size() >= 15) {
      out.push_back({at, "at most 14 days"});
      return;
    }
    for (std::size_t i = 0; i < a->size(); ++i)
      if (!weekday_number((*a)[i]))
        out.push_back({at + "." + std::to_string(i),
                       "a day such as mon or 1 (Monday is 1, Sunday 7), got " + describe_value((*a)[i])});
    return;
  }
  out.push_back({at, R"(must be a list of days such as ["mon", "tue"] or [1, 2])"});
}

// Returns the first fault as a sentence, or nothing. Each field is taken apart at commas, then at
// the slash, then at dashes: in the minute field "1-5,10-70/5" the second item has the range
// 10-70, and 70 is above 59.
std::optional<std::string> check_cron(std::string_view cron) {
  const std::vector<std::string> fields = split_fields(cron);
  if (fields.size() != 5)
    return "a cron has five fields (minute hour day-of-month month day-of-week), got " + std::to_string(fields.size());
  for (std::size_t f = 0; f < 5; ++f) {
    const CronField& def = kCronFields[f];
    const std::string& field = fields[f];
    // Tested over the whole field first, so the sentences below quote nothing but characters a
    // cron may use.
    for (char c : field)
      if (!chk_digit(c) && !chk_letter(c) && c != '*' && c != ',' && c != '-' && c != '/' && c != '?')
        return "the " + std::string(def.name) + " field \"" + field + "\" has characters a cron does not use";
    std::size_t start = 0;
    while (start <= field.size()) {
      std::size_t comma = field.find(',', start);
      if (comma == std::string::npos) comma = field.size();
      const std::string_view item = std::string_view(field).substr(start, comma - start);
      const std::size_t slash = item.find('/');
      const std::string_view range = item.substr(0, slash);
      std::size_t p = 0;
      while (p <= range.size()) {
        std::size_t dash = range.find('-', p);
        if (dash == std::string_view::npos) dash = range.size();
        // A part that is no number, such as * or MON, yields nothing and is passed over by this
        // range test.
        if (auto n = cron_number(range.substr(p, dash - p)); n && (*n < def.lo || *n > def.hi))
          return "the " + std::string(def.name) + " field has " + std::to_string(*n) + ", which is outside " +
                 std::to_string(def.lo) + " to " + std::to_string(def.hi);
        p = dash + 1;
      }
      if (slash != std::string_view::npos) {
        std::string_view step = item.substr(slash + 1);
        if (const std::size_t again = step.find('/'); again != std::string_view::npos) step = step.substr(0, again);
        const auto n = cron_number(step);
        if (!n || *n == 0)
          return "the " + std::string(def.name) + " field has the step \"" + std::string(step) +
                 "\"; a step is a whole number above 0";
      }
      start = comma + 1;
    }
  }
  return std::nullopt;
}

// Seconds from a number and one unit: "90m" is 90 * 60 = 5400. Outer blanks are trimmed, but "6 h"
// and "6H" fail, because the rest after the digits must be exactly one of the four letters.
Result<std::uint64_t> parse_interval(std::string_view given) {
  const std::string t(text::trim(given));
  std::size_t digits = 0;
  while (digits < t.size() && chk_digit(t[digits])) ++digits;
  std::uint64_t n = 0;
  // Digits that do not fit 64 bits get the same answer as no digits at all.
  if (digits == 0 || std::from_chars(t.data(), t.data() + digits, n).ec != std::errc())
    return fail("an interval such as 6h, 90m or 30s, got \"" + t + "\"");
  const std::string_view unit = std::string_view(t).substr(digits);
  std::uint64_t scale = 0;
  if (unit == "s") scale = 1;
  else if (unit == "m") scale = 60;
  else if (unit == "h") scale = 3600;
  else if (unit == "d") scale = 86400;
  else return fail("an interval such as 6h, 90m or 30s (units s, m, h, d), got \"" + t + "\"");
  // Tested by division before multiplying, since a wrapped product could land inside the limits
  // and pass. The scale is never zero here, as an unknown unit has returned already.
  if (n > std::numeric_limits<std::uint64_t>::max() / scale) return fail("at most a year");
  const std::uint64_t secs = n * scale;
  // Both bounds are allowed: 10s passes and 9s does not. The upper one is 366 * 86400 seconds, so
  // 366d passes and 367d is refused.
  constexpr std::uint64_t kShortest = 10, kLongest = 31622400;
  if (secs < kShortest) return fail("at least " + std::to_string(kShortest) + " seconds; " + t + " is shorter");
  if (secs > kLongest) return fail("at most a year");
  return secs;
}

// Monday is 1 and Sunday 7; unlike in a cron, 0 is no day here. Both integer kinds are tried, as a
// number may be held as either. " Mon " gives 1, but "monday" and the string "1" give nothing.
std::optional<int> weekday_number(const json::Value& v) {
  if (v.kind() == json::Kind::Uint && v.as_uint() >= 1 && v.as_uint() <= 7) return static_cast<int>(v.as_uint());
  if (v.kind() == json::Kind::Int && v.as_int() >= 1 && v.as_int() <= 7) return static_cast<int>(v.as_int());
  if (v.is_string()) {
    static constexpr std::string_view kNames[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    const std::string name = text::ascii_lower(text::trim(v.as_string()));
    for (int i = 0; i < 7; ++i)
      if (name == kNames[i]) return i + 1;
  }
  return std::nullopt;
}

}  // namespace rez::automation_spec
