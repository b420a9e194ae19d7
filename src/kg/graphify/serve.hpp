#pragma once
// The Graphify page listener: a second listener on 127.0.0.1 only, behind a
// random token in the path, that serves the pages Graphify wrote in the
// Graphify home (and the viewer library kept there) and nothing else.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "net/http/http.hpp"

namespace rez::graphify::serve {

// How long a failed fetch of the viewer library holds back the next one.
inline constexpr std::int64_t kFetchPauseMs = 600'000;
inline constexpr std::string_view kLibraryName = "vis-network@9.1.6.min.js";
// The one address of the viewer library Graphify's graph.html loads, matched
// exactly inside a page.
inline constexpr std::string_view kLibraryAddress = "https://unpkg.com/vis-network@9.1.6/standalone/umd/vis-network.min.js";
// Where the kept copy is fetched from: REZ_GRAPHIFY_LIBRARY_URL when set,
// else that address (a test's loopback stub stands in for the CDN).
std::string library_source();

// A served page, as rewritten at serve time, and what was changed in it.
struct Presented {
  std::string page;
  std::vector<std::string> notes;
};

enum class HeadSpot { AfterOpen, BeforeClose };

struct Listening {
  std::string token;  // 48 lower-case hex digits
  std::uint16_t port = 0;
};

// Starts the listener once (port REZ_GRAPHIFY_PORT, else one the system
// picks); its token and port, or "the Graphify page listener could not
// bind: <error>".
Result<Listening> ensure_listening();

// A status and a sentence as plain text with Cache-Control no-store.
http::Response plain_answer(http::StatusCode status, std::string_view sentence);
// Host is "127.0.0.1:<port>" or "localhost:<port>", visible ASCII only.
bool host_is_loopback(const http::Headers& headers, std::uint16_t port);
// Equal tokens, compared in constant time once the lengths agree.
bool same_token(std::string_view a, std::string_view b);
// "sha384-" and the standard Base64 of the SHA-384 digest of the bytes.
std::string sri_sha384(std::string_view bytes);
// The integrity value of the script tag that loads the library's address.
std::optional<std::string> page_integrity(std::string_view page);
std::string insert_in_head(std::string page, std::string_view text, HeadSpot where);
// The copy served: the library from the kept copy (`library`, when given and
// its digest is the one the page names), the theme ("light" or "dark"), and
// the smaller layout when `small`. The page on disk is never changed.
Presented present(std::string page, std::uint16_t port, std::string_view token, std::string_view theme, bool small,
                  const std::optional<std::string>& library);
// The same given the kept copy's integrity value instead of its bytes.
Presented present_page(std::string page, std::uint16_t port, std::string_view token, std::string_view theme, bool small,
                       const std::optional<std::string>& library_sri);
// Makes sure the kept copy of the viewer library is in the Graphify home:
// fetched once (20 s at most) and kept only when its SHA-384 is the one a
// built page of the application names; after a failure nothing is fetched
// again into that home for kFetchPauseMs of the monotonic clock. Blocks.
Result<void> ensure_library(const std::filesystem::path& home, std::string_view app);
// The page a request is answered with (tests drive it without a socket).
http::Response answer(const http::Request& req, const Listening& state);

}  // namespace rez::graphify::serve
