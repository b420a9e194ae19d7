/*
 * Builds the service catalogue and answers lookups in it. JSON text goes through the record
 * descriptions into ServiceEntry values; load_catalogue starts from the built-in list, checks each
 * override entry and lays it over that list, turning failures into warnings. catalogue and
 * find_entry load again on each call, so an edit to the override file shows at the next call and
 * nothing needs a lock on a kept list. The small text readers at the end serve services that keep
 * their settings in an env file.
 */
#include "project/services/services.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/json_file/json_file.hpp"
#include "base/paths/paths.hpp"

namespace rez::services {

namespace {

// Named arrays, because a string literal cannot be a template argument while a constant array of
// static storage can.
constexpr char kLifecycleName[] = "Lifecycle";
constexpr char kKindKey[] = "kind";
using LifecycleCodec = json::OptionalCodec<Lifecycle,
                                           json::Tagged<kLifecycleName, kKindKey, BuiltinLifecycle, ComposeLifecycle,
                                                        CommandLifecycle>>;

// The built-in list, in the override file's form.
constexpr std::string_view kBuiltinCatalogue = R"json([
  {"id":"penpot","name":"Penpot","description":"Self-hosted design tool — sketch mockups here, then hand them to Planning.","icon":"palette","port":9001,"browseUri":"http://localhost:9001","docs":"https://help.penpot.app/technical-guide/","lifecycle":{"kind":"builtin","arm":"penpot"}},
  {"id":"supabase","name":"Supabase","description":"Self-hosted Postgres + Auth + Storage + Studio, via the Supabase CLI.","icon":"database","port":54323,"browseUri":"http://127.0.0.1:54323","docs":"https://supabase.com/docs/guides/local-development","lifecycle":{"kind":"builtin","arm":"supabase"}},
  {"id":"n8n","name":"Automations (n8n)","description":"The workflow engine behind Settings » Automations — this workbench's own managed n8n.","icon":"workflow","port":5678,"browseUri":"http://127.0.0.1:5678","docs":"https://docs.n8n.io/","requiresDocker":false,"lifecycle":{"kind":"builtin","arm":"n8n"}},
  {"id":"convex","name":"Convex","description":"Self-hosted Convex — reactive database, functions and auth, with its own dashboard.","icon":"zap","port":3210,"browseUri":"http://127.0.0.1:6791","docs":"https://docs.convex.dev/self-hosting","lifecycle":{"kind":"builtin","arm":"convex"}},
  {"id":"dodezidov","name":"Agent memory (Dodezidov)","description":"First-party agent memory — banks, semantic recall, reflect/synthesis over every project's decisions and history.","icon":"brain","port":18888,"browseUri":"http://127.0.0.1:19999","docs":"http://127.0.0.1:19999/docs","lifecycle":{"kind":"builtin","arm":"dodezidov"}},
  {"id":"db-studio","name":"Database studio","description":"Supabase Studio + postgres-meta, standalone, pointed at REZ's own Postgres — a table/SQL editor for the database this app already runs.","icon":"table","port":54380,"browseUri":"http://127.0.0.1:54380/project/default/editor?schema=rez","docs":"https://supabase.com/docs/guides/self-hosting","lifecycle":{"kind":"builtin","arm":"db_studio"}}
])json";

// True for an empty string as well. The range '\t' to '\r' covers tab, line feed, vertical tab,
// form feed and carriage return, whatever the locale.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

bool id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

std::string joined_arms() {
  std::string out;
  for (auto a : kArms) {
    if (!out.empty()) out += ", ";
    out += a;
  }
  return out;
}

// Replaces the whole entry and merges no fields: an override of "convex" that leaves out its port
// ends up with no port, not with 3210. The position in the list is kept.
void put_entry(std::vector<ServiceEntry>& list, ServiceEntry e) {
  auto at = std::find_if(list.begin(), list.end(), [&](const ServiceEntry& x) { return x.id == e.id; });
  if (at != list.end())
    *at = std::move(e);
  else
    list.push_back(std::move(e));
}

}  // namespace

