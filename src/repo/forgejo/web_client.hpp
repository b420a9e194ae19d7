#pragma once
// The machine's Git server's web client: an HTTP client built for one use
// (nothing is shared between uses) and the request form every call of it
// starts from.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "repo/forgejo/forgejo.hpp"
#include "service/daemon/http_client.hpp"

namespace rez::forgejo {

inline constexpr std::size_t kApiAnswerLimit = 32 * 1024 * 1024;

struct WebClient {
  Server server;
  daemon::HttpClient http;
  // A request to `url` with "Authorization: token …" and the user agent
  // "rez-platform pipeline", and "Accept: application/json" for the API.
  daemon::HttpExchange request(std::string_view method, std::string url, bool api) const;
};

// 5 s to connect, `whole` for a request, answers up to `max_body`,
// redirects never followed; none when no HTTP client can be built here.
std::optional<WebClient> web_client(const Server& s, std::chrono::seconds whole = std::chrono::seconds(30),
                                    std::size_t max_body = kApiAnswerLimit);

}  // namespace rez::forgejo
