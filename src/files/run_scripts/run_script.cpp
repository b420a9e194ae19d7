/*
 * Turns run scripts and their run-file entries into JSON and back, resolves the folder a script
 * starts in, and quotes words for the POSIX, fish, PowerShell and cmd.exe shells. Each
 * json_record() builds its field table once, in a function-local static, and hands out a reference
 * that stays valid. An environment value has two JSON shapes, so it gets a hand-written Codec,
 * which must be declared before the tables that use it. The remaining helpers keep no state, apart
 * from the counter behind temporary file names.
 */
#include "files/run_scripts/run_script.hpp"

#include <unistd.h>

#include <atomic>
#include <set>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "store/digest/digest.hpp"

namespace rez::json {

// An environment value: a string, or the vault reference object written
// `$vault`, `service`, `scope` (left out when absent).
template <>
struct Codec<run_scripts::EnvValue> {
  static constexpr std::string_view expected = "a string or a vault reference";
  // A string is tried first, then the object form, which needs both `$vault` and `service` as
  // strings. For example `{"$vault":"DB","service":"api"}` gives value "DB", vault true, service
  // "api" and no scope.
  static bool from(ValueIn& in, const Value& v, run_scripts::EnvValue& out) {
    if (const std::string* s = v.get_string()) {
      out = run_scripts::EnvValue::literal(*s);
      return true;
    }
    const Value* name = v.find("$vault");
    const Value* service = v.find("service");
    if (!v.is_object() || !name || !name->is_string() || !service || !service->is_string())
      return in.fail_type(v, expected);
    out = run_scripts::EnvValue{name->as_string(), true, service->as_string(), std::nullopt};
    if (const Value* scope = v.find("scope"); scope && scope->is_string()) out.scope = scope->as_string();
    return true;
  }
  // The whole value is parsed first, since its shape decides which form it is. The local ValueIn
  // only satisfies from(); its error is dropped and the failure is reported on the text input
  // instead.
  static bool read(TextIn& in, run_scripts::EnvValue& out) {
    Value v;
    if (!in.value(v)) return false;
    ValueIn vin;
    if (from(vin, v, out)) return true;
    return in.fail_invalid_type(expected);
  }
  static bool read(ValueIn& in, const Value& v, run_scripts::EnvValue& out) { return from(in, v, out); }
  // The inverse of from(): a literal becomes a bare string, so its `service` and `scope` are not
  // written.
  static Value write(const run_scripts::EnvValue& e) {
    if (!e.vault) return Value(e.value);
    Object o;
    o.push_back("$vault", e.value);
    o.push_back("service", e.service);
    if (e.scope) o.push_back("scope", *e.scope);
    return Value(std::move(o));
  }
};

}  // namespace rez::json

