/*
 * Runs git plumbing commands and turns their raw bytes into typed values. Reading goes in two
 * steps: a function runs git, then a parser that knows nothing of the repository walks the output,
 * so odd output can be tried without git. A git failure goes back to the caller as it came, while
 * a batch answer of the wrong shape becomes a local "cat-file" error. To build a tree aside, take
 * a path from temp_index_path, pass it to with_index, and give the resulting call to update_index.
 */
#include "sync/objects/objects.hpp"

#include <unistd.h>

#include <chrono>

#include "base/text/text.hpp"

namespace rez::sync::objects {

namespace {

// Empty pieces are dropped and a last piece without its NUL is kept: "a\0\0b" gives "a" and "b".
// The pieces are views, so the bytes behind out must outlive them.
std::vector<std::string_view> split_nul(std::string_view out) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\0', start);
    if (end == std::string_view::npos) end = out.size();
    if (end > start) pieces.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// Unlike split_nul this keeps empty fields, so positions stay true: "a b " gives "a", "b" and "".
// The result has at least one field even for empty input, which is why callers may read f[0]
// unchecked.
std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const auto sp = s.find(' ', start);
    if (sp == std::string_view::npos) {
      fields.push_back(s.substr(start));
      return fields;
    }
    fields.push_back(s.substr(start, sp - start));
    start = sp + 1;
  }
}

// Takes decimal digits with one optional leading plus. Twenty characters is the length of the
// largest 64-bit value, 18446744073709551615.
std::optional<std::uint64_t> parse_size(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With v =
    // 1844674407370955161, a digit 5 passes and gives the maximum, while for 6 the limit drops to
    // 1844674407370955160 and the number is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// There is no exit code to report: git itself succeeded and only its output did not fit.
GitError batch_error(std::string message) {
  return GitError{"cat-file", std::move(message), std::nullopt, git::GitFailureKind::Local};
}

// Git answers line by line in this order, and the parsers match answers to ids by position. An id
// holding a newline would count as two requests and shift the rest.
std::string batch_input(const std::vector<std::string>& ids) {
  std::string in;
  for (const auto& id : ids) {
    in += id;
    in += '\n';
  }
  return in;
}

}  // namespace

std::vector<TreeChange> parse_raw_diff(std::string_view out) {
  const auto pieces = split_nul(out);
  std::vector<TreeChange> changes;
  // Header and path alternate, hence the step of two. A header left at the end without a path is
  // ignored.
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
    std::string_view header = pieces[i];
    while (!header.empty() && header[0] == ':') header.remove_prefix(1);
    const auto f = split_spaces(header);
    // The path goes with its short header, so the next pair still starts in the right place.
    if (f.size() < 5) continue;
    TreeChange c;
    c.old_mode = f[0];
    c.new_mode = f[1];
    c.old_id = f[2];
    c.new_id = f[3];
    // A header that ends in a space has an empty fifth field; it is read as a plain modification.
    c.status = f[4].empty() ? 'M' : f[4][0];
    c.path = text::lossy_utf8(pieces[i + 1]);
    changes.push_back(std::move(c));
  }
  return changes;
}

Result<std::vector<TreeChange>, GitError> diff_trees(const GitCall& repo, const std::string& from,
                                                     const std::string& to) {
  // --no-renames matters to the parser: a rename record carries two paths and would break the
  // header and path pairs. --no-abbrev keeps the ids whole.
  auto out = git::exec_checked(repo, {"diff-tree", "-r", "-z", "--raw", "--no-renames", "--no-abbrev", from, to});
  if (!out) return std::unexpected(out.error());
  return parse_raw_diff(out->stdout_bytes);
}

// Each record is "mode id, tab, path, NUL". The NUL ending matches -z and lets a path hold tabs or
// newlines.
std::string index_info_input(const std::vector<IndexUpdate>& updates) {
  std::string in;
  for (const auto& u : updates) {
    if (u.mode) {
      in += *u.mode;
      in += ' ';
      in += u.id;
    } else {
      in += "0 ";
      // Mode 0 is what tells git to remove the path; the forty zeros only fill the place of the
      // id.
      in.append(40, '0');
    }
    in += '\t';
    in += u.path;
    in += '\0';
  }
  return in;
}

