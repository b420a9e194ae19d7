#pragma once
// What the repository hosts share: the three providers and their names,
// the repository record every provider fills, and the failure every
// provider operation answers with.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::hosting {

// In this order everywhere (GET /api/repos lists them so).
enum class Provider : std::uint8_t { GitHub = 0, Artifacts = 1, Forgejo = 2 };
inline constexpr Provider kProviders[] = {Provider::GitHub, Provider::Artifacts, Provider::Forgejo};
// "github", "artifacts", "forgejo": the path segment and the `provider`
// member.
std::string_view segment(Provider p);
// "GitHub", "Ruz Irazuzaru", "Git server".
std::string_view label(Provider p);
// The segment matched exactly; none for any other text.
std::optional<Provider> provider_of(std::string_view segment);
// "unknown provider '<segment>' — one of github, artifacts, forgejo".
std::string unknown_provider_text(std::string_view segment);

// The folder on this machine that already holds a repository.
struct LocalCheckout {
  std::optional<std::string> project_id;  // left out when the folder is no project's
  std::string path;
  static const json::Record<LocalCheckout>& json_record();
};

// One repository as every provider reports it; an absent value is written
// as null.
struct Repo {
  std::string provider;
  std::string id;
  std::string name;
  std::string namespace_;
  std::optional<std::string> description;
  bool private_ = false;
  std::optional<std::string> default_branch;
  std::optional<std::string> updated_at;
  std::optional<std::string> pushed_at;
  std::optional<std::string> web_url;
  std::string clone_url;
  std::optional<std::string> ssh_url;
  bool read_only = false;
  bool fork = false;
  bool archived = false;
  bool empty = false;
  std::optional<std::uint64_t> stars;
  std::optional<std::string> language;
  std::optional<std::uint64_t> size_kb;
  std::optional<LocalCheckout> local;
  static const json::Record<Repo>& json_record();
};

// Why a provider operation failed; the kind decides the answer.
enum class ErrorKind : std::uint8_t { NotConnected, NotFound, Dependency, Upstream, BadRequest, TokenRefused, Exists };
struct Error {
  ErrorKind kind = ErrorKind::Upstream;
  std::string sentence;                 // all kinds but NotConnected
  Provider provider = Provider::GitHub;  // NotConnected
};
Error not_connected(Provider p);
// The message itself, or "<label> is not connected".
std::string not_connected_text(const Error& e);
// 412, 404, 424, 502, 400, 424, 409.
std::uint16_t status_of(const Error& e);
// {error} or, not connected, {error, provider, hint}; `redact` is applied to
// the sentence (the vault's known values).
json::Value error_body(const Error& e, std::string (*redact)(std::string_view) = nullptr);

// git's rules for a branch, tag or commit name (check-ref-format, one
// level allowed), at most 255 bytes: no "..", "//", "@{", control
// characters, space, ~ ^ : ? * [ # % or backslash; not "@", not beginning
// with "-" or "/", not ending with "/", "." or ".lock" in any part, no part
// beginning with ".".
bool is_valid_ref_name(std::string_view ref);
// "'<ref>' is not a branch, tag or commit name".
std::string bad_ref_text(std::string_view ref);

// A repository name: 1 to 100 of A-Z a-z 0-9 - . _, not "." nor "..".
bool is_repository_name(std::string_view name);
struct RepoId {
  std::string owner;
  std::string name;
};
// "owner/name" exactly as given; BadRequest "'<id>' is not a repository id
// — expected owner/name".
std::expected<RepoId, Error> parse_repository_id(std::string_view id);
// Trimmed, outer "/" removed; BadRequest "that path is not inside the
// repository" for a "." or ".." part, a NUL or a backslash.
std::expected<std::string, Error> repository_path(std::string_view path);

// The commit, branch and folder rows of the browsing routes.
struct CommitRow {
  std::string sha;
  std::string short_sha;
  std::string subject;
  std::string author;
  std::string date;
  std::optional<std::string> web_url;
  static const json::Record<CommitRow>& json_record();
};
struct BranchRow {
  std::string name;
  std::string sha;
  bool is_default = false;
  std::optional<bool> protected_;
  static const json::Record<BranchRow>& json_record();
};
struct EntryRow {
  std::string name;
  std::string path;
  std::string kind;  // "dir", "file", "symlink", "submodule"
  std::optional<std::uint64_t> size;
  static const json::Record<EntryRow>& json_record();
};
// Folders first, then by lower-cased name; equal ones keep their order.
void sort_entries(std::vector<EntryRow>& rows);

// One file at a ref as the file route answers it.
struct RepoFile {
  std::string path;
  std::string ref;
  std::optional<std::string> content;  // none: binary, or not sent
  bool binary = false;
  bool truncated = false;
  std::optional<std::uint64_t> size;
  static const json::Record<RepoFile>& json_record();
};
inline constexpr std::size_t kFileTextLimit = 262144;
inline constexpr std::size_t kBinaryProbe = 8192;
// A zero byte among the first 8,192 makes it binary; else at most 262,144
// bytes of it as text (invalid UTF-8 replaced, a character cut at the end
// dropped), `truncated` when it was longer or the host reports more.
RepoFile file_from_bytes(std::string path, std::string ref, std::string_view bytes,
                         std::optional<std::uint64_t> reported = std::nullopt);
// A file the host did not send: no content, truncated, the reported size.
RepoFile file_too_large(std::string path, std::string ref, std::optional<std::uint64_t> size);
// Standard Base64 with any white space in it (hosts wrap it in lines).
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace rez::hosting