namespace rez::run_scripts {

namespace fs = std::filesystem;

namespace {
bool is_false(const bool& b) { return !b; }
}  // namespace

const json::Record<AuthoredPreview>& AuthoredPreview::json_record() {
  using R = AuthoredPreview;
  static const auto r = json::record<R>("AuthoredPreview", json::field("url", &R::url).skip_if_empty(),
                                        json::field("port", &R::port).skip_if_empty(),
                                        json::field("path", &R::path).skip_if_empty());
  return r;
}

const json::Record<ScriptPreview>& ScriptPreview::json_record() {
  using R = ScriptPreview;
  static const auto r =
      json::record<R>("ScriptPreview", json::field("url", &R::url), json::field("source", &R::source));
  return r;
}

const json::Record<CustomEntry>& CustomEntry::json_record() {
  using R = CustomEntry;
  // `id` is the one field with neither a default nor a skip rule. The keys are camelCase where the
  // members are not, as in `packageManager`.
  static const auto r = json::record<R>(
      "CustomEntry", json::field("id", &R::id), json::field("label", &R::label).defaulted(),
      json::field("kind", &R::kind).defaulted(), json::field("cwd", &R::cwd).defaulted(),
      json::field("env", &R::env).defaulted().skip_if_empty(), json::field("summary", &R::summary).skip_if_empty(),
      json::field("packageManager", &R::package_manager).skip_if_empty(),
      json::field("install", &R::install).defaulted().skip_if(&is_false),
      json::field("before", &R::before).defaulted().skip_if_empty(), json::field("argv", &R::argv).skip_if_empty(),
      json::field("command", &R::command).skip_if_empty(), json::field("script", &R::script).skip_if_empty(),
      json::field("preview", &R::preview).skip_if_empty(),
      json::field("platforms", &R::platforms).defaulted().skip_if_empty(),
      json::field("toolchains", &R::toolchains).defaulted().skip_if_empty(),
      json::field("shell", &R::shell).skip_if_empty(), json::field("guarded", &R::guarded).defaulted().skip_if(&is_false));
  return r;
}

const json::Record<RunScript>& RunScript::json_record() {
  using R = RunScript;
  // `shell` and `editable` have no skip rule, so false is written out, while a false `guarded` is
  // left out.
  static const auto r = json::record<R>(
      "RunScript", json::field("id", &R::id), json::field("source", &R::source), json::field("path", &R::path),
      json::field("name", &R::name), json::field("label", &R::label), json::field("argv", &R::argv),
      json::field("kind", &R::kind), json::field("summary", &R::summary).skip_if_empty(),
      json::field("env", &R::env).defaulted().skip_if_empty(), json::field("shell", &R::shell).defaulted(),
      json::field("display", &R::display), json::field("packageManager", &R::package_manager).skip_if_empty(),
      json::field("entry", &R::entry).skip_if_empty(), json::field("editable", &R::editable).defaulted(),
      json::field("cwd", &R::cwd).skip_if_empty(), json::field("preview", &R::preview).skip_if_empty(),
      json::field("toolchains", &R::toolchains).defaulted().skip_if_empty(),
      json::field("unavailable", &R::unavailable).skip_if_empty(),
      json::field("guarded", &R::guarded).defaulted().skip_if(&is_false));
  return r;
}

const json::Record<CustomState>& CustomState::json_record() {
  using R = CustomState;
  static const auto r = json::record<R>("CustomState", json::field("path", &R::path),
                                        json::field("present", &R::present), json::field("error", &R::error),
                                        json::field("entries", &R::entries));
  return r;
}

const json::Record<PackageManagers>& PackageManagers::json_record() {
  using R = PackageManagers;
  static const auto r = json::record<R>("PackageManagers", json::field("detected", &R::detected),
                                        json::field("available", &R::available));
  return r;
}

json::Value to_json(const RunScript& s) { return json::to_value(s); }
json::Value to_json(const CustomEntry& e) { return json::to_value(e); }
json::Value to_json(const CustomState& s) { return json::to_value(s); }
json::Value to_json(const PackageManagers& p) { return json::to_value(p); }
// EnvValue has no record table, so this calls its codec directly.
json::Value to_json(const EnvValue& v) { return json::Codec<EnvValue>::write(v); }

fs::path folder_of(const RunScript& s, const fs::path& repository) {
  if (s.cwd) {
    const fs::path c(*s.cwd);
    // An absolute `cwd` is returned as it stands. A relative one is normalised as text only,
    // without resolving links: `/r` with `a/../b` gives `/r/b`.
    return c.is_absolute() ? c : (repository / c).lexically_normal();
  }
  // The root is returned unchanged because normalising `/r/.` would give `/r/`, with a trailing
  // slash.
  return s.path.empty() || s.path == "." ? repository : (repository / s.path).lexically_normal();
}

bool needs_run_tab(const RunScript& s) {
  // Looks at the authored entry's `shell` and `script`, not at the script's own `shell` flag; an
  // entry with just a `command` does not count.
  return (s.entry && (s.entry->shell || s.entry->script)) || !s.env.empty();
}

std::vector<std::string> env_names(const RunScript& s) {
  std::vector<std::string> out;
  for (const auto& [k, v] : s.env) out.push_back(k);
  return out;
}

// ---- quoting

std::string posix_quote(std::string_view w) {
  // An empty word must be quoted, or it would vanish from the command line.
  bool bare = !w.empty();
  for (char c : w) {
    // Explicit ASCII ranges do not depend on the locale, and bytes of multi-byte UTF-8 characters
    // fall outside them, so such words are quoted.
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("_./:=@%+-").find(c) != std::string_view::npos;
    if (!safe) bare = false;
  }
  return bare ? std::string(w) : text::single_quote(w);
}

std::string shell_join(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    // Testing `out` is enough to place the spaces, since even an empty first word adds its two
    // quotes.
    if (!out.empty()) out += ' ';
    out += posix_quote(a);
  }
  return out;
}