// Changes whichever index the call's environment selects, so pass a call from with_index to leave
// the repository's own index alone.
Result<void, GitError> update_index(const GitCall& repo, const std::vector<IndexUpdate>& updates) {
  if (updates.empty()) return {};
  auto out = git::exec_checked(repo, {"update-index", "-z", "--index-info"}, index_info_input(updates));
  if (!out) return std::unexpected(out.error());
  return {};
}

// Walks the answers with a cursor, copying content by its stated length, so blobs may hold
// newlines and NULs. For a 40-digit id and " blob 2\nab\n", the newline is at 47, the content at
// 48 and 49, and the cursor moves to 51. Bytes after the last answer are not looked at.
Result<std::vector<std::string>, GitError> parse_batch(std::string_view out, const std::vector<std::string>& ids) {
  std::vector<std::string> blobs;
  blobs.reserve(ids.size());
  std::size_t cursor = 0;
  for (const auto& id : ids) {
    const auto nl = out.find('\n', cursor);
    if (nl == std::string_view::npos) return std::unexpected(batch_error("the batch ended early"));
    // An owned copy, because the fields below are views into it and it also goes into the error
    // text.
    const std::string header = text::lossy_utf8(out.substr(cursor, nl - cursor));
    const auto f = split_spaces(header);
    const std::string_view name = f[0];
    const std::string_view type = f.size() > 1 ? f[1] : std::string_view();
    auto not_blob = [&] { return std::unexpected(batch_error("object " + id + " is not a blob here (" + header + ")")); };
    if (type == "missing" || name != id || type != "blob") return not_blob();
    const auto size = f.size() > 2 ? parse_size(f[2]) : std::nullopt;
    if (!size) return std::unexpected(batch_error("bad header " + header));
    // Compares by subtraction because nl + 1 + *size could overflow on a huge stated size. nl is
    // inside out, so the right side cannot go below zero.
    if (*size > out.size() - nl - 1) return std::unexpected(batch_error("the batch ended early"));
    blobs.emplace_back(out.substr(nl + 1, *size));
    cursor = nl + 1 + *size + 1;
    // If the last blob lacks its closing newline, the cursor lands one past the end and is pulled
    // back. A further id then fails as a batch that ended early.
    if (cursor > out.size()) cursor = out.size();
  }
  return blobs;
}

// One id that is missing or no blob fails the whole call, unlike in blob_sizes. Repeated ids are
// fine: each gets its own answer.
Result<std::vector<std::string>, GitError> read_blobs(const GitCall& repo, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<std::string>{};
  auto out = git::exec_checked(repo, {"cat-file", "--batch"}, batch_input(ids));
  if (!out) return std::unexpected(out.error());
  return parse_batch(out->stdout_bytes, ids);
}

Result<std::vector<std::optional<std::uint64_t>>, GitError> blob_sizes(const GitCall& repo,
                                                                        const std::vector<std::string>& ids) {
  std::vector<std::optional<std::uint64_t>> sizes;
  if (ids.empty()) return sizes;
  auto out = git::exec_checked(repo, {"cat-file", "--batch-check"}, batch_input(ids));
  if (!out) return std::unexpected(out.error());
  std::string_view rest = out->stdout_bytes;
  // Entry i of the result belongs to ids[i], so an unusable answer still adds an empty entry. Too
  // few lines is an error instead.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::unexpected(batch_error("the batch ended early"));
    const auto f = split_spaces(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    if (f.size() >= 3 && f[0] == ids[i] && f[1] == "blob")
      sizes.push_back(parse_size(f[2]));
    else
      sizes.push_back(std::nullopt);
  }
  return sizes;
}

Result<std::string, GitError> write_blob(const GitCall& repo, std::string_view bytes) {
  // --no-filters stores the bytes exactly as given, without line-ending conversion or other
  // configured filters.
  auto out = git::exec_checked(repo, {"hash-object", "-w", "--no-filters", "--stdin"}, bytes);
  if (!out) return std::unexpected(out.error());
  return git::first_line(*out);
}

