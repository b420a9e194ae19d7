/*
 * Checks and normalizes what goes into a card and what comes back as its answer. check_props picks
 * the checker for the kind, which refuses unknown keys, checks each value and builds a new object
 * with defaults and ids filled in. check_response later reads those stored props to judge an
 * answer, and answer_summary turns both into one line of text. Apart from parse_options, which
 * shortens long text, the checkers refuse input rather than repair it, and the first problem found
 * ends the check with a sentence that names the path of the value.
 */
#include "planning/interactive_cards/props.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "planning/questions/rules.hpp"

namespace rez::interactive_cards {

namespace {

using Text = Checked<std::optional<std::string>>;
using Keys = std::initializer_list<std::string_view>;

std::string joined_props(Keys keys) {
  std::string out;
  for (auto k : keys) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

// Builds the path used in error sentences: parent "options[0]" and key "id" give "options[0].id",
// while an empty parent gives the bare key for a top-level field.
std::string field_path(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return std::string(parent) + "." + std::string(key);
}

std::string at_index(std::string_view path, std::size_t i) { return std::string(path) + "[" + std::to_string(i) + "]"; }

std::unexpected<Error> fail(std::string s) { return std::unexpected(Error{std::move(s)}); }
// Carries an error from a check of one result type into a function that returns another, which is
// why callers write fail(x.error()) instead of returning x.
std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Refuses the first key that is not in the list, so a misspelled key is reported rather than
// dropped in silence. The sentence includes the accepted keys; a new field must therefore be added
// to the list its checker passes here.
Checked<void> check_fields(const json::Object& o, std::string_view parent, Keys keys) {
  for (const auto& [k, v] : o)
    if (std::find(keys.begin(), keys.end(), k) == keys.end())
      return fail("'" + field_path(parent, k) + "' is not a field of this card (it takes: " + joined_props(keys) + ")");
  return {};
}

// The result has two layers: the outer one holds an error, the inner one is empty when an optional
// text is absent or blank. With required set, success means the inner one is filled, and callers
// rely on that when they write two stars without a test.
Text text_prop(const json::Object& o, std::string_view key, std::string_view parent, std::size_t max, bool required,
               bool end_only = false) {
  const std::string path = field_path(parent, key);
  const json::Value* v = o.find(key);
  if (!v) {
    if (required) return fail(path + " is required");
    return std::optional<std::string>();
  }
  return text_value(v, path, max, required, end_only);
}

// Treats null like a missing key. A required list must also hold at least one item, while an
// optional one may be empty, and a list of exactly max items passes. The pointer returned leads
// into the caller's JSON, so that JSON must outlive its use.
Checked<std::optional<const json::Array*>> list_prop(const json::Object& o, std::string_view key,
                                                     std::string_view parent, bool required, std::size_t max) {
  const std::string path = field_path(parent, key);
  const json::Value* v = o.find(key);
  if (!v || v->is_null()) {
    if (required) return fail(path + " is required");
    return std::optional<const json::Array*>();
  }
  const json::Array* a = v->get_array();
  if (!a) return fail(path + " must be a list");
  if (required && a->empty()) return fail(path + " needs at least 1 item");
  if (a->size() > max) return fail(path + " may hold at most " + std::to_string(max) + " items");
  return std::optional<const json::Array*>(a);
}

// Missing and null both read as false. Strings such as "true" and numbers such as 1 are refused
// instead of converted.
Checked<bool> bool_prop(const json::Object& o, std::string_view key, std::string_view parent) {
  const json::Value* v = o.find(key);
  if (!v || v->is_null()) return false;
  if (!v->is_bool()) return fail(field_path(parent, key) + " must be true or false");
  return v->as_bool();
}

// Leaves the key out when there is no text, so readers of the stored object meet a missing key and
// not a null.
void put_text(json::Object& o, std::string key, const std::optional<std::string>& t) {
  if (t) o.push_back(std::move(key), *t);
}

Checked<const json::Object*> object_value(const json::Value& v, std::string_view path) {
  const json::Object* o = v.get_object();
  if (!o) return fail(std::string(path) + " must be an object");
  return o;
}

// Compares plain ASCII ranges, so the result does not depend on the locale, and the bytes of a
// multi-byte UTF-8 character match none of these tests.
bool ascii_low(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alpha(char c) { return ascii_low(c) || (c >= 'A' && c <= 'Z'); }

Checked<std::string> key_value(const json::Value* v, std::string_view path) {
  // No length limit is passed here, so a key that is too long gets the sentence below, which
  // states the whole rule, rather than the general one about characters.
  auto t = text_value(v, path, SIZE_MAX, true);
  if (!t) return fail(t.error());
  const std::string& s = **t;
  // Bytes can stand for characters in the limit of 40 because a key that passes is pure ASCII.
  // "due_date" passes; "2nd" fails on its first character and "dueDate" on its capital.
  const bool ok = !s.empty() && s.size() <= 40 && ascii_low(s[0]) &&
                  std::all_of(s.begin(), s.end(), [](char c) { return ascii_low(c) || ascii_digit(c) || c == '_'; });
  if (!ok)
    return fail(std::string(path) +
                " must start with a lowercase letter and use only lowercase letters, digits and '_' (at most 40 "
                "characters)");
  return s;
}

bool id_char(char c) { return ascii_alpha(c) || ascii_digit(c) || c == '_' || c == '-' || c == '.'; }

// A missing, null or blank id is no error: it comes back empty, and the caller makes an id from
// the item's position. Capitals, '-' and '.' are allowed here, unlike in key_value.
Text id_value(const json::Value* v, std::string_view path) {
  auto t = text_value(v, path, 64, false);
  if (!t || !*t) return t;
  if (!std::all_of((*t)->begin(), (*t)->end(), id_char))
    return fail(std::string(path) + " may only contain letters, digits, '_', '-' and '.'");
  return t;
}

// Returns the id unchanged when it is free and otherwise adds the first free number, counting up
// from the item's position. With "a" and "a-2" taken, an "a" at position 2 tries "a-2" and ends as
// "a-3". The result is added to ids, so the caller must pass the same vector for the whole list.
std::string unique_id(std::string id, std::size_t position, std::vector<std::string>& ids) {
  auto taken = [&](const std::string& x) { return std::find(ids.begin(), ids.end(), x) != ids.end(); };
  if (taken(id)) {
    // The loop needs no upper bound: ids is finite, so some number is free.
    for (std::size_t n = position;; ++n) {
      std::string candidate = id + "-" + std::to_string(n);
      if (!taken(candidate)) {
        id = std::move(candidate);
        break;
      }
    }
  }
  ids.push_back(id);
  return id;
}

// Covers the C0 range, DEL and the C1 range, which includes tab and line breaks.
bool control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

template <class Pred>
bool any_char(std::string_view s, Pred p) {
  // Walks code points, not bytes. In UTF-8 the second byte of a letter can lie between 0x80 and
  // 0x9F, so a test on bytes would take ordinary accented letters for control characters.
  std::size_t i = 0;
  while (i < s.size()) {
    auto d = text::decode_step(s.substr(i));
    if (p(d.cp)) return true;
    // Moves on by at least one byte even when the decoder reports a length of zero; without that
    // the loop would never end.
    i += d.len ? d.len : 1;
  }
  return false;
}

// Surrounding whitespace is already trimmed when the control character test runs, so a newline at
// the end is dropped while one in the middle is refused. Whether the path exists is not looked at.
Checked<std::string> path_value(const json::Value* v, std::string_view path) {
  auto t = text_value(v, path, 500, true);
  if (!t) return fail(t.error());
  if (any_char(**t, control_char)) return fail(std::string(path) + " must not contain control characters");
  return **t;
}

Checked<std::string> url_value(const json::Value* v, std::string_view path) {
  auto t = text_value(v, path, 2000, true);
  if (!t) return fail(t.error());
  const std::string low = text::ascii_lower(**t);
  const bool scheme = low.starts_with("http://") || low.starts_with("https://");
  // Whitespace at the ends was trimmed by text_value, so what is caught here sits inside the
  // address.
  if (!scheme || any_char(**t, [](char32_t c) { return control_char(c) || c == ' ' || text::is_whitespace(c); }))
    return fail(std::string(path) + " must be an http or https address");
  return **t;
}

// Accepts text that starts with the exact prefix of one of the listed image types and continues
// with base64 characters. The payload is judged by its characters and padding and is not decoded.
Checked<std::string> data_image_value(const json::Value* v, std::string_view path, std::size_t max) {
  auto t = text_value(v, path, SIZE_MAX, true);
  if (!t) return fail(t.error());
  const std::string& s = **t;
  if (text::char_count(s) > max)
    return fail(std::string(path) + " may be at most " + std::to_string(max) + " characters");
  for (std::string_view type : {"png", "jpeg", "gif", "webp"}) {
    const std::string prefix = "data:image/" + std::string(type) + ";base64,";
    if (!s.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(s).substr(prefix.size());
    std::size_t eq = 0;
    // Takes the padding off the end and counts it. For "QUI=" this leaves "QUI" with eq at 1,
    // which passes; three signs are too many, and a sign left in the middle fails the character
    // test that follows.
    while (!rest.empty() && rest.back() == '=') {
      rest.remove_suffix(1);
      ++eq;
    }
    const bool ok = !rest.empty() && eq <= 2 && std::all_of(rest.begin(), rest.end(), [](char c) {
      return ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '/';
    });
    if (ok) return s;
    // The prefixes exclude one another, so once one has matched, trying the remaining types could
    // not help.
    break;
  }
  return fail(std::string(path) + " must be a png, jpeg, gif or webp data URI");
}

// Returns a double for comparing with bounds. Callers store the original JSON value instead, so an
// integer stays an integer in the card or the answer.
Checked<double> number_value(const json::Value* v, std::string_view path) {
  double d = 0;
  if (!v || !v->is_number() || !v->get_f64(d) || !std::isfinite(d)) return fail(std::string(path) + " must be a number");
  return d;
}

std::string number_text(const json::Value& v) {
  // Integers are written straight from the JSON value, because going through a double could change
  // the digits of a large one.
  if (v.is_integer()) return json::write(v);
  double d = 0;
  v.get_f64(d);
  // Shows a whole double without a fraction, so 2.0 reads as "2" and 0.5 goes on to format_f64.
  // The limit of 1e15 keeps the cast well inside the range of long long.
  if (std::floor(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
  return json::format_f64(d);
}

// Words the rule rather than the breach: with bounds 1 and 5, both 0 and 9 give "must be between 1
// and 5". With one bound the sentence mentions just that one.
std::string range_phrase(const json::Value* low, const json::Value* high) {
  auto text_of = [](const json::Value* b) { return b->is_number() ? number_text(*b) : json::write(*b); };
  if (low && high) return "must be between " + text_of(low) + " and " + text_of(high);
  if (low) return "must be at least " + text_of(low);
  if (high) return "must be at most " + text_of(high);
  return "must be a number";
}

// ---------------------------------------------------------------- kinds

Checked<json::Value> check_choice(const json::Object& p) {
  // Runs before the values are read, so an unknown key is reported even when another field is
  // wrong as well.
  if (auto ok = check_fields(p, "", {"prompt", "options", "multi", "allowFree", "recommended"}); !ok)
    return fail(ok.error());
  auto prompt = text_prop(p, "prompt", "", 4000, false);
  if (!prompt) return fail(prompt.error());
  auto list = list_prop(p, "options", "", true, 12);
  if (!list) return fail(list.error());
  json::Array options;
  std::vector<std::string> ids;
  // The stars pass the result, the optional and the pointer. None of them can be empty here, since
  // the list was asked for as required and errors have returned.
  const json::Array& items = ***list;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string path = at_index("options", i);
    json::Object o;
    std::optional<std::string> id, label, detail, preview;
    if (items[i].is_string()) {
      // A bare string is short for an object with just a label. Its path is given as ".label", so
      // both forms produce the same error sentences.
      auto l = text_value(&items[i], path + ".label", 200, true);
      if (!l) return fail(l.error());
      label = *l;
    } else if (const json::Object* io = items[i].get_object()) {
      if (auto ok = check_fields(*io, path, {"id", "label", "detail", "preview"}); !ok) return fail(ok.error());
      auto idv = id_value(io->find("id"), path + ".id");
      if (!idv) return fail(idv.error());
      id = *idv;
      auto l = text_prop(*io, "label", path, 200, true);
      if (!l) return fail(l.error());
      label = *l;
      auto d = text_prop(*io, "detail", path, 1000, false);
      if (!d) return fail(d.error());
      detail = *d;
      // A null preview counts as absent. A given one must be an embedded image within its own
      // limit, and the limit on the whole card in check_props still applies on top.
      if (const json::Value* pv = io->find("preview"); pv && !pv->is_null()) {
        auto pr = data_image_value(pv, path + ".preview", 131072);
        if (!pr) return fail(pr.error());
        preview = *pr;
      }
    } else {
      return fail(path + " must be a string or an object");
    }
    // Options without an id are numbered from 1, so ["Yes","No"] gets o1 and o2. If a later option
    // names "o1" itself, the later one is changed: at position 2 it becomes "o1-2".
    std::string made = id ? *id : "o" + std::to_string(i + 1);
    o.push_back("id", unique_id(std::move(made), i + 1, ids));
    o.push_back("label", *label);
    put_text(o, "detail", detail);
    put_text(o, "preview", preview);
    options.emplace_back(std::move(o));
  }
  auto multi = bool_prop(p, "multi", "");
  if (!multi) return fail(multi.error());
  auto free = bool_prop(p, "allowFree", "");
  if (!free) return fail(free.error());
  auto rec = list_prop(p, "recommended", "", false, 12);
  if (!rec) return fail(rec.error());
  // Recommendations may name an option by id or by label but are stored as ids. With an option o1
  // labelled "Yes", the input ["Yes"] is stored as ["o1"].
  json::Array recommended;
  if (*rec)
    for (std::size_t i = 0; i < (**rec)->size(); ++i) {
      const std::string path = at_index("recommended", i);
      auto t = text_value(&(**rec)->at(i), path, 200, true);
      if (!t) return fail(t.error());
      const json::Value* named = nullptr;
      // Ids are tried before labels, so a name that is one option's id and another option's label
      // means the option with that id.
      for (const auto& o : options)
        if (o.find("id")->as_string() == **t) {
          named = &o;
          break;
        }
      if (!named)
        if (auto at = questions::option_index(
                options, **t, [](const json::Value& o) -> const std::string& { return o.find("label")->as_string(); }))
          named = &options[*at];
      if (!named) return fail(path + " is not one of the options");
      const json::Value& nid = *named->find("id");
      // Compares the resolved ids, so an option named once by id and once by label is stored a
      // single time. The id is copied, which matters because the options are moved into the result
      // afterwards.
      if (std::find(recommended.begin(), recommended.end(), nid) == recommended.end()) recommended.push_back(nid);
    }
  json::Object out;
  put_text(out, "prompt", *prompt);
  out.push_back("options", std::move(options));
  out.push_back("multi", *multi);
  out.push_back("allowFree", *free);
  out.push_back("recommended", std::move(recommended));
  return json::Value(std::move(out));
}

// A confirm card must have a prompt, unlike a choice or a form, where the prompt may be absent.
Checked<json::Value> check_confirm(const json::Object& p) {
  if (auto ok = check_fields(p, "", {"prompt", "detail", "confirmLabel", "cancelLabel", "danger"}); !ok)
    return fail(ok.error());
  auto prompt = text_prop(p, "prompt", "", 2000, true);
  if (!prompt) return fail(prompt.error());
  auto detail = text_prop(p, "detail", "", 4000, false);
  if (!detail) return fail(detail.error());
  auto yes = text_prop(p, "confirmLabel", "", 40, false);
  if (!yes) return fail(yes.error());
  auto no = text_prop(p, "cancelLabel", "", 40, false);
  if (!no) return fail(no.error());
  auto danger = bool_prop(p, "danger", "");
  if (!danger) return fail(danger.error());
  json::Object out;
  out.push_back("prompt", **prompt);
  put_text(out, "detail", *detail);
  // The default labels are written into the stored props, not left to the reader, because
  // answer_summary takes the text of the answer from these two keys.
  out.push_back("confirmLabel", yes->value_or("Yes"));
  out.push_back("cancelLabel", no->value_or("No"));
  out.push_back("danger", *danger);
  return json::Value(std::move(out));
}

// The error sentence in check_steps spells these names out by hand, so a change here has to be
// made there too.
constexpr std::array<std::string_view, 5> STEP_STATUSES = {"pending", "active", "done", "failed", "skipped"};

// Works through the steps as check_choice does its options, with a bare string standing for a
// label, and adds a status. The statuses are checked one by one; no rule links the status of one
// step to that of another.
Checked<json::Value> check_steps(const json::Object& p) {
  if (auto ok = check_fields(p, "", {"title", "steps"}); !ok) return fail(ok.error());
  auto title = text_prop(p, "title", "", 200, false);
  if (!title) return fail(title.error());
  auto list = list_prop(p, "steps", "", true, 50);
  if (!list) return fail(list.error());
  json::Array steps;
  std::vector<std::string> ids;
  const json::Array& items = ***list;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string path = at_index("steps", i);
    std::optional<std::string> id, label, detail;
    // Stands for steps given as a string and for objects whose status is missing or null.
    std::string status = "pending";
    if (items[i].is_string()) {
      auto l = text_value(&items[i], path + ".label", 200, true);
      if (!l) return fail(l.error());
      label = *l;
    } else if (const json::Object* io = items[i].get_object()) {
      if (auto ok = check_fields(*io, path, {"id", "label", "status", "detail"}); !ok) return fail(ok.error());
      auto idv = id_value(io->find("id"), path + ".id");
      if (!idv) return fail(idv.error());
      id = *idv;
      auto l = text_prop(*io, "label", path, 200, true);
      if (!l) return fail(l.error());
      label = *l;
      auto d = text_prop(*io, "detail", path, 1000, false);
      if (!d) return fail(d.error());
      detail = *d;
      if (const json::Value* s = io->find("status"); s && !s->is_null()) {
        if (!s->is_string()) return fail(path + ".status must be a string");
        // Matched exactly, without trimming or lowercasing, so "Done" is refused.
        if (std::find(STEP_STATUSES.begin(), STEP_STATUSES.end(), s->as_string()) == STEP_STATUSES.end())
          return fail(path + ".status is not one of: pending, active, done, failed, skipped");
        status = s->as_string();
      }
    } else {
      return fail(path + " must be a string or an object");
    }
    json::Object o;
    // Works as for options but with the prefix "s": the third step without an id becomes "s3". A
    // repeated id gets the step's position added.
    o.push_back("id", unique_id(id ? *id : "s" + std::to_string(i + 1), i + 1, ids));
    o.push_back("label", *label);
    o.push_back("status", status);
    put_text(o, "detail", detail);
    steps.emplace_back(std::move(o));
  }
  json::Object out;
  put_text(out, "title", *title);
  out.push_back("steps", std::move(steps));
  return json::Value(std::move(out));
}

// Removes every non-overlapping span from `open` to the nearest following
// `close` (both included), left to right.
std::string strip_spans(const std::string& s, std::string_view open, std::string_view close, bool one_line) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    // Traced on "a `b` c" with a backtick on both sides: the opening is at 2 and the closing at 4,
    // "a " is kept, the search goes on from 5, and the result is "a  c".
    std::size_t a = s.find(open, i);
    if (a == std::string::npos) break;
    std::size_t b = s.find(close, a + open.size());
    // When one_line is set, a newline before the closing mark cancels the span. With no newline
    // find returns npos, which is larger than any b, so the comparison is false and the span
    // stands.
    if (b == std::string::npos || (one_line && s.find('\n', a + open.size()) < b)) {
      // No span starts here: keep this character and look further on.
      out.append(s, i, a - i + 1);
      // Moves on by one character and not by the whole mark, so a span that starts inside a run of
      // the same characters is still found.
      i = a + 1;
      continue;
    }
    out.append(s, i, a - i);
    i = b + close.size();
  }
  out.append(s, std::min(i, s.size()), std::string::npos);
  return out;
}

// A rough test, not a parser: '<', an optional '/', then a letter or '!', and a '>' anywhere
// later. "a < b > c" passes because a space follows the '<', while "a <b and c> d" counts as a
// tag.
bool has_tag(const std::string& s) {
  // Written as i + 1 < size because size - 1 would wrap around for an empty string.
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '<') continue;
    std::size_t j = i + 1;
    if (s[j] == '/') ++j;
    if (j >= s.size() || !(ascii_alpha(s[j]) || s[j] == '!')) continue;
    if (s.find('>', j + 1) != std::string::npos) return true;
  }
  return false;
}

Checked<json::Value> check_markdown(const json::Object& p) {
  if (auto ok = check_fields(p, "", {"text"}); !ok) return fail(ok.error());
  auto t = text_prop(p, "text", "", 20000, true);
  if (!t) return fail(t.error());
  // Fenced blocks must go before inline code. Run first on a fence, the inline pass would pair two
  // of its three backticks, leave the block's content standing and report tags that are just code.
  std::string work = strip_spans(**t, "```", "```", false);
  work = strip_spans(work, "~~~", "~~~", false);
  work = strip_spans(work, "`", "`", true);
  if (has_tag(work)) return fail("text must not contain HTML tags (write Markdown; put code in backticks)");
  // Stores the trimmed text with its code intact; the stripped copy served the tag test alone.
  return json::Value(json::Object{{"text", **t}});
}

Checked<json::Value> check_code(const json::Object& p) {
  if (auto ok = check_fields(p, "", {"code", "language", "filename", "caption"}); !ok) return fail(ok.error());
  // The last argument trims the end only, because whitespace at the start of code is indentation:
  // "  return x;" keeps its two spaces.
  auto code = text_prop(p, "code", "", 50000, true, true);
  if (!code) return fail(code.error());
  std::optional<std::string> language;
  if (const json::Value* l = p.find("language"); l && !l->is_null()) {
    if (!l->is_string()) return fail("language must be a string");
    // Normalizes the name before testing it, so " C++ " is stored as "c++". A blank name is
    // treated as absent and is no error.
    std::string low = text::ascii_lower(text::trim(l->as_string()));
    if (!low.empty()) {
      // The first character must be a letter or digit; the punctuation is accepted there too by
      // the test below, so this condition is what refuses a name like "#x".
      const bool ok = low.size() <= 24 && (ascii_low(low[0]) || ascii_digit(low[0])) &&
                      std::all_of(low.begin(), low.end(), [](char c) {
                        return ascii_low(c) || ascii_digit(c) || c == '+' || c == '#' || c == '_' || c == '.' ||
                               c == '-';
                      });
      if (!ok) return fail("language must be a short name (letters, digits and + # _ . -, at most 24)");
      language = low;
    }
  }
  auto filename = text_prop(p, "filename", "", 260, false);
  if (!filename) return fail(filename.error());
  auto caption = text_prop(p, "caption", "", 300, false);
  if (!caption) return fail(caption.error());
  json::Object out;
  out.push_back("code", **code);
  put_text(out, "language", language);
  put_text(out, "filename", *filename);
  put_text(out, "caption", *caption);
  return json::Value(std::move(out));
}

Checked<json::Value> check_diff(const json::Object& p) {
  if (auto ok = check_fields(p, "", {"diff", "filename", "caption"}); !ok) return fail(ok.error());
  // Trimmed at the end only, since a space that opens a diff line marks it as context. The text is
  // not checked for being a well-formed diff.
  auto diff = text_prop(p, "diff", "", 100000, true, true);
  if (!diff) return fail(diff.error());
  auto filename = text_prop(p, "filename", "", 260, false);
  if (!filename) return fail(filename.error());
  auto caption = text_prop(p, "caption", "", 300, false);
  if (!caption) return fail(caption.error());
  json::Object out;
  out.push_back("diff", **diff);
  put_text(out, "filename", *filename);
  put_text(out, "caption", *caption);
  return json::Value(std::move(out));
}

// A new type needs more than an entry here. The default check in check_form_field treats what is
// left over as a select, answer_form treats it as text, and the error sentence lists the names by
// hand.
constexpr std::array<std::string_view, 5> FIELD_TYPES = {"text", "number", "select", "toggle", "textarea"};

// Lets an explicit null pass as absent, so {"min":null} is accepted on a text field where a real
// min would be refused.
bool given(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && !v->is_null();
}

// Checks one field and returns its normalized form. The order counts: the type is settled first,
// then the options, bounds and length that depend on it, and last the default, which is tested
// against them. The field's name is added to names, which the caller shares between fields.
Checked<json::Value> check_form_field(const json::Value& item, const std::string& F, std::vector<std::string>& names) {
  auto obj = object_value(item, F);
  if (!obj) return fail(obj.error());
  const json::Object& f = **obj;
  if (auto ok = check_fields(f, F,
                             {"name", "label", "type", "required", "placeholder", "help", "default", "options", "min",
                              "max", "maxLength"});
      !ok)
    return fail(ok.error());
  if (!f.contains("name")) return fail(F + ".name is required");
  auto name = key_value(f.find("name"), F + ".name");
  if (!name) return fail(name.error());
  // Names must be unique because the answer is an object keyed by them; two fields with one name
  // could not be told apart.
  if (std::find(names.begin(), names.end(), *name) != names.end()) return fail(F + ".name is used twice");
  names.push_back(*name);
  auto label = text_prop(f, "label", F, 120, true);
  if (!label) return fail(label.error());
  const json::Value* tv = f.find("type");
  if (!tv || tv->is_null()) return fail(F + ".type is required");
  if (!tv->is_string()) return fail(F + ".type must be a string");
  if (std::find(FIELD_TYPES.begin(), FIELD_TYPES.end(), tv->as_string()) == FIELD_TYPES.end())
    return fail(F + ".type is not one of: text, number, select, toggle, textarea");
  const std::string type = tv->as_string();
  auto required = bool_prop(f, "required", F);
  if (!required) return fail(required.error());
  auto placeholder = text_prop(f, "placeholder", F, 200, false);
  if (!placeholder) return fail(placeholder.error());
  auto help = text_prop(f, "help", F, 300, false);
  if (!help) return fail(help.error());
  auto not_allowed = [&](std::string_view key) {
    return F + "." + std::string(key) + " is not allowed for a " + type + " field";
  };
  json::Array options;
  if (type == "select") {
    // Asked for as optional although a select needs it, so that the two checks below can word the
    // failure for a select field.
    auto list = list_prop(f, "options", F, false, 30);
    if (!list) return fail(list.error());
    if (!*list) return fail(F + ".options is required for a select field");
    if ((**list)->empty()) return fail(F + ".options needs at least 1 item");
    // Holds the values seen so far. Values must differ because an answer names an option by value;
    // labels may repeat.
    std::vector<std::string> values;
    for (std::size_t j = 0; j < (**list)->size(); ++j) {
      const json::Value& o = (**list)->at(j);
      const std::string O = F + ".options[" + std::to_string(j) + "]";
      std::string value, olabel;
      if (const json::Object* oo = o.get_object()) {
        if (auto ok = check_fields(*oo, O, {"value", "label"}); !ok) return fail(ok.error());
        auto v = text_prop(*oo, "value", O, 100, true);
        if (!v) return fail(v.error());
        auto l = text_prop(*oo, "label", O, 120, false);
        if (!l) return fail(l.error());
        value = **v;
        // An option without a label shows its value. The string "red" ends as
        // {"value":"red","label":"red"}, so later code has one shape to read.
        olabel = l->value_or(value);
      } else if (o.is_string()) {
        auto v = text_value(&o, O + ".value", 100, true);
        if (!v) return fail(v.error());
        value = olabel = **v;
      } else {
        return fail(O + " must be a string or an object");
      }
      if (std::find(values.begin(), values.end(), value) != values.end()) return fail(O + ".value is used twice");
      values.push_back(value);
      options.emplace_back(json::Object{{"value", value}, {"label", olabel}});
    }
  } else if (given(f, "options")) {
    // A setting that does not belong to the field's type is refused rather than ignored, so its
    // author learns that it would have had no effect.
    return fail(not_allowed("options"));
  }
  // These point into the input instead of holding doubles, so the bounds are stored and quoted
  // just as they were written. They stay null for types other than number.
  const json::Value* min = nullptr;
  const json::Value* max = nullptr;
  if (type == "number") {
    if (given(f, "min")) {
      if (auto n = number_value(f.find("min"), F + ".min"); !n) return fail(n.error());
      min = f.find("min");
    }
    if (given(f, "max")) {
      if (auto n = number_value(f.find("max"), F + ".max"); !n) return fail(n.error());
      max = f.find("max");
    }
    double a = 0, b = 0;
    // Equal bounds are allowed and leave a single valid value.
    if (min && max && min->get_f64(a) && max->get_f64(b) && a > b) return fail(F + ".min must not be above max");
  } else {
    if (given(f, "min")) return fail(not_allowed("min"));
    if (given(f, "max")) return fail(not_allowed("max"));
  }
  std::optional<std::uint64_t> max_length;
  if (type == "text" || type == "textarea") {
    // A limit is stored even when none was given, so answer_form finds it on the field.
    max_length = type == "text" ? 200 : 5000;
    if (given(f, "maxLength")) {
      const json::Value* m = f.find("maxLength");
      if (!m->is_number()) return fail(F + ".maxLength must be a whole number");
      std::uint64_t n = 0;
      // Zero, negatives, fractions and numbers too large for the type end here with the same
      // sentence; values that are not numbers were refused just above.
      if (!m->is_integer() || !m->get_u64(n) || n < 1 || n > 5000) return fail(F + ".maxLength must be between 1 and 5000");
      max_length = n;
    }
  } else if (given(f, "maxLength")) {
    return fail(not_allowed("maxLength"));
  }
  std::optional<json::Value> def;
  if (given(f, "default")) {
    const json::Value* d = f.find("default");
    if (type == "text" || type == "textarea") {
      if (!d->is_string()) return fail(F + ".default must be a string");
      std::string t(text::trim(d->as_string()));
      // The length is taken after trimming, and max_length is certain to be set because this
      // branch handles the same two types that set it.
      if (text::char_count(t) > *max_length)
        return fail(F + ".default may be at most " + std::to_string(*max_length) + " characters");
      def = json::Value(t);
    } else if (type == "number") {
      auto n = number_value(d, F + ".default");
      if (!n) return fail(n.error());
      double a = 0, b = 0;
      // Both bounds are inclusive. With min 1 and max 5, a default of 5 passes and 6 gives
      // ".default must be between 1 and 5".
      if ((min && min->get_f64(a) && *n < a) || (max && max->get_f64(b) && *n > b))
        return fail(F + ".default " + range_phrase(min, max));
      def = *d;
    } else if (type == "toggle") {
      if (!d->is_bool()) return fail(F + ".default must be true or false");
      def = *d;
    } else {
      if (!d->is_string()) return fail(F + ".default must be a string");
      std::string t(text::trim(d->as_string()));
      // A select default must equal an option's value; its label is not accepted.
      if (std::none_of(options.begin(), options.end(), [&](const json::Value& o) { return o.find("value")->as_string() == t; }))
        return fail(F + ".default is not one of the options");
      def = json::Value(t);
    }
  }
  json::Object out;
  out.push_back("name", *name);
  out.push_back("label", **label);
  out.push_back("type", type);
  out.push_back("required", *required);
  put_text(out, "placeholder", *placeholder);
  put_text(out, "help", *help);
  if (def) out.push_back("default", *def);
  if (type == "select") out.push_back("options", std::move(options));
  if (min) out.push_back("min", *min);
  if (max) out.push_back("max", *max);
  if (max_length) out.push_back("maxLength", json::Value(static_cast<unsigned long long>(*max_length)));
  return json::Value(std::move(out));
}

Checked<json::Value> check_form(const json::Object& p) {
  if (auto ok = check_fields(p, "", {"prompt", "fields", "submitLabel"}); !ok) return fail(ok.error());
  auto prompt = text_prop(p, "prompt", "", 2000, false);
  if (!prompt) return fail(prompt.error());
  auto submit = text_prop(p, "submitLabel", "", 40, false);
  if (!submit) return fail(submit.error());
  auto list = list_prop(p, "fields", "", true, 20);
  if (!list) return fail(list.error());
  json::Array fields;
  // Lives outside the loop so that a name is compared with those of earlier fields. If the third
  // field repeats one, the sentence is "fields[2].name is used twice".
  std::vector<std::string> names;
  for (std::size_t i = 0; i < (**list)->size(); ++i) {
    auto f = check_form_field((**list)->at(i), at_index("fields", i), names);
    if (!f) return fail(f.error());
    fields.push_back(std::move(*f));
  }
  json::Object out;
  put_text(out, "prompt", *prompt);
  out.push_back("submitLabel", submit->value_or("Send"));
  out.push_back("fields", std::move(fields));
  return json::Value(std::move(out));
}

constexpr std::array<std::string_view, 3> ALIGNS = {"left", "right", "center"};

// Columns are checked before rows because each row's keys are tested against the column keys
// collected here. Rows may be left out; the stored card then has an empty list.
Checked<json::Value> check_table(const json::Object& p) {
  if (auto ok = check_fields(p, "", {"caption", "columns", "rows"}); !ok) return fail(ok.error());
  auto caption = text_prop(p, "caption", "", 200, false);
  if (!caption) return fail(caption.error());
  auto cols = list_prop(p, "columns", "", true, 12);
  if (!cols) return fail(cols.error());
  json::Array columns;
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < (**cols)->size(); ++i) {
    const std::string path = at_index("columns", i);
    auto o = object_value((**cols)->at(i), path);
    if (!o) return fail(o.error());
    if (auto ok = check_fields(**o, path, {"key", "label", "align"}); !ok) return fail(ok.error());
    if (!(*o)->contains("key")) return fail(path + ".key is required");
    auto key = key_value((*o)->find("key"), path + ".key");
    if (!key) return fail(key.error());
    if (std::find(keys.begin(), keys.end(), *key) != keys.end()) return fail(path + ".key is used twice");
    keys.push_back(*key);
    auto label = text_prop(**o, "label", path, 80, true);
    if (!label) return fail(label.error());
    std::string align = "left";
    if (const json::Value* a = (*o)->find("align"); a && !a->is_null()) {
      if (!a->is_string()) return fail(path + ".align must be a string");
      if (std::find(ALIGNS.begin(), ALIGNS.end(), a->as_string()) == ALIGNS.end())
        return fail(path + ".align is not one of: left, right, center");
      align = a->as_string();
    }
    columns.emplace_back(json::Object{{"key", *key}, {"label", **label}, {"align", align}});
  }
  auto rows_in = list_prop(p, "rows", "", false, 200);
  if (!rows_in) return fail(rows_in.error());
  json::Array rows;
  if (*rows_in)
    for (std::size_t i = 0; i < (**rows_in)->size(); ++i) {
      const std::string path = at_index("rows", i);
      auto o = object_value((**rows_in)->at(i), path);
      if (!o) return fail(o.error());
      json::Object row;
      // Only the cells that were sent are copied, so a row may lack some columns and nothing is
      // filled in for them. A key without a column is an error.
      for (const auto& [k, v] : **o) {
        if (std::find(keys.begin(), keys.end(), k) == keys.end())
          return fail(path + "." + k + " is not a column of this table");
        const std::string cell = path + "." + k;
        if (v.is_string()) {
          std::string t(text::trim(v.as_string()));
          if (text::char_count(t) > 500) return fail(cell + " may be at most 500 characters");
          row.push_back(k, t);
        } else if (v.is_array() || v.is_object()) {
          return fail(cell + " must be a string, a number, true or false, or null");
        } else {
          row.push_back(k, v);
        }
      }
      rows.emplace_back(std::move(row));
    }
  json::Object out;
  put_text(out, "caption", *caption);
  out.push_back("columns", std::move(columns));
  out.push_back("rows", std::move(rows));
  return json::Value(std::move(out));
}

