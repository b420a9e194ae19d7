/*
 * Judges MCP server ids and URLs, and builds the single hosted Supabase URL that a project
 * reference may have. Both the URL comparison and the host test rest on url_host, so they agree on
 * what a host is. Checking a listed entry goes from id to reference to rebuilt URL and compares;
 * handing one out goes the same way but asks the project's bindings instead. Nothing is kept
 * between calls, and a failed check comes back as a sentence for the reader.
 */
#include "project/mcp/mcp.hpp"

#include <algorithm>
#include <string>

#include "base/text/text.hpp"
#include "v2/project_records/records.hpp"
#include "repo/targets_file/file.hpp"

namespace rez::mcp {

namespace {

// Scheme and host lower-cased, the scheme's default port dropped, the rest
// as written; none when the text is not scheme://host...
std::optional<std::string> normalised_url_mcp(std::string_view url) {
  // A host is only found after a non-empty scheme and "://", so the find below cannot miss.
  const auto host = url_host(url);
  if (!host) return std::nullopt;
  const auto sep = url.find("://");
  const std::string scheme = text::to_lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  std::string_view userinfo;
  // The userinfo is kept with its '@', so a URL carrying credentials never equals the hosted form,
  // which has none.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at + 1);
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  // A colon starts a port only after the closing bracket: "[::1]" has no port, "[::1]:443" has
  // 443.
  const auto close = authority.rfind(']');
  if (const auto colon = authority.rfind(':');
      colon != std::string_view::npos && (close == std::string_view::npos || colon > close))
    port = authority.substr(colon + 1);
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port = {};
  std::string out = scheme + "://" + std::string(userinfo) + *host;
  if (!port.empty()) out += ":" + std::string(port);
  out += tail;
  return out;
}

}  // namespace

Status validate_server_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 64;
  for (std::size_t i = 0; ok && i < id.size(); ++i) {
    const char c = id[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // '-' and '_' are refused in first place: "a-1" passes, "-a1" does not.
    ok = alnum || (i > 0 && (c == '-' || c == '_'));
  }
  if (ok) return {};
  return fail("'" + std::string(id) +
              "' is not a usable MCP server id. Lowercase letters, digits, '-' and '_', starting with a letter or "
              "digit, up to 64 characters.");
}

std::optional<std::string> url_host(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  // An IPv6 host has colons of its own, so it ends at its bracket and not at the first colon.
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  std::string h = text::to_lower(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  // Tested after the dots are gone, so a host of dots alone counts as none.
  if (h.empty() || h == "[]") return std::nullopt;
  return h;
}

bool is_project_ref(std::string_view s) {
  // The empty case needs its own test, since all_of is true for an empty range.
  if (s.empty() || s.size() > 40) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool is_supabase_host_url(std::string_view url) {
  const auto h = url_host(url);
  return h && *h == kSupabaseMcpHost;
}

std::string hosted_supabase_url(std::string_view project_ref) {
  // The reference goes in unescaped; both callers here run is_project_ref first, whose characters
  // need no escaping.
  return "https://" + std::string(kSupabaseMcpHost) + "/mcp?project_ref=" + std::string(project_ref) +
         "&read_only=true&features=docs,database,debugging,development";
}

Result<std::string> check_hosted_supabase_entry(std::string_view id, const std::optional<std::string>& url,
                                                const std::map<std::string, std::string>& headers,
                                                const std::filesystem::path& person_list) {
  const std::string sid(id);
  if (id.rfind(kHostedSupabasePrefix, 0) != 0)
    return std::unexpected(to_error("'" + sid + "' points at " + std::string(kSupabaseMcpHost) +
                                    ", and a hosted Supabase entry is named " + std::string(kHostedSupabasePrefix) +
                                    "<project_ref>"));
  // The bare prefix leaves an empty reference, which the next test refuses.
  const std::string ref(id.substr(kHostedSupabasePrefix.size()));
  if (!is_project_ref(ref))
    return std::unexpected(to_error(
        "'" + sid + "': the project reference in a hosted Supabase id is lowercase letters, digits and '-', up to 40 "
                    "characters"));
  const std::string want = hosted_supabase_url(ref);
  const auto have = url ? normalised_url_mcp(*url) : std::nullopt;
  // `want` is already in normalised form, so only the entry's URL is converted. A missing or
  // unreadable URL fails here too, as does any header at all.
  if (have && *have == want && headers.empty()) return ref;
  return std::unexpected(to_error("'" + sid + "': a hosted Supabase entry is exactly " + want +
                                  " (project-scoped and read-only, no header); a wider one is a server you add "
                                  "yourself in " +
                                  person_list.string()));
}

Result<std::string> hosted_supabase_url_for_project(std::string_view id,
                                                    std::span<const project::ProjectBinding> bindings) {
  // An id without the prefix becomes an empty reference, so one refusal covers both a wrong prefix
  // and a bad reference.
  const std::string_view ref =
      id.rfind(kHostedSupabasePrefix, 0) == 0 ? id.substr(kHostedSupabasePrefix.size()) : std::string_view{};
  if (!is_project_ref(ref))
    return std::unexpected(to_error("'" + std::string(id) + "' is not a hosted Supabase entry REZ wrote"));
  // One binding must meet every condition by itself. A binding with no recorded environment never
  // matches, and that test has to stand before the dereference.
  for (const auto& b : bindings)
    if (b.id == "supabase" && b.mode == "cloud" && b.project_ref == ref && b.environment &&
        !targets::is_production_name(*b.environment))
      return hosted_supabase_url(ref);
  return std::unexpected(to_error("this project is not connected to the Supabase project " + std::string(ref) +
                                  ": a hosted entry is handed only to the project whose recorded cloud environment "
                                  "it was written for (never `prod`)"));
}

}  // namespace rez::mcp
