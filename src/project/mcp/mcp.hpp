#pragma once
// MCP server ids as projects and seats name them, and the hosted Supabase
// entries the program writes itself for a connected cloud environment.
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::project {
struct ProjectBinding;
}

namespace rez::mcp {

// 1 to 64 characters of a-z, 0-9, '-' and '_', the first a letter or digit;
// else "'<id>' is not a usable MCP server id. ...".
Status validate_server_id(std::string_view id);

// The URL's host, lower-cased, without trailing dots (an IPv6 host keeps
// its brackets); none when the text has no scheme and host.
std::optional<std::string> url_host(std::string_view url);
// 1 to 40 of a-z, 0-9 and '-': a Supabase project reference.
bool is_project_ref(std::string_view s);

// The host of Supabase's hosted MCP endpoint, and the id prefix of the
// entries that point at it.
inline constexpr std::string_view kSupabaseMcpHost = "mcp.supabase.com";
inline constexpr std::string_view kHostedSupabasePrefix = "supabase-cloud-";

// Whether the URL's host is exactly the hosted Supabase MCP host.
bool is_supabase_host_url(std::string_view url);
// The one form of a hosted entry: project-scoped, read-only, the docs,
// database, debugging and development tools.
std::string hosted_supabase_url(std::string_view project_ref);

// Accepts only the entry the program would write itself: the id
// "supabase-cloud-<ref>", the hosted URL of that reference (compared after
// normalising scheme, host and default port) and no header. The project
// reference, or the sentence; `person_list` is the person's own MCP servers
// file, where a wider entry belongs.
Result<std::string> check_hosted_supabase_entry(std::string_view id, const std::optional<std::string>& url,
                                                const std::map<std::string, std::string>& headers,
                                                const std::filesystem::path& person_list);

// The hosted URL a project's agents get for the entry `id`: only when one
// of the project's bindings is Supabase in cloud mode for that reference,
// in a recorded environment that is not production; else the sentence.
Result<std::string> hosted_supabase_url_for_project(std::string_view id,
                                                    std::span<const project::ProjectBinding> bindings);

}  // namespace rez::mcp
