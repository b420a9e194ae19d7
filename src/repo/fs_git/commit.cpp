/*
 * Reads one commit by running git show twice and turning the text into a CommitDetail. read_commit
 * checks the hash, passes the first output to read_header and the second to read_numstat, and
 * joins the two results. The parsers start no process themselves, so they can be fed plain text. A
 * failed hash check, git run or header parse ends the read with an error instead of a half-filled
 * detail.
 */
#include "repo/fs_git/commit.hpp"

#include <charconv>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "repo/git/ops.hpp"
#include "repo/git/run.hpp"

namespace rez::fs_git {

const json::Record<CommitFile>& CommitFile::json_record() {
  static const auto r = json::record<CommitFile>(
      "CommitFile", json::field("path", &CommitFile::path), json::field("origPath", &CommitFile::orig_path).defaulted(),
      json::field("adds", &CommitFile::adds).defaulted(), json::field("dels", &CommitFile::dels).defaulted(),
      json::field("binary", &CommitFile::binary).defaulted());
  return r;
}

// The order of the fields here is the order of the keys in the written JSON. The member is
// short_hash because short is a C++ keyword.
const json::Record<CommitDetail>& CommitDetail::json_record() {
  static const auto r = json::record<CommitDetail>(
      "CommitDetail", json::field("hash", &CommitDetail::hash), json::field("short", &CommitDetail::short_hash),
      json::field("parents", &CommitDetail::parents), json::field("author", &CommitDetail::author),
      json::field("email", &CommitDetail::email), json::field("when", &CommitDetail::when),
      json::field("whenRel", &CommitDetail::when_rel), json::field("subject", &CommitDetail::subject),
      json::field("refs", &CommitDetail::refs), json::field("files", &CommitDetail::files));
  return r;
}

namespace {

// Empty pieces are kept, since read_numstat finds rename paths by position: "a", NUL, "b", NUL
// gives "a", "b" and "". Empty input gives no pieces. sep must not be empty, because the loop
// advances by its length.
std::vector<std::string> commit_split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  while (true) {
    auto at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + sep.size());
  }
  return out;
}

// The whole text must be a number that fits: "12" gives 12, while "", "12x" and an overflowing
// value give none.
std::optional<std::uint64_t> commit_count(std::string_view s) {
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

Result<CommitDetail> read_header(std::string_view line, std::string_view hash) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  // The header is one line of the log's own format.
  auto e = git::parse_log_record(line);
  if (!e) return fail("could not read commit " + std::string(hash));
  CommitDetail d;
  d.hash = std::move(e->hash);
  d.short_hash = std::move(e->short_hash);
  d.parents = std::move(e->parents);
  d.author = std::move(e->author);
  d.email = std::move(e->email);
  d.when = std::move(e->when);
  d.when_rel = std::move(e->when_rel);
  d.subject = std::move(e->subject);
  d.refs = std::move(e->refs);
  return d;
}

std::vector<CommitFile> read_numstat(std::string_view z) {
  std::vector<CommitFile> out;
  // The explicit length keeps the NUL; built from the literal alone, the separator would be empty.
  auto fields = commit_split(z, std::string_view("\0", 1));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string_view rec = fields[i];
    while (!rec.empty() && (rec.front() == '\n')) rec.remove_prefix(1);
    if (rec.empty()) continue;
    auto t1 = rec.find('\t');
    if (t1 == std::string_view::npos) continue;
    auto t2 = rec.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    std::string_view a = rec.substr(0, t1), dl = rec.substr(t1 + 1, t2 - t1 - 1), path = rec.substr(t2 + 1);
    CommitFile f;
    // Git's numstat prints a dash for both counts of a binary file, so there is nothing to parse.
    f.binary = a == "-" && dl == "-";
    if (!f.binary) {
      f.adds = commit_count(a);
      f.dels = commit_count(dl);
    }
    // With -z a rename spans three pieces. For "0\t0\t", "old.md", "new.md" the text after the
    // second tab is empty, the next two pieces are the paths, and i moves past them so they are
    // not read as records. If the input ends before both paths, reading stops with the files found
    // so far.
    if (path.empty()) {  // a rename or copy: the old path, then the new one
      if (i + 2 >= fields.size()) break;
      f.orig_path = fields[i + 1];
      f.path = fields[i + 2];
      i += 2;
    } else {
      f.path = std::string(path);
    }
    out.push_back(std::move(f));
  }
  return out;
}

Result<CommitDetail> read_commit(const std::filesystem::path& repo, std::string_view given) {
  // Checking first keeps text that looks like a flag from reaching git; the checked hash, not the
  // given text, is used from here on.
  auto hash = git::parse_commit_hash(given);
  if (!hash) return std::unexpected(hash.error());
  auto header = git::output(repo, {"show", "-s", "--pretty=format:" + std::string(git::kLogFormat), "--end-of-options", *hash});
  if (!header) return std::unexpected(std::move(header.error()));
  if (!header->ok) return fail(std::string(text::trim(header->text)));
  auto d = read_header(header->text, *hash);
  if (!d) return d;
  // The empty format drops the header, so the output holds only numstat records. -M turns on the
  // rename detection that fills orig_path.
  auto stat = git::output(repo, {"show", "-z", "--numstat", "-M", "--format=", "--end-of-options", *hash});
  if (!stat) return std::unexpected(std::move(stat.error()));
  if (!stat->ok) return fail(std::string(text::trim(stat->text)));
  d->files = read_numstat(stat->text);
  return d;
}

}  // namespace rez::fs_git
