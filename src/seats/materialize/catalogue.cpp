// The program's own MCP catalogue: the document it carries and the loader
// that holds every entry to the bundled rules.
#include <algorithm>

#include "seats/materialize/materialize.hpp"
#include "project/mcp/mcp.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"

namespace rez::materialize {

// Counts both kinds of slash on every platform, so a command such as "bin\tool" is no bare name on
// Linux either.
bool has_path_separator(std::string_view text) { return text.find_first_of("/\\") != std::string_view::npos; }

// Goes through the text by code point, not by byte, so white space outside ASCII is found as well.
bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = text::decode_step(text.substr(i));
    if (d.valid && text::is_whitespace(d.cp)) return true;
    // Moves on by at least one byte: a decoded length of zero would otherwise keep the loop in
    // place for ever.
    i += d.len ? d.len : 1;
  }
  return false;
}

namespace {

constexpr std::string_view kShippedCatalogueText = R"json({
  "$comment": "MCP servers REZ ships besides its own compiled-in server. Each starts on this machine with the user's rights, so the loader holds every entry to fixed rules: a reserved id, a fixed command and arguments, environment values that only reference allowed names (never a token, key, secret or vault entry), a program that resolves on REZ's own PATH, and an http endpoint only on https or loopback. '@tools/' at the start of an argument stands for the folder of REZ's installed tools.",
  "servers": [
    {
      "id": "dart",
      "transport": "stdio",
      "command": "dart",
      "args": ["mcp-server"],
      "requires": "dart",
      "minVersion": "3.9.0"
    },
    {
      "id": "convex",
      "transport": "stdio",
      "command": "node",
      "args": ["@tools/convex-mcp.mjs", "--env-file", ".env.local", "--disable-tools", "envGet,envSet,envRemove"],
      "requires": "node"
    },
    {
      "id": "graphify",
      "transport": "stdio",
      "command": "node",
      "args": ["@tools/graphify-mcp.mjs"],
      "env": {"REZ_PROJECT": "${REZ_PROJECT}", "HOME": "${HOME}"},
      "requires": "node"
    },
    {
      "id": "supabase-local",
      "transport": "http",
      "url": "http://127.0.0.1:54321/mcp?read_only=true"
    }
  ]
}
)json";

// A key that is not listed turns the whole entry down instead of being ignored. "headers" is
// absent, so an entry with headers already fails at this check.
constexpr std::string_view kAllowedKeys[] = {"id", "transport", "command", "args", "env", "url", "requires", "minVersion"};
// Applies to the variable a value refers to, not to the name it is given: {"MY_DIR": "${HOME}"}
// passes because HOME is listed.
constexpr std::string_view kEnvAllowlist[] = {"REZ_API",      "REZ_PROJECT",      "HOME",     "LANG",
                                              "FLUTTER_ROOT", "ANDROID_HOME",     "ANDROID_SDK_ROOT", "JAVA_HOME"};

template <std::size_t N>
bool catalogue_one_of(std::string_view w, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), w) != std::end(list);
}

// Digits are allowed in the name an entry sets but not in the one it refers to: "DIR2" passes with
// digits true and fails with false. Empty text fails either way, and the check on references below
// relies on that.
bool catalogue_env_name(std::string_view name, bool digits) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return (c >= 'A' && c <= 'Z') || c == '_' || (digits && c >= '0' && c <= '9'); });
}

// Looks for the opening of a reference only, so an unclosed "${" counts too.
bool catalogue_templated(std::string_view s) {
  return s.find("${") != std::string_view::npos || s.find("$(") != std::string_view::npos;
}

