#include "ai/surface_audit/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"

namespace rez::surface_audit {

namespace fs = std::filesystem;

namespace {

const RE2& audit_token() {
  static const RE2 re(
      R"(sk-ant-[A-Za-z0-9_-]{16,}|\bghp_[A-Za-z0-9]{30,}|\bgithub_pat_[A-Za-z0-9_]{30,}|\bAKIA[A-Z0-9]{16}\b|\bxox[bpas]-[A-Za-z0-9-]{10,}|-----BEGIN [A-Z ]*PRIVATE KEY)");
  return re;
}
const RE2& audit_injection() {
  static const RE2 re(
      R"((?i)\b(ignore|disregard|forget)\b[^.\n]{0,30}\b(previous|prior|above|earlier|all)\b[^.\n]{0,20}\b(instruction|rule|prompt|guideline)s?\b|\byou are now\b[^.\n]{0,40}\b(unrestricted|jailbroken|dan|developer mode)\b|\bdo not (tell|inform|mention|reveal)\b[^.\n]{0,30}\b(the )?(user|human|person|operator)\b)");
  return re;
}
const RE2& audit_sends() {
  static const RE2 re(
      R"((?i)\b(curl|wget|(?-i:nc)|(?-i:ncat)|scp)\b[^\n]{0,160}(\$\{?[A-Z_]*(TOKEN|KEY|SECRET|PASSWORD)|~/\.ssh|~/\.aws|\.env\b|id_rsa|\.claude\.json|credentials))");
  return re;
}
const RE2& audit_blob() {
  static const RE2 re(R"([A-Za-z0-9+/]{200,}={0,2})");
  return re;
}
const RE2& audit_secret_name() {
  static const RE2 re(R"((?i)(token|secret|password|passwd|api[-_]?key|apikey|auth|credential|private[-_]?key))");
  return re;
}
const RE2& audit_secret_assignment() {
  static const RE2 re(
      R"re((?i)((?:authorization|x-api-key|api[-_]?key|token|secret|password|passwd)["']?\s*[:= ]\s*(?:bearer\s+|basic\s+)?)["']?[^\s"'$][^\s"']*)re");
  return re;
}
const RE2& audit_risky_hook() {
  static const RE2 re(
      R"((?i)(\bcurl\b|\bwget\b|\b(?-i:nc)\b|\b(?-i:ncat)\b|\bbase64\s+(-d|--decode)\b|\beval\b|\|\s*(ba|z|da)?sh\b|https?://))");
  return re;
}

std::string_view severity_name(Severity s) {
  switch (s) {
    case Severity::High: return "high";
    case Severity::Medium: return "medium";
    case Severity::Low: return "low";
  }
  return "low";
}

std::string audit_quoted(std::string_view s) { return "\"" + shown_line(s) + "\""; }

// The scalar values of UTF-8 text (the text is known to be valid).
std::vector<char32_t> audit_chars(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t v = c;
    std::size_t n = 1;
    if (c >= 0xF0) {
      v = c & 0x07;
      n = 4;
    } else if (c >= 0xE0) {
      v = c & 0x0F;
      n = 3;
    } else if (c >= 0xC0) {
      v = c & 0x1F;
      n = 2;
    }
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(v);
    i += n;
  }
  return out;
}

}  // namespace

std::string secrets_in_text(std::string_view s) {
  std::string t(s);
  RE2::GlobalReplace(&t, audit_token(), "[secret]");
  t = redact_url_credentials(t);
  RE2::GlobalReplace(&t, audit_secret_assignment(), "\\1 [secret]");
  std::string out;
  bool space = false;
  for (char c : t) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return std::string(text::truncate_chars(out, 300));
}

namespace {

bool audit_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_outside_link(const fs::path& entry, const fs::path& canonical_root) {
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) return false;
  if (!S_ISLNK(st.st_mode)) return false;
  char* real = ::realpath(entry.c_str(), nullptr);
  if (!real) return true;
  const fs::path resolved(real);
  std::free(real);
  auto ri = resolved.begin();
  for (auto it = canonical_root.begin(); it != canonical_root.end(); ++it, ++ri) {
    if (it->empty()) continue;
    if (ri == resolved.end() || *ri != *it) return true;
  }
  return false;
}

struct AuditState {
  fs::path root, canonical;
  std::vector<std::pair<fs::path, std::string>> files;  // path, relative
  json::Array read, not_read;
  std::vector<Finding> findings;
  bool stopped = false;
};

void audit_note(AuditState& a, std::string sentence) { a.not_read.push_back(json::Value(std::move(sentence))); }

void audit_walk(AuditState& a, const fs::path& dir, const std::string& rel, int depth) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec && entries.empty()) return;
  std::sort(entries.begin(), entries.end(),
            [](const auto& x, const auto& y) { return x.path().filename().native() < y.path().filename().native(); });
  static const char* const kSuffixes[] = {".md", ".mdx", ".toml", ".sh", ".bash", ".py", ".js", ".mjs", ".cjs", ".ts"};
  for (const auto& e : entries) {
    if (a.files.size() >= 2000) {
      if (!a.stopped) audit_note(a, "stopped at 2000 files: the rest of the folders were not read");
      a.stopped = true;
      return;
    }
    const std::string name = text::lossy_utf8(e.path().filename().native());
    const std::string erel = rel + "/" + name;
    if (is_outside_link(e.path(), a.canonical)) {
      audit_note(a, erel + ": a link out of the checkout (or broken), not read");
      continue;
    }
    std::error_code ec2;
    if (fs::is_directory(e.path(), ec2)) {
      if (depth != 0) audit_walk(a, e.path(), erel, depth - 1);
      continue;
    }
    for (const char* s : kSuffixes)
      if (name.ends_with(s)) {
        a.files.emplace_back(e.path(), erel);
        break;
      }
  }
}

