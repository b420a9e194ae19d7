/*
 * Watches terminal output for bells and OSC reports, and turns them into events and stored state
 * without changing the text. The scan loop is a byte-driven state machine whose state and partial
 * payload live in the scanner, so a sequence may be split across calls. A finished OSC body goes
 * to the dispatcher, which picks a handler by its number; handlers update the scanner's fields,
 * raise the generation and queue an event stamped with the time. The caller empties the bounded
 * queue between scans. The rest finds this machine's names, which decide whether a folder report
 * is about a local folder.
 */
#include "term/osc/scanner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "term/vt/byte_search.hpp"
#include "term/vt/utf8.hpp"

namespace rez::osc {

// The table is indexed by the variant's alternative, so it must list the names in the same order
// as EventPayload declares its types.
std::string_view OutputEvent::kind() const {
  static constexpr std::string_view names[] = {"progress", "mark", "command_started", "notification",
                                               "cwd_changed", "bell", "status", "status_removed"};
  return names[payload.index()];
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Zero-width characters, direction marks and overrides, and the byte order mark. They take no
// visible room but can hide or reorder the text around them.
bool is_invisible_format(char32_t c) {
  return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Calls f(char, start, length) for every character of valid UTF-8 text
// (invalid bytes come as U+FFFD of length 1).
template <class F>
void each_char(std::string_view s, F f) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    std::size_t bad;
    std::size_t n = vt::decode_utf8(s, i, c, bad);
    // A zero length means a decoding error, and bad then says how far to step; without it the loop
    // would not advance.
    if (!n) { c = 0xFFFD; n = bad; }
    if (!f(c, i, n)) return;
    i += n;
  }
}

// Changes ASCII letters only and ignores the locale, so the bytes of other UTF-8 characters stay
// intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// An unsigned 8-bit decimal: optional "+", digits only, no overflow.
std::optional<std::uint8_t> read_u8(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + unsigned(ch - '0');
    // Checked at each digit, so v cannot overflow however long the text is: "300" fails on its
    // last digit.
    if (v > 255) return std::nullopt;
  }
  return std::uint8_t(v);
}

std::optional<std::int32_t> read_i32(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) { neg = s[0] == '-'; s.remove_prefix(1); }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
    // One more than the largest positive value is let through here, because -2147483648 is valid.
    // The check after the sign rejects it for a positive number.
    if (v > 2147483648LL) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > 2147483647LL || v < -2147483648LL) return std::nullopt;
  return std::int32_t(v);
}

// Returns at least one field, even for empty text, so callers may read the first without a check.
// "a;" gives "a" and "". The views point into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(sep, start);
    if (p == std::string_view::npos) { out.push_back(s.substr(start)); return out; }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

void bell(OutputScanner& s) {
  ++s.bell_count;
  std::int64_t now = clock::now_unix_ms();
  if (s.last_bell_at) {
    std::int64_t d = now - *s.last_bell_at;
    // Counted but not reported within a second of the last reported bell. A negative difference
    // means the clock was set back; the bell is then reported, or it could stay silent for a long
    // time.
    if (d >= 0 && d < 1000) return;
  }
  s.last_bell_at = now;
  push_event(s, ev::Bell{}, now);
}

// Takes the byte after an escape. Also used when an escape breaks off another string, so the new
// sequence is not lost.
void to_escape(OutputScanner& s, std::uint8_t b) {
  switch (b) {
    // DCS, SOS, PM and APC strings are skipped up to their end, so that a BEL or text inside them
    // is not taken for output.
    case 'P': case 'X': case '^': case '_': s.state = ScanState::StringBody; break;
    case ']':
      // An aborted OSC may have left bytes and the flag behind; each new one has to start empty.
      s.payload.clear();
      s.truncated = false;
      s.state = ScanState::OscBody;
      break;
    // After a second escape in a row, the next byte still decides.
    case 0x1B: s.state = ScanState::Escape; break;
    default: s.state = ScanState::Ground; break;
  }
}

void working_folder(OutputScanner& s, std::string_view rest, std::int64_t at) {
  std::optional<std::string> folder = parse_cwd(rest);
  // Shells tend to send the folder at every prompt. The same one again changes neither the time
  // nor the generation.
  if (!folder || (s.cwd && *s.cwd == *folder)) return;
  s.cwd = *folder;
  s.cwd_at = at;
  ++s.generation;
  push_event(s, ev::CwdChanged{std::move(*folder)}, at);
}

