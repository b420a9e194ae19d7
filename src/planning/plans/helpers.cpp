/*
 * Independent helpers without shared state: one wraps a sentence as a bad-request error, one reads
 * the end of a text file, one tests an optional word and one finds the verdict that an approval
 * followed.
 */
#include "planning/plans/helpers.hpp"

#include "base/json_file/json_file.hpp"
#include "base/text/text.hpp"

namespace rez::plans {

api::RecordError invalid(std::string sentence) {
  return api::RecordError{api::RecordError::Kind::BadRequest, std::move(sentence), {}};
}

std::vector<std::string> last_lines(const std::filesystem::path& path, std::size_t n) {
  auto read = json_file::read_text(path);
  if (!read || !*read || !text::valid_utf8(**read)) return {};
  const std::string& t = **read;
  std::vector<std::string> lines;
  std::size_t at = 0;
  // A final line feed adds no empty line: "a\nb\n" gives a and b. The whole file is split before
  // the surplus is dropped from the front.
  while (at < t.size()) {
    std::size_t nl = t.find('\n', at);
    std::string line = t.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (nl != std::string::npos && line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

bool is_index(const std::optional<std::string>& text) { return text && *text == "index"; }

std::optional<VerdictEntry> before_approval(const std::optional<VerdictEntry>& first,
                                            const std::optional<VerdictEntry>& second) {
  if (!first && !second) return std::nullopt;
  // Times are compared as strings, so they need a format whose text order is time order. A missing
  // entry counts as the earlier one, which makes `later` always hold a value below.
  const bool second_later = !first || (second && second->at >= first->at);
  const std::optional<VerdictEntry>& later = second_later ? second : first;
  const std::optional<VerdictEntry>& other = second_later ? first : second;
  if (later->verdict != "approve") return std::nullopt;
  if (!other || other->verdict == "approve") return std::nullopt;
  return other;
}

}  // namespace rez::plans