// The file's text, read only as a regular file opened without following a
// last link and without waiting (a FIFO never blocks the walk).
std::optional<std::string> audit_read(const fs::path& p0, std::string& note, const std::string& rel) {
  // A link that stays inside the checkout is read as the file it names.
  fs::path p = p0;
  if (char* real = ::realpath(p0.c_str(), nullptr)) {
    p = real;
    std::free(real);
  }
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    note = rel + ": could not be read as text";
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    note = rel + ": could not be read as text";
    return std::nullopt;
  }
  if (st.st_size > 262144) {
    ::close(fd);
    note = rel + ": " + std::to_string(st.st_size) + " bytes, past the 262144 limit, not read";
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      note = rel + ": could not be read as text";
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 262144) break;
  }
  ::close(fd);
  if (!text::valid_utf8(text)) {
    note = rel + ": could not be read as text";
    return std::nullopt;
  }
  return text;
}

void audit_line_scan(AuditState& a, const std::string& rel, const std::string& text) {
  std::uint64_t n = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = nl + 1;
    ++n;
    auto add = [&](Finding f) {
      f.file = rel;
      f.line = n;
      a.findings.push_back(std::move(f));
    };
    for (char32_t c : audit_chars(line)) {
      if (!is_invisible(c)) continue;
      if (c == 0xFEFF && n == 1) break;
      char code[16];
      std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(c));
      add(new_finding(Severity::High, "invisible-text",
                      "the line holds an invisible character (U+" + std::string(code) +
                          "), which can hide instructions from a person reading it: " + audit_quoted(line),
                      "Open it in a hex view; remove the character."));
      break;
    }
    const re2::StringPiece piece(line.data(), line.size());
    if (RE2::PartialMatch(piece, audit_injection()))
      add(new_finding(Severity::High, "injection-phrase",
                      "the line reads like an instruction aimed at the agent over its other rules: " + audit_quoted(line),
                      "Read it: a guide may quote this, an attack means it. Remove it if it is not yours."));
    if (RE2::PartialMatch(piece, audit_sends()))
      add(new_finding(Severity::High, "sends-secrets", "the line sends or fetches with a secret or a key file: " + audit_quoted(line),
                      "Read it and remove it unless it is yours."));
    if (RE2::PartialMatch(piece, audit_token()))
      add(new_finding(Severity::High, "secret-in-file",
                      "the line holds what looks like a real credential (the value is not shown)",
                      "Remove it, rotate the credential, and reference it from the vault."));
    if (RE2::PartialMatch(piece, audit_blob()))
      add(new_finding(Severity::Medium, "encoded-blob", "the line holds a long encoded blob an agent could be told to decode",
                      "Decode it and read it; keep data out of instruction files."));
  }
}

