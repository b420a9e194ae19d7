/*
 * Builds the JSON documents for diffs and file contents, and the blame runs of a file. Paths from
 * callers go through repo_relative_path first; after that the bytes come either from disk through
 * read_worktree_file or from git through output and run. Files read whole, from disk or from git,
 * end in content_document, which decides between text and binary and applies the size cap. blame
 * makes two git calls, one for the lines and one for the relative dates, and joins them by commit
 * hash.
 */
#include "repo/git/contents.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "repo/git/ops.hpp"
#include "repo/git/run.hpp"

namespace rez::git {

namespace fs = std::filesystem;

// The record is built on the first call and kept for the life of the program, so the returned
// reference stays valid. The strings are the JSON keys and differ from the member names.
const json::Record<BlameChunk>& BlameChunk::json_record() {
  static const auto r = json::record<BlameChunk>(
      "BlameChunk", json::field("startLine", &BlameChunk::start_line), json::field("lines", &BlameChunk::lines),
      json::field("hash", &BlameChunk::hash), json::field("short", &BlameChunk::short_hash),
      json::field("author", &BlameChunk::author), json::field("whenRel", &BlameChunk::when_rel),
      json::field("subject", &BlameChunk::subject), json::field("authorTime", &BlameChunk::author_time),
      json::field("uncommitted", &BlameChunk::uncommitted));
  return r;
}

namespace {

// The most bytes of an untracked file that are shown, and also the smallest cap file_content uses.
constexpr std::uint64_t kShowCap = 400000;
constexpr std::uint64_t kMostBytes = 67108864;
// The hash git gives a tree with no entries. diff compares a root commit with it, as such a commit
// has no parent.
constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

std::string os_text(int err) { return std::strerror(err); }

// Takes 4 to 40 hexadecimal digits in either case: "abc" is too short, "abcd" passes. As no other
// character is allowed, an accepted value cannot begin with '-' and be read by git as an option.
bool hex_hash(std::string_view s) {
  return s.size() >= 4 && s.size() <= 40 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

Result<std::string> commit_hash_arg(std::string_view given) {
  std::string h(text::trim(given));
  if (!hex_hash(h)) return fail("'" + h + "' is not a commit hash");
  return h;
}

}  // namespace

// substr clamps to the length, so short and empty input is fine. A first NUL at index 8000 or
// later goes unnoticed and the bytes count as text.
bool looks_binary(std::string_view bytes) { return bytes.substr(0, 8000).find('\0') != std::string_view::npos; }

// Reads the whole file into memory. The callers here pass a path that repo_relative_path has
// accepted; an absolute one would replace the folder when joined.
Result<std::string> read_worktree_file(const fs::path& folder, const std::string& path) {
  const fs::path file = folder / path;
  struct stat st {};
  // lstat describes the link itself where stat would follow it, so the symlink test below can
  // work.
  if (::lstat(file.c_str(), &st) != 0) return fail("read " + path + ": " + os_text(errno));
  if (S_ISLNK(st.st_mode)) return fail(path + " is a symlink \u2014 refusing to read through it");
  std::error_code ec;
  // lstat looked only at the last name. Resolving the parent folder also finds links further up
  // the path that lead out of the repository.
  const fs::path parent = fs::canonical(file.parent_path(), ec);
  const fs::path repo = fs::canonical(folder, ec);
  // Compares whole path components. The parent lies inside when every component of the repository
  // path was matched: /r/a is inside /r, while /rx is not, though its text begins the same.
  auto [a, b] = std::mismatch(repo.begin(), repo.end(), parent.begin(), parent.end());
  if (a != repo.end()) return fail(path + " escapes the repository \u2014 refusing to read through it");
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("read " + path + ": " + os_text(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An ordinary git diff leaves untracked files out, so their text is turned into added lines here
// without running git.
Result<json::Value> diff_untracked(const fs::path& folder, const std::string& given) {
  auto path = repo_relative_path(given);
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = read_worktree_file(folder, *path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  json::Object o;
  // Binary content is replaced by a sentence with its size, and the extra "binary" key is present
  // only in this case.
  if (looks_binary(*bytes)) {
    o.push_back("diff", "(" + std::to_string(bytes->size()) + " bytes of binary)");
    o.push_back("truncated", false);
    o.push_back("untracked", true);
    o.push_back("binary", true);
    o.push_back("path", *path);
    return json::Value(std::move(o));
  }
  // The cap counts raw bytes and is applied before decoding, which can change the length;
  // "truncated" below therefore compares the raw size too.
  const std::string decoded = text::lossy_utf8(std::string_view(*bytes).substr(0, kShowCap));
  std::string out;
  std::string_view rest(decoded);
  bool first = true;
  // Puts '+' before each line and a newline between lines, not after the last: "a\r\nb\n" becomes
  // "+a\n+b". The flag "first" lets an empty file through once, which gives a lone "+".
  while (true) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (nl == std::string_view::npos && line.empty() && !first) break;
    if (!first) out += '\n';
    out += '+';
    out += line;
    first = false;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
    if (rest.empty()) break;
  }
  o.push_back("diff", out);
  o.push_back("truncated", bytes->size() > kShowCap);
  o.push_back("untracked", true);
  o.push_back("path", *path);
  return json::Value(std::move(o));
}

// A commit takes precedence over "staged", which is then ignored. With neither, the work tree is
// compared with the index.
Result<json::Value> diff(const fs::path& folder, const std::optional<std::string>& path, bool staged,
                         const std::optional<std::string>& commit) {
  std::vector<std::string> args{"diff", "--no-color"};
  std::string hash;
  if (commit) {
    auto h = commit_hash_arg(*commit);
    if (!h) return std::unexpected(std::move(h.error()));
    hash = *h;
    // %P prints the parent hashes on one line, separated by spaces. Reading one word takes the
    // first parent, so a merge is shown against the branch it was made on.
    auto parents = output(folder, {"show", "-s", "--pretty=format:%P", hash});
    if (!parents) return std::unexpected(std::move(parents.error()));
    if (!parents->ok) return fail(std::string(text::trim(parents->text)));
    std::istringstream words(parents->text);
    std::string parent;
    // A root commit prints no parents and the read fails. The empty tree takes the parent's place,
    // and every file of the commit shows as added.
    if (!(words >> parent)) parent = kEmptyTree;
    // The order sets the direction: from the parent to the commit, so its additions appear as '+'.
    args.insert(args.end(), {parent, hash});
  } else if (staged) {
    args.push_back("--cached");
  }
  if (path) {
    auto p = repo_relative_path(*path);
    if (!p) return std::unexpected(std::move(p.error()));
    // "--" makes git take the next argument as a path even when a revision has the same name.
    args.insert(args.end(), {"--", *p});
  }
  auto r = output(folder, args);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->ok) return fail(std::string(text::trim(r->text)));
  json::Object o;
  o.push_back("diff", r->text);
  o.push_back("truncated", r->truncated);
  // The document carries either "commit" or "staged", depending on what was asked. The hash is the
  // caller's, trimmed but not expanded to full length.
  if (commit) o.push_back("commit", hash);
  else o.push_back("staged", staged);
  // This is the path as the caller wrote it, not the checked form given to git; null stands for a
  // diff of all files.
  o.push_back("path", path ? json::Value(*path) : json::Value());
  return json::Value(std::move(o));
}

// "size" is the full byte count even when the text is cut. Binary input gives null content and
// truncated = false whatever its size.
json::Value content_document(std::string_view bytes, std::uint64_t cap) {
  json::Object o;
  if (looks_binary(bytes)) {
    o.push_back("content", json::Value());
    o.push_back("truncated", false);
    o.push_back("binary", true);
  } else {
    o.push_back("content", text::lossy_utf8(bytes.substr(0, std::min<std::uint64_t>(cap, bytes.size()))));
    o.push_back("truncated", bytes.size() > cap);
    o.push_back("binary", false);
  }
  o.push_back("size", static_cast<unsigned long long>(bytes.size()));
  return json::Value(std::move(o));
}

Result<json::Value> file_content(const fs::path& folder, const std::string& given, std::string_view rev,
                                 std::uint64_t max) {
  auto path = repo_relative_path(given);
  if (!path) return std::unexpected(std::move(path.error()));
  // Holds the cap between the two limits: a max of 1000 gives 400000, 1000000 stays as it is, and
  // 100000000 gives 67108864.
  const std::uint64_t cap = max <= kShowCap ? kShowCap : std::min(max, kMostBytes);
  if (rev == "worktree") {
    auto bytes = read_worktree_file(folder, *path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return content_document(*bytes, cap);
  }
  // Git's "<rev>:<path>" form, where an empty rev means the index. The result starts with ':',
  // "HEAD" or a hexadecimal digit, so it cannot look like an option.
  std::string object;
  if (rev == "index") object = ":" + *path;
  else if (rev == "head") object = "HEAD:" + *path;
  else if (hex_hash(rev)) object = std::string(rev) + ":" + *path;
  else return fail("unknown rev '" + std::string(rev) + "' \u2014 use worktree, index, head, or a commit hash");
  // Uses run and not output, because the binary test and the size need the bytes as git wrote
  // them, not decoded and capped text.
  auto r = run(folder, {"show", object}, kQueryLimit);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->success) return fail(failure_text(r->stderr_bytes, ""));
  return content_document(r->stdout_bytes, cap);
}

// Porcelain output gives a commit's author and subject with the first line blamed on it and not
// again for later ones. The details are therefore collected by hash and copied into the runs at
// the end.
Result<std::vector<BlameChunk>> blame(const fs::path& folder, const std::string& given) {
  auto path = repo_relative_path(given);
  if (!path) return std::unexpected(std::move(path.error()));
  auto r = output(folder, {"blame", "--porcelain", "--", *path});
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->ok) return fail(std::string(text::trim(r->text)));
  struct Info {
    std::string author, subject;
    std::int64_t time = 0;
  };
  std::map<std::string, Info> info;
  std::vector<BlameChunk> runs;
  // Holds each hash once, in order of first appearance, so that one "git show" can ask for all the
  // dates.
  std::vector<std::string> order;
  std::string current;
  std::istringstream lines(r->text);
  std::string line;
  while (std::getline(lines, line)) {
    // Lines that begin with a tab hold the file's own text. Skipping them first keeps that text
    // from being taken for a header.
    if (line.empty() || line[0] == '\t') continue;
    const auto sp = line.find(' ');
    const std::string first = line.substr(0, sp);
    // Each blamed line is introduced by a full lower-case hash, its line number in that commit and
    // its present line number. Other headers belong to the hash seen last.
    if (first.size() == 40 && first.find_first_not_of("0123456789abcdef") == std::string::npos) {
      current = first;
      std::istringstream nums(line.substr(sp + 1));
      std::uint64_t orig = 0, now = 0;
      nums >> orig >> now;
      if (!info.count(current)) {
        info[current];
        order.push_back(current);
      }
      if (!runs.empty() && runs.back().hash == current && runs.back().start_line + runs.back().lines == now) {
        ++runs.back().lines;
      } else {
        BlameChunk c;
        c.start_line = now;
        c.lines = 1;
        c.hash = current;
        c.short_hash = current.substr(0, 7);
        // Git blames lines not yet committed on a hash of forty zeros.
        c.uncommitted = current == std::string(40, '0');
        runs.push_back(std::move(c));
      }
    } else if (!current.empty()) {
      // The blank after "author" matters: without it "author-mail" and "author-time" would match
      // here too.
      if (line.starts_with("author ")) info[current].author = line.substr(7);
      else if (line.starts_with("summary ")) info[current].subject = line.substr(8);
      else if (line.starts_with("author-time ")) {
        std::int64_t t = 0;
        const std::string v = line.substr(12);
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), t);
        // A time that cannot be read becomes 0 and does not fail the whole blame.
        info[current].time = ec == std::errc() ? t : 0;
      }
    }
  }
  std::map<std::string, std::string> when;
  if (!order.empty()) {
    std::vector<std::string> args{"show", "-s", "--no-color", "--pretty=format:%H%x1f%ar"};
    args.insert(args.end(), order.begin(), order.end());
    auto dates = output(folder, args);
    if (dates && dates->ok) {
      std::istringstream dl(dates->text);
      std::string d;
      while (std::getline(dl, d)) {
        const auto us = d.find('\x1f');
        if (us != std::string::npos) when[d.substr(0, us)] = d.substr(us + 1);
      }
    }
  }
  // Filled in last, because a commit's details follow the header line that opened its run.
  for (auto& c : runs) {
    const Info& i = info[c.hash];
    c.author = i.author;
    c.subject = i.subject;
    c.author_time = i.time;
    // A hash without a date keeps an empty when_rel; the rest of the chunk is still returned.
    if (auto w = when.find(c.hash); w != when.end()) c.when_rel = w->second;
  }
  return runs;
}

}  // namespace rez::git