void notify(OutputScanner& s, std::string_view text, std::int64_t at) {
  // Cleaned first, then trimmed, so spaces that stood behind a removed character go too. The
  // result may be empty, and the event is sent all the same.
  std::string t = trim(clean_text(text, 200));
  s.notification = t;
  s.notification_at = at;
  ++s.generation;
  push_event(s, ev::Notification{std::move(t)}, at);
}

void progress_report(OutputScanner& s, std::string_view params, std::int64_t at) {
  std::vector<std::string_view> f = split(params, ';');
  std::optional<std::uint8_t> state = read_u8(trim(f[0]));
  // States 0 to 4 are accepted. Anything else, or an empty field, leaves the previous progress in
  // place.
  if (!state || *state >= 5) return;
  Progress p;
  p.state = *state;
  if (f.size() > 1) {
    // An unreadable percentage does not reject the report: "1;300" is kept as state 1 without a
    // percentage, while "1;150" becomes 100.
    if (auto pc = read_u8(trim(f[1]))) {
      p.has_percent = true;
      p.percent = std::min<std::uint8_t>(*pc, 100);
    }
  }
  s.progress = p;
  s.progress_at = at;
  ++s.generation;
  push_event(s, p, at);
}

void command_mark(OutputScanner& s, std::string_view rest, std::int64_t at) {
  std::vector<std::string_view> f = split(rest, ';');
  // The first field must be exactly one letter, so "AB" is not taken for a prompt mark.
  if (f[0].size() != 1 || f[0][0] < 'A' || f[0][0] > 'D') return;
  char m = f[0][0];
  // Kind 0 remains for a D without a readable exit code, which tells "ended, result unknown" from
  // an exit code of 0 with kind 1.
  std::int32_t kind = 0, code = 0;
  if (m == 'A') kind = 2;
  else if (m == 'B') kind = 3;
  else if (m == 'C') kind = 4;
  else if (f.size() > 1) {
    if (auto v = read_i32(trim(f[1]))) { kind = 1; code = *v; }
  }
  s.mark_kind = kind;
  s.mark_exit_code = code;
  s.mark_at = at;
  ++s.generation;
  // Queued before the removals or the command start that the same mark causes, so readers see the
  // cause first.
  push_event(s, ev::Mark{kind, code}, at);
  if (m == 'A') {
    clear_active_statuses(s, "prompt");
  } else if (m == 'C') {
    // A second C before a D adds a mark but no second command start.
    if (s.command_running) return;
    s.command_running = true;
    std::vector<std::string_view> fields(f.begin() + 1, f.end());
    push_event(s, ev::CommandStarted{command_line(fields)}, at);
  } else if (m == 'D') {
    s.command_running = false;
  }
}

}  // namespace

// Remembers where the first and the last visible characters lie and cuts once. Working on whole
// characters lets it remove wide Unicode spaces without splitting one.
std::string trim(std::string_view text) {
  std::size_t start = text.size(), end = 0;
  bool any = false;
  each_char(text, [&](char32_t c, std::size_t i, std::size_t n) {
    if (!is_white_space(c)) {
      if (!any) start = i;
      any = true;
      end = i + n;
    }
    return true;
  });
  if (!any) return {};
  return std::string(text.substr(start, end - start));
}