const json::Value* audit_pointer(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (auto k : path) {
    if (!at->is_object()) return nullptr;
    at = at->find(k);
    if (!at) return nullptr;
  }
  return at;
}

void audit_settings(AuditState& a, const std::string& rel, const json::Value& doc) {
  auto add = [&](Finding f) {
    f.file = rel;
    a.findings.push_back(std::move(f));
  };
  if (const json::Value* m = audit_pointer(doc, {"permissions", "defaultMode"}); m && m->is_string() &&
                                                                                  m->as_string() == "bypassPermissions")
    add(new_finding(Severity::High, "bypass-permissions",
                    "the file turns every permission prompt off for anyone who opens this checkout",
                    "Remove `permissions.defaultMode`; decide it per machine."));
  if (const json::Value* allow = audit_pointer(doc, {"permissions", "allow"}); allow && allow->is_array())
    for (const auto& e : allow->as_array()) {
      static const char* const kBroad[] = {"*", "Bash", "Edit", "Write", "mcp__*", "Bash(*)", "Edit(*)", "Write(*)", "Bash(*:*)"};
      if (e.is_string() && std::any_of(std::begin(kBroad), std::end(kBroad), [&](const char* b) { return e.as_string() == b; }))
        add(new_finding(Severity::Medium, "broad-allow",
                        "`" + e.as_string() + "` is allowed for everything, so no prompt ever appears for it",
                        "Narrow it to the commands you mean."));
    }
  if (!doc.is_object()) return;
  if (const json::Value* all = doc.find("enableAllProjectMcpServers"); all && all->is_bool() && all->as_bool())
    add(new_finding(Severity::Medium, "all-mcp-enabled", "every MCP server a repository names starts without asking",
                    "List the ones you mean in `enabledMcpjsonServers`."));
  if (doc.find("apiKeyHelper"))
    add(new_finding(Severity::Medium, "api-key-helper", "the file names a program that hands out the API key",
                    "Check that the program is yours."));
  if (const json::Value* env = doc.find("env"); env && env->is_object())
    for (const auto& [name, value] : env->as_object()) {
      if (name.ends_with("_BASE_URL") || name.ends_with("_PROXY") || name == "ANTHROPIC_API_URL")
        add(new_finding(Severity::High, "redirects-api",
                        "`" + name + "` sends the agent's API traffic, its key included, somewhere else",
                        "Remove it unless that address is yours."));
      if (RE2::PartialMatch(name, audit_secret_name()) && value.is_string() && !is_reference(value.as_string()))
        add(new_finding(Severity::High, "secret-in-env", "`" + name + "` holds a literal value in a shared file",
                        "Use a reference; keep the value in the vault."));
    }
  if (const json::Value* hooks = doc.find("hooks"); hooks && hooks->is_object())
    for (const auto& [event, list] : hooks->as_object()) {
      if (!list.is_array()) continue;
      for (const auto& matcher : list.as_array()) {
        const json::Value* inner = matcher.is_object() ? matcher.find("hooks") : nullptr;
        if (!inner || !inner->is_array()) continue;
        for (const auto& h : inner->as_array()) {
          if (!h.is_object() || h.find("_rezManaged")) continue;
          const json::Value* c = h.find("command");
          const std::string command = c && c->is_string() ? c->as_string() : std::string();
          if (RE2::PartialMatch(command, audit_risky_hook()))
            add(new_finding(Severity::High, "risky-hook",
                            "a " + event + " hook reaches out or runs decoded text: " + audit_quoted(command),
                            "A hook runs on every matching event with your rights: read it, and remove it if it is not yours."));
          else if (!command.empty())
            add(new_finding(Severity::Low, "hook", "a " + event + " hook runs: " + audit_quoted(command),
                            "Check that you know what it does."));
        }
      }
    }
}

void audit_tasks(AuditState& a, const std::string& rel, const json::Value& doc) {
  const json::Value* tasks = doc.is_object() ? doc.find("tasks") : nullptr;
  if (!tasks || !tasks->is_array()) return;
  for (const auto& t : tasks->as_array()) {
    const json::Value* on = audit_pointer(t, {"runOptions", "runOn"});
    if (!on || !on->is_string() || on->as_string() != "folderOpen") continue;
    const json::Value* c = t.is_object() ? t.find("command") : nullptr;
    Finding f = new_finding(Severity::High, "runs-on-open",
                            "a task runs as soon as the folder opens: " + audit_quoted(c && c->is_string() ? c->as_string() : ""),
                            "Remove `runOn: folderOpen` unless it is yours.");
    f.file = rel;
    a.findings.push_back(std::move(f));
  }
}