// A JSON integer in the signed range, or a number with no fraction below 10^15.
std::optional<std::int64_t> whole_number(const json::Value& v) {
  std::int64_t i = 0;
  if (v.is_integer()) {
    // An integer that does not fit the signed 64-bit range is refused instead of wrapped.
    if (v.get_i64(i)) return i;
    return std::nullopt;
  }
  if (v.is_float()) {
    const double d = v.as_float();
    // 3.0 is accepted as 3 and 3.5 is not. The size limit comes before the cast, which would be
    // undefined for a double outside the integer range.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e15) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

Checked<json::Value> check_files(const json::Object& p) {
  if (auto ok = check_fields(p, "", {"items"}); !ok) return fail(ok.error());
  auto list = list_prop(p, "items", "", true, 50);
  if (!list) return fail(list.error());
  json::Array items;
  for (std::size_t i = 0; i < (**list)->size(); ++i) {
    const json::Value& it = (**list)->at(i);
    const std::string path = at_index("items", i);
    if (it.is_string()) {
      // The lowercase copy only decides whether a bare string is an address or a path; the
      // original is what gets checked and stored. "src/Main.cpp" becomes {"path":"src/Main.cpp"}.
      const std::string low = text::ascii_lower(text::trim(it.as_string()));
      if (low.starts_with("http://") || low.starts_with("https://")) {
        auto u = url_value(&it, path + ".url");
        if (!u) return fail(u.error());
        items.emplace_back(json::Object{{"url", *u}});
      } else {
        auto pv = path_value(&it, path + ".path");
        if (!pv) return fail(pv.error());
        items.emplace_back(json::Object{{"path", *pv}});
      }
      continue;
    }
    const json::Object* o = it.get_object();
    if (!o) return fail(path + " must be a string or an object");
    if (auto ok = check_fields(*o, path, {"path", "url", "label", "line"}); !ok) return fail(ok.error());
    // Uses given, not contains, so a key set to null counts neither as a second source nor as the
    // one that is needed.
    const bool has_path = given(*o, "path"), has_url = given(*o, "url");
    if (has_path && has_url) return fail(path + " takes a path or a url, not both");
    if (!has_path && !has_url) return fail(path + " needs a path or a url");
    json::Object out;
    if (has_url) {
      auto u = url_value(o->find("url"), path + ".url");
      if (!u) return fail(u.error());
      out.push_back("url", *u);
    } else {
      auto pv = path_value(o->find("path"), path + ".path");
      if (!pv) return fail(pv.error());
      out.push_back("path", *pv);
    }
    auto label = text_prop(*o, "label", path, 200, false);
    if (!label) return fail(label.error());
    put_text(out, "label", *label);
    if (given(*o, "line")) {
      // Tested before the value is read, so a line next to a url is refused whatever it holds.
      if (has_url) return fail(path + ".line is not allowed for a url");
      auto n = whole_number(*o->find("line"));
      if (!n) return fail(path + ".line must be a whole number");
      if (*n < 1 || *n > 10000000) return fail(path + ".line must be between 1 and 10000000");
      out.push_back("line", json::Value(static_cast<long long>(*n)));
    }
    items.emplace_back(std::move(out));
  }
  return json::Value(json::Object{{"items", std::move(items)}});
}

// Takes exactly one source, either a path or embedded image data, and requires the alt text along
// with it.
Checked<json::Value> check_image(const json::Object& p) {
  if (auto ok = check_fields(p, "", {"src", "path", "alt", "caption"}); !ok) return fail(ok.error());
  const bool has_src = given(p, "src"), has_path = given(p, "path");
  if (has_src && has_path) return fail("an image card takes a src or a path, not both");
  if (!has_src && !has_path) return fail("an image card needs a src or a path");
  json::Object out;
  if (has_path) {
    auto pv = path_value(p.find("path"), "path");
    if (!pv) return fail(pv.error());
    out.push_back("path", *pv);
  } else {
    auto s = data_image_value(p.find("src"), "src", 1048576);
    if (!s) return fail(s.error());
    out.push_back("src", *s);
  }
  auto alt = text_prop(p, "alt", "", 300, true);
  if (!alt) return fail(alt.error());
  out.push_back("alt", **alt);
  auto caption = text_prop(p, "caption", "", 500, false);
  if (!caption) return fail(caption.error());
  put_text(out, "caption", *caption);
  return json::Value(std::move(out));
}

// ---------------------------------------------------------------- answers

bool is_true(const json::Value* v) { return v && v->is_bool() && v->as_bool(); }

// Does the job of check_fields for answers, with a sentence that speaks of the response.
Checked<void> response_fields(const json::Object& r, Keys keys) {
  for (const auto& [k, v] : r)
    if (std::find(keys.begin(), keys.end(), k) == keys.end())
      return fail("'" + k + "' is not a field of a response to this card (it takes: " + joined_props(keys) + ")");
  return {};
}

Checked<json::Value> answer_choice(const json::Object& props, const json::Object& r) {
  std::vector<std::string> ids;
  // Stored props are read tolerantly: an option without a text id is passed over, and it then
  // cannot be chosen.
  if (const json::Value* o = props.find("options"); o && o->is_array())
    for (const auto& opt : o->as_array())
      if (const json::Value* id = opt.find("id"); id && id->is_string()) ids.push_back(id->as_string());
  json::Array chosen;
  if (const json::Value* sent = r.find("optionIds"); sent && !sent->is_null()) {
    const json::Array* a = sent->get_array();
    if (!a) return fail("optionIds must be a list");
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (!(*a)[i].is_string()) return fail("optionIds[" + std::to_string(i) + "] must be a string");
      const std::string& id = (*a)[i].as_string();
      if (std::find(ids.begin(), ids.end(), id) == ids.end())
        return fail("'" + id + "' is not an option of this card (options: " + text::join(ids) + ")");
      // Keeps the order in which the choices were sent and drops repeats. This comes before the
      // count below, so ["a","a"] is one choice and passes on a card that takes one.
      if (std::find(chosen.begin(), chosen.end(), (*a)[i]) == chosen.end()) chosen.push_back((*a)[i]);
    }
  }
  auto t = text_value(r.find("text"), "text", 20000, false);
  if (!t) return fail(t.error());
  // The limits on several choices and free text are tested before emptiness, so text sent to a
  // card without allowFree is told to choose an option, not that the answer is empty.
  if (chosen.size() > 1 && !is_true(props.find("multi"))) return fail("this card takes one choice, not several");
  if (*t && !is_true(props.find("allowFree")))
    return fail("this card did not ask for free text — choose one of its options");
  // Text alone is a full answer where allowFree is set; optionIds is then stored as an empty list.
  if (chosen.empty() && !*t) return fail("an answer needs a choice or some text");
  json::Object out;
  out.push_back("optionIds", std::move(chosen));
  put_text(out, "text", *t);
  return json::Value(std::move(out));
}

// Goes through the form's fields and not through the values sent, so the result follows the form's
// order. An optional value that is absent is left out, and the field's default is not put in its
// place.
Checked<json::Value> answer_form(const json::Object& props, const json::Object& r) {
  const json::Value* values = r.find("values");
  if (!values || values->is_null()) return fail("values is required");
  const json::Object* vals = values->get_object();
  if (!vals) return fail("values must be an object");
  // The two vectors are filled together, so one index serves both. The pointers lead into props,
  // which must stay alive and unchanged during the loop.
  std::vector<const json::Object*> fields;
  std::vector<std::string> names;
  if (const json::Value* f = props.find("fields"); f && f->is_array())
    for (const auto& x : f->as_array())
      if (const json::Object* fo = x.get_object())
        if (const json::Value* n = fo->find("name"); n && n->is_string()) {
          fields.push_back(fo);
          names.push_back(n->as_string());
        }
  // Unknown names are refused before the values are checked; the loop over the fields would
  // otherwise pass them by unnoticed.
  for (const auto& [k, v] : *vals)
    if (std::find(names.begin(), names.end(), k) == names.end())
      return fail("'values." + k + "' is not a field of this form (it has: " + text::join(names) + ")");
  json::Object out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const json::Object& f = *fields[i];
    const std::string R = "values." + names[i];
    const json::Value* tv = f.find("type");
    const std::string type = tv && tv->is_string() ? tv->as_string() : "";
    const bool required = is_true(f.find("required"));
    const json::Value* sent = vals->find(names[i]);
    if (sent && sent->is_null()) sent = nullptr;
    if (type == "toggle") {
      if (sent && !sent->is_bool()) return fail(R + " must be true or false");
      // A toggle always ends with a value. One that was not sent counts as false, so required has
      // no effect on it.
      out.push_back(names[i], sent ? *sent : json::Value(false));
    } else if (type == "number") {
      if (!sent) {
        if (required) return fail(R + " is required");
        continue;
      }
      auto n = number_value(sent, R);
      if (!n) return fail(n.error());
      const json::Value* min = f.find("min");
      const json::Value* max = f.find("max");
      // A stored bound that is not a number is ignored, so just the other bound applies.
      if (min && !min->is_number()) min = nullptr;
      if (max && !max->is_number()) max = nullptr;
      double a = 0, b = 0;
      if ((min && min->get_f64(a) && *n < a) || (max && max->get_f64(b) && *n > b))
        return fail(R + " " + range_phrase(min, max));
      out.push_back(names[i], *sent);
    } else if (type == "select") {
      if (sent && !sent->is_string()) return fail(R + " must be a string");
      // Blank text counts as no choice: an optional select is left out and a required one fails.
      // Trimming also matches the way the option values were stored.
      std::string t = sent ? std::string(text::trim(sent->as_string())) : std::string();
      if (t.empty()) {
        if (required) return fail(R + " is required");
        continue;
      }
      std::vector<std::string> allowed;
      if (const json::Value* o = f.find("options"); o && o->is_array())
        for (const auto& x : o->as_array())
          if (const json::Value* v = x.find("value"); v && v->is_string()) allowed.push_back(v->as_string());
      if (std::find(allowed.begin(), allowed.end(), t) == allowed.end())
        return fail(R + " is not one of: " + text::join(allowed));
      out.push_back(names[i], t);
    } else {
      // Blank text becomes "not sent" here. That also makes the two stars further down valid,
      // since text_value returns an empty result for null or blank input alone.
      if (sent && sent->is_string() && text::trim(sent->as_string()).empty()) sent = nullptr;
      if (!sent) {
        if (required) return fail(R + " is required");
        continue;
      }
      // Used when the field has no integer maxLength of its own.
      std::uint64_t max_len = 5000;
      if (const json::Value* m = f.find("maxLength"); m && m->is_integer()) m->get_u64(max_len);
      auto t = text_value(sent, R, max_len, false);
      if (!t) return fail(t.error());
      out.push_back(names[i], **t);
    }
  }
  return json::Value(json::Object{{"values", json::Value(std::move(out))}});
}

