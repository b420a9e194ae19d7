#pragma once
// What the GitHub routes read of the person's account: the connection
// status, their repositories (listed or searched, cached two minutes per
// token), one repository's detail, and which of them are already checked
// out on this machine. Every call blocks: run it on the blocking pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "repo/github/client.hpp"

namespace rez::github {

// The GitHub part of the workspace document.
struct GithubSettings {
  std::optional<std::string> clone_root;
  std::vector<std::string> scan_dirs;
};
// The reader of the workspace's GitHub settings (the workspace document is
// the project model's): filled by app/control_plane; unset, none are set.
void set_settings_reader(Result<GithubSettings> (*reader)(const std::filesystem::path& root));
Result<GithubSettings> settings(const std::filesystem::path& root);

// A failure of a GitHub route: its status and sentence (the body's `error`).
struct Refusal {
  std::uint16_t status = 400;
  std::string error;
};
// 404 when the text says "no such" or "No such file", else 400.
Refusal error_status(std::string text);
inline constexpr std::string_view kNotConnectedText =
    "GitHub is not connected — add a token in Settings → GitHub, or sign in to the gh CLI";

// The account a token belongs to, "rejected" (401), or a failure text.
struct Account {
  std::string login;
  std::optional<std::string> name;
  std::optional<std::string> avatar_url;
  std::optional<std::int64_t> rate_remaining;
};
struct Rejected {};
Result<std::variant<Account, Rejected>> whoami(const Token& token);

// GET /api/github/status's record (no token is ever in it).
Result<json::Value, Refusal> status(const std::filesystem::path& root);

// A checkout on this machine: the project whose repository it is (none for a
// folder found by scanning) and its folder.
struct Checkout {
  std::optional<std::string> project_id;
  std::string path;
  bool operator==(const Checkout&) const = default;
};
using Checkouts = std::map<std::string, Checkout>;
// Keyed by lower-case owner/name: the projects' repositories (the first
// project naming one owns it), then the folders one level below their
// parent folders and the settings' scan folders. Kept for 60 s.
Result<std::map<std::string, Checkout>, Refusal> local_checkouts_cached(const std::filesystem::path& root);
Result<std::map<std::string, Checkout>> local_checkouts(const std::filesystem::path& root);
// The same, shared: a rebuild that finds what was there keeps handing out the
// same map, so what a reader derived from it may be kept by its address.
Result<std::shared_ptr<const Checkouts>, Refusal> local_checkouts_shared(const std::filesystem::path& root);

// One GitHub repository object as the routes answer it.
json::Value repo_summary(const json::Value& raw, const std::map<std::string, Checkout>& checkouts);

// GET /api/github/repos: its query.
struct ListRequest {
  std::optional<std::string> q;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> per_page;
  bool refresh = false;
  std::optional<std::string> owner;
  std::optional<std::string> visibility;
  std::optional<std::string> sort;
};
Result<json::Value, Refusal> list_repos(const std::filesystem::path& root, const ListRequest& request);

// One listing page as GitHub answered it (kept two minutes per token and
// query; an entry is never changed once kept, a fresh fetch is a new one).
struct ListEntry {
  std::string cached_at;
  std::vector<json::Value> repos;
  std::string scope;
  std::chrono::steady_clock::time_point at;
  bool has_more = false;
};
// What list_repos answers from: the page and the checkouts its rows' local
// fields come from.
struct ListPage {
  std::shared_ptr<const ListEntry> entry;
  std::shared_ptr<const Checkouts> checkouts;
  std::uint32_t page = 1;
};
Result<ListPage, Refusal> list_page(const std::filesystem::path& root, const ListRequest& request);
// list_repos's answer for a page: each row is repo_summary's.
json::Value list_answer(const ListPage& page);
// GET /api/github/repos/:owner/:name.
Result<json::Value, Refusal> repo_detail(const std::filesystem::path& root, std::string_view owner,
                                         std::string_view name);

// The first 8 hexadecimal digits of the token's SHA-256: what keys caches.
std::string token_fingerprint(std::string_view token);

}  // namespace rez::github