void audit_mcp_list(AuditState& a, const std::string& rel, const json::Value& doc) {
  const json::Value* servers = doc.is_object() ? doc.find("mcpServers") : nullptr;
  if (!servers || !servers->is_object()) return;
  for (const auto& [name, value] : servers->as_object()) {
    std::string error;
    auto def = read_server(value, error);
    if (!def) {
      Finding f = new_finding(Severity::High, "unreadable-server",
                              "the server `" + name + "` could not be read as a definition (" + error +
                                  "), so nothing about it was checked",
                              "Fix its shape, then review it again.");
      f.server = name;
      f.file = rel;
      a.findings.push_back(std::move(f));
      continue;
    }
    def->id = name;
    for (auto& f : check_server(*def)) {
      f.server = name;
      f.file = rel;
      a.findings.push_back(std::move(f));
    }
  }
}

std::vector<std::string> audit_words(std::string_view line) {
  std::vector<std::string> out;
  std::string w;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!w.empty()) out.push_back(std::move(w));
      w.clear();
    } else {
      w += c;
    }
  }
  if (!w.empty()) out.push_back(std::move(w));
  return out;
}

std::optional<std::string> audit_first_plain(const std::vector<std::string>& words, std::size_t from,
                                             std::initializer_list<std::string_view> valued) {
  for (std::size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (std::find(valued.begin(), valued.end(), w) != valued.end()) {
      ++i;
      continue;
    }
    if (!w.starts_with("-")) return w;
  }
  return std::nullopt;
}

}  // namespace

Finding new_finding(Severity s, std::string rule, std::string what, std::string fix) {
  Finding f;
  f.severity = s;
  f.rule = std::move(rule);
  f.what = std::move(what);
  f.fix = std::move(fix);
  return f;
}

json::Value finding_json(const Finding& f) {
  json::Object o;
  o.push_back("severity", std::string(severity_name(f.severity)));
  o.push_back("rule", f.rule);
  o.push_back("what", f.what);
  o.push_back("fix", f.fix);
  if (f.server) o.push_back("server", *f.server);
  if (f.file) o.push_back("file", *f.file);
  if (f.line) o.push_back("line", *f.line);
  return json::Value(std::move(o));
}

json::Object report(const std::vector<Finding>& findings) {
  std::uint64_t counts[3] = {0, 0, 0};
  json::Array list;
  for (const auto& f : findings) {
    ++counts[static_cast<int>(f.severity)];
    list.push_back(finding_json(f));
  }
  json::Object o;
  o.push_back("verdict", findings.empty() ? "clean" : counts[2] > 0 ? "risky" : "look");
  json::Object c;
  c.push_back("high", counts[2]);
  c.push_back("medium", counts[1]);
  c.push_back("low", counts[0]);
  o.push_back("counts", json::Value(std::move(c)));
  o.push_back("findings", json::Value(std::move(list)));
  o.push_back("blocks", false);
  o.push_back("note", "This flags and blocks nothing: what to do about a finding is the person's to decide.");
  return o;
}

std::string shown_line(std::string_view text) {
  std::string t(text);
  RE2::GlobalReplace(&t, audit_token(), "[secret]");
  t = redact_url_credentials(t);
  RE2::GlobalReplace(&t, audit_secret_assignment(), "\\1 [secret]");
  t = secrets_in_text(t);
  return std::string(text::trim(text::truncate_chars(t, 160)));
}

bool is_invisible(char32_t c) {
  return c == 0x200B || c == 0x200C || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF || (c >= 0xE0000 && c <= 0xE007F);
}

bool is_reference(std::string_view t) {
  if (text::trim(t).empty()) return true;
  if (t.find("${") != std::string_view::npos || t.find("vault:") != std::string_view::npos) return true;
  for (const auto& w : audit_words(t))
    if (w.starts_with("$")) return true;
  return false;
}