std::string fish_quote(std::string_view w) {
  std::string out = "'";
  for (char c : w) {
    // Inside fish single quotes a backslash can escape a backslash or a quote, so both are
    // escaped: `a\b'c` becomes `'a\\b\'c'`.
    if (c == '\\') out += "\\\\";
    else if (c == '\'') out += "\\'";
    else out += c;
  }
  return out + "'";
}

std::string pwsh_quote(std::string_view w) {
  std::string out = "'";
  for (std::size_t i = 0; i < w.size();) {
    // Decodes whole characters because the four typographic quotes take three bytes each in UTF-8.
    const auto d = text::decode_step(w.substr(i));
    // A step of length 0 still advances one byte, so the loop ends and that byte is copied.
    const std::size_t n = d.len ? d.len : 1;
    const std::string_view ch = w.substr(i, n);
    out += ch;
    if (d.cp == U'\'' || d.cp == U'\u2018' || d.cp == U'\u2019' || d.cp == U'\u201A' || d.cp == U'\u201B') out += ch;
    i += n;
  }
  return out + "'";
}

CmdQuote quote_for_cmd(std::string_view a) {
  // The explicit length 5 is needed because the set starts with a NUL, which would otherwise end
  // it at once. cmd.exe expands % even inside double quotes, so quoting cannot help there.
  if (a.find_first_of(std::string_view("\0\n\r\"%", 5)) != std::string_view::npos)
    return {std::nullopt, "the argument `" + std::string(a) +
                              "` cannot be passed to cmd.exe safely (a quote, a % or a line break in it); give the "
                              "script a `shell` (bash, pwsh) or write it as a `command`"};
  if (!a.empty() && a.find_first_of("\t &(),;<=>^|") == std::string_view::npos && !a.ends_with('\\'))
    return {std::string(a), std::nullopt};
  // Backslashes directly before a double quote are read as escapes by the usual Windows argument
  // rules, so the trailing ones are doubled: `C:\my dir\` becomes `"C:\my dir\\"`. Others need no
  // change, as words containing a quote were refused above.
  std::size_t slashes = 0;
  while (slashes < a.size() && a[a.size() - 1 - slashes] == '\\') ++slashes;
  return {"\"" + std::string(a) + std::string(slashes, '\\') + "\"", std::nullopt};
}

// ---- small shared helpers

std::string sha256_hex(std::string_view bytes) { return store::digest::sha256_hex(bytes); }

fs::path tmp_sibling_path(const fs::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  // The counter is shared by all paths and threads, so two calls in one process get different
  // numbers; the pid separates running processes. With pid 42 the first call for `run.json` gives
  // `run.json.42-0.tmp`. No file is created here.
  const std::uint64_t n = counter.fetch_add(1);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  return fs::path(path.string() + "." + std::to_string(pid) + "-" + std::to_string(n) + ".tmp");
}

std::optional<std::string> first_case_duplicate(const std::vector<std::string>& texts) {
  std::set<std::string> seen;
  for (const auto& t : texts)
    if (!seen.insert(text::to_lower(t)).second) return t;
  return std::nullopt;
}

}  // namespace rez::run_scripts

// Expanded at global scope, after the namespace closes, for the types that have a json_record();
// EnvValue is absent because it has its own Codec.
REZ_JSON_RECORD(rez::run_scripts::AuthoredPreview);
REZ_JSON_RECORD(rez::run_scripts::ScriptPreview);
REZ_JSON_RECORD(rez::run_scripts::CustomEntry);
REZ_JSON_RECORD(rez::run_scripts::RunScript);
REZ_JSON_RECORD(rez::run_scripts::CustomState);
REZ_JSON_RECORD(rez::run_scripts::PackageManagers);
