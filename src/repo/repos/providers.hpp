#pragma once
// The provider work behind /api/repos: which providers are connected, and
// each provider's listing, one repository, its commits and the removal of a
// saved connection. Every call blocks: the routes run them on the blocking
// pool. Failures are hosting::Error values, answered by error_answer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "repo/hosting/hosting.hpp"
#include "repo/repos/queries.hpp"

namespace rez::repos {

// {providers: [{id, label, connected, …}]} in provider order.
json::Value providers(const std::filesystem::path& root);

// {repos, cursor, hasMore, namespaces, truncated}.
std::expected<json::Value, hosting::Error> list(const std::filesystem::path& root, hosting::Provider p,
                                                const RepoListQuery& q);
// The same answer as JSON text (a GitHub page's is kept while the page and
// the checkouts it read are).
std::expected<std::string, hosting::Error> list_text(const std::filesystem::path& root, hosting::Provider p,
                                                     const RepoListQuery& q);
// One repository as a Repo.
std::expected<json::Value, hosting::Error> repo(const std::filesystem::path& root, hosting::Provider p,
                                                const RepoFileQuery& q);
// {commits: [{sha, short, subject, author, date, webUrl}]}.
std::expected<json::Value, hosting::Error> commits(hosting::Provider p, const RepoFileQuery& q);
// The new repository's Repo; the name and namespace are checked before any
// provider is asked.
std::expected<json::Value, hosting::Error> create(const std::filesystem::path& root, hosting::Provider p,
                                                  const CreateBody& body);
// The record of one repository by its id ("owner/name"), as the provider
// gives it.
std::expected<hosting::Repo, hosting::Error> fetch_record(const std::filesystem::path& root, hosting::Provider p,
                                                          std::string_view id);
// {path, ref, content, binary, truncated, size}: one file at the ref asked
// for, else at the repository's default branch.
std::expected<json::Value, hosting::Error> file(const std::filesystem::path& root, hosting::Provider p,
                                                const RepoFileQuery& q);
// {ref, path, entries}: one folder at the ref asked for, else at the
// repository's default branch.
std::expected<json::Value, hosting::Error> tree(const std::filesystem::path& root, hosting::Provider p,
                                                const RepoFileQuery& q);
// The artifacts host's and the Git server's status records, as GET
// /api/repos lists them and a saved connection answers.
json::Value artifacts_status();
json::Value forgejo_status();

// A GitHub repository row of the /api/github routes as a Repo.
hosting::Repo repo_from_github_json(const json::Value& row);
// A failed /api/github answer as the repositories API's failure.
hosting::Error github_error(std::uint16_t status, const std::string& error);

// The page a cursor names: an unsigned 32-bit decimal (one leading "+"),
// below 2 or unreadable gives 1.
std::uint32_t page_of(const std::optional<std::string>& cursor);

}  // namespace rez::repos