const json::Record<BuiltinLifecycle>& BuiltinLifecycle::json_record() {
  static const auto r =
      json::record<BuiltinLifecycle>("Lifecycle::Builtin", json::field("arm", &BuiltinLifecycle::arm));
  return r;
}

const json::Record<ComposeLifecycle>& ComposeLifecycle::json_record() {
  using S = ComposeLifecycle;
  static const auto r = json::record<S>("Lifecycle::Compose", json::field("file", &S::file),
                                        json::field("project", &S::project).defaulted());
  return r;
}

// Only "start" must be present. The other lists may be left out but may not be null, while "cwd"
// is an optional and accepts null too.
const json::Record<CommandLifecycle>& CommandLifecycle::json_record() {
  using S = CommandLifecycle;
  static const auto r = json::record<S>("Lifecycle::Command", json::field("start", &S::start),
                                        json::field("stop", &S::stop).defaulted(),
                                        json::field("install", &S::install).defaulted(),
                                        json::field("logs", &S::logs).defaulted(),
                                        json::field("cwd", &S::cwd).defaulted());
  return r;
}

// The builtin flag is not a field here, so a file cannot set it; load_catalogue decides it from
// where the entry came from. A missing "requiresDocker" reads as true, and a missing "lifecycle"
// gives an entry that is listed but not managed.
const json::Record<ServiceEntry>& ServiceEntry::json_record() {
  using S = ServiceEntry;
  static const auto r = json::record<S>(
      "ServiceEntry", json::field("id", &S::id), json::field("name", &S::name),
      json::field("description", &S::description), json::field("icon", &S::icon),
      json::field("port", &S::port).defaulted(), json::field("browseUri", &S::browse_uri).defaulted(),
      json::field("docs", &S::docs).defaulted(), json::field("requiresDocker", &S::requires_docker).defaults_to(true),
      json::field<LifecycleCodec>("lifecycle", &S::lifecycle).defaulted());
  return r;
}

std::filesystem::path override_path() {
  if (auto p = env::raw("REZ_SERVICES_CATALOG")) return *p;
  return paths::rez_config_dir() / "services-catalog.json";
}

// All or nothing: one entry of the wrong shape fails the whole array. Rules about the content of a
// well-formed entry belong to check_entry, which refuses entries one by one.
Result<std::vector<ServiceEntry>> parse_catalogue(std::string_view text) {
  auto got = json::read<std::vector<ServiceEntry>>(text);
  if (!got) return fail(got.error().message);
  return std::move(*got);
}

// Returns the first failed rule only, so an entry with several faults gives one warning. The id
// comes first because the later sentences quote it.
std::optional<std::string> check_entry(const ServiceEntry& e) {
  const std::string q = "'" + e.id + "'";
  // The empty test must come before e.id[0], and all_of would accept an empty id since it is true
  // for an empty range.
  if (e.id.empty() || e.id.size() > 64 || e.id[0] == '-' || !std::all_of(e.id.begin(), e.id.end(), id_char))
    return q + " is not a usable service id — lowercase letters, digits, '-' only";
  if (blank(e.name)) return q + " has no name";
  if (blank(e.description)) return q + " has no description";
  if (blank(e.icon)) return q + " has no icon";
  if (e.browse_uri && !e.browse_uri->starts_with("http://") && !e.browse_uri->starts_with("https://"))
    return q + " has a browseUri that is not http(s): " + *e.browse_uri;
  if (!e.lifecycle) return std::nullopt;
  // The chain tries two of the three alternatives, so std::get at its end can only meet a command
  // lifecycle. A fourth alternative in the variant needs its own branch before that, or std::get
  // would throw on it.
  if (const auto* b = std::get_if<BuiltinLifecycle>(&*e.lifecycle)) {
    if (std::find(std::begin(kArms), std::end(kArms), b->arm) == std::end(kArms))
      return q + " names builtin lifecycle arm '" + b->arm + "', which this build does not have — arms: " +
             joined_arms();
  } else if (const auto* c = std::get_if<ComposeLifecycle>(&*e.lifecycle)) {
    if (blank(c->file)) return q + " has a compose lifecycle with no file";
  } else if (std::get<CommandLifecycle>(*e.lifecycle).start.empty()) {
    return q + " has a command lifecycle with no start argv";
  }
  return std::nullopt;
}

