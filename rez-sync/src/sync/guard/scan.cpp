#include "sync/guard/scan.hpp"

#include <charconv>

#include "base/text/text.hpp"
#include "sync/guard/detect.hpp"

namespace rez::guard {
namespace {

constexpr std::string_view kChangeStoreRule = "change-store";
constexpr std::string_view kChangeStoreLabel =
    "the change store (agent edits and their patches), which stays on this machine";

int octal(char c) { return c >= '0' && c <= '7' ? c - '0' : -1; }

// A path as git quotes it ("a\tb", "\303\251"), the quotes already removed.
std::string unquote(std::string_view q) {
  std::string bytes;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '\\' || i + 1 == q.size()) {
      bytes.push_back(q[i]);
      continue;
    }
    const char c = q[i + 1];
    if (i + 3 < q.size() && octal(c) >= 0 && octal(q[i + 2]) >= 0 && octal(q[i + 3]) >= 0) {
      bytes.push_back(static_cast<char>((octal(c) << 6) | (octal(q[i + 2]) << 3) | octal(q[i + 3])));
      i += 3;
      continue;
    }
    switch (c) {
      case 't': bytes.push_back('\t'); break;
      case 'n': bytes.push_back('\n'); break;
      case '"': bytes.push_back('"'); break;
      case '\\': bytes.push_back('\\'); break;
      case 'a': bytes.push_back('\a'); break;
      case 'b': bytes.push_back('\b'); break;
      case 'f': bytes.push_back('\f'); break;
      case 'r': bytes.push_back('\r'); break;
      case 'v': bytes.push_back('\v'); break;
      default:  // an escape git does not write: kept as it stands
        bytes.push_back('\\');
        bytes.push_back(c);
    }
    ++i;
  }
  return text::lossy_utf8(bytes);
}

// The new side's start line of a hunk header's rest ("-3,2 +4,5 @@ ..."),
// none when the header names no new side.
std::optional<std::uint32_t> hunk_start(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    std::size_t j = rest.find(' ', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view piece = rest.substr(i, j - i);
    i = j;
    if (piece.empty() || piece[0] != '+') continue;
    piece.remove_prefix(1);
    piece = piece.substr(0, piece.find(','));
    std::string_view digits = piece;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 1;
    return n;
  }
  return std::nullopt;
}