const json::Object& no_object() {
  // Static because a reference is returned; a plain local object would be gone by the time the
  // caller reads it.
  static const json::Object none;
  return none;
}

}  // namespace

// Written out apart from KINDS, which is_kind consults, so a new kind has to be added in both
// places.
std::string kinds_list() { return joined_props({"choice", "confirm", "form", "steps", "table", "markdown", "code", "diff", "files", "image"}); }

bool is_kind(std::string_view kind) { return std::find(KINDS.begin(), KINDS.end(), kind) != KINDS.end(); }

// The kinds named here take a real answer. check_response accepts nothing but {"ack":true} for the
// other known kinds.
bool asks(std::string_view kind) { return kind == "choice" || kind == "confirm" || kind == "form"; }

// The shared rule for text in cards and answers. Null, missing and blank are alike: an error when
// required, otherwise an empty result. The limit counts characters, not bytes, after trimming, and
// SIZE_MAX turns it off.
Checked<std::optional<std::string>> text_value(const json::Value* value, std::string_view path, std::size_t max,
                                               bool required, bool end_only) {
  const std::string p(path);
  if (!value || value->is_null()) {
    if (required) return fail(p + " is required");
    return std::optional<std::string>();
  }
  if (!value->is_string()) return fail(p + " must be a string");
  const std::string& s = value->as_string();
  // Uses the full trim even when end_only is set, so text made of whitespace alone counts as empty
  // there too.
  if (text::trim(s).empty()) {
    if (required) return fail(p + " must not be empty");
    return std::optional<std::string>();
  }
  std::string t(end_only ? text::trim_end(s) : text::trim(s));
  if (max != SIZE_MAX && text::char_count(t) > max)
    return fail(p + " may be at most " + std::to_string(max) + " characters");
  return std::optional<std::string>(std::move(t));
}