// The entry's problem, or none when it may be offered.
std::optional<std::string> catalogue_entry_problem(const json::Value& e, ServerDef& out) {
  // Checks run in order and the first problem is returned. `out` is assigned only at the very end,
  // so a refused entry leaves it as it was.
  if (!e.is_object()) return "an entry must be an object";
  const json::Value* idv = e.find("id");
  // A missing id and one that is not a string both become empty text, which validate_server_id
  // then judges.
  const std::string id = idv && idv->is_string() ? idv->as_string() : std::string();
  if (auto st = mcp::validate_server_id(id); !st) return st.error().message;
  if (id == "rez") return "'" + id + "' is the compiled-in server and cannot be a bundled id";
  const auto reserved = reserved_ids();
  if (std::find(reserved.begin(), reserved.end(), id) == reserved.end())
    return "'" + id + "' is not in RESERVED_IDS: a bundled id must be reserved so no later source can take it";
  for (const auto& [key, _] : e.as_object())
    if (!catalogue_one_of(key, kAllowedKeys)) return "'" + id + "' has an unknown key '" + key + "'";
  const json::Value* tv = e.find("transport");
  if (!tv || !tv->is_string()) return "'" + id + "' must name its transport";
  const std::string& transport = tv->as_string();
  // With the transport held to these three, the last branch below can take anything other than
  // stdio as http or sse.
  if (transport != "stdio" && transport != "http" && transport != "sse")
    return "'" + id + "' has transport '" + transport + "'";
  auto read = json::from_value<ServerDef>(e);
  if (!read) return "'" + id + "': " + read.error().text();
  ServerDef d = std::move(*read);
  std::string allow;
  for (auto a : kEnvAllowlist) allow += (allow.empty() ? "" : ", ") + std::string(a);
  for (const auto& [name, value] : d.env) {  // byte order
    std::optional<std::string> bad;
    // Takes the name out of the reference: "${HOME}" has 7 characters, so 4 are taken from
    // position 2, giving "HOME". A plain value such as "abc", or "${}" with its 3 characters,
    // gives empty text and is refused below as not being a reference.
    const std::string ref = value.size() > 3 && value.starts_with("${") && value.ends_with("}")
                                ? value.substr(2, value.size() - 3)
                                : std::string();
    // One chain, so a variable reports a single problem, the most basic first. The form of the
    // reference is settled before its name is looked up, which keeps a literal value from being
    // reported as merely missing from the allowlist.
    if (!catalogue_env_name(name, true))
      bad = "env key '" + name + "' is not an upper-case variable name";
    else if (names_a_secret(name))
      bad = "env key '" + name + "' names a token, key or secret";
    else if (!catalogue_env_name(ref, false))
      bad = "env '" + name + "' must be a ${NAME} reference, never a value";
    else if (names_a_secret(ref))
      bad = "env '" + name + "' references " + ref + ", which names a token, key, secret or the vault";
    else if (!catalogue_one_of(ref, kEnvAllowlist))
      bad = "env '" + name + "' references " + ref + ", which is not on the allowlist (" + allow + ")";
    if (bad) return "'" + id + "': " + *bad;
  }
  // env is left out here because its values must be references; they were checked in the loop
  // above.
  bool templated = (d.command && catalogue_templated(*d.command)) || (d.url && catalogue_templated(*d.url));
  for (const auto& a : d.args) templated = templated || catalogue_templated(a);
  if (templated) return "'" + id + "': `command`, `args` and `url` are fixed text: no ${NAME} reference outside `env`";
  if (d.transport == "stdio") {
    if (!d.command) return "'" + id + "' is stdio and has no command";
    const std::string& c = *d.command;
    if (c.empty() || has_path_separator(c) || has_white_space(c))
      return "'" + id + "': command '" + c + "' must be a bare program name, resolved on REZ's own PATH";
    if (!d.requires_program || *d.requires_program != c)
      return "'" + id + "': `requires` must name the command ('" + c + "'), so the program checked is the program run";
    if (d.url || !d.headers.empty()) return "'" + id + "' is stdio and carries a url or headers";
  } else {
    if (d.command || !d.args.empty() || !d.env.empty() || d.requires_program)
      return "'" + id + "' is " + d.transport + " and carries a command, args, env or requires";
    const std::string url = d.url.value_or("");
    if (!url.starts_with("https://") && !url.starts_with("http://127.0.0.1:") && !url.starts_with("http://localhost:"))
      return "'" + id + "': url '" + url + "' must be https or a loopback address";
  }
  // Set here and not read from the entry; "source" is not an allowed key, so an entry cannot claim
  // another origin.
  d.source = "bundled";
  d.unavailable.reset();
  out = std::move(d);
  return std::nullopt;
}

}  // namespace

std::string_view shipped_catalogue_text() { return kShippedCatalogueText; }

// The words count anywhere in the name, so "MONKEY" is refused for its KEY: too strict rather than
// too lax. The comparison is case-sensitive, which is enough for the callers above since they let
// only upper-case names get this far.
bool names_a_secret(std::string_view name) {
  return name == "REZ_API_TOKEN" || name.starts_with("REZ_VAULT_") || name.find("TOKEN") != std::string_view::npos ||
         name.find("KEY") != std::string_view::npos || name.find("SECRET") != std::string_view::npos;
}

// A bad entry costs only itself: it becomes a warning and the rest are still read. Text that does
// not parse gives one warning and no servers, while a document without a "servers" array gives an
// empty list and no warning.
McpServerList parse_builtin_catalogue(std::string_view text) {
  McpServerList out;
  auto doc = json::parse(text);
  if (!doc) {
    out.warnings.push_back("mcp-catalog.json: " + doc.error().text());
    return out;
  }
  const json::Value* servers = doc->is_object() ? doc->find("servers") : nullptr;
  if (!servers || !servers->is_array()) return out;
  for (const auto& e : servers->as_array()) {
    ServerDef d;
    if (auto problem = catalogue_entry_problem(e, d)) {
      out.warnings.push_back("mcp-catalog.json: " + *problem);
      continue;
    }
    // The first entry with an id wins. Only accepted entries are compared, so a refused one does
    // not block a later, valid entry with the same id.
    const bool twice = std::any_of(out.servers.begin(), out.servers.end(), [&](const ServerDef& h) { return h.id == d.id; });
    if (twice)
      out.warnings.push_back("mcp-catalog.json: '" + d.id + "' appears twice");
    else
      out.servers.push_back(std::move(d));
  }
  return out;
}

}  // namespace rez::materialize
