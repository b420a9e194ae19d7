#include "ai/guards/shell.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "base/filesys/filesys.hpp"
#include "base/env/env.hpp"

namespace rez::guards {

namespace fs = std::filesystem;

namespace {

bool shell_ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Phase one: the lines that are not heredoc bodies or terminators.
std::string shell_drop_heredocs(std::string_view text) {
  std::vector<std::string> awaited;
  std::string kept;
  bool first = true;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = nl + 1;
    if (!awaited.empty()) {
      std::string_view t = line;
      while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
      while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
      if (t == awaited.front()) awaited.erase(awaited.begin());
      if (nl >= text.size()) break;
      continue;
    }
    if (!first) kept += '\n';
    first = false;
    kept.append(line);
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
      if (line[i] != '<' || line[i + 1] != '<') continue;
      const bool here_string = i + 2 < line.size() && line[i + 2] == '<';
      const bool after_lt = i > 0 && line[i - 1] == '<';
      std::size_t j = i + 2;
      if (j < line.size() && line[j] == '-') ++j;
      while (j < line.size() && std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j < line.size() && (line[j] == '\'' || line[j] == '"')) ++j;
      std::size_t k = j;
      while (k < line.size() && shell_ident_char(line[k])) ++k;
      if (k > j && !here_string && !after_lt) awaited.emplace_back(line.substr(j, k - j));
      i = here_string ? i + 2 : i + 1;
    }
    if (nl >= text.size()) break;
  }
  return kept;
}

struct ShellSplitter {
  std::vector<CommandSegment>& out;
  int depth;
  bool& too_deep;
  // Characters left to read over all nested readings: many substitutions,
  // each read to the end of the command, must not make the reading
  // quadratic.
  std::size_t& budget;

  void run(std::string_view s) {
    if (depth > kCommandMaxDepth) {
      too_deep = true;
      return;
    }
    CommandSegment seg;
    std::string word;
    bool started = false, target_mark = false, drop_mark = false;
    auto finish_word = [&] {
      if (!word.empty() || started) {
        if (target_mark) {
          seg.targets.push_back(word);
          target_mark = false;
        } else if (drop_mark) {
          drop_mark = false;
        } else {
          seg.words.push_back(word);
        }
      }
      word.clear();
      started = false;
    };
    auto finish_segment = [&](bool piped) {
      finish_word();
      if (!seg.words.empty() || !seg.targets.empty()) {
        out.push_back(std::move(seg));
        if (!out.back().words.empty() && out.back().words.back() == "$") out.back().words.pop_back();
      }
      seg = CommandSegment{};
      seg.input_redirected = piped;
      target_mark = drop_mark = false;
    };
    // The current word before a redirection: a descriptor number goes.
    auto before_redirect = [&] {
      const bool digits = !word.empty() && !started && word.find_first_not_of("0123456789") == std::string::npos;
      if (digits) {
        word.clear();
      } else {
        finish_word();
      }
    };
    const std::size_t n = s.size();
    if (n > budget) {
      too_deep = true;
      return;
    }
    budget -= n;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s[i];
      if (c == ' ' || c == '\t') {
        finish_word();
      } else if (c == '\'') {
        started = true;
        std::size_t end = s.find('\'', i + 1);
        if (end == std::string_view::npos) end = n;
        word.append(s.substr(i + 1, end - i - 1));
        i = end;
      } else if (c == '"') {
        started = true;
        std::size_t j = i + 1;
        for (; j < n && s[j] != '"'; ++j) {
          if (s[j] == '\\' && j + 1 < n) {
            word += s[++j];
            continue;
          }
          if (s[j] == '$' && j + 1 < n && s[j + 1] == '(') {
            ShellSplitter inner{out, depth + 1, too_deep, budget};
            inner.run(s.substr(j + 2));
            if (too_deep) return;
          }
          word += s[j];
        }
        i = j;
      } else if (c == '\\') {
        if (i + 1 < n)
          word += s[++i];
        else
          word += c;
      } else if (c == '\n' || c == '(' || c == ')' || c == ';' || c == '`' || c == '|' ||
                 (c == '&' && !(i + 1 < n && s[i + 1] == '>'))) {
        bool piped = false;
        if (c == '|') {
          if (i + 1 < n && s[i + 1] == '|')
            ++i;
          else
            piped = true;
        }
        finish_segment(piped);
      } else if (c == '>') {
        before_redirect();
        if (i + 1 < n && (s[i + 1] == '>' || s[i + 1] == '|')) ++i;
        if (i + 1 < n && s[i + 1] == '&') {
          ++i;
          while (i + 1 < n && std::isdigit(static_cast<unsigned char>(s[i + 1]))) ++i;
        } else {
          target_mark = true;
        }
      } else if (c == '&') {  // "&>" or "&>>"
        finish_word();
        ++i;
        if (i + 1 < n && s[i + 1] == '>') ++i;
        target_mark = true;
      } else if (c == '<') {
        before_redirect();
        if (i + 1 < n && s[i + 1] == '>') {
          ++i;
          target_mark = true;
        } else {
          seg.input_redirected = true;
          if (i + 1 < n && s[i + 1] == '<') {
            ++i;
            if (i + 1 < n && (s[i + 1] == '<' || s[i + 1] == '-')) ++i;
          }
          drop_mark = true;
        }
      } else {
        word += c;
      }
    }
    finish_segment(false);
  }
};