Checked<std::optional<std::string>> title_value(const json::Value& value) {
  return text_value(&value, "title", 200, false);
}

Checked<json::Value> check_props(std::string_view kind, const json::Value& props) {
  // Must stay ahead of the selection below, whose last branch takes whatever is left for an image.
  if (!is_kind(kind)) return fail("unknown card kind '" + std::string(kind) + "' (kinds: " + kinds_list() + ")");
  const json::Object* p = props.get_object();
  if (!p) return fail("props must be an object");
  Checked<json::Value> out = kind == "choice"     ? check_choice(*p)
                             : kind == "confirm"  ? check_confirm(*p)
                             : kind == "form"     ? check_form(*p)
                             : kind == "steps"    ? check_steps(*p)
                             : kind == "table"    ? check_table(*p)
                             : kind == "markdown" ? check_markdown(*p)
                             : kind == "code"     ? check_code(*p)
                             : kind == "diff"     ? check_diff(*p)
                             : kind == "files"    ? check_files(*p)
                                                  : check_image(*p);
  if (!out) return out;
  // Measures the normalized card as JSON bytes. The limits on single fields do not ensure this
  // one: twelve previews of 131072 characters pass one by one but add up to 1572864, which is
  // refused here.
  const std::size_t size = json::write(*out).size();
  if (size > 1200000)
    return fail("a card may hold at most 1200000 bytes once written out; this one is " + std::to_string(size));
  return out;
}

