#include "terminals/session_titles/session_titles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "base/json/parse.hpp"
#include "base/text/text.hpp"

namespace rez::session_titles {
namespace {

struct FileTitles {
  std::optional<std::string> custom, generated;
  std::uint64_t offset = 0;
};

struct Files {
  std::mutex m;
  std::map<std::string, FileTitles, std::less<>> by_path;
};
Files& files() {
  static Files f;
  return f;
}

struct Reported {
  std::mutex m;
  std::map<std::string, std::string, std::less<>> by_session;
};
Reported& reported() {
  static Reported r;
  return r;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

void take_line(std::string_view line, FileTitles& t) {
  if (line.size() > kMaxTitleLine) return;
  const bool custom = line.find("\"custom-title\"") != std::string_view::npos;
  if (!custom && line.find("\"ai-title\"") == std::string_view::npos) return;
  auto v = json::parse(line);
  if (!v || !v->is_object()) return;
  const json::Value* type = v->find("type");
  if (!type || !type->is_string()) return;
  const auto text_at = [&](std::string_view key) -> const std::string* {
    const json::Value* m = v->find(key);
    return m && m->is_string() ? &m->as_string() : nullptr;
  };
  if (type->as_string() == "custom-title") {
    const std::string* s = text_at("title");
    if (!s) s = text_at("customTitle");
    t.custom = s ? clean_title(*s) : std::nullopt;
  } else if (type->as_string() == "ai-title") {
    const std::string* s = text_at("aiTitle");
    t.generated = s ? clean_title(*s) : std::nullopt;
  }
}

// Reads [from, length) of the file; false on a failed read.
bool read_span(int fd, std::uint64_t from, std::uint64_t length, std::string& out) {
  out.resize(static_cast<std::size_t>(length - from));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return true;
}

}  // namespace

std::optional<std::string> clean_title(std::string_view raw) {
  // Runs of white space (controls among them) become one space, other
  // control characters go, and nothing is kept at either end.
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < raw.size();) {
    const auto d = text::decode_step(raw.substr(i));
    const std::size_t len = d.len == 0 ? 1 : d.len;
    if (text::is_whitespace(d.cp)) {
      gap = !out.empty();
    } else if (!is_control(d.cp)) {
      if (gap) out.push_back(' ');
      gap = false;
      out.append(raw.substr(i, len));
    }
    i += len;
  }
  if (out.empty()) return std::nullopt;
  return std::string(text::truncate_chars(out, kTitleChars));
}

std::optional<Title> read_title(const SessionRecord& session) {
  if (!session.transcript_path) return std::nullopt;
  const int fd = ::open(session.transcript_path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  const auto length = static_cast<std::uint64_t>(st.st_size);
  auto& f = files();
  std::lock_guard lk(f.m);
  auto it = f.by_path.find(*session.transcript_path);
  if (it == f.by_path.end()) {
    if (f.by_path.size() >= kMaxFiles) f.by_path.clear();
    it = f.by_path.emplace(*session.transcript_path, FileTitles{}).first;
  }
  FileTitles& t = it->second;
  if (length < t.offset) t = FileTitles{};  // replaced or cut: from the start
  if (t.offset < length) {
    const std::uint64_t window = t.offset == 0 ? kFirstWindow : kLaterWindow;
    std::uint64_t from = t.offset;
    bool partial = false;
    if (length - t.offset > window) {
      from = length - window;
      partial = true;
    }
    std::string bytes;
    read_span(fd, from, length, bytes);
    std::string_view rest(bytes);
    std::uint64_t consumed = 0;
    if (partial) {
      const std::size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) {
        consumed = rest.size();
        rest = {};
      } else {
        consumed = nl + 1;
        rest.remove_prefix(nl + 1);
      }
    }
    // Only whole lines: what follows the last line feed waits for its own.
    for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos;) {
      take_line(rest.substr(0, nl), t);
      rest.remove_prefix(nl + 1);
      consumed += nl + 1;
    }
    t.offset = from + consumed;
  }
  ::close(fd);
  if (t.custom) return Title{*t.custom, false};
  if (t.generated) return Title{*t.generated, true};
  return std::nullopt;
}

bool title_changed(const SessionRecord& session) {
  const auto title = read_title(session);
  if (!title) return false;
  auto& r = reported();
  std::lock_guard lk(r.m);
  auto it = r.by_session.find(session.id);
  if (it != r.by_session.end() && it->second == title->text) return false;
  if (it == r.by_session.end() && r.by_session.size() >= kMaxReported) r.by_session.clear();
  r.by_session[session.id] = title->text;
  return true;
}

void forget_titles() {
  {
    std::lock_guard lk(files().m);
    files().by_path.clear();
  }
  std::lock_guard lk(reported().m);
  reported().by_session.clear();
}

}  // namespace rez::session_titles
