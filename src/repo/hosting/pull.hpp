#pragma once
// One pull request as a Git host reports it, and why a pull-request call
// failed: shared by the GitHub and the Git-server clients and the
// pull-request routes above them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace rez::hosting {

enum class PullState : std::uint8_t { Open, Merged, Closed };
std::string_view state_word(PullState s);

struct Pull {
  std::string url;
  std::string title;
  std::string head;
  std::string base;
  std::optional<std::string> merged_at;
  std::optional<std::string> closed_at;
  std::optional<std::string> merge_commit;
  std::uint64_t number = 0;
  PullState state = PullState::Closed;
};
// {number, url, state, title, head, base, mergedAt, closedAt, mergeCommit},
// every key always there (absent values null).
json::Value to_json(const Pull& p);

// The kind decides the answer's status: 400, 400, 409, 409, 424, 502.
enum class FaultKind : std::uint8_t { BadRequest, NoHost, Conflict, NotOnHost, HostRefused, HostUnavailable };
std::uint16_t status_of(FaultKind k);
struct Fault {
  FaultKind kind = FaultKind::HostUnavailable;
  std::string sentence;
};

// The host's own explanation in an answer body: its `message` ("no
// message" without one), then ": " and the first entry of its `errors`
// (that entry's `message`, the entry itself when a text, or its
// `resource`, `field` and `code` joined by spaces); at most 300 characters.
std::string api_message(const json::Value& body);

// The fields both hosts fill alike from a pull object: state (merged when
// `merged` is true or `merged_at` is a non-empty text, else open when
// `state` is exactly "open", else closed), title, head and base refs, the
// two times and, for a merged one, the merge commit. Number and address are
// each host's own.
Pull pull_fields(const json::Value& pull);

// A member's text, "" when missing or not a text; none when that is empty.
std::string text_of(const json::Value& v, std::string_view key);
std::optional<std::string> nonempty(const json::Value& v, std::string_view key);

// Every byte of each "/"-separated piece percent-encoded, joined by single
// slashes: empty pieces (leading, trailing, doubled slashes) left out.
std::string encode_path_pieces(std::string_view path);

}  // namespace rez::hosting
