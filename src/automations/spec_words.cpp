// An automation in words (its trigger, its action, one summary sentence)
// and a run's values resolved against the parameters it declares.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "automations/automation_spec.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"

namespace rez::automation_spec {

namespace {

// U+00B7, the middle dot, with a space on each side.
constexpr std::string_view kDot = " \u00b7 ";

// A member that is a JSON string, else the empty text.
std::string wrd_text(const json::Value* o, std::string_view k) {
  // A null object is accepted and reads like a missing member, so callers can pass the result of
  // an earlier find straight in.
  const json::Value* v = o ? o->find(k) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}
// Tells a string member that is present but empty from one that is absent or of another type;
// wrd_text returns the empty text for all three.
bool wrd_has(const json::Value* o, std::string_view k) {
  const json::Value* v = o ? o->find(k) : nullptr;
  return v && v->is_string();
}

std::string wrd_two(std::uint32_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::optional<std::uint32_t> wrd_step(std::string_view field) {
  if (!field.starts_with("*/")) return std::nullopt;
  return cron_number(field.substr(2));
}

// Picks the largest unit that divides the interval exactly, so nothing is rounded: 172800 seconds
// gives "every 2 days", 5400 gives "every 90 minutes" and 90 gives "every 90 seconds". Text that
// parse_interval does not accept is shown as written.
std::string wrd_interval(const std::string& every) {
  auto secs = parse_interval(every);
  if (!secs) return "every " + every;
  const std::uint64_t s = *secs;
  if (s % 86400 == 0) return every_n("day", s / 86400);
  if (s % 3600 == 0) return every_n("hour", s / 3600);
  if (s % 60 != 0) return every_n("second", s);
  return every_n("minute", s / 60);
}

}  // namespace

// The plural is a bare "s", so the unit must be a singular noun that takes one.
std::string every_n(std::string_view unit, std::uint64_t n) {
  if (n == 1) return "every " + std::string(unit);
  return "every " + std::to_string(n) + " " + std::string(unit) + "s";
}

// Turns a comma list into names in the order written: "1,3" gives "Monday, Wednesday". One piece
// that is not a number from 0 to 7 makes the whole list nullopt, which lets describe_cron fall
// back. Both 0 and 7 are Sunday.
std::optional<std::string> weekday_names(std::string_view field) {
  static constexpr std::string_view kNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                                "Thursday", "Friday", "Saturday", "Sunday"};
  std::string out;
  std::size_t start = 0;
  // The test is <= so that the piece after a trailing comma, or an empty field, still reaches
  // cron_number instead of being dropped. After the last piece, start is size + 1 and the loop
  // ends.
  while (start <= field.size()) {
    std::size_t comma = field.find(',', start);
    if (comma == std::string_view::npos) comma = field.size();
    const auto n = cron_number(field.substr(start, comma - start));
    if (!n || *n > 7) return std::nullopt;
    out += (out.empty() ? "" : ", ") + std::string(kNames[*n]);
    start = comma + 1;
  }
  return out;
}

std::string describe_cron(std::string_view cron) {
  const std::vector<std::string> f = split_fields(cron);
  const std::string fallback = "on cron " + std::string(cron);
  if (f.size() != 5) return fallback;
  const std::string &minute = f[0], &hour = f[1], &dom = f[2], &month = f[3], &dow = f[4];
  const bool rest_any = hour == "*" && dom == "*" && month == "*" && dow == "*";
  if (auto n = wrd_step(minute); n && rest_any) return every_n("minute", *n);
  if (minute == "*" && rest_any) return "every minute";
  const auto m = cron_number(minute);
  if (m && rest_any) return "every hour at :" + wrd_two(*m);
  if (auto n = wrd_step(hour); m && n && dom == "*" && month == "*" && dow == "*") {
    const std::string phrase = every_n("hour", *n);
    return *m == 0 ? phrase : phrase + " at :" + wrd_two(*m);
  }
  const auto h = cron_number(hour);
  // From here on the run has one clock time. An expression that limits both the day of the month
  // and the weekday matches no phrase below and ends in the fallback.
  if (m && h && month == "*") {
    const std::string at = wrd_two(*h) + ":" + wrd_two(*m);
    if (dom == "*" && dow == "*") return "every day at " + at;
    if (dom == "*" && dow == "1-5") return "on weekdays at " + at;
    // These are comparisons of the text as written. Another order such as "7,6" is not matched
    // here and goes on to weekday_names, which lists the two days.
    if (dom == "*" && (dow == "0,6" || dow == "6,0" || dow == "6,7")) return "on weekends at " + at;
    if (dom == "*")
      if (auto names = weekday_names(dow)) return "every " + *names + " at " + at;
    if (dow == "*")
      if (auto d = cron_number(dom)) return "on day " + std::to_string(*d) + " of every month at " + at;
  }
  return fallback;
}

std::string describe_trigger(const json::Value& doc) {
  // May be null. The kind is then empty, no branch matches, and so the branches below can use t
  // without a check.
  const json::Value* t = doc.find("trigger");
  const std::string kind = wrd_text(t, "kind");
  if (kind == "manual") {
    const json::Value* ps = doc.find("params");
    const std::size_t n = ps && ps->is_array() ? ps->as_array().size() : 0;
    if (n == 0) return "manual";
    return "manual" + std::string(kDot) + std::to_string(n) + (n == 1 ? " parameter" : " parameters");
  }
  if (kind == "schedule") {
    if (wrd_has(t, "cron")) return describe_cron(wrd_text(t, "cron"));
    if (wrd_has(t, "every")) return wrd_interval(wrd_text(t, "every"));
    if (wrd_has(t, "at")) {
      std::string at = wrd_text(t, "at");
      // Puts a space between the date and the time of an ISO-style stamp; a zone suffix stays as
      // written.
      for (char& c : at)
        if (c == 'T') c = ' ';
      return "once, " + at;
    }
    return "on a schedule";
  }
  if (kind == "git") {
    std::vector<std::string> events;
    if (const json::Value* ev = t->find("events"); ev && ev->is_array())
      for (const auto& e : ev->as_array())
        if (e.is_string()) events.push_back(e.as_string());
    // A missing branch counts as "*", which the phrases below leave out.
    const std::string branch = wrd_has(t, "branch") ? wrd_text(t, "branch") : "*";
    const std::string remote = wrd_text(t, "remote") == "origin" ? " on origin" : "";
    // For a lone tag event the branch text is the tag's name, and the remote is not mentioned.
    // Other events are joined: push and merge with branch main on origin give "on push or merge to
    // main on origin".
    if (events.size() == 1 && events[0] == "tag") return branch == "*" ? "on a new tag" : "on a new tag named " + branch;
    const std::string joined = text::join(events, " or ");
    return branch == "*" ? "on " + joined + remote : "on " + joined + " to " + branch + remote;
  }
  if (kind == "event") {
    const std::string source = wrd_text(t, "source"), entity = wrd_text(t, "entity");
    const bool has_entity = wrd_has(t, "entity");
    if (source == "artifacts") return has_entity ? "on a push to " + entity + " on Ruz Irazuzaru" : "on a push to Ruz Irazuzaru";
    if (!has_entity) return "on a " + source + " event";
    return "when " + entity + " change (" + source + ")";
  }
  if (kind == "log") {
    const std::string level = wrd_has(t, "level") ? wrd_text(t, "level") : "error";
    const json::Value* s = t->find("source");
    const std::string type = wrd_text(s, "type");
    std::string name;
    // A file source without a path does not stop here; it reaches the last case and is named by
    // its type, with its id if it has one.
    if (type == "file" && wrd_has(s, "path")) name = wrd_text(s, "path");
    else if (type == "rez-log") name = "REZ's log";
    else name = wrd_has(s, "id") ? type + " " + wrd_text(s, "id") : type;
    return "on " + level + " in " + name;
  }
  if (kind == "webhook") return "webhook";
  // An unknown kind is returned as it stands, and a missing one as the empty text, which describe
  // checks for.
  return kind;
}

std::string describe_action(const json::Value& doc) {
  const json::Value* a = doc.find("action");
  const std::string kind = wrd_text(a, "kind");
  // Missing, not a string and empty all count as not given.
  const auto non_empty = [&](std::string_view k) { return !wrd_text(a, k).empty(); };
  if (kind == "n8n") {
    const std::string mode = wrd_text(a, "mode"), wf = wrd_text(a, "workflowId");
    if (mode == "deactivate") return "deactivate n8n workflow " + wf;
    if (mode == "activate") return "activate n8n workflow " + wf;
    // Any other mode, a missing one included, reads as a run.
    return "run n8n workflow " + wf;
  }
  if (kind == "loop") return "run the " + wrd_text(a, "template") + " loop";
  if (kind == "agent") {
    // A schedule takes precedence: when one is set, the role and the prompt are not mentioned.
    if (non_empty("schedule"))
      return "wake " + (non_empty("agent") ? wrd_text(a, "agent") : std::string("an agent")) + "'s schedule " +
             wrd_text(a, "schedule");
    const std::string prompt = wrd_text(a, "prompt");
    // Counted in characters, not bytes. A prompt of exactly 60 is shown whole, without the
    // ellipsis.
    const bool long_one = text::char_count(prompt) > 60;
    return "ask " + (non_empty("role") ? wrd_text(a, "role") : std::string("an agent")) + ": " +
           std::string(text::truncate_chars(prompt, 60)) + (long_one ? "\u2026" : "");
  }
  if (kind == "script") return non_empty("check") ? "run the check " + wrd_text(a, "check") : "run the script " + wrd_text(a, "script");
  if (kind == "workflow")
    return non_empty("workflowId") ? "run workflow " + wrd_text(a, "workflowId") + " again"
                                   : "start a " + wrd_text(a, "template") + " workflow";
  return kind;
}

// Builds the sentence from trigger, action and optional project, for example "Every day at 09:00,
// run the check lint in shop."
std::string describe(const json::Value& doc) {
  std::string trigger = describe_trigger(doc);
  if (!trigger.empty()) {
    // Takes the whole first UTF-8 character, which may be several bytes, so that upper-casing does
    // not split it.
    const text::Decoded first = text::decode_step(trigger);
    trigger = text::to_upper(trigger.substr(0, first.len)) + trigger.substr(first.len);
  }
  const json::Value* scope = doc.find("scope");
  const json::Value* project = scope ? scope->find("project") : nullptr;
  const std::string place = project && project->is_string() ? " in " + project->as_string() : "";
  return trigger + ", " + describe_action(doc) + place + ".";
}

namespace {

// Tries a 64-bit integer first and a double second, so "5" stays an integer while "5.0" and "1e3"
// become doubles. An integer too large for 64 bits also ends up as a double. Surrounding space is
// ignored, and text that is not entirely a number gives nullopt.
std::optional<json::Value> wrd_number(const std::string& given) {
  const std::string t(text::trim(given));
  if (t.empty()) return std::nullopt;
  std::string_view digits = t;
  // std::from_chars accepts a leading minus but not a plus, so one plus is removed first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t i = 0;
  // Without the sign test, "+-5" would lose its plus and be read as -5.
  if (!digits.empty() && digits[0] != '+' && !(t[0] == '+' && digits[0] == '-')) {
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
    // The whole text must be consumed; otherwise "1.5" would be taken as 1.
    if (ec == std::errc() && p == digits.data() + digits.size()) return json::Value(i);
  }
  // A finite decimal floating-point number: digits, a point, an exponent.
  std::size_t k = 0;
  // The scan checks the form before std::strtod sees the text, because strtod also accepts "inf",
  // "nan" and hexadecimal.
  const auto at_digit = [&] { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
  // Counts digits on both sides of the point, so ".5" and "5." pass and a lone "." does not.
  std::size_t mantissa = 0;
  while (at_digit()) ++k, ++mantissa;
  if (k < t.size() && t[k] == '.') {
    ++k;
    while (at_digit()) ++k, ++mantissa;
  }
  if (mantissa == 0) return std::nullopt;
  if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
    ++k;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
    if (!at_digit()) return std::nullopt;
    while (at_digit()) ++k;
  }
  if (k != t.size()) return std::nullopt;
  const double d = std::strtod(t.c_str(), nullptr);
  // A well-formed number can still overflow: "1e999" becomes infinity and is refused.
  if (!std::isfinite(d)) return std::nullopt;
  return json::Value(d);
}

}  // namespace

// Checks the given values against the declarations and gathers all problems before returning, so
// the caller can report them together. On success the values stand in declaration order, converted
// to their declared types.
Result<json::Value, Problems> resolve_params(const json::Value& declared, const json::OrderedMap<json::Value>& given) {
  Problems out;
  // Runs parallel to names, index for index. The pointers lead into declared, which must stay
  // unchanged while they are used. Entries without a string name are in neither list, so a value
  // given for one is reported as unknown.
  std::vector<const json::Value*> params;
  std::vector<std::string> names;
  if (const json::Array* list = declared.get_array())
    for (const auto& p : *list)
      if (const json::Value* n = p.find("name"); n && n->is_string()) {
        params.push_back(&p);
        names.push_back(n->as_string());
      }
  const std::string takes = names.empty() ? "it takes none" : "it takes " + text::join(names, ", ");
  for (const auto& [name, _] : given)
    if (std::find(names.begin(), names.end(), name) == names.end())
      out.push_back({"params." + name, "this automation has no parameter \"" + name + "\" (" + takes + ")"});
  json::Object values;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const json::Value& p = *params[i];
    const std::string path = "params." + names[i];
    const std::string type = wrd_text(&p, "type");
    std::vector<std::string> options;
    if (const json::Value* os = p.find("options"); os && os->is_array())
      for (const auto& o : os->as_array())
        if (o.is_string()) options.push_back(o.as_string());
    const std::string one_of = "one of " + text::join(options, ", ");
    const json::Value* v = given.find(names[i]);
    // An explicit null counts as not given. The default then goes through the same checks and
    // conversions as a given value, so a number's default of "5" becomes 5.
    if (!v || v->is_null()) v = p.find("default");
    if (!v || v->is_null()) {
      const json::Value* req = p.find("required");
      if (req && req->is_bool() && req->as_bool()) {
        const std::string what = type == "number" ? "number" : type == "bool" ? "true or false" : type == "choice" ? one_of : "text";
        out.push_back({path, "required: give a " + what});
      }
      // An optional parameter with neither value nor default gets no key in the result, not a
      // null.
      continue;
    }
    // Each branch below sets either fit or why, and the end of the loop relies on that to store a
    // value or report a problem.
    std::optional<json::Value> fit;
    std::string why;
    if (type == "number") {
      if (v->is_number()) fit = *v;
      else if (v->is_string()) {
        fit = wrd_number(v->as_string());
        if (!fit) why = "a number, got \"" + v->as_string() + "\"";
      } else why = "a number";
    } else if (type == "bool") {
      if (v->is_bool()) fit = *v;
      else if (v->is_string() && text::ascii_iequals(v->as_string(), "true")) fit = json::Value(true);
      else if (v->is_string() && text::ascii_iequals(v->as_string(), "false")) fit = json::Value(false);
      else why = "true or false";
    } else if (type == "choice") {
      // The match is exact, case included, unlike the true and false texts above.
      if (v->is_string() && std::find(options.begin(), options.end(), v->as_string()) != options.end()) fit = *v;
      else why = one_of;
    } else {
      // Text is also the rule for a missing or unknown type. Booleans and numbers are turned into
      // their written form; the NUL and length limits apply to strings, and exactly 2000
      // characters still pass.
      if (v->is_string()) {
        if (v->as_string().find('\0') != std::string::npos) why = "text without a NUL character";
        else if (text::char_count(v->as_string()) > 2000) why = "text of at most 2000 characters";
        else fit = *v;
      } else if (v->is_bool()) fit = json::Value(std::string(v->as_bool() ? "true" : "false"));
      else if (v->is_number()) fit = json::Value(json::write(*v));
      else why = "a text";
    }
    if (fit) values.push_back(names[i], std::move(*fit));
    else out.push_back({path, why});
  }
  // One problem is enough to discard all the values; there is no partial result.
  if (!out.empty()) return std::unexpected(std::move(out));
  return json::Value(std::move(values));
}

// Keeps the order of the problems and gives the empty text when there are none.
std::string join_semicolon(const Problems& problems) {
  std::string out;
  for (const auto& p : problems) out += (out.empty() ? "" : "; ") + problem_text(p);
  return out;
}

}  // namespace rez::automation_spec
