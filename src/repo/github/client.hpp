#pragma once
// The one way this service talks to the GitHub REST API: the person's token
// (GITHUB_TOKEN, the token saved under Settings → GitHub, else the `gh`
// login), one request with the fixed headers, the rate-limit and paging
// headers of its answer, and the sentence for an answer a caller does not
// accept. Every call blocks: run it on the blocking pool.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::github {

// REZ_GITHUB_API_BASE when set, else the public API; paths are appended
// unchanged.
std::string api_base();
// The web origin of GitHub (pages, pull-request addresses).
std::string web_base();

struct Token {
  std::string value;
  // "secret" (GITHUB_TOKEN: the environment or the saved credential) or
  // "gh" (the gh program's login).
  std::string source;
};
// None is the ordinary "not connected", not an error.
std::optional<Token> token();

// What GitHub answered, whatever the status.
struct Reply {
  std::uint16_t status = 0;
  std::optional<std::int64_t> rate_remaining;
  std::optional<std::int64_t> rate_reset;  // Unix seconds
  std::optional<std::string> link;         // GET only
  bool has_next = false;                   // GET only: the link names rel="next"
  json::Value body;                        // null when empty or not JSON
};

// `path` begins with "/" and carries its query. The error is the sentence
// "could not reach GitHub: …" when no answer came; a status is never judged.
Result<Reply> get_json(std::string_view path, const Token& token);
Result<Reply> send_json(std::string_view method, std::string_view path, const Token& token,
                                     const json::Value& body);

// The same request against another base address (`base` + `path`), with the
// same headers; `body` null sends none.
Result<Reply> request_at(std::string_view base, std::string_view method, std::string_view path,
                                      const Token& token, const json::Value* body);

// The sentence for a reply whose status the caller does not accept; `now`
// is the current Unix time in seconds.
std::string api_error_text(const Reply& reply, std::int64_t now);
std::string api_error_text(const Reply& reply);

// The sentence of a release call made without a token.
inline constexpr std::string_view kNoTokenText =
    "no GitHub token — sign in under Settings > GitHub, or `gh auth login`";
// Makes a draft release public.
Status publish_release(std::string_view full_name, std::uint64_t release);
// Uploads one file to a release: `upload_url` is the release's upload
// address cut before its "{".
Status upload_release_asset(std::string_view upload_url, std::string_view file_name, std::string_view bytes,
                            std::string_view content_type);

// ---- the pieces, for tests ------------------------------------------------

// A rate-limit header's value: an optional sign and decimal digits, visible
// ASCII only; none otherwise or on overflow.
std::optional<std::int64_t> header_number(std::string_view value);
// Forgets the gh token and the gh failure mark (tests).
void forget_gh_token();
// How long `gh auth token` may run before its process group is killed.
inline constexpr std::chrono::seconds kGhWait{5};

}  // namespace rez::github