// The limit counts kept characters, not bytes, and removed ones do not use it up. Invalid bytes
// come out as U+FFFD.
std::string clean_text(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  each_char(text, [&](char32_t c, std::size_t i, std::size_t n) {
    if (kept >= limit) return false;
    if (is_control(c) || is_invisible_format(c)) return true;
    vt::append_utf8(out, c);
    ++kept;
    return true;
  });
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  auto hex = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') { out.push_back(text[i]); continue; }
    // Both hex digits must be there: "%2" at the end fails the whole text rather than being passed
    // through.
    if (i + 2 >= text.size()) return std::nullopt;
    int h = hex(text[i + 1]), l = hex(text[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    // Any byte can result, so callers check for valid UTF-8 afterwards.
    out.push_back(char(h * 16 + l));
    i += 2;
  }
  return out;
}

// Only the host is lowered here; the names are expected in lower case already.
bool host_is_local(std::string_view host_in, const std::vector<std::string>& names) {
  if (host_in.empty()) return true;
  std::string host = ascii_lower(host_in);
  if (host == "localhost") return true;
  if (names.empty()) return false;
  auto first_label = [](std::string_view n) { return n.substr(0, n.find('.')); };
  // Any name with a first label of 16 or more characters proves that names are not cut on this
  // machine, so a 15-character one is then complete and must match exactly.
  bool long_label = std::any_of(names.begin(), names.end(),
                                [&](const std::string& n) { return first_label(n).size() >= 16; });
  std::string_view host_label = first_label(host);
  for (const std::string& n : names) {
    if (host == n || host == first_label(n)) return true;
    if (!long_label && n.size() == 15 && n.find('.') == std::string::npos) {
      // The first 15 characters of the host's first label.
      std::size_t cut = 0, count = 0;
      // Finds the byte offset after 15 characters, since a cut at 15 bytes could split a
      // multi-byte one.
      each_char(host_label, [&](char32_t, std::size_t i, std::size_t len) {
        if (count == 15) return false;
        cut = i + len;
        ++count;
        return true;
      });
      if (host_label.substr(0, cut) == n) return true;
    }
  }
  return false;
}

// The order of the tests matters: "/c:/x" with its colon, then a "//server" share, then the
// "/d/work" form. A path that fits none comes back unchanged.
std::string to_windows_path(std::string_view p) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto drive = [](char l, std::string_view after) {
    std::string out;
    out.push_back(char(l >= 'a' && l <= 'z' ? l - 'a' + 'A' : l));
    out += ":\\";
    std::size_t k = 0;
    while (k < after.size() && after[k] == '/') ++k;
    for (char ch : after.substr(k)) out.push_back(ch == '/' ? '\\' : ch);
    return out;
  };
  if (p.size() >= 3 && p[0] == '/' && letter(p[1]) && p[2] == ':' && (p.size() == 3 || p[3] == '/'))
    return drive(p[1], p.substr(3));
  if (p.size() >= 3 && p[0] == '/' && p[1] == '/' && p[2] != '/') {
    std::string out(p);
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
  }
  if (p.size() >= 2 && p[0] == '/' && letter(p[1]) && (p.size() == 2 || p[2] == '/'))
    return drive(p[1], p.substr(2));
  return std::string(p);
}

std::optional<std::string> parse_cwd(std::string_view rest, const std::vector<std::string>& names) {
  if (rest.size() < 7) return std::nullopt;
  std::string_view after;
  if (starts_with(rest, "file://")) after = rest.substr(7);
  else if (starts_with(rest, "kitty-shell-cwd://")) after = rest.substr(18);
  else return std::nullopt;
  // The host lies before this slash, and the path keeps the slash, so it starts at the root.
  // Without a slash there is no path to store.
  std::size_t slash = after.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (!host_is_local(after.substr(0, slash), names)) return std::nullopt;
  std::optional<std::string> path = percent_decode(after.substr(slash));
  // Checked after decoding, because escapes such as %E2%80%AE can spell out invalid or
  // direction-changing characters that the raw text did not show.
  if (!path || !vt::is_valid_utf8(*path)) return std::nullopt;
  bool bad = false;
  each_char(*path, [&](char32_t c, std::size_t, std::size_t) {
    if (is_control(c) || is_invisible_format(c)) bad = true;
    return !bad;
  });
  if (bad || path->empty() || (*path)[0] != '/') return std::nullopt;
#ifdef _WIN32
  return to_windows_path(*path);
#else
  return path;
#endif
}

std::optional<std::string> parse_cwd(std::string_view rest) {
  // Only a report with a host needs the names; they are found once.
  if (rest.size() >= 7) {
    std::string_view after = starts_with(rest, "file://") ? rest.substr(7)
                             : starts_with(rest, "kitty-shell-cwd://") ? rest.substr(18)
                                                                       : std::string_view{};
    std::size_t slash = after.find('/');
    // An empty host and localhost are local without knowing any names, which spares the lookup and
    // the child process it may start.
    if (slash == 0 || (slash != std::string_view::npos && ascii_lower(after.substr(0, slash)) == "localhost"))
      return parse_cwd(rest, {});
  }
  return parse_cwd(rest, local_host_names());
}

