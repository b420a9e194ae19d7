/*
 * Finds a program on PATH outside the project folders, and decides for one catalogue entry whether
 * a project may use it. The two entry points share no state and do not call each other; the first
 * refusal found is the one kept, so the order of the checks decides which reason is shown. Project
 * settings go through one bounded reader that keeps a missing file apart from an unusable one:
 * missing means no settings or defaults, unusable means refused. The Convex branch then reads
 * dotenv lines, while the local Supabase branch reads a port and probes it.
 */
#include "seats/materialize/resolve.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <optional>
#include <vector>

#include "seats/mcp/mcp.hpp"
#include "base/env/env.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/text/text.hpp"
#include "v2/project_records/records.hpp"
#include "files/agent_cli/agent_cli.hpp"

namespace rez::materialize {

namespace {

// Used when supabase/config.toml is missing or has no port under [api]; a port that is there but
// wrong is refused instead of falling back to this.
constexpr std::uint16_t kDefaultLocalPortResolve = 54321;

// A path that cannot be resolved comes back as given, so under_resolve still has something to
// compare.
fs::path resolved_resolve(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Compares whole path components, not characters, so /a/b/c is under /a/b but /a/bc is not.
// Neither path is normalised here, which is why the caller tries both the spelled and the resolved
// forms.
bool under_resolve(const fs::path& p, const fs::path& folder) {
  auto pi = p.begin();
  for (auto fi = folder.begin(); fi != folder.end(); ++fi, ++pi) {
    if (fi->empty()) continue;
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

// A settings file of the project: none when missing; the sentence when it is
// not a plain file under the cap, cannot be read, or is not text.
struct SmallFileResolve {
  std::optional<std::string> text;
  std::optional<std::string> problem;  // "cap", "read", or the error kind
};
// Both fields stay empty for a missing file. Callers compare problem with "cap" and "read" first
// and quote anything else as the system's message.
SmallFileResolve small_file_resolve(const fs::path& p, std::uint64_t cap) {
  SmallFileResolve out;
  std::error_code ec;
  // symlink_status does not follow the last link, so a symlink in place of the settings file is
  // refused below as not regular.
  auto st = fs::symlink_status(p, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    if (ec && ec != std::errc::no_such_file_or_directory) out.problem = ec.message();
    return out;
  }
  // When the size cannot be read, file_size returns the largest value of its type, which is over
  // the cap, so that case ends here as well.
  if (st.type() != fs::file_type::regular || fs::file_size(p, ec) > cap) {
    out.problem = "cap";
    return out;
  }
  auto r = filesys::read_regular(p, cap, true);
  if (!r.bytes || !text::valid_utf8(*r.bytes)) {
    out.problem = "read";
    return out;
  }
  out.text = std::move(*r.bytes);
  return out;
}

// source is what the refusal sentences open with, so the same checks can speak of the file or of
// the environment.
struct EnvEntryResolve {
  std::string key, value, source;
};

// The key = value lines of a dotenv file, in order.
std::vector<EnvEntryResolve> dotenv_resolve(std::string text) {
  // First pass: \r\n, a lone \r and the three-byte UTF-8 forms of U+2028 and U+2029 each become a
  // single \n, so the second pass has one line end to look for.
  std::string t;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      t.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      t.push_back('\n');
      i += 2;
    } else {
      t.push_back(text[i]);
    }
  }
  std::vector<EnvEntryResolve> out;
  std::size_t start = 0;
  // The <= lets in a last line that has no newline. After a text that ends in one, the extra round
  // sees an empty line and drops it at k == 0.
  while (start <= t.size()) {
    std::size_t nl = t.find('\n', start);
    if (nl == std::string::npos) nl = t.size();
    std::string_view line = std::string_view(t).substr(start, nl - start);
    start = nl + 1;
    while (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    line = text::trim_start(line);
    // Counts as a prefix only with a space or tab after it, so exported=1 keeps its whole key.
    if (line.starts_with("export") && line.size() > 6 && (line[6] == ' ' || line[6] == '\t'))
      line = text::trim_start(line.substr(6));
    std::size_t k = 0;
    while (k < line.size() && (std::isalnum(static_cast<unsigned char>(line[k])) || line[k] == '_' || line[k] == '.' ||
                               line[k] == '-'))
      ++k;
    if (k == 0) continue;
    std::string key(line.substr(0, k));
    std::string_view rest = line.substr(k);
    std::string_view after = text::trim_start(rest);
    // Spaces may stand before =, but a colon must follow the key directly and have a space or tab
    // after it: KEY: v is taken, KEY:v is not.
    if (after.starts_with("=")) {
      rest = text::trim_start(after.substr(1));
    } else if (rest.starts_with(":") && rest.size() > 1 && (rest[1] == ' ' || rest[1] == '\t')) {
      rest = text::trim_start(rest.substr(1));
    } else {
      continue;
    }
    std::string value;
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'' || rest.front() == '`')) {
      // Inside quotes a backslash is dropped only before the same kind of quote, # is kept, and
      // whatever follows the closing quote is ignored.
      const char q = rest.front();
      std::size_t i = 1;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size() && rest[i + 1] == q) {
          value.push_back(q);
          ++i;
        } else if (rest[i] == q) {
          break;
        } else {
          value.push_back(rest[i]);
        }
      }
    } else {
      // An unquoted value ends at the first #, even with no space before it: v#x gives v.
      value = std::string(text::trim(rest.substr(0, rest.find('#'))));
    }
    // Repeated keys stay separate entries, so a later line does not hide an earlier one from the
    // checks.
    out.push_back({std::move(key), std::move(value), ".env.local"});
  }
  return out;
}