Checked<json::Value> check_response(std::string_view kind, const json::Value& props, const json::Value& response) {
  const json::Object* r = response.get_object();
  if (!r) return fail("response must be an object");
  // Props that are not an object are read as having no fields, so a choice then has no valid
  // options and a form no valid names.
  const json::Object& p = props.is_object() ? props.as_object() : no_object();
  if (kind == "form") {
    if (auto ok = response_fields(*r, {"values"}); !ok) return fail(ok.error());
    return answer_form(p, *r);
  }
  if (kind == "confirm") {
    if (auto ok = response_fields(*r, {"confirmed"}); !ok) return fail(ok.error());
    const json::Value* c = r->find("confirmed");
    if (!c || c->is_null()) return fail("confirmed is required");
    if (!c->is_bool()) return fail("confirmed must be true or false");
    return json::Value(json::Object{{"confirmed", c->as_bool()}});
  }
  if (kind == "choice") {
    if (auto ok = response_fields(*r, {"optionIds", "text"}); !ok) return fail(ok.error());
    return answer_choice(p, *r);
  }
  // The kinds that ask have returned by now, so what reaches this line is a kind that is merely
  // acknowledged or an unknown one.
  if (!is_kind(kind)) return fail("unknown card kind '" + std::string(kind) + "' (kinds: " + kinds_list() + ")");
  if (auto ok = response_fields(*r, {"ack"}); !ok) return fail(ok.error());
  const json::Value* a = r->find("ack");
  if (!a || a->is_null()) return fail("ack is required");
  // A false ack is refused, since the response has no other meaning than that the card was seen.
  if (!is_true(a)) return fail("ack must be true");
  return json::Value(json::Object{{"ack", true}});
}

