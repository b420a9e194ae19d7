// rezdev families over the store's text formats: yaml, record, names, hlc, rank.
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>

#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "rezdev/rezdev.hpp"
#include "store/text/hlc.hpp"
#include "store/text/names.hpp"
#include "store/text/rank.hpp"
#include "store/text/record.hpp"
#include "store/text/yaml.hpp"

namespace {

using rez::json::Value;
namespace yaml = rez::store::yaml;
namespace record = rez::store::record;
namespace hlc = rez::store::hlc;
namespace rank = rez::store::rank;

// Overload for values: one line of compact JSON. Passing a std::string instead picks the overload
// below, which prints the text as it stands, so a string meant as JSON has to be wrapped in a
// Value first.
int print_text(const Value& v) {
  std::string out = yaml::compact_json(v);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// Adds no line feed, so the output is byte for byte what render produced. The length is passed
// along, so a NUL byte does not cut the text short.
int print_text(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

// A JSON object from standard input, or the reader's sentence.
rez::Result<rez::json::Object> read_json_object() {
  auto v = rez::json::parse(rezdev::read_stdin());
  if (!v) return rez::fail(v.error().text());
  if (!v->is_object()) return rez::fail("expected a JSON object on standard input");
  // The object is moved out of the local result, which is not used again.
  return std::move(v->as_object());
}

// Both commands need exactly one argument; anything else ends in the usage line. "render" turns a
// JSON object into YAML, and "parse" does the reverse.
int run_yaml(const rezdev::Args& args) {
  if (args.size() == 1 && args[0] == "render") {
    auto m = read_json_object();
    if (!m) return rezdev::fail(m.error().message);
    return print_text(yaml::render(*m));
  }
  if (args.size() == 1 && args[0] == "parse") {
    auto m = yaml::parse(rezdev::read_stdin());
    if (!m) return rezdev::fail(m.error().to_string());
    return print_text(Value(std::move(*m)));
  }
  return rezdev::fail("usage: rezdev yaml parse|render (text on stdin)");
}

int run_record(const rezdev::Args& args) {
  if (args.size() == 1 && args[0] == "parse") {
    auto r = record::parse(rezdev::read_stdin());
    if (!r) return rezdev::fail(r.error().to_string());
    rez::json::Object out;
    out.push_back("fields", Value(std::move(r->fields)));
    out.push_back("body", Value(std::move(r->body)));
    return print_text(Value(std::move(out)));
  }
  if (!args.empty() && args[0] == "render" && args.size() <= 2) {
    // {"fields": {...}, "body": "...", "keys": [...]}; PATH gives the key order of its records.
    auto in = read_json_object();
    if (!in) return rezdev::fail(in.error().message);
    // A missing "fields" or "body" leaves that part of the record empty; one of the wrong type is
    // refused.
    record::RecordFile r;
    if (const Value* f = in->find("fields")) {
      if (!f->is_object()) return rezdev::fail("\"fields\" must be an object");
      r.fields = f->as_object();
    }
    if (const Value* b = in->find("body")) {
      if (!b->is_string()) return rezdev::fail("\"body\" must be a string");
      r.body = b->as_string();
    }
    std::vector<std::string> keys;
    // The keys of PATH go in first and those from the input are appended, so the input adds to the
    // path's order and does not replace it.
    if (args.size() == 2) {
      for (std::string_view k : record::key_order_for_path(args[1])) keys.emplace_back(k);
    }
    if (const Value* k = in->find("keys")) {
      if (!k->is_array()) return rezdev::fail("\"keys\" must be a list of strings");
      for (const Value& item : k->as_array()) {
        // One item that is not a string refuses the whole request, before anything is printed.
        if (!item.is_string()) return rezdev::fail("\"keys\" must be a list of strings");
        keys.push_back(item.as_string());
      }
    }
    return print_text(record::render(r, keys));
  }
  return rezdev::fail("usage: rezdev record parse|render [PATH] (file text or JSON on stdin)");
}

// Prints a JSON object whose shape depends on the first argument: slug and id give only "valid",
// while path adds the record name and the key order.
int run_names(const rezdev::Args& args) {
  if (args.size() != 2) return rezdev::fail("usage: rezdev names slug|id|path TEXT");
  const std::string& what = args[0];
  const std::string& text = args[1];
  rez::json::Object out;
  if (what == "slug") {
    out.push_back("valid", rez::store::is_valid_slug(text));
  } else if (what == "id") {
    out.push_back("valid", rez::store::is_valid_id(text));
  } else if (what == "path") {
    out.push_back("valid", rez::store::is_safe_rel_path(text));
    std::string_view name = text;
    // Only the part after the last slash is a file name; "records/notes/a.md" is looked up as
    // "a.md". A text without a slash is used whole.
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
    if (auto rf = rez::store::layout::parse_record_file_name(name)) {
      rez::json::Object r;
      r.push_back("id", rf->id);
      r.push_back("ext", rf->ext);
      out.push_back("record", Value(std::move(r)));
    } else {
      // An explicit null, so the "record" key is present whether or not the name matches.
      out.push_back("record", Value());
    }
    rez::json::Array keys;
    // Looked up whatever "valid" says; a path of unknown shape gives an empty list.
    for (std::string_view k : record::key_order_for_path(text)) keys.emplace_back(k);
    out.push_back("keyOrder", Value(std::move(keys)));
  } else {
    return rezdev::fail("usage: rezdev names slug|id|path TEXT");
  }
  return print_text(Value(std::move(out)));
}

int run_hlc(const rezdev::Args& args) {
  if (!args.empty() && args[0] == "tick" && args.size() <= 3) {
    // rezdev hlc tick [DEVICE [LAST-STAMP]]
    hlc::Hlc clock(args.size() >= 2 ? args[1] : "00000000");
    // The earlier stamp has to be fed in before the tick, so that the clock has seen it when the
    // new stamp is made.
    if (args.size() == 3) hlc::observe(clock, args[2]);
    std::string stamp = hlc::tick(clock);
    rez::json::Object out;
    out.push_back("stamp", stamp);
    return print_text(Value(std::move(out)));
  }
  if (args.size() == 2 && args[0] == "parse") {
    auto s = hlc::parse(args[1]);
    if (!s) return rezdev::fail("'" + args[1] + "' is not a hybrid clock stamp");
    rez::json::Object out;
    out.push_back("wall", s->wall);
    out.push_back("counter", static_cast<unsigned>(s->counter));
    out.push_back("device", s->device);
    out.push_back("stamp", s->to_string());
    return print_text(Value(std::move(out)));
  }
  return rezdev::fail("usage: rezdev hlc tick [DEVICE [OBSERVED]] | hlc parse TEXT");
}

// Turns "-" or an empty argument into an open end. The view points into the argument, so the
// argument must outlive the rank call it is passed to.
std::optional<std::string_view> neighbour(const std::string& s) {
  if (s.empty() || s == "-") return std::nullopt;
  return std::string_view(s);
}

int run_rank(const rezdev::Args& args) {
  if (args.size() < 3 || args.size() > 4 || args[0] != "between") {
    return rezdev::fail("usage: rezdev rank between A B [N]   (\"-\" for no neighbour)");
  }
  if (args.size() == 3) {
    // One rank: printed as a JSON string.
    auto key = rank::key_between(neighbour(args[1]), neighbour(args[2]));
    if (!key) return rezdev::fail(key.error().message);
    // Wrapped in a Value so that the key is printed as a quoted JSON string with a line feed, not
    // as bare text.
    return print_text(Value(std::move(*key)));
  }
  std::size_t n = 0;
  auto [p, ec] = std::from_chars(args[3].data(), args[3].data() + args[3].size(), n);
  // The whole argument has to be digits: "3x" stops before the end, and "-1" fails because an
  // unsigned target takes no sign.
  if (ec != std::errc() || p != args[3].data() + args[3].size()) return rezdev::fail("N must be a count");
  auto keys = rank::n_keys_between(neighbour(args[1]), neighbour(args[2]), n);
  if (!keys) return rezdev::fail(keys.error().message);
  rez::json::Array out;
  for (auto& k : *keys) out.emplace_back(std::move(k));
  return print_text(Value(std::move(out)));
}

// Each object hands a family's name, usage text and run function to rezdev::Family when it is
// constructed; nothing else here refers to it, so a new family needs its own object.
static rezdev::Family yaml_family("yaml", "parse|render   (document or JSON object on stdin)", &run_yaml);
static rezdev::Family record_family("record", "parse|render [PATH]   (file text or JSON on stdin)", &run_record);
static rezdev::Family names_family("names", "slug|id|path TEXT", &run_names);
static rezdev::Family hlc_family("hlc", "tick [DEVICE [OBSERVED]] | parse TEXT", &run_hlc);
static rezdev::Family rank_family("rank", "between A|- B|- [N]   (one rank as a string, N ranks as a list)", &run_rank);

}  // namespace