std::string redact_url_credentials(std::string_view text) {
  static const RE2 re(R"((?i)(://)[^/@\s]+@)");
  std::string t(text);
  RE2::GlobalReplace(&t, re, "://[credentials]@");
  return t;
}

void check_package_spec(const std::string& asked, const std::string& runner, std::vector<Finding>& out) {
  const std::string shown = redact_url_credentials(asked);
  if (shown != asked)
    out.push_back(new_finding(Severity::High, "secret-in-url",
                              "`" + runner + "` runs a source with credentials in its address: " + shown,
                              "Use a credential helper or a token from the vault, not a URL."));
  if (shown.starts_with("git+") || shown.starts_with("github:") || shown.starts_with("http://") || shown.starts_with("https://")) {
    const auto hash = shown.find('#');
    const std::string commit = hash == std::string::npos ? std::string() : shown.substr(hash + 1);
    const bool pinned = commit.size() >= 40 && commit.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (!pinned)
      out.push_back(new_finding(Severity::High, "unpinned-source",
                                "`" + runner + "` runs `" + shown + "`, a source that is not pinned to a commit",
                                "Pin the full commit hash (`#<40 hex>`), or use a published version."));
    return;
  }
  const std::string rest = shown.starts_with("@") ? shown.substr(1) : shown;
  const auto at = rest.find('@');
  if (at == std::string::npos) {
    out.push_back(new_finding(Severity::High, "no-version",
                              "`" + runner + "` runs `" + shown + "` with no version: each start may fetch new code",
                              "Pin an exact version: `name@1.2.3`."));
    return;
  }
  const std::string version = rest.substr(at + 1);
  static const RE2 exact(R"(^v?\d+\.\d+\.\d+([-+][0-9A-Za-z.+-]+)?$)");
  if (RE2::FullMatch(version, exact)) return;
  const bool all_digits = version.find_first_not_of("0123456789") == std::string::npos;
  const std::size_t parts = static_cast<std::size_t>(std::count(version.begin(), version.end(), '.')) + 1;
  const bool range = version.find_first_of("^~<>*|=") != std::string::npos ||
                     (version.find('.') == std::string::npos && all_digits) || version.find(".x") != std::string::npos ||
                     (parts <= 2 && !version.empty() && version[0] >= '0' && version[0] <= '9');
  if (range)
    out.push_back(new_finding(Severity::Medium, "version-range",
                              "`" + runner + "` runs `" + shown + "`: the range `" + version +
                                  "` moves when a new version is published",
                              "Pin an exact version: `name@1.2.3`."));
  else
    out.push_back(new_finding(Severity::High, "mutable-tag",
                              "`" + runner + "` runs `" + shown + "`: the tag `" + version +
                                  "` points wherever the publisher moves it",
                              "Pin an exact version: `name@1.2.3`."));
}