const char* const kShellKeywords[] = {"!", "{", "}", "do", "if", "fi", "then", "else", "elif", "done", "esac", "while", "until"};
const char* const kShellWrappers[] = {"env",    "sudo",   "nice",    "time",    "exec",    "chrt", "doas",
                                      "nohup",  "xargs",  "stdbuf",  "ionice",  "command", "builtin"};
const char* const kShellWrapperValued[] = {"-n", "-c", "-u", "-g", "-p", "-C", "--user", "--chdir", "--adjustment"};

template <std::size_t N>
bool shell_one_of(std::string_view w, const char* const (&list)[N]) {
  for (const char* x : list)
    if (w == x) return true;
  return false;
}

}  // namespace

namespace {

bool shell_read(std::string_view command, std::vector<CommandSegment>& segs) {
  if (command.size() > kCommandMaxBytes) return false;
  bool too_deep = false;
  std::size_t budget = (kCommandMaxDepth + 1) * command.size() + 4096;
  ShellSplitter{segs, 0, too_deep, budget}.run(shell_drop_heredocs(command));
  for (auto& s : segs) std::erase(s.words, std::string("$"));
  return !too_deep;
}

}  // namespace

bool command_readable(std::string_view command) {
  std::vector<CommandSegment> segs;
  return shell_read(command, segs);
}

std::vector<CommandSegment> split_command(std::string_view command) {
  std::vector<CommandSegment> segs;
  (void)shell_read(command, segs);
  return segs;
}

CommandHead command_head(const std::vector<std::string>& words) {
  CommandHead h;
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string& w = words[i];
    const auto eq = w.find('=');
    if (eq != std::string::npos && eq > 0 &&
        std::all_of(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(eq), shell_ident_char)) {
      h.assignments.emplace_back(w.substr(0, eq), w.substr(eq + 1));
      ++i;
      continue;
    }
    if (w.size() <= 7 && shell_one_of(w, kShellKeywords)) {
      ++i;
      continue;
    }
    if (w.size() <= 7 && shell_one_of(w, kShellWrappers)) {
      ++i;
      while (i < words.size() && !words[i].empty() && words[i][0] == '-') {
        if (shell_one_of(words[i], kShellWrapperValued)) ++i;
        ++i;
      }
      continue;
    }
    if (w == "timeout") {
      ++i;
      while (i < words.size() && !words[i].empty() && words[i][0] == '-') ++i;
      if (i < words.size()) ++i;
      continue;
    }
    break;
  }
  h.rest.assign(words.begin() + static_cast<std::ptrdiff_t>(std::min(i, words.size())), words.end());
  return h;
}

std::string program_name(std::string_view word) {
  const auto slash = word.rfind('/');
  return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

std::optional<GitSubcommand> git_subcommand(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-C" || a == "-c" || a == "--git-dir" || a == "--work-tree" || a == "--namespace") {
      ++i;
      continue;
    }
    if (!a.empty() && a[0] == '-') continue;
    return GitSubcommand{a, std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end())};
  }
  return std::nullopt;
}

namespace {

// What the kernel answered when asked to open a path: found (with the
// path's resolved form), not there (ENOENT or ENOTDIR, as stat would say),
// or something else, which the library's own walk then answers.
struct ShellResolved {
  enum Kind { kFound, kMissing, kUnsure } kind = kUnsure;
  fs::path path;
};

bool shell_stat_missing(int err) { return err == ENOENT || err == ENOTDIR; }

ShellResolved shell_not_opened() {
  return {shell_stat_missing(errno) ? ShellResolved::kMissing : ShellResolved::kUnsure, {}};
}

int shell_open_path(const fs::path& p, std::uint64_t resolve) {
  return filesys::open_resolving(AT_FDCWD, p, O_PATH | O_CLOEXEC, resolve);
}

// `abs` opened through its links, but no magic link (one of /proc jumps to
// the object itself, which its text need not name), and named by the
// kernel: that name is the path with every link resolved, when it is a
// plain absolute path of a file still there.
ShellResolved shell_open_through_links(const fs::path& abs) {
  const int fd = shell_open_path(abs, RESOLVE_NO_MAGICLINKS);
  if (fd < 0) return shell_not_opened();
  char link[40];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link, buf, sizeof buf);
  ::close(fd);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf || buf[0] != '/') return {};
  const std::string_view name(buf, static_cast<std::size_t>(n));
  if (name.ends_with(" (deleted)")) return {};
  return {ShellResolved::kFound, fs::path(name)};
}