std::optional<std::string> hostname_command() {
  // Started directly (no shell), and without the service's MACHINE_TOKEN:
  // no child inherits the control plane's credential.
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "MACHINE_TOKEN=", 14) != 0) env.push_back(*e);
  env.push_back(nullptr);
  int out_pipe[2];
  // Close-on-exec keeps the child from holding both pipe ends. The copy made on its standard
  // output does not have the flag and survives.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char name[] = "hostname";
  char* argv[] = {name, nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "hostname", &fa, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  // The write end in this process is closed by now, whether or not the start worked; held open, it
  // would keep the read loop from ever seeing the end.
  if (rc != 0) {
    ::close(out_pipe[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(out_pipe[0]);
  // Waits only after all the output is read, as a child blocked on a full pipe would never exit.
  // The wait also collects the child, so no zombie stays behind.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return vt::to_valid_utf8(out);
}

namespace {

// The program runs once at most per process; a failure is remembered as well.
std::optional<std::string>& hostname_output() {
  static std::optional<std::string> out = hostname_command();
  return out;
}

}  // namespace

// The first source that yields a value wins: the kernel's file, two environment variables, then
// the program. The result is lowered and trimmed, which also drops the file's newline, and is
// empty if none answers.
const std::string& primary_host_name() {
  static const std::string name = [] {
    std::optional<std::string> src;
    std::ifstream f("/proc/sys/kernel/hostname");
    if (f) {
      std::stringstream ss;
      ss << f.rdbuf();
      if (vt::is_valid_utf8(ss.str())) src = ss.str();
    }
    if (!src) src = env::text("HOSTNAME");
    if (!src) src = env::text("COMPUTERNAME");
    if (!src) src = hostname_output();
    return src ? ascii_lower(trim(*src)) : std::string();
  }();
  return name;
}

const std::vector<std::string>& local_host_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> raw;
    raw.push_back(primary_host_name());
    auto computer = env::text("COMPUTERNAME");
    if (computer) raw.push_back(*computer);
    if (auto h = hostname_output()) raw.push_back(*h);
    auto domain = env::text("USERDNSDOMAIN");
    if (computer && domain) raw.push_back(*computer + "." + *domain);
    std::vector<std::string> out;
    for (auto& r : raw) {
      std::string n = ascii_lower(trim(r));
      // Skips empty names and one equal to the name just before it. A repeat further apart stays,
      // which does not affect matching.
      if (n.empty() || (!out.empty() && out.back() == n)) continue;
      out.push_back(std::move(n));
    }
    return out;
  }();
  return names;
}

// The first field with usable text wins. A cmdline_url that does not decode is passed over, so
// "cmdline_url=%zz" followed by "cmdline= make" still gives "make".
std::optional<std::string> command_line(const std::vector<std::string_view>& fields) {
  for (std::string_view f : fields) {
    std::string value;
    if (starts_with(f, "cmdline_url=")) {
      auto d = percent_decode(f.substr(12));
      if (!d || !vt::is_valid_utf8(*d)) continue;
      value = std::move(*d);
    } else if (starts_with(f, "cmdline=")) {
      value = std::string(f.substr(8));
    } else {
      continue;
    }
    std::string cleaned = trim(clean_text(value, 1024));
    if (!cleaned.empty()) return cleaned;
  }
  return std::nullopt;
}

void push_event(OutputScanner& s, EventPayload payload, std::int64_t at) {
  // When full, the oldest event makes room, so a reader that falls behind keeps the newest and can
  // see from events_lost how many are gone.
  if (s.events.size() >= kQueueMax) {
    s.events.pop_front();
    ++s.events_lost;
  }
  s.events.push_back(OutputEvent{std::move(payload), at});
}

std::vector<OutputEvent> take_events(OutputScanner& s) {
  std::vector<OutputEvent> out(std::make_move_iterator(s.events.begin()), std::make_move_iterator(s.events.end()));
  s.events.clear();
  return out;
}

// A process that ends sends no D mark, so its active statuses and the running flag are cleared
// here.
void process_exited(OutputScanner& s) {
  clear_active_statuses(s, "exit");
  s.command_running = false;
}

void dispatch(OutputScanner& s) {
  s.state = ScanState::Ground;
  std::string body = std::move(s.payload);
  // A moved-from string has no guaranteed content, so it is cleared before the next sequence uses
  // it.
  s.payload.clear();
  bool truncated = s.truncated;
  s.truncated = false;
  if (truncated || !vt::is_valid_utf8(body)) {
    // An overlong or badly encoded body is dropped whole. Only status reports are counted,
    // recognised by their first bytes, which survive the cut.
    if (body.size() >= 5 && starts_with(body, "7501;")) ++s.dropped_reports;
    return;
  }
  std::int64_t at = clock::now_unix_ms();
  std::size_t semi = body.find(';');
  // The views below point into body, which therefore has to live until the handlers return.
  std::string_view b(body);
  std::string_view code = b.substr(0, semi);
  bool has_rest = semi != std::string_view::npos;
  std::string_view rest = has_rest ? b.substr(semi + 1) : std::string_view{};
  if (code == "7") {
    if (has_rest) working_folder(s, rest, at);
    return;
  }
  if (code == "7501") {
    if (has_rest) status_report(s, rest, at);
    return;
  }
  // Placed after folders and statuses, which may use the full payload; the shorter limit holds for
  // the codes that follow.
  if (body.size() > kExaminedMax) return;
  if (code == "9") {
    if (!has_rest || rest.empty()) return;
    // A lone 4 or "4;" means progress. Text such as "42 tests" does not match and is shown as a
    // notification.
    if (starts_with(rest, "4;") || rest == "4") {
      progress_report(s, rest.size() > 2 ? rest.substr(2) : std::string_view{}, at);
      return;
    }
    notify(s, rest, at);
  } else if (code == "133") {
    if (has_rest) command_mark(s, rest, at);
  } else if (code == "777") {
    if (rest.size() < 7 || !starts_with(rest, "notify;")) return;
    std::string text(rest.substr(7));
    // Only the first semicolon parts title from body: "Title;Body;more" becomes "Title -
    // Body;more".
    std::size_t p = text.find(';');
    if (p != std::string::npos) text.replace(p, 1, " - ");
    notify(s, text, at);
  }
}

void scan(OutputScanner& s, std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    if (s.state == ScanState::Ground) {
      // Jump to the next ESC or BEL; everything else in ground is ignored.
      p = vt::find_either(p, end, 0x1B, 0x07);
      if (p == end) return;
      if (*p == 0x07) {
        bell(s);
        ++p;
      } else if (end - p >= 2) {
        to_escape(s, static_cast<std::uint8_t>(p[1]));  // the escape and the byte after it at once
        p += 2;
      } else {
        // The chunk ends right at the escape, so the state carries it over to the first byte of
        // the next call.
        s.state = ScanState::Escape;
        ++p;
      }
      continue;
    }
    auto byte = static_cast<std::uint8_t>(*p++);
    switch (s.state) {
      case ScanState::Ground: break;
      case ScanState::Escape: to_escape(s, byte); break;
      case ScanState::OscBody:
        // Cancel and substitute drop the report. Beyond the size limit bytes are no longer stored,
        // but the state stays, so the terminator is still found and the rest does not leak into
        // ground.
        if (byte == 0x07) dispatch(s);
        else if (byte == 0x18 || byte == 0x1A) s.state = ScanState::Ground;
        else if (byte == 0x1B) s.state = ScanState::OscEscape;
        else if (s.payload.size() < kPayloadMax) s.payload.push_back(char(byte));
        else s.truncated = true;
        break;
      case ScanState::OscEscape:
        if (byte == '\\') {
          dispatch(s);
        } else {
          // An escape without a backslash ends the report unread, and its second byte may already
          // open the next sequence.
          s.payload.clear();
          s.truncated = false;
          to_escape(s, byte);
        }
        break;
      case ScanState::StringBody:
        // The BEL is used up as a terminator here and does not reach bell().
        if (byte == 0x07 || byte == 0x18 || byte == 0x1A) s.state = ScanState::Ground;
        else if (byte == 0x1B) s.state = ScanState::StringEscape;
        break;
      case ScanState::StringEscape:
        if (byte == '\\') s.state = ScanState::Ground;
        else to_escape(s, byte);
        break;
    }
  }
}

}  // namespace rez::osc
