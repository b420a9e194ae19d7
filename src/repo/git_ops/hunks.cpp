/*
 * Splits git's diff of one path into hunks and applies chosen ones back through git apply. The
 * listings and apply_hunks all start from read_hunks, and nothing is kept between calls: a hunk is
 * found again by the hash of its text. A caller therefore lists first and then passes those ids
 * back with the same context, because apply_hunks reads the diff anew and patch_of matches the ids
 * against that reading. Staged hunks are numbered in index lines, so their listing goes through
 * map_through_unstaged to place them on the file on disk.
 */
#include "repo/git_ops/hunks.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>

#include "base/hash/hash.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "repo/git/ops.hpp"
#include "repo/git/status.hpp"

namespace rez::git_ops {

namespace fs = std::filesystem;

namespace {

// The whole word must be digits: from_chars stops at the first other character without an error,
// so the end pointer is compared too. An empty word, 12a or a number past 64 bits gives none.
std::optional<std::uint64_t> plain_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::pair<std::uint64_t, std::uint64_t> range_word(std::string_view w) {
  while (!w.empty() && (w.front() == '-' || w.front() == '+')) w.remove_prefix(1);
  const auto comma = w.find(',');
  const auto start = plain_number(w.substr(0, comma)).value_or(0);
  const auto count = comma == std::string_view::npos ? 1 : plain_number(w.substr(comma + 1)).value_or(1);
  return {start, count};
}

}  // namespace

Result<FileHunks> read_hunks(const fs::path& folder, const std::string& path, HunkSide side, std::uint32_t context) {
  auto rel = git::repo_relative_path(path);
  if (!rel) return std::unexpected(std::move(rel.error()));
  // The options --literal-pathspecs and -c belong to git itself and must stand before the
  // subcommand. The a/ and b/ prefixes are pinned because git apply strips one leading path
  // component by default; external diffs and textconv are off because their output need not be an
  // applicable patch.
  std::vector<std::string> args{"--literal-pathspecs", "-c", "diff.noprefix=false", "-c", "diff.mnemonicPrefix=false",
                                "diff", "-U" + std::to_string(std::min(context, kMostContext)), "--src-prefix=a/",
                                "--dst-prefix=b/", "--no-color", "--no-ext-diff", "--no-textconv", "--no-renames"};
  if (side == HunkSide::staged) args.push_back("--cached");
  if (side == HunkSide::head) args.push_back("HEAD");
  args.push_back("--");
  args.push_back(*rel);
  auto out = git::output(folder, args);
  if (!out) return std::unexpected(std::move(out.error()));
  if (!out->ok) return fail(trimmed(out->text));
  if (out->truncated) return fail("That file's diff is too large to stage by hunk: stage the file.");
  const std::string& t = out->text;
  if (t.find("Binary files") != std::string::npos || t.find("GIT binary patch") != std::string::npos)
    return fail("A binary file has no hunks: stage the file.");
  if (t.find("\xEF\xBF\xBD") != std::string::npos)
    return fail(
        "That file has bytes that are not UTF-8, so it cannot be staged or rolled back by hunk: stage or discard the "
        "file.");
  FileHunks h;
  // Line ends are kept, so the header and hunks joined again are the diff's exact text. An
  // unchanged file gives empty text, hence no hunks.
  for (std::size_t at = 0; at < t.size();) {
    const auto nl = t.find('\n', at);
    const std::size_t end = nl == std::string::npos ? t.size() : nl + 1;
    const std::string_view line(t.data() + at, end - at);
    // Lines inside a hunk start with a space, plus, minus or backslash, so file content beginning
    // with @@ cannot open a new hunk.
    if (line.starts_with("@@ "))
      h.hunks.emplace_back(line);
    else if (h.hunks.empty())
      h.header.append(line);
    else
      h.hunks.back().append(line);
    at = end;
  }
  return h;
}

// Reads at most three words, so the function text git may put after the second @@ is not looked
// at. A range that is absent keeps its zeros.
HunkRanges hunk_ranges(std::string_view hunk) {
  std::string_view first = hunk.substr(0, hunk.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < first.size() && words.size() < 3;) {
    const auto b = first.find_first_not_of(" \t", at);
    if (b == std::string_view::npos) break;
    const auto e = first.find_first_of(" \t", b);
    words.push_back(first.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    at = e == std::string_view::npos ? first.size() : e;
  }
  HunkRanges r;
  if (words.size() > 1) std::tie(r.old_start, r.old_lines) = range_word(words[1]);
  if (words.size() > 2) std::tie(r.new_start, r.new_lines) = range_word(words[2]);
  return r;
}

// The @@ line is hashed as well, so the same edit gets another id once its line numbers change.
std::string hunk_id(std::string_view hunk) {
  char buf[17];
  return std::string(hash::to_hex16(hash::fnv1a64(hunk), buf));
}

json::Value hunk_json(std::size_t index, const std::string& hunk,
                      std::optional<std::pair<std::uint64_t, std::uint64_t>> lines) {
  const HunkRanges r = hunk_ranges(hunk);
  std::uint64_t adds = 0, dels = 0;
  const auto first_end = hunk.find('\n');
  std::string_view header = std::string_view(hunk).substr(0, first_end);
  if (header.ends_with('\r')) header.remove_suffix(1);
  if (first_end != std::string::npos) {
    std::string_view body = std::string_view(hunk).substr(first_end + 1);
    for (std::string_view line : lines_of(body)) {
      if (line.starts_with('+')) ++adds;
      if (line.starts_with('-')) ++dels;
    }
  }
  json::Object o{{"index", index},          {"id", hunk_id(hunk)},       {"header", header},
                 {"oldStart", r.old_start}, {"oldLines", r.old_lines},   {"newStart", r.new_start},
                 {"newLines", r.new_lines}, {"adds", adds},              {"dels", dels},
                 {"text", hunk}};
  o.push_back("from", lines ? json::Value(lines->first) : json::Value());
  o.push_back("to", lines ? json::Value(lines->second) : json::Value());
  return json::Value(std::move(o));
}

// Adds up the growth of the unstaged hunks above the range and moves both ends by it. For [30,
// 32), a hunk -10,1 +10,4 ends at 11 and adds 3, giving [33, 35).
std::optional<std::pair<std::uint64_t, std::uint64_t>> map_through_unstaged(std::uint64_t start, std::uint64_t end,
                                                                           const std::vector<std::string>& unstaged) {
  std::int64_t shift = 0;
  for (const auto& u : unstaged) {
    const HunkRanges r = hunk_ranges(u);
    const std::uint64_t j = r.old_start + (r.old_lines == 0 ? 1 : 0);
    // A hunk that ends exactly where the range starts still counts as above it. An insertion at
    // that point does not: -10,0 against [11, 13) falls to the next branch and is an overlap.
    if (j + r.old_lines < start || (j + r.old_lines == start && r.old_lines != 0)) {
      shift += static_cast<std::int64_t>(r.new_lines) - static_cast<std::int64_t>(r.old_lines);
    } else if (end >= j && (r.old_lines == 0 || end != j)) {
      return std::nullopt;
    }
  }
  const std::int64_t s = std::max<std::int64_t>(1, static_cast<std::int64_t>(start) + shift);
  const std::int64_t e = std::max<std::int64_t>(s, static_cast<std::int64_t>(end) + shift);
  return std::pair<std::uint64_t, std::uint64_t>(static_cast<std::uint64_t>(s), static_cast<std::uint64_t>(e));
}

namespace {

// The lines of the diff's new side: the file on disk for the unstaged and HEAD diffs, the index
// for the staged one. A pure removal gives an empty range at the line after it, so +7,0 becomes
// [8, 8).
std::pair<std::uint64_t, std::uint64_t> disk_range(const std::string& hunk) {
  const HunkRanges r = hunk_ranges(hunk);
  const std::uint64_t from = r.new_start + (r.new_lines == 0 ? 1 : 0);
  return {from, from + r.new_lines};
}

json::Object listing_object(const std::string& path, bool staged, std::uint32_t context, json::Array hunks) {
  return json::Object{{"path", path}, {"staged", staged}, {"context", context}, {"hunks", std::move(hunks)}};
}

}  // namespace

Result<json::Value> hunk_listing(const fs::path& folder, const std::string& path, bool staged, std::uint32_t context) {
  auto side = read_hunks(folder, path, staged ? HunkSide::staged : HunkSide::unstaged, context);
  if (!side) return std::unexpected(std::move(side.error()));
  std::vector<std::string> unstaged;
  // Read at context 0, since context lines would widen the unstaged hunks and make mere neighbours
  // count as overlapping.
  if (staged) {
    auto u = read_hunks(folder, path, HunkSide::unstaged, 0);
    if (!u) return std::unexpected(std::move(u.error()));
    unstaged = std::move(u->hunks);
  }
  json::Array hunks;
  for (std::size_t n = 0; n < side->hunks.size(); ++n) {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> lines = disk_range(side->hunks[n]);
    // When an unstaged edit overlaps the staged lines there is no range; the hunk is still listed,
    // with from and to null.
    if (staged) lines = map_through_unstaged(lines->first, lines->second, unstaged);
    hunks.push_back(hunk_json(n, side->hunks[n], lines));
  }
  return json::Value(listing_object(path, staged, context, std::move(hunks)));
}

Result<json::Value> hunks_both_sides(const fs::path& folder, const std::string& path) {
  auto unstaged = hunk_listing(folder, path, false, 0);
  if (!unstaged) return std::unexpected(std::move(unstaged.error()));
  auto staged = hunk_listing(folder, path, true, 0);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return json::Value(json::Object{{"path", path}, {"unstaged", std::move(*unstaged)}, {"staged", std::move(*staged)}});
}

Result<json::Value> hunks_from_head(const fs::path& folder, const std::string& path) {
  auto side = read_hunks(folder, path, HunkSide::head, 0);
  if (!side) return std::unexpected(std::move(side.error()));
  json::Array hunks;
  for (std::size_t n = 0; n < side->hunks.size(); ++n)
    hunks.push_back(hunk_json(n, side->hunks[n], disk_range(side->hunks[n])));
  json::Object o{{"path", path}, {"staged", false}, {"context", 0}, {"base", "head"}};
  o.push_back("hunks", std::move(hunks));
  return json::Value(std::move(o));
}

// With --recount git works out the line counts from the patch body. By default git apply expects
// context around a change, hence the extra option at 0.
std::vector<std::string> apply_args(std::uint32_t context) {
  std::vector<std::string> args{"apply", "--recount"};
  if (context == 0) args.push_back("--unidiff-zero");
  return args;
}

// Marking first and writing afterwards drops repeated ids and restores the file's order. One
// unknown id voids the whole patch, so a request is not carried out in part.
std::optional<std::string> patch_of(const FileHunks& listing, const std::vector<std::string>& ids) {
  std::vector<bool> chosen(listing.hunks.size(), false);
  for (const auto& id : ids) {
    bool found = false;
    for (std::size_t n = 0; n < listing.hunks.size(); ++n)
      if (hunk_id(listing.hunks[n]) == id) chosen[n] = found = true;
    if (!found) return std::nullopt;
  }
  std::string patch = listing.header;
  for (std::size_t n = 0; n < listing.hunks.size(); ++n)
    if (chosen[n]) patch += listing.hunks[n];
  return patch;
}

OpResult<json::Value> apply_hunks(const fs::path& folder, const std::string& path, const std::string& action,
                                  const std::vector<std::string>& ids, std::uint32_t context) {
  if (ids.empty() || ids.size() > kMostHunkIds)
    return std::unexpected(OpError::refused("name one hunk, or up to 200 of one file"));
  if (action != "stage" && action != "unstage" && action != "discard")
    return std::unexpected(OpError::refused("a hunk is staged, unstaged or discarded, not '" + action + "'"));
  const HunkSide side = action == "unstage" ? HunkSide::staged : HunkSide::unstaged;
  auto listing = read_hunks(folder, path, side, context);
  if (!listing) return std::unexpected(OpError::refused(std::move(listing.error().message)));
  auto patch = patch_of(*listing, ids);
  if (!patch)
    return std::unexpected(OpError::conflict(
        "That hunk is no longer there as it was: the file changed since you listed it. List the hunks again."));
  if (patch->size() > kMostPatchBytes) return std::unexpected(OpError::refused("That hunk is too large to apply by itself."));
  const fs::path dir = git::dot_git_path(folder).value_or(folder / ".git") / "rez-hunks";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(OpError::refused("could not make " + dir.string() + ": " + ec.message()));
  const fs::path file = dir / ("hunk-" + hunk_id(*patch) + ".patch");
  if (auto w = paths::write_atomic(file, *patch); !w) return std::unexpected(OpError::refused(w.error().message));
  std::vector<std::string> args = apply_args(context);
  // Stage applies forward to the index, unstage in reverse to the index, discard in reverse to the
  // file on disk.
  if (action != "discard") args.push_back("--cached");
  if (action != "stage") args.push_back("--reverse");
  // Copied before the patch file is appended, so the trial run differs from the real one by
  // --check alone.
  std::vector<std::string> check = args;
  check.insert(check.end(), {"--check", "--", file.string()});
  args.insert(args.end(), {"--", file.string()});
  // A lambda, so that its early returns still reach the removal of the patch file below. The trial
  // changes nothing and turns a patch that does not fit into a conflict; git's refusal in the real
  // run is a plain refusal.
  OpResult<void> applied = [&]() -> OpResult<void> {
    auto c = run_guarded(folder, check, kLocalLimit);
    if (!c) return std::unexpected(run_failure(c.error()));
    if (!c->ok)
      return std::unexpected(OpError::conflict(std::string(action == "discard" ? "The file no longer takes that hunk out"
                                                                               : "The index no longer takes that hunk") +
                                               ": " + trimmed(c->text)));
    auto a = run_guarded(folder, args, kLocalLimit);
    if (!a) return std::unexpected(run_failure(a.error()));
    if (!a->ok) return std::unexpected(OpError::refused(trimmed(a->text)));
    return {};
  }();
  fs::remove(file, ec);
  fs::remove(dir, ec);  // only when empty
  if (!applied) return std::unexpected(std::move(applied.error()));
  // Counts the same side at the same context: staging one of three unstaged hunks leaves 2.
  auto again = read_hunks(folder, path, side, context);
  const std::size_t remaining = again ? again->hunks.size() : 0;
  return json::Value(json::Object{{"ok", true}, {"remaining", remaining}});
}

}  // namespace rez::git_ops