// An existing path resolved as fs::canonical resolves it: made absolute,
// each link and ".." taken as the kernel takes them. With no link on the
// way every ".." leaves a real folder, so the lexical form is the answer;
// `links` says one is known to be there.
ShellResolved shell_canonical(const fs::path& q, bool links) {
  std::error_code ec;
  const fs::path abs = fs::absolute(q, ec);
  if (ec) return {};
  if (!links) {
    const int fd = shell_open_path(abs, RESOLVE_NO_SYMLINKS);
    if (fd >= 0) {
      ::close(fd);
      fs::path out = abs.lexically_normal();
      if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
      return {ShellResolved::kFound, std::move(out)};
    }
    if (errno != ELOOP) return shell_not_opened();
  }
  return shell_open_through_links(abs);
}

// An absolute path of plain names (no ".", "..", doubled leading or
// trailing separator): where it resolves with no link, or stops at a
// missing name before any link, its normal form is its lexical one.
bool shell_plain_absolute(const fs::path& p) {
  const std::string& s = p.native();
  if (s.size() < 2 || s[0] != '/' || s[1] == '/' || s.back() == '/') return false;
  for (const fs::path& part : p.relative_path())
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

// fs::weakly_canonical's answer in fewer system calls: the kernel resolves
// the whole path in one open instead of one call for each name. None when
// the kernel's answer is not plain; the library then walks the path itself.
std::optional<fs::path> shell_quick_normal(const fs::path& p) {
  bool links = false;
  if (shell_plain_absolute(p)) {
    const int fd = shell_open_path(p, RESOLVE_NO_SYMLINKS);
    if (fd >= 0) ::close(fd);
    if (fd >= 0 || shell_stat_missing(errno)) return p.lexically_normal();
    if (errno != ELOOP) return std::nullopt;
    ShellResolved r = shell_open_through_links(p);
    if (r.kind == ShellResolved::kFound) return r.path.lexically_normal();
    if (r.kind == ShellResolved::kUnsure) return std::nullopt;
    links = true;  // not there: resolve the part that is
  }
  struct stat st;
  if (!links) {
    if (::stat(p.c_str(), &st) == 0) {
      ShellResolved r = shell_canonical(p, false);
      if (r.kind != ShellResolved::kFound) return std::nullopt;
      return r.path.lexically_normal();
    }
    if (!shell_stat_missing(errno)) return std::nullopt;
  }
  // The longest leading part that exists, looked for from the right: a part
  // exists only if every shorter one does, so this finds the part the
  // library finds walking from the left.
  std::vector<fs::path> parts(p.begin(), p.end());
  std::vector<fs::path> lead(parts.size() + 1);
  for (std::size_t i = 0; i < parts.size(); ++i) lead[i + 1] = lead[i] / parts[i];
  std::size_t k = parts.size();
  if (k > 0 && lead[k].native() == p.native()) --k;
  for (; k > 0; --k) {
    if (::stat(lead[k].c_str(), &st) == 0) break;
    if (!shell_stat_missing(errno)) return std::nullopt;
  }
  fs::path out;
  if (k > 0) {
    ShellResolved r = shell_canonical(lead[k], links);
    if (r.kind != ShellResolved::kFound) return std::nullopt;
    out = std::move(r.path);
  }
  for (std::size_t i = k; i < parts.size(); ++i) out /= parts[i];
  return out.lexically_normal();
}

}  // namespace

fs::path normalize_path(const fs::path& p) {
  if (auto quick = shell_quick_normal(p)) return std::move(*quick);
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  if (ec) return p.lexically_normal();
  return out.lexically_normal();
}

bool under_root(const fs::path& path, const fs::path& root) {
  const fs::path r = normalize_path(root);
  auto pi = path.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == path.end() || *pi != *ri) return false;
  }
  return true;
}

bool path_in_checkout(std::string_view word, const fs::path& cwd, const fs::path& root) {
  if (word.empty()) return false;
  if (word[0] == '$' || word[0] == '*') return true;
  if (word == "/dev/null" || word.starts_with("/dev/") || word.starts_with("/proc/")) return false;
  fs::path p;
  if (word[0] == '~') {
    std::string_view rest = word.substr(1);
    if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
    p = fs::path(env::raw("HOME").value_or("/")) / std::string(rest);
  } else if (word[0] == '/') {
    p = std::string(word);
  } else {
    p = cwd / std::string(word);
  }
  return under_root(normalize_path(p), root);
}

std::optional<fs::path> git_root(const fs::path& path) {
  std::error_code ec;
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    if (fs::exists(p / ".git", ec)) return p;
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace rez::guards
