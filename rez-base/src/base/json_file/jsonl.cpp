/*
 * Appending opens the log in append mode, writes each line together with its line feed in one
 * call, and closes the file again, so no descriptor outlives a call. Reading takes the whole file
 * as text and cuts it into lines from the front before it keeps the last ones, so its cost grows
 * with the file and not with the count asked for.
 */
#include "base/json_file/jsonl.hpp"

#include <fcntl.h>

#include <cerrno>

#include "base/filesys/filesys.hpp"
#include "base/json_file/json_file.hpp"

namespace rez::jsonl {

namespace {

int open_for_append(const fs::path& path) {
  if (path.has_parent_path()) (void)filesys::make_dirs(path.parent_path());  // a failure shows at open
  auto fd = filesys::current().open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  return fd ? *fd : -1;
}

// One write per line, so lines of concurrent writers do not interleave.
void write_all(int fd, const std::string& s) { (void)filesys::current().write_all(fd, s); }

}  // namespace

std::optional<json::Value> parse_line(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return std::nullopt;
  return std::move(*v);
}

void append_line(const fs::path& path, std::string line) {
  const int fd = open_for_append(path);
  if (fd < 0) return;
  line.push_back('\n');
  write_all(fd, line);
  filesys::current().close(fd);
}

void append_texts(const fs::path& path, const std::vector<std::string>& lines) {
  // An empty batch still opens and closes the file, so a log that did not exist is there
  // afterwards, with no lines in it.
  if (lines.empty()) {
    const int fd = open_for_append(path);
    if (fd >= 0) filesys::current().close(fd);
    return;
  }
  const int fd = open_for_append(path);
  if (fd < 0) return;
  std::string buf;
  for (const auto& l : lines) {
    buf.assign(l);
    buf.push_back('\n');
    write_all(fd, buf);
  }
  filesys::current().close(fd);
}

std::vector<std::string> tail_lines(const fs::path& path, std::size_t n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  auto text = json_file::read_text(path);
  if (!text || !*text) return out;
  const std::string& s = **text;
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = s.size();
    std::string_view line(s.data() + start, end - start);
    // A last line without a line feed keeps its CR: "a\r\nb\r" gives "a" and "b\r".
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // For the last line this goes past the size and ends the loop. A final line feed adds no empty
    // line: "a\n" gives just "a".
    start = end + 1;
  }
  // Five lines with n = 3 start at index 2; the comparison keeps the unsigned subtraction from
  // wrapping when n is larger.
  const std::size_t from = lines.size() > n ? lines.size() - n : 0;
  for (std::size_t i = from; i < lines.size(); ++i) out.emplace_back(lines[i]);
  return out;
}

}  // namespace rez::jsonl