// Git checks the type here, so a tree id fails in git itself. There is no comparison with an
// echoed id as in parse_batch.
Result<std::string, GitError> read_blob(const GitCall& repo, const std::string& id) {
  auto out = git::exec_checked(repo, {"cat-file", "blob", id});
  if (!out) return std::unexpected(out.error());
  return std::move(out->stdout_bytes);
}

TreeListing parse_tree_listing(std::string_view out) {
  TreeListing map;
  for (const auto piece : split_nul(out)) {
    // Cuts at the first tab, since the mode, type and id before it hold none; later tabs belong to
    // the path.
    const auto tab = piece.find('\t');
    if (tab == std::string_view::npos) continue;
    const auto f = split_spaces(piece.substr(0, tab));
    if (f.size() != 3) continue;
    // If two records decode to the same path, the later one wins.
    map.insert_or_assign(text::lossy_utf8(piece.substr(tab + 1)), TreeEntry{std::string(f[0]), std::string(f[2])});
  }
  return map;
}

Result<TreeListing, GitError> list_tree(const GitCall& repo, const std::string& treeish) {
  // -r lists the files inside folders, and --full-tree makes paths start at the root whatever
  // folder git runs in.
  auto out = git::exec_checked(repo, {"ls-tree", "-r", "-z", "--full-tree", treeish});
  if (!out) return std::unexpected(out.error());
  return parse_tree_listing(out->stdout_bytes);
}

Result<std::string, GitError> tree_id(const GitCall& repo, const std::string& rev) {
  // The suffix peels a commit or tag down to its tree, and fails if the name leads to none.
  return git::exec_text(repo, {"rev-parse", "--verify", "-q", rev + "^{tree}"});
}

Result<std::string, GitError> commit_id(const GitCall& repo, const std::string& rev) {
  // The suffix also makes git look the object up; without it a well-formed 40-digit id would pass
  // even if no such object exists.
  return git::exec_text(repo, {"rev-parse", "--verify", "-q", rev + "^{commit}"});
}

std::optional<std::int64_t> commit_time(const GitCall& repo, const std::string& rev) {
  auto out = git::exec_text(repo, {"show", "-s", "--format=%ct", rev});
  if (!out) return std::nullopt;
  std::string_view s = *out;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulated negatively so that the smallest value fits.
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // The mirror of the check in parse_size. With v = -922337203685477580, a digit 8 still fits
    // and gives INT64_MIN, while 9 is refused.
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // INT64_MIN has no positive counterpart, so negating it would overflow.
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

Result<bool, GitError> is_ancestor(const GitCall& repo, const std::string& ancestor, const std::string& descendant) {
  // Uses exec rather than exec_checked because exit status 1 is an answer here, meaning "no".
  // Statuses other than 0 and 1, as for an unknown revision, become errors.
  auto out = git::exec(repo, {"merge-base", "--is-ancestor", ancestor, descendant});
  if (!out) return std::unexpected(out.error());
  if (out->code == 0) return true;
  if (out->code == 1) return false;
  return std::unexpected(
      GitError{"merge-base", out->stderr_text, out->code, git::classify_failure(out->stderr_text, false)});
}

Result<std::filesystem::path, GitError> temp_index_path(const GitCall& repo) {
  auto dir = git::exec_text(repo, {"rev-parse", "--absolute-git-dir"});
  if (!dir) return std::unexpected(dir.error());
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0, which keeps a minus sign out of the name.
  const long long ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return std::filesystem::path(*dir) /
         ("rez-merge-" + std::to_string(::getpid()) + "-" + std::to_string(ns) + ".index");
}

GitCall with_index(const GitCall& repo, const std::filesystem::path& index_path) {
  // The environment is changed on a copy, so the caller's own call keeps using the normal index.
  GitCall copy = repo;
  copy.add_env("GIT_INDEX_FILE", index_path.string());
  return copy;
}

// Leaves out symlinks (120000) and gitlinks (160000).
bool is_regular_mode(std::string_view mode) { return mode == "100644" || mode == "100755"; }

}  // namespace rez::sync::objects
