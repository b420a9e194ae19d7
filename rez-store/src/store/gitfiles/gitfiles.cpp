/*
 * Creates or completes a folder's .gitignore and .gitattributes while keeping the user's own
 * lines. The ignore file is handled first, and a failure there returns before the attributes file
 * is touched. Both are read whole, compared line by line in memory and written through
 * atomic::write_one only when something has to change.
 */
#include "store/gitfiles/gitfiles.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text/text.hpp"

namespace rez::store::layout {

namespace fs = std::filesystem;

const char* const kGitignoreTemplate =
    "/.local/\n"
    "/.local/machine.json\n"
    "/repo/\n"
    "/kg/*\n"
    "!/kg/shares.json\n"
    "/.rez/history/changes/\n"
    "/.rez/review-runs/\n"
    "*.tmp.*\n"
    "*.sqlite\n"
    "*.sqlite-wal\n"
    "*.sqlite-shm\n";

const char* const kGitattributesTemplate =
    "*.jsonl           merge=union\n"
    "*.md              merge=rez-record\n"
    "*.mdx             merge=rez-record\n"
    "*.json            merge=rez-json\n"
    "conflicts/*.md    merge=union\n"
    "* text=auto eol=lf\n";

namespace {

const char* const kMdxLine = "*.mdx             merge=rez-record\n";

enum class ReadState { Ok, NotFound, Failed };

ReadState read_text(const fs::path& p, std::string& out, std::error_code& ec) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    // Absence is reported only when the lookup itself succeeded, so a file that exists but cannot
    // be opened is not mistaken for a missing one and overwritten.
    if (!fs::exists(p, ec) && !ec) return ReadState::NotFound;
    // A stream gives no reason for a failed open, so a general code is supplied.
    if (!ec) ec = std::make_error_code(std::errc::permission_denied);
    return ReadState::Failed;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  out = std::move(ss).str();
  if (!rez::text::valid_utf8(out)) {
    ec = std::make_error_code(std::errc::illegal_byte_sequence);
    return ReadState::Failed;
  }
  return ReadState::Ok;
}

// Splits on newlines and drops a trailing carriage return: "a\r\nb\n" gives "a" and "b". A final
// newline adds no empty entry, while blank lines in between are kept.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Gives the pattern of an attributes line, so "  *.md merge=union" yields "*.md"; a blank line
// yields an empty string.
std::string first_word(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  std::size_t j = i;
  while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
  return std::string(line.substr(i, j - i));
}

}  // namespace

atomic::WriteResult<void> ensure_git_files(const fs::path& folder) {
  fs::path ignore = folder / ".gitignore";
  std::string text;
  std::error_code ec;
  switch (read_text(ignore, text, ec)) {
    case ReadState::NotFound:
      if (auto r = atomic::write_one(ignore, kGitignoreTemplate); !r) return std::unexpected(r.error());
      break;
    case ReadState::Failed:
      return std::unexpected(atomic::WriteError{ec, {}});
    case ReadState::Ok: {
      auto lines = lines_of(text);
      for (const auto& want : lines_of(kGitignoreTemplate)) {
        bool present = false;
        for (const auto& l : lines)
          if (rez::text::trim(l) == want) present = true;
        // Missing entries go after the existing ones, whose order and duplicates stay as they
        // were.
        if (!present) lines.push_back(want);
      }
      std::string joined;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) joined.push_back('\n');
        joined += lines[i];
      }
      joined.push_back('\n');
      // Joining also turns CRLF into LF and ends the file with a newline, so such a file is
      // rewritten even when no entry is missing. The next run finds equal text and writes nothing.
      if (joined != text) {
        if (auto r = atomic::write_one(ignore, joined); !r) return std::unexpected(r.error());
      }
      break;
    }
  }

  fs::path attrs = folder / ".gitattributes";
  std::error_code mec;
  auto st = fs::status(attrs, mec);
  if (mec || !fs::exists(st)) {
    if (auto r = atomic::write_one(attrs, kGitattributesTemplate); !r) return std::unexpected(r.error());
    return {};
  }
  std::string at;
  std::error_code aec;
  if (read_text(attrs, at, aec) != ReadState::Ok) return {};  // not readable as text: the user's, left alone
  bool has_md = false, has_mdx = false;
  for (const auto& l : lines_of(at)) {
    auto w = first_word(l);
    if (w == "*.md") has_md = true;
    if (w == "*.mdx") has_mdx = true;
  }
  // A file with the *.md rule but none for *.mdx gains that one line. Without a *.md rule it is
  // left as it is.
  if (has_md && !has_mdx) {
    // Without this newline the added rule would be glued onto the last line.
    if (at.empty() || at.back() != '\n') at.push_back('\n');
    at += kMdxLine;
    if (auto r = atomic::write_one(attrs, at); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace rez::store::layout