// Never fails as a whole: whatever cannot be read becomes a warning, and the entries gathered so
// far are still returned.
LoadedCatalogue load_catalogue() {
  LoadedCatalogue out;
  if (auto built = parse_catalogue(kBuiltinCatalogue)) {
    out.entries = std::move(*built);
    for (auto& e : out.entries) e.builtin = true;
  } else {
    out.warnings.push_back("services-catalog.json (bundled): " + built.error().message);
  }
  const std::filesystem::path path = override_path();
  const std::string shown = path.string();
  auto text = json_file::read_text(path);
  if (!text) {
    out.warnings.push_back(shown + ": " + text.error());
    return out;
  }
  // No override file is a normal state: the read succeeds but holds no text, so the built-in list
  // is returned without a warning.
  if (!*text) return out;
  auto mine = parse_catalogue(**text);
  if (!mine) {
    out.warnings.push_back(shown + ": " + mine.error().message);
    return out;
  }
  // Entries are applied in file order, so when an id occurs twice in the file the later valid one
  // wins, in the place the first one took.
  for (auto& e : *mine) {
    if (auto why = check_entry(e)) {
      out.warnings.push_back(shown + ": " + *why);
      continue;
    }
    // An override of a built-in id counts as the person's own entry from here on.
    e.builtin = false;
    put_entry(out.entries, std::move(e));
  }
  return out;
}

std::vector<std::string> catalogue() {
  std::vector<std::string> ids;
  for (auto& e : load_catalogue().entries) ids.push_back(std::move(e.id));
  return ids;
}

// Collects the ids it passes while searching, so the failure can list them without a second pass.
// Moving the entry out is fine because the loaded list is local to this call.
Result<ServiceEntry> find_entry(std::string_view id) {
  auto loaded = load_catalogue();
  std::string known;
  for (auto& e : loaded.entries) {
    if (e.id == id) return std::move(e);
    if (!known.empty()) known += ", ";
    known += e.id;
  }
  return fail("no such service: '" + std::string(id) + "' — known services are " + (known.empty() ? "(none)" : known));
}

// The first line with the key decides: if its value is empty the answer is none, even when a later
// line gives one.
std::optional<std::string> env_file_value(std::string_view text, std::string_view key) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return v;
  };
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Steps to the next line before any continue, so a skipped line cannot stall the loop. A last
    // line without '\n' leaves the text empty, which ends it.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::size_t eq = line.find('=');
    // A line such as "# c" has no '=' and is skipped; "#KEY=1" has the key "#KEY", so it does not
    // match "KEY".
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != key) continue;
    const std::string_view v = trim(line.substr(eq + 1));
    if (v.empty()) return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

// "+29999" gives 29999, while "70000", "-1" and "80 " give none. "0" gives 0, so a caller that
// needs a usable port must test for zero itself, as dodezidov_ports does.
std::optional<std::uint16_t> port_text(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
  // Five digits are at most 99999, so std::stoul below cannot overflow and throw. Leading zeros
  // count towards the length: "000080" is refused.
  if (t.size() > 5) return std::nullopt;
  const unsigned long v = std::stoul(std::string(t));
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Asks override_path for the file, so the sentence names the place that a lifecycle would be read
// from now.
std::string not_managed_error(std::string_view id) {
  return "'" + std::string(id) +
         "' is not managed by REZ — it has no lifecycle in the service catalog, so REZ only knows where it lives. "
         "Start and stop it yourself, or give it a `lifecycle` in " +
         override_path().string();
}

}  // namespace rez::services

REZ_JSON_RECORD(rez::services::ServiceEntry);