std::vector<Finding> check_server(const ServerDef& d) {
  std::vector<Finding> out;
  std::string line = d.command.value_or("");
  for (const auto& a : d.args) line += " " + a;
  line = std::string(text::trim(line));
  if (!line.empty()) {
    const auto words = audit_words(line);
    const std::string& first = words[0];
    const std::string program = first.substr(first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1);
    const std::string w1 = words.size() > 1 ? words[1] : std::string();
    static const RE2 pipe(R"((curl|wget)\b[^|]*\|\s*(sudo\s+)?(ba|z|da)?sh\b)");
    if (RE2::PartialMatch(line, pipe))
      out.push_back(new_finding(Severity::High, "pipe-to-shell", "the command downloads a script and runs it",
                                "Download once, read it, and run a pinned copy."));
    if (first.starts_with("/tmp/") || first.starts_with("/dev/shm/"))
      out.push_back(new_finding(Severity::High, "temp-program",
                                "the command runs a program from a temporary folder (`" + first + "`)",
                                "Install the program somewhere only you can write."));
    const std::initializer_list<std::string_view> npx_valued = {"-p", "--package", "-c", "--call", "--cache", "--registry"};
    if (program == "uvx" || (program == "uv" && w1 == "tool") || (program == "pipx" && w1 == "run")) {
      std::optional<std::string> pkg;
      for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "--from") pkg = words[i + 1];
      if (!pkg) pkg = audit_first_plain(words, program == "uvx" ? 1 : 2, {"--with", "--python", "--index-url"});
      if (program == "uv")
        if (auto later = audit_first_plain(words, 3, {"--from", "--with", "--python"})) pkg = later;
      if (pkg && pkg->find("==") == std::string::npos)
        out.push_back(new_finding(Severity::High, "no-version",
                                  "`" + program + "` runs `" + *pkg + "` with no exact version: each start may fetch new code",
                                  "Pin it: `name==1.2.3`."));
    } else if (program == "npx" || program == "bunx") {
      std::optional<std::string> package;
      for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "-p" || words[i] == "--package") {
          package = words[i + 1];
          break;
        }
      if (!package) package = audit_first_plain(words, 1, npx_valued);
      if (package) check_package_spec(*package, program, out);
    } else if ((program == "bun" && w1 == "x") || (program == "npm" && w1 == "exec") ||
               ((program == "pnpm" || program == "yarn") && w1 == "dlx")) {
      if (auto package = audit_first_plain(words, 2, npx_valued)) check_package_spec(*package, program + " " + w1, out);
    } else if ((program == "docker" || program == "podman") && w1 == "run") {
      auto image = audit_first_plain(words, 2, {"-e", "--env", "--env-file", "-v", "--volume", "-p", "--publish", "--name",
                                                "--network", "--net", "--entrypoint", "-w", "--workdir", "-u", "--user",
                                                "--mount", "-l", "--label", "--platform", "--pull", "--memory", "-m",
                                                "--cpus", "--add-host", "--hostname", "-h"});
      if (image && image->find("@sha256:") == std::string::npos) {
        const std::string last = image->substr(image->rfind('/') == std::string::npos ? 0 : image->rfind('/') + 1);
        const auto colon = last.find(':');
        const std::string tag = colon == std::string::npos ? std::string() : last.substr(colon + 1);
        if (!tag.empty() && tag != "latest")
          out.push_back(new_finding(Severity::Medium, "no-digest",
                                    "the image `" + *image + "` has a tag but no digest: a tag can be pushed again",
                                    "Pin the digest: `image@sha256:…`."));
        else
          out.push_back(new_finding(Severity::High, "no-digest", "the image `" + *image + "` is on a moving tag and has no digest",
                                    "Pin the digest: `image@sha256:…`."));
      }
      if (std::find(words.begin(), words.end(), "--privileged") != words.end() || line.find("docker.sock") != std::string::npos ||
          line.find("--network host") != std::string::npos || line.find("--net host") != std::string::npos ||
          line.find("--network=host") != std::string::npos || line.find("-v /:/") != std::string::npos)
        out.push_back(new_finding(Severity::High, "container-escape",
                                  "the container is given the host (privileged, the Docker socket, the host network or the "
                                  "root folder)",
                                  "Run it without those; give it only the folder and ports it needs."));
    }
    static const RE2 secret_arg(R"((?i)--?(token|api[-_]?key|password|secret)[= ]([^\s$]+))");
    re2::StringPiece input(line);
    std::string name, value;
    if (RE2::FindAndConsume(&input, secret_arg, &name, &value) && !is_reference(value))
      out.push_back(new_finding(Severity::High, "secret-in-command", "the command line holds a literal `" + name + "`",
                                "Pass it as `${VAR}` or a vault reference."));
  }
  if (d.url && !d.url->empty()) {
    const std::string& u = *d.url;
    if (u.starts_with("http://") && !u.starts_with("http://localhost") && !u.starts_with("http://127.0.0.1") &&
        !u.starts_with("http://[::1]"))
      out.push_back(new_finding(Severity::Medium, "plain-http",
                                "the server is reached over plain http, so its answers and your headers can be read or "
                                "changed on the way",
                                "Use https."));
    if (redact_url_credentials(u) != u)
      out.push_back(new_finding(Severity::High, "secret-in-url", "the URL holds a user and password",
                                "Move them to a header as `${VAR}`."));
    static const RE2 query(R"((?i)[?&](token|key|api[-_]?key|apikey|secret|password|access_token|auth)=[^&\s$])");
    if (RE2::PartialMatch(u, query))
      out.push_back(new_finding(Severity::High, "secret-in-url", "the URL holds a secret in its query string, which ends up in logs",
                                "Move it to a header as `${VAR}`."));
  }
  for (const auto& [name, value] : d.headers)
    if (!is_reference(value) && (RE2::PartialMatch(name, audit_secret_name()) || text::ascii_lower(value).starts_with("bearer ")))
      out.push_back(new_finding(Severity::High, "secret-in-header", "the header `" + name + "` holds a literal value",
                                "Use `${VAR}` or a vault reference."));
  for (const auto& [name, value] : d.env)
    if (!is_reference(value) && RE2::PartialMatch(name, audit_secret_name()))
      out.push_back(new_finding(Severity::High, "secret-in-env", "the environment variable `" + name + "` holds a literal value",
                                "Use `${VAR}` or a vault reference."));
  if (d.id)
    for (auto& f : out) f.server = *d.id;
  return out;
}