std::string self_hosted_host_resolve(std::string_view v) {
  if (auto at = v.find("://"); at != std::string_view::npos) v.remove_prefix(at + 3);
  v = v.substr(0, v.find_first_of("/\\?#"));
  if (auto at = v.rfind('@'); at != std::string_view::npos) v.remove_prefix(at + 1);
  if (v.starts_with("[")) return std::string(v.substr(1, v.find(']') - 1));
  return std::string(v.substr(0, v.find(':')));
}

// Returns the refusal, or nothing when the entry may be offered. An accepted CONVEX_DEPLOYMENT
// only moves on to the next entry, so a deploy key further down still refuses.
std::optional<std::string> convex_refusal_resolve(const ServerDef& e, const fs::path& folder) {
  if (!e.args.empty() && e.args.front().ends_with("convex-mcp.mjs") && !fs::exists(e.args.front()))
    return "Rez's Convex launcher is not installed (" + e.args.front() + "); run install.sh, or add your own Convex server";
  auto f = small_file_resolve(folder / ".env.local", 65536);
  if (f.problem == "cap") return std::string(".env.local is not a plain file under 64 KiB, so the Convex server is not started on it");
  if (f.problem == "read") return std::string(".env.local cannot be read as text, so the Convex server is not started on it");
  if (f.problem) return ".env.local cannot be checked (" + *f.problem + "), so the Convex server is not started on it";
  std::vector<EnvEntryResolve> entries = f.text ? dotenv_resolve(*f.text) : std::vector<EnvEntryResolve>{};
  // Added last, so a refusal found in the file is the one reported when both apply.
  if (auto own = env::raw("CONVEX_OVERRIDE_ACCESS_TOKEN"))
    entries.push_back({"CONVEX_OVERRIDE_ACCESS_TOKEN", *own, "Rez's own environment"});
  for (const auto& en : entries) {
    if (en.value.empty()) continue;
    if (en.key == "CONVEX_DEPLOY_KEY" || en.key == "CONVEX_DEPLOYMENT_TOKEN" || en.key == "CONVEX_OVERRIDE_ACCESS_TOKEN")
      return en.source + " holds " + en.key +
             ", a credential Rez cannot tell from a production one; the Convex server is only started on a "
             "development deployment (remove it, or add your own server)";
    if (en.key == "CONVEX_DEPLOYMENT") {
      // The text before the first colon, or all of it when there is none: dev:happy-cat-1 gives
      // dev, while staging stays staging, matches no kind below and is refused.
      const std::string kind = en.value.substr(0, en.value.find(':'));
      if (kind == "prod")
        return en.source + " names a production deployment (CONVEX_DEPLOYMENT=prod:…); the Convex server is only "
                           "started on a development deployment";
      if (kind == "dev" || kind == "local" || kind == "preview" || en.value.starts_with("anonymous-")) continue;
      return en.source + " names a CONVEX_DEPLOYMENT that does not say it is a dev:, local: or preview: deployment (or "
                         "an anonymous-… one); the Convex server is only started on a development deployment";
    }
    if (en.key == "CONVEX_SELF_HOSTED_URL") {
      const std::string host = self_hosted_host_resolve(en.value);
      // Both outcomes refuse; the host only chooses the sentence.
      if (host == "::1" || host == "127.0.0.1" || host == "localhost")
        return en.source +
               " names the local service (CONVEX_SELF_HOSTED_URL on this machine); the Convex server (1.48.0) asks for "
               "a Convex account login before every call, even for a self-hosted deployment, and Rez's local service "
               "has no account and keeps its admin key in the vault, not in this file, so the server is not started "
               "for it (use the project's run scripts for convex run, data and logs)";
      return en.source +
             " points CONVEX_SELF_HOSTED_URL at a server that is not on this machine; the Convex server is only "
             "started on a development deployment or a cloud one";
    }
  }
  return std::nullopt;
}

