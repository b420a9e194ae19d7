#pragma once
// What the guard finds in plain text and paths, how a finding is shown and
// named without its value, and how a text is cleared of credentials. Needs
// no git.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rez::guard {

// The text that takes the place of a credential.
inline constexpr std::string_view kRedacted = "[redacted by REZ]";
// Texts longer than this are not scanned at all.
inline constexpr std::size_t kScanLimit = 400'000;

// One accepted match of the detector table.
struct TextMatch {
  std::string rule;
  std::string label;
  std::string value;
  bool operator==(const TextMatch&) const = default;
};

// Whether the path (with "/" separators) names a credential file: .env
// files, key and keystore files, private ssh keys, credential files of
// well-known tools, folders such as .ssh and .aws, the change store and the
// review runs.
bool is_secret_file(std::string_view path);
// Whether the path lies in the change store of agent edits
// (".rez/history/changes/"), which stays on this machine.
bool in_change_store(std::string_view path);
// Whether the path lies in a project's review runs (".rez/review-runs/"),
// whose files hold each seat's report key and stay on this machine.
bool in_review_runs(std::string_view path);

// The accepted matches of the seven detectors, in detector order and,
// within a detector, in text order; a span that overlaps one accepted
// before is passed over. A text over kScanLimit bytes gives none.
std::vector<TextMatch> scan_text(std::string_view text);
// False only when no detector can match anywhere in the text: a plain ASCII
// text lacking what every detector needs (its literal prefix or keyword, or a
// long enough run of token characters). True for any text with a byte above
// 0x7F, where case-insensitive matching reaches beyond ASCII.
bool may_hold_credential(std::string_view text);
// Whether a value reads as a placeholder ("your-token", "xxxx", "${X}",
// one character repeated, empty).
bool looks_like_placeholder(std::string_view value);

// 24 lower-case hex digits naming a credential at a path under a rule,
// whatever commit or line holds it: SHA-256 of path, NUL, rule, NUL and the
// trimmed value.
std::string fingerprint(std::string_view path, std::string_view rule, std::string_view value);
// What may be shown of a value: at most its first four characters (none
// below 12), an ellipsis and its length in characters: "ghp_…(40)".
std::string excerpt(std::string_view value);

// Every occurrence of each value of at least 4 bytes replaced, in order.
std::string redact_values(std::string_view text, const std::vector<std::string>& values);
// Whole private-key blocks first when a pair is a "private-key" one, then
// the values of the pairs.
std::string redact_with_hits(std::string_view text, const std::vector<std::pair<std::string, std::string>>& pairs);
// The text with everything the detectors find on its lines replaced; the
// text itself when nothing is found.
std::string redact_text(std::string_view text);

}  // namespace rez::guard