std::string_view strip_cr(std::string_view s) {
  while (s.ends_with('\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

json::Value to_json(const GuardHit& hit) {
  json::Object o;
  o.push_back("path", hit.path);
  o.push_back("line", static_cast<std::uint64_t>(hit.line));
  o.push_back("rule", hit.rule);
  o.push_back("label", hit.label);
  o.push_back("excerpt", hit.excerpt);
  o.push_back("commit", hit.commit);
  o.push_back("fingerprint", hit.fingerprint);
  return json::Value(std::move(o));
}

json::Value to_json(const std::vector<GuardHit>& hits) {
  json::Array a;
  for (const auto& h : hits) a.push_back(to_json(h));
  return json::Value(std::move(a));
}

std::vector<std::string> range_args(std::string_view tip, const std::vector<std::string>& exclude) {
  std::vector<std::string> a{std::string(tip)};
  if (!exclude.empty()) {
    a.push_back("--not");
    a.insert(a.end(), exclude.begin(), exclude.end());
  }
  return a;
}

std::vector<std::string> log_args(std::string_view tip, const std::vector<std::string>& exclude) {
  std::vector<std::string> a{"log",         "--no-merges",  "--reverse",       "-p",
                             "-U0",         "--no-color",   "--no-renames",    "--no-ext-diff",
                             "--diff-filter=AM", "--format=@@@commit %H"};
  for (auto& r : range_args(tip, exclude)) a.push_back(std::move(r));
  return a;
}

std::vector<std::string> merges_args(std::string_view tip, const std::vector<std::string>& exclude) {
  std::vector<std::string> a{"rev-list", "--merges", "--reverse"};
  for (auto& r : range_args(tip, exclude)) a.push_back(std::move(r));
  return a;
}

std::vector<std::string> parents_args(std::string_view merge) {
  return {"rev-list", "--parents", "-n1", std::string(merge)};
}

std::vector<std::string> diff_args(std::string_view parent, std::string_view merge) {
  return {"diff",           "-U0", "--no-color", "--no-renames", "--no-ext-diff", "--diff-filter=AM",
          std::string(parent), std::string(merge)};
}

std::vector<std::string> words_of(std::string_view out, bool split_spaces) {
  const std::string decoded = text::lossy_utf8(out);
  std::vector<std::string> words;
  std::size_t i = 0;
  const std::string_view s = decoded;
  auto sep = [&](char c) { return c == '\n' || (split_spaces && (c == ' ' || c == '\t' || c == '\r')); };
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && !sep(s[j])) ++j;
    std::string_view w = text::trim_ascii(s.substr(i, j - i));
    if (!w.empty()) words.emplace_back(w);
    i = j + 1;
  }
  return words;
}

std::vector<AddedLine> parse_patch(std::string_view patch_bytes, std::string_view initial_commit) {
  const std::string decoded = text::lossy_utf8(patch_bytes);
  const std::string_view patch = decoded;
  std::vector<AddedLine> out;
  std::string commit(initial_commit);
  std::optional<std::string> path;
  bool in_hunk = false;
  std::uint32_t counter = 0;
  for (std::size_t start = 0; start < patch.size();) {
    const auto nl = patch.find('\n', start);
    const auto end = nl == std::string_view::npos ? patch.size() : nl;
    const std::string_view line = patch.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("@@@commit ")) {
      commit = std::string(text::trim(line.substr(10)));
      path.reset();
      in_hunk = false;
    } else if (line.starts_with("diff --git ")) {
      path.reset();
      in_hunk = false;
    } else if (line.starts_with("@@ ")) {
      if (auto n = hunk_start(line.substr(3))) {
        counter = *n;
        in_hunk = true;
      }
    } else if (!in_hunk) {
      if (!line.starts_with("+++ ")) continue;
      std::string_view name = line.substr(4);
      if (name.ends_with('\t')) name.remove_suffix(1);
      std::string real = name.size() >= 2 && name.starts_with('"') && name.ends_with('"')
                             ? unquote(name.substr(1, name.size() - 2))
                             : std::string(name);
      if (real == "/dev/null") {
        path.reset();
      } else {
        if (real.starts_with("b/")) real.erase(0, 2);
        path = std::move(real);
      }
    } else if (line.starts_with('+')) {
      if (path) out.push_back({commit, *path, std::string(strip_cr(line.substr(1))), counter});
      ++counter;
    } else if (line.starts_with(' ')) {
      ++counter;
    }
  }
  return out;
}

std::vector<AddedLine> common_to_all(const std::vector<std::vector<AddedLine>>& per_parent) {
  if (per_parent.empty()) return {};
  std::vector<AddedLine> kept = per_parent[0];
  for (std::size_t p = 1; p < per_parent.size(); ++p) {
    std::set<std::pair<std::string_view, std::string_view>> there;
    for (const auto& l : per_parent[p]) there.emplace(l.path, l.text);
    std::erase_if(kept, [&](const AddedLine& l) { return !there.contains({l.path, l.text}); });
  }
  return kept;
}

std::vector<GuardHit> hits_from_lines(const std::vector<AddedLine>& lines, const AllowSet& allow) {
  std::vector<GuardHit> hits;
  std::set<std::pair<std::string, std::string>> reported;
  auto add = [&](const AddedLine& l, std::string rule, std::string label, std::string value, std::string shown) {
    std::string fp = fingerprint(l.path, rule, value);
    if (allow.contains(fp)) return;
    if (!reported.emplace(fp, l.commit).second) return;
    hits.push_back({l.path, l.line, std::move(rule), std::move(label), std::move(shown), l.commit, std::move(fp),
                    std::move(value)});
  };
  for (const AddedLine& l : lines) {
    if (l.path == ".gitattributes" || l.path == ".gitignore") continue;
    if (in_change_store(l.path)) {
      add(l, std::string(kChangeStoreRule), std::string(kChangeStoreLabel), "",
          "\u2026(" + std::to_string(text::char_count(l.text)) + ")");
      continue;
    }
    for (auto& m : scan_text(l.text)) {
      std::string shown = excerpt(m.value);
      add(l, std::move(m.rule), std::move(m.label), std::move(m.value), std::move(shown));
    }
  }
  return hits;
}

}  // namespace rez::guard