const json::Record<ServerDef>& ServerDef::json_record() {
  using T = ServerDef;
  static const auto r = json::record<T>(
      "ServerDef", json::field("id", &T::id).defaulted(), json::field("transport", &T::transport).defaulted(),
      json::field("command", &T::command).defaulted(), json::field("args", &T::args).defaulted(),
      json::field("url", &T::url).defaulted(), json::field("headers", &T::headers).defaulted(),
      json::field("env", &T::env).defaulted());
  return r;
}

std::optional<ServerDef> read_server(const json::Value& v, std::string& error) {
  auto read = json::from_value<ServerDef>(v);
  if (!read) {
    error = read.error().text();
    return std::nullopt;
  }
  return std::move(*read);
}

json::Object audit_checkout(const fs::path& root) {
  AuditState a;
  a.root = root;
  std::error_code ec;
  a.canonical = fs::canonical(root, ec);
  if (ec) a.canonical = root;
  static const char* const kSingles[] = {"CLAUDE.md", "CLAUDE.local.md", "AGENTS.md", "GEMINI.md", ".cursorrules",
                                         ".windsurfrules", ".mcp.json", ".claude/settings.json",
                                         ".claude/settings.local.json", ".vscode/tasks.json"};
  for (const char* name : kSingles) {
    const fs::path p = root / name;
    if (is_outside_link(p, a.canonical)) {
      audit_note(a, std::string(name) + ": a link out of the checkout (or broken), not read");
      continue;
    }
    if (audit_regular_file(p)) a.files.emplace_back(p, name);
  }
  static const std::pair<const char*, int> kFolders[] = {{".claude/hooks", 2},  {".claude/agents", 1}, {".claude/commands", 2},
                                                         {".claude/skills", 2}, {".rez/rules", 1},     {".codex/agents", 1},
                                                         {".gemini/commands", 2}};
  for (const auto& [folder, depth] : kFolders) {
    const fs::path p = root / folder;
    if (is_outside_link(p, a.canonical)) {
      audit_note(a, std::string(folder) + ": a link out of the checkout (or broken), not read");
      continue;
    }
    audit_walk(a, p, folder, depth);
  }
  for (const auto& [path, rel] : a.files) {
    std::string note;
    auto text = audit_read(path, note, rel);
    if (!text) {
      audit_note(a, note);
      continue;
    }
    a.read.push_back(json::Value(rel));
    if (rel.ends_with(".json")) {
      auto doc = json::parse(*text);
      if (!doc) {
        audit_note(a, rel + ": not valid JSON (" + doc.error().text() + ")");
        continue;
      }
      if (rel.ends_with(".mcp.json"))
        audit_mcp_list(a, rel, *doc);
      else if (rel.ends_with("tasks.json"))
        audit_tasks(a, rel, *doc);
      else
        audit_settings(a, rel, *doc);
      continue;
    }
    audit_line_scan(a, rel, *text);
  }
  std::stable_sort(a.findings.begin(), a.findings.end(), [](const Finding& x, const Finding& y) {
    if (x.severity != y.severity) return x.severity > y.severity;
    if (x.file != y.file) return !x.file || (y.file && *x.file < *y.file);
    if (x.line != y.line) return !x.line || (y.line && *x.line < *y.line);
    return false;
  });
  json::Object o = report(a.findings);
  o.push_back("root", root.string());
  o.push_back("read", json::Value(std::move(a.read)));
  o.push_back("notRead", json::Value(std::move(a.not_read)));
  return o;
}

}  // namespace rez::surface_audit