// More lenient than check_choice: long labels, ids and details are cut instead of refused, unknown
// keys are ignored, and a member of the wrong type counts as absent. Too many items, a missing
// label, bad id characters and an unsuitable preview are still errors.
Checked<std::vector<questions::QOption>> parse_options(const json::Array& items) {
  if (items.size() > 12)
    return fail("a question may offer at most 12 options, got " + std::to_string(items.size()));
  std::vector<questions::QOption> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t n = i + 1;
    std::string id, label, detail, preview;
    bool has_id = false;
    if (items[i].is_string()) {
      label = items[i].as_string();
    } else if (const json::Object* o = items[i].get_object()) {
      // Copies a member when it is a string and reports whether it was, so a number given as an id
      // is treated like no id.
      auto take = [&](std::string_view key, std::string& into) {
        const json::Value* v = o->find(key);
        if (v && v->is_string()) {
          into = v->as_string();
          return true;
        }
        return false;
      };
      has_id = take("id", id);
      take("label", label);
      take("detail", detail);
      take("preview", preview);
    } else {
      return fail("option " + std::to_string(n) + " must be a string or {id?, label, detail?, preview?}");
    }
    questions::QOption q;
    q.label = std::string(text::truncate_chars(text::trim(label), 200));
    if (q.label.empty()) return fail("option " + std::to_string(n) + " needs a label");
    std::string cut = has_id ? std::string(text::truncate_chars(text::trim(id), 64)) : std::string();
    // Tested after trimming and cutting, so a blank id also falls back to the position: the second
    // option becomes "o2".
    q.id = cut.empty() ? "o" + std::to_string(n) : cut;
    if (!std::all_of(q.id.begin(), q.id.end(), id_char))
      return fail("option id '" + q.id + "' may only contain letters, digits, '_', '-' and '.'");
    if (std::any_of(out.begin(), out.end(), [&](const questions::QOption& e) { return e.id == q.id; }))
      q.id += "-" + std::to_string(n);
    std::string pv(text::trim(preview));
    if (!pv.empty()) {
      // This limit counts bytes, whereas the cuts on label, id and detail count characters.
      if (pv.size() > 262144) return fail("option '" + q.label + "': a preview may be at most 262144 bytes");
      if (!pv.starts_with("data:image/") && !pv.starts_with("<"))
        return fail("option '" + q.label +
                    "': a preview is a data:image/… URI or a small HTML snippet starting with '<' — never a URL");
      q.preview = pv;
    }
    std::string d(text::truncate_chars(text::trim(detail), 1000));
    if (!d.empty()) q.detail = d;
    out.push_back(std::move(q));
  }
  return out;
}