// Waits at most about 300 ms. Success shows that something listens on the port, not that it is
// Supabase.
bool answers_resolve(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // Writability after EINPROGRESS means only that the attempt has ended; SO_ERROR tells whether it
  // succeeded.
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 300) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

// The first match on PATH decides: one inside a project is refused without trying later
// directories. The path returned is the one found on PATH, not its symlink target.
Result<std::string> resolve_shipped_program(std::string_view program, std::span<const fs::path> project_folders) {
  std::optional<fs::path> found;
  const std::string path = agent_cli::fresh_path();
  std::size_t start = 0;
  while (!found && start <= path.size()) {
    std::size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    const std::string dir = path.substr(start, colon - start);
    start = colon + 1;
    // A shell reads an empty PATH element as the current directory; here it is skipped.
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / std::string(program);
    // access with X_OK also succeeds on a searchable directory, hence the second test.
    if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) found = candidate;
  }
  if (!found) return fail(std::string(program) + " is not on PATH");
  const fs::path real = resolved_resolve(*found);
  for (const auto& folder : project_folders) {
    const fs::path real_folder = resolved_resolve(folder);
    // Program and folder may each be reached through a symlink. A link outside the project that
    // points into it fails on its real path, and a link inside that points out fails on its
    // spelled one.
    if (under_resolve(*found, folder) || under_resolve(real, folder) || under_resolve(*found, real_folder) ||
        under_resolve(real, real_folder))
      return fail(std::string(program) + " resolves to " + found->string() +
                  ", inside the project folder; a bundled server only runs a program from Rez's own PATH");
  }
  return found->string();
}

void resolve_for_project(ServerDef& e, const fs::path& folder, const project::Meta& meta) {
  if (e.unavailable) return;
  if (e.source == "bundled" && e.id == "convex") {
    e.unavailable = convex_refusal_resolve(e, folder);
    return;
  }
  if (e.source == "bundled" && e.id == "supabase-local") {
    if (std::find(meta.enabled_services.begin(), meta.enabled_services.end(), "supabase") == meta.enabled_services.end()) {
      e.unavailable =
          "this project has not opted into the Supabase service; the local stack's MCP endpoint is handed only to a "
          "project that did";
      return;
    }
    std::uint16_t port = kDefaultLocalPortResolve;
    auto f = small_file_resolve(folder / "supabase" / "config.toml", 262144);
    if (f.problem == "cap") {
      e.unavailable = "supabase/config.toml is not a plain file under 256 KiB, so the port of the local stack is not read from it";
      return;
    }
    if (f.problem == "read") {
      e.unavailable = "supabase/config.toml cannot be read as text, so the port of the local stack is not known";
      return;
    }
    if (f.problem) {
      e.unavailable = "supabase/config.toml cannot be checked (" + *f.problem + "), so the port of the local stack is not known";
      return;
    }
    if (f.text) {
      toml::table doc;
      try {
        doc = toml::parse(*f.text);
      } catch (const toml::parse_error&) {
        e.unavailable = "supabase/config.toml does not parse, so the port of the local stack is not known";
        return;
      }
      // node() is null when [api] or port is absent, and the default stays. A quoted port is a
      // string node, so as_integer gives null and it is refused.
      if (const auto* node = doc["api"]["port"].node()) {
        const auto* n = node->as_integer();
        if (!n || n->get() < 1024 || n->get() > 65535) {
          e.unavailable = "supabase/config.toml gives [api] port a value that is not a port number from 1024 to 65535";
          return;
        }
        port = static_cast<std::uint16_t>(n->get());
      }
    }
    const auto probe = env::raw("REZ_MCP_LOCAL_PROBE");
    if ((probe && *probe == "off") || !answers_resolve(port))
      e.unavailable = "the local Supabase stack is not running (nothing answers on 127.0.0.1:" + std::to_string(port) +
                      "); start the Supabase service, then start the seat again";
    // Set even when the probe failed; unavailable is what says whether the address may be used.
    e.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp?read_only=true";
    return;
  }
  if (e.source == "data" && e.url && mcp::is_supabase_host_url(*e.url)) {
    // The stored address only marks the entry as hosted Supabase; the one used comes from the
    // entry's id and the project's bindings. On an error the old address and headers stay in the
    // entry.
    auto url = mcp::hosted_supabase_url_for_project(e.id, meta.bindings);
    if (!url) {
      e.unavailable = url.error().message;
      return;
    }
    e.url = *url;
    e.headers.clear();
  }
}

}  // namespace rez::materialize
