// rezdev families of the base helpers every program links.
//   rezdev text validate|lossy|count|trim|lower|nfc   (bytes on stdin)
//   rezdev time from-secs SECS | parse TEXT | now
//   rezdev paths key TEXT | same A B | simplify TEXT | dirs
//   rezdev json compact|pretty   (JSON text on stdin)
//   rezdev form names | read NAME   (the declared records; JSON text on stdin)
#include <charconv>
#include <cstdio>
#include <string>

#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;
namespace text = rez::text;

// Returns 0 so that a handler can end with `return print(...)`. Text answers come out as quoted
// JSON strings, which keeps line breaks and control characters visible.
int print(const json::Value& v) {
  std::printf("%s\n", json::write_pretty(v).c_str());
  return 0;
}

// The arguments start after the family name: `rezdev text trim` arrives as one argument with a[0]
// equal to "trim".
int run_text(const rezdev::Args& a) {
  if (a.size() != 1) return rezdev::fail("usage: rezdev text validate|lossy|count|trim|lower|nfc < BYTES");
  // Input is read before the operation is looked at, so an unknown name is refused only once stdin
  // has ended.
  const std::string in = rezdev::read_stdin();
  const std::string& op = a[0];
  if (op == "validate") {
    json::Object o;
    o.push_back("valid", text::valid_utf8(in));
    // The size is that of the raw input, taken before any decoding, so ill-formed bytes count as
    // they came.
    o.push_back("bytes", static_cast<std::uint64_t>(in.size()));
    return print(json::Value(std::move(o)));
  }
  if (op == "count") {
    json::Object o;
    o.push_back("chars", static_cast<std::uint64_t>(text::char_count(in)));
    o.push_back("bytes", static_cast<std::uint64_t>(in.size()));
    return print(json::Value(std::move(o)));
  }
  // The rest answer text; ill-formed input is decoded lossily first.
  if (op == "lossy") return print(json::Value(text::lossy_utf8(in)));
  // The copy into std::string happens within the same expression, while the decoded temporary is
  // still alive; a view into it kept past this statement would dangle.
  if (op == "trim") return print(json::Value(std::string(text::trim(text::lossy_utf8(in)))));
  if (op == "lower") return print(json::Value(text::to_lower(in)));
  if (op == "nfc") return print(json::Value(text::nfc(in)));
  return rezdev::fail("unknown text command '" + op + "'");
}

int run_time(const rezdev::Args& a) {
  if (a.size() == 1 && a[0] == "now") return print(json::Value(rez::time::now_rfc3339()));
  if (a.size() == 2 && a[0] == "from-secs") {
    std::uint64_t secs = 0;
    const char* end = a[1].data() + a[1].size();
    auto [p, ec] = std::from_chars(a[1].data(), end, secs);
    // Parsing stops at the first character that is not a digit, so the end check is what refuses
    // "12x", which would otherwise pass as 12. Empty text, a minus sign and values above the
    // 64-bit range are reported through ec.
    if (ec != std::errc() || p != end) return rezdev::fail("'" + a[1] + "' is not a count of seconds");
    return print(json::Value(rez::time::rfc3339_from_unix_secs(secs)));
  }
  if (a.size() == 2 && a[0] == "parse") {
    auto ms = rez::time::parse_rfc3339(a[1]);
    if (!ms) return rezdev::fail("'" + a[1] + "' is not an RFC 3339 UTC time");
    return print(json::Value(static_cast<long long>(*ms)));
  }
  // Also reached by a known operation with the wrong number of arguments, such as `parse` without
  // a text.
  return rezdev::fail("usage: rezdev time from-secs SECS | parse TEXT | now");
}

int run_paths(const rezdev::Args& a) {
  namespace p = rez::paths;
  if (a.size() == 2 && a[0] == "key") {
    json::Object o;
    // The first answer applies the Windows rules on any platform and the second those chosen by
    // kWindows, so the two can differ only where that constant is false.
    o.push_back("windows", p::normalize(a[1], true));
    o.push_back("native", p::normalize(a[1], p::kWindows));
    return print(json::Value(std::move(o)));
  }
  if (a.size() == 3 && a[0] == "same") {
    json::Object o;
    o.push_back("windows", p::same_path(a[1], a[2], true));
    o.push_back("native", p::same_path(a[1], a[2], p::kWindows));
    return print(json::Value(std::move(o)));
  }
  if (a.size() == 2 && a[0] == "simplify") return print(json::Value(p::simplify_verbatim(a[1])));
  if (a.size() == 1 && a[0] == "dirs") {
    json::Object o;
    o.push_back("home", p::home_dir().string());
    o.push_back("data", p::rez_data_dir().string());
    o.push_back("config", p::rez_config_dir().string());
    o.push_back("userTools", p::user_tools_dir().string());
    auto tools = p::tools_dir();
    // A missing tools directory is written as null, so the key is present either way.
    o.push_back("tools", tools ? json::Value(tools->string()) : json::Value(nullptr));
    return print(json::Value(std::move(o)));
  }
  return rezdev::fail("usage: rezdev paths key TEXT | same A B | simplify TEXT | dirs");
}

int run_json(const rezdev::Args& a) {
  // Checked before stdin is read, so a wrong operation fails without waiting for input. It also
  // means that anything other than "pretty" further down must be "compact".
  if (a.size() != 1 || (a[0] != "compact" && a[0] != "pretty"))
    return rezdev::fail("usage: rezdev json compact|pretty < JSON");
  auto v = json::parse(rezdev::read_stdin());
  if (!v) return rezdev::fail(v.error().text());
  std::printf("%s\n", (a[0] == "pretty" ? json::write_pretty(*v) : json::write(*v)).c_str());
  return 0;
}

}  // namespace

// The declared records: their names, one a line, or a JSON text read as
// one of them and written back compact (the reader's message on failure).
int run_form(const rezdev::Args& a) {
  if (a.size() == 1 && a[0] == "names") {
    for (const json::DeclaredRecord& r : json::declared_records())
      std::printf("%s\n", json::declared_name(r).c_str());
    return 0;
  }
  if (a.size() != 2 || a[0] != "read") return rezdev::fail("usage: rezdev form names | read NAME < JSON");
  // The name is resolved before stdin is read, so an unknown record is refused without waiting for
  // input.
  auto record = json::find_declared(a[1]);
  if (!record) return rezdev::fail(record.error().message);
  std::string out;
  // The same string carries both outcomes: the rewritten JSON when echo returns true, the message
  // when it returns false. It must not be printed as a result before the return value is checked.
  if (!record->echo(rezdev::read_stdin(), out)) return rezdev::fail(out);
  std::printf("%s\n", out.c_str());
  return 0;
}

// These objects tie each family name and its usage text to a handler. They have static storage, so
// they are built without a call from here, and a new family needs its own object as well as its
// function. The usage text repeats what the handler prints on misuse, so both need changing
// together.
static rezdev::Family text_family("text", "validate|lossy|count|trim|lower|nfc   (bytes on stdin)", &run_text);
static rezdev::Family time_family("time", "from-secs SECS | parse TEXT | now", &run_time);
static rezdev::Family paths_family("paths", "key TEXT | same A B | simplify TEXT | dirs", &run_paths);
static rezdev::Family json_family("json", "compact|pretty   (JSON text on stdin)", &run_json);
static rezdev::Family form_family("form", "names | read NAME   (JSON text on stdin)", &run_form);