// Builds the one-line text of an answer from the stored props and value. It returns no errors:
// missing parts are skipped or shown by their id or name.
std::string answer_summary(std::string_view kind, const json::Value& props, const json::Value& value) {
  auto text_at = [](const json::Value& v, std::string_view key) -> const std::string* {
    const json::Value* m = v.find(key);
    return m ? m->get_string() : nullptr;
  };
  if (kind == "confirm") {
    // Shows the card's own label, so with cancelLabel "Not yet" a confirmed of false reads "Not
    // yet".
    const std::string* label = text_at(props, is_true(value.find("confirmed")) ? "confirmLabel" : "cancelLabel");
    return label ? *label : std::string();
  }
  if (kind == "choice") {
    std::string out;
    if (const json::Value* ids = value.find("optionIds"); ids && ids->is_array())
      for (const auto& id : ids->as_array()) {
        if (!id.is_string()) continue;
        // Starts with the id and is replaced by the label when the option is found, so an id that
        // is no longer among the options still shows.
        std::string shown = id.as_string();
        if (const json::Value* opts = props.find("options"); opts && opts->is_array())
          for (const auto& o : opts->as_array())
            if (const std::string* oid = text_at(o, "id"); oid && *oid == id.as_string()) {
              if (const std::string* l = text_at(o, "label")) shown = *l;
              break;
            }
        if (!out.empty()) out += ", ";
        out += shown;
      }
    // Free text follows the choices after a dash, as in "Yes, No — later"; without choices it
    // stands alone.
    if (const std::string* t = text_at(value, "text")) out = out.empty() ? *t : out + " — " + *t;
    return out;
  }
  if (kind == "form") {
    std::string out;
    const json::Value* values = value.find("values");
    if (const json::Value* fields = props.find("fields"); fields && fields->is_array() && values)
      for (const auto& f : fields->as_array()) {
        const std::string* name = text_at(f, "name");
        if (!name) continue;
        const json::Value* v = values->find(*name);
        // Fields left out of the answer are left out of the summary too.
        if (!v) continue;
        const std::string* label = text_at(f, "label");
        const std::string* type = text_at(f, "type");
        std::string shown;
        // A toggle reads as yes or no and a select by its option's label, so a form may give
        // "Port: 8080, Notify: yes".
        if (type && *type == "toggle" && v->is_bool()) {
          shown = v->as_bool() ? "yes" : "no";
        } else if (type && *type == "select" && v->is_string()) {
          shown = v->as_string();
          if (const json::Value* opts = f.find("options"); opts && opts->is_array())
            for (const auto& o : opts->as_array())
              if (const std::string* ov = text_at(o, "value"); ov && *ov == v->as_string()) {
                if (const std::string* l = text_at(o, "label")) shown = *l;
                break;
              }
        } else if (v->is_string()) {
          shown = v->as_string();
        } else {
          // Numbers arrive here and are written as JSON, as is any value whose type does not fit
          // its field.
          shown = json::write(*v);
        }
        if (!out.empty()) out += ", ";
        out += (label ? *label : *name) + ": " + shown;
      }
    return out;
  }
  return "seen";
}

}  // namespace rez::interactive_cards
