#pragma once
// References to vault secrets inside agent configuration: "vault:<path>"
// as a whole value, or "${vault:<path>}" pieces inside a text. A reference
// is parsed and checked, named by the environment variable that will carry
// its secret to the agent, and rewritten into "${NAME:-}"; no secret is
// read here.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::vault_refs {

struct VaultRef {
  std::string path;  // without a leading "rez/"
  std::string field = "value";
  bool operator==(const VaultRef&) const = default;
};

// The scopes by first segment ("global", "projects", "machine", "test",
// compared exactly) and the segments a path of each has at least.
struct Scope {
  std::string_view name;
  std::size_t min_segments;
};
std::optional<Scope> scope_of(std::string_view path);

// Not empty, not "." or "..", no "/" and no control character.
bool valid_segment(std::string_view segment);

// The text after "vault:".
Result<VaultRef> parse(std::string_view reference);
// "REZ_VAULT_" and the path (and "_" and the field unless it is "value"),
// letters upper-cased, digits kept, everything else "_".
std::string env_name(const VaultRef& r);
// "vault:<path>", or "vault:<path>#<field>".
std::string display(const VaultRef& r);

using NameMap = std::map<std::string, VaultRef>;
// The reference's name, refused when the map holds it for another one.
Result<std::string> register_ref(NameMap& names, const VaultRef& r);
// The value with every reference rewritten to "${NAME:-}", each registered.
Result<std::string> expand(std::string_view value, NameMap& names);
// Every reference of one MCP server's header and environment values.
Result<NameMap> collect_server(std::string_view server, const std::map<std::string, std::string>& headers,
                               const std::map<std::string, std::string>& env);
// The header and environment values of one configured MCP server.
struct ServerValues {
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> env;
};
// The references of the servers selected for a seat, in the order named,
// in one map; a name not configured is passed over. Two servers whose
// references come under one variable are refused with "<server>: <ref>
// and <ref> both map to ${NAME} — rename one of the entries".
Result<NameMap> collect_for_servers(const std::map<std::string, ServerValues>& servers,
                                    const std::vector<std::string>& selected);

}  // namespace rez::vault_refs

namespace rez::vault_refs {

// One reference's value from the vault: none when the vault has no such
// entry (or the entry no such field); an error when the vault cannot be
// read.
using ValueReader = std::function<Result<std::optional<std::string>>(const VaultRef&)>;

// The local vault file's reader: global/<service>/<name> is the machine-wide
// entry, projects/<id>/<service>/<name> the project's; an entry holds one
// value, its field "value". A value read is remembered so that logs hide it.
Result<std::optional<std::string>> read_local(const VaultRef& r);

// The values of the references an agent's MCP servers name, by the
// variable that hands each to its server. `refs` maps each variable to its
// reference as the server wrote it ("${vault:<path>}", or "vault:<path>").
// The first reference the vault does not hold ends it with "<name> does not
// exist in the vault (or has no '<field>' field)"; a malformed one with its
// sentence.
Result<std::map<std::string, std::string>> resolve_for_servers(const std::map<std::string, std::string>& refs,
                                                               const ValueReader& read = read_local);

// What an agent's launch gets of the references it declares: the values by
// variable, and a problem text for each that could not be given.
struct AgentValues {
  std::map<std::string, std::string> env;
  std::vector<std::string> problems;
};
// The declared references, each by its variable, read from the active back
// end for the agent's project (optional). Never fails: a reference into
// another project, one the local file cannot hold, a missing entry or a
// vault that cannot be read leaves its variable out and says why. Each
// value read is remembered so that logs hide it; only its reference is
// logged.
AgentValues resolve_values(const NameMap& refs, const std::optional<std::string>& project);
// The same for references as a configuration wrote them, each by its
// variable ("${vault:<path>}" or "vault:<path>"); a malformed one is a
// problem with its sentence.
AgentValues resolve_written(const std::map<std::string, std::string>& refs, const std::optional<std::string>& project);

}  // namespace rez::vault_refs
