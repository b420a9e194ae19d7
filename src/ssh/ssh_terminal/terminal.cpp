/*
 * Prepares the run of an ssh client for a terminal and later answers the password question it
 * asks. launch_request gathers program, arguments and environment; when the connection is marked
 * as having a secret, the environment carries a nonce by which answer finds the connection again
 * and reads its secret from the vault. Separately, issue_ticket hands out a nonce that use_ticket
 * turns back into a connection id while it is fresh. Tickets and askpass entries live in two
 * in-memory maps, each under its own mutex, and end with the process.
 */
#include "ssh/ssh_terminal/terminal.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/env/env.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "proc/launch/launch.hpp"
#include "ssh/store/checks.hpp"

namespace rez::ssh_terminal {

namespace {

namespace fs = std::filesystem;
using ssh_manager::ManagerError;

struct Ticket {
  std::string id;
  // Time of issue until the first use, then the time of that use; `claimed` tells which of the two
  // limits it is measured against.
  Clock::time_point stamp;
  bool claimed = false;
};

struct Pending {
  std::string id, target, key_file;
  // `created` stays fixed and bounds the entry's whole life, while `window` restarts as questions
  // come in and bounds only the allowance.
  Clock::time_point created, window;
  unsigned allowance = 3;
};

std::mutex g_tickets_mutex;
// The lock is not taken here: a caller holds g_tickets_mutex for as long as it uses the map or a
// reference into it. pending() has the same rule with g_pending_mutex.
std::map<std::string, Ticket>& tickets() {
  static std::map<std::string, Ticket> m;
  return m;
}
std::mutex g_pending_mutex;
std::map<std::string, Pending>& pending() {
  static std::map<std::string, Pending> m;
  return m;
}

constexpr auto kUnclaimed = std::chrono::seconds(120);
constexpr auto kClaimed = std::chrono::seconds(600);
constexpr auto kAskpassLife = std::chrono::seconds(43200);
constexpr auto kWindow = std::chrono::seconds(120);

// Only a leading "~/" is replaced; "~" and "~bob/key" come back unchanged. ssh_arguments and
// askpass_environment both go through here, because answer looks in ssh's prompt for the same path
// that was given with -i.
std::string expand_home(const std::string& p) {
  if (p.starts_with("~/")) return (paths::home_dir() / p.substr(2)).string();
  return p;
}

// Touches ASCII letters only, so the result does not depend on the locale and the bytes of UTF-8
// characters pass through unchanged.
std::string lower(std::string t) {
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return t;
}

std::string without_quotes(std::string s) {
  std::erase(s, '"');
  return s;
}

}  // namespace

std::string random_nonce() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    // One call may deliver fewer bytes than asked or be interrupted, so the loop goes on from
    // `got` until all 16 are filled. They become 32 hex digits, high half first: 0xaf gives "af".
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string issue_ticket(const std::string& id, Clock::time_point now) {
  std::string nonce = random_nonce();
  std::lock_guard lock(g_tickets_mutex);
  tickets()[nonce] = Ticket{id, now, false};
  return nonce;
}

// Splits "ssh:{id}:{nonce}" at the first colon after the prefix, so a later colon would belong to
// the nonce. An id that fails the store's check or an empty nonce gives nullopt.
std::optional<Profile> parse_profile(std::string_view profile) {
  if (!profile.starts_with("ssh:")) return std::nullopt;
  profile.remove_prefix(4);
  const auto colon = profile.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Profile p{std::string(profile.substr(0, colon)), std::string(profile.substr(colon + 1))};
  if (!ssh_store::is_connection_id(p.id) || p.nonce.empty()) return std::nullopt;
  return p;
}

Result<std::string> use_ticket(std::string_view profile, Clock::time_point now) {
  auto p = parse_profile(profile);
  if (!p) return std::unexpected(Error{std::string(kRefusal)});
  std::lock_guard lock(g_tickets_mutex);
  auto it = tickets().find(p->nonce);
  // A nonce presented with another connection's id is refused before anything changes, so the
  // ticket stays unclaimed.
  if (it == tickets().end() || it->second.id != p->id) return std::unexpected(Error{std::string(kRefusal)});
  Ticket& t = it->second;
  if (!t.claimed) {
    if (now - t.stamp >= kUnclaimed) return std::unexpected(Error{std::string(kRefusal)});
    // The first use restarts the clock and later uses leave it alone. A ticket issued at 0 s and
    // first used at 100 s can be used again until just before 700 s; left unused, it is refused
    // from 120 s on.
    t.claimed = true;
    t.stamp = now;
  } else if (now - t.stamp >= kClaimed) {
    return std::unexpected(Error{std::string(kRefusal)});
  }
  return p->id;
}

Result<std::string, ManagerError> find_ssh() {
  const auto path = env::given("PATH");
  if (auto found = launch::resolve_program("ssh", path.value_or("")); found) return *found;
  return std::unexpected(ManagerError{424, "no_ssh_client",
                                      "the ssh program is not on this computer's PATH (OpenSSH client): install it, "
                                      "then open the terminal again",
                                      {}});
}

std::vector<std::string> ssh_options(const ssh_manager::Manager& m) {
  const auto files = m.known_hosts();
  // Each path sits in double quotes so that ssh keeps one with spaces whole; a quote inside the
  // path would end it early, hence without_quotes.
  std::string known = "UserKnownHostsFile=\"" + without_quotes(files.own.string()) + "\"";
  std::error_code ec;
  for (const auto& user : files.others)
    if (fs::status(user, ec).type() != fs::file_type::not_found && !ec)
      known += " \"" + without_quotes(user.string()) + "\"";
  // With strict checking ssh refuses a host whose key is not already in the files listed above,
  // and it neither asks about new keys nor records them. A silent server is dropped after about 90
  // seconds, three unanswered probes 30 seconds apart.
  return {"-o", known,
          "-o", "GlobalKnownHostsFile=/dev/null",
          "-o", "StrictHostKeyChecking=yes",
          "-o", "HashKnownHosts=no",
          "-o", "UpdateHostKeys=no",
          "-o", "ServerAliveInterval=30",
          "-o", "ServerAliveCountMax=3",
          "-o", "ConnectTimeout=45"};
}

// Gives the command that reaches hop i, calling itself for the hop before until i is 0. For hops
// a, b, target the first call has i = 1: the command for b, holding the one for a as an option.
std::string proxy_command(const std::vector<std::string>& common, const std::vector<ssh::Hop>& hops, std::size_t i) {
  const ssh::Hop& h = hops[i];
  std::vector<std::string> words{"ssh"};
  words.insert(words.end(), common.begin(), common.end());
  // A hop must log in without asking anything, since answer replies only to questions about the
  // target.
  words.insert(words.end(), {"-o", "BatchMode=yes"});
  for (const auto& f : h.key_files) words.insert(words.end(), {"-i", f.string()});
  if (!h.key_files.empty()) words.insert(words.end(), {"-o", "IdentitiesOnly=yes"});
  if (i > 0) words.insert(words.end(), {"-o", "ProxyCommand=" + proxy_command(common, hops, i - 1)});
  words.insert(words.end(), {"-W", "%h:%p", "-p", std::to_string(h.port), "-l", h.user, "--", h.host});
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    // ssh passes a ProxyCommand to a shell, so each word is quoted on its own; a nested command is
    // one word and gets quoted once more.
    out += text::single_quote(w);
  }
  return out;
}

Result<std::vector<std::string>, ManagerError> ssh_arguments(const ssh_manager::Manager& m,
                                                            const ssh_store::Connection& c) {
  auto hops = m.route(c, {}, false);
  if (!hops) return std::unexpected(hops.error());
  // Relies on route giving at least one hop, with the target last.
  const ssh::Hop& target = hops->back();
  const auto common = ssh_options(m);
  std::vector<std::string> a = common;
  a.insert(a.end(), {"-p", std::to_string(target.port), "-l", target.user});
  switch (c.auth) {
    case ssh_store::AuthMethod::Agent: break;
    case ssh_store::AuthMethod::Key:
      a.insert(a.end(), {"-i", expand_home(c.key_path.value_or("")), "-o", "IdentitiesOnly=yes"});
      break;
    case ssh_store::AuthMethod::Password:
      // Keys are turned off so that ssh does not spend the server's login attempts on them before
      // it asks for the password.
      a.insert(a.end(), {"-o", "PreferredAuthentications=password,keyboard-interactive", "-o", "PubkeyAuthentication=no"});
      break;
  }
  if (hops->size() >= 2) a.insert(a.end(), {"-o", "ProxyCommand=" + proxy_command(common, *hops, hops->size() - 2)});
  // The "--" ends the options, so a host that begins with a dash is still read as a host.
  a.insert(a.end(), {"--", target.host});
  return a;
}

void register_askpass(const std::string& nonce, const std::string& id, const std::string& target,
                      const std::string& key_file, Clock::time_point now) {
  std::lock_guard lock(g_pending_mutex);
  pending()[nonce] = Pending{id, target, key_file, now, now, 3};
}

Result<std::map<std::string, std::string>, ManagerError> askpass_environment(const ssh_manager::Manager& m,
                                                                             const ssh_store::Connection& c,
                                                                             Clock::time_point now) {
  const bool needs = c.auth == ssh_store::AuthMethod::Password ? c.secrets.password : c.secrets.passphrase;
  // With no secret marked as saved, ssh gets no helper and asks its question in the terminal
  // itself.
  if (!needs) return std::map<std::string, std::string>{};
  const std::string nonce = random_nonce();
  auto hops = m.route(c, {}, false);
  if (!hops) return std::unexpected(hops.error());
  const ssh::Hop& last = hops->back();
  const std::string key = c.auth == ssh_store::AuthMethod::Key ? expand_home(c.key_path.value_or("")) : std::string();
  // The target is built from the same route as the arguments, because answer compares it with the
  // user and host that ssh names in its prompt.
  register_askpass(nonce, c.id, last.user + "@" + last.host, key, now);
  std::string helper;
  if (auto bin = env::given("REZ_SSH_ASKPASS_BIN")) {
    helper = *bin;
  } else {
    std::error_code ec;
    // A link that cannot be read leaves `helper` empty, which the check below turns into an error.
    helper = fs::read_symlink("/proc/self/exe", ec).string();
  }
  if (helper.empty())
    return std::unexpected(ManagerError{500, "internal", "cannot find the program that answers ssh's password question", {}});
  unsigned port = 7421;
  // Takes an optional "+" and one to five digits up to 65535: "+8080" gives 8080, while "70000",
  // "80a" and an empty value leave the default. In a longer text `n` may wrap, but `ok` is already
  // false by then.
  if (auto p = env::given("REZ_API_PORT")) {
    std::string_view t = *p;
    if (t.starts_with('+')) t.remove_prefix(1);
    unsigned n = 0;
    bool ok = !t.empty() && t.size() <= 5;
    for (char ch : t) {
      if (ch < '0' || ch > '9') ok = false;
      else n = n * 10 + static_cast<unsigned>(ch - '0');
    }
    if (ok && n <= 65535) port = n;
  }
  return std::map<std::string, std::string>{
      {"SSH_ASKPASS", helper},
      {"SSH_ASKPASS_REQUIRE", "force"},
      {"REZ_SSH_ASKPASS_URL", "http://127.0.0.1:" + std::to_string(port) + "/api/ssh/askpass"},
      {"REZ_SSH_ASKPASS_NONCE", nonce},
  };
}

Result<std::string, ManagerError> answer(const std::string& nonce, const std::string& prompt, Clock::time_point now) {
  auto refused = [](std::string s) { return std::unexpected(ManagerError{403, "askpass_refused", std::move(s), {}}); };
  std::string id;
  ssh_store::SecretKind kind;
  {
    std::lock_guard lock(g_pending_mutex);
    auto it = pending().find(nonce);
    if (it == pending().end() || now - it->second.created >= kAskpassLife) return refused("no ssh of REZ's is waiting for that");
    Pending& e = it->second;
    // Three answers per window: after questions at 0, 10 and 20 s one at 30 s is refused, and so
    // is one at exactly 120 s, while one at 121 s opens a new window with three more.
    if (now - e.window > kWindow) {
      e.window = now;
      e.allowance = 3;
    } else if (e.allowance == 0) {
      return refused("that ssh has asked too many times just now");
    }
    const std::string p = lower(prompt), t = lower(e.target);
    const bool password_question = p.find(t + "'s password") != std::string::npos ||
                                   p.find("(" + t + ") password") != std::string::npos;
    // Once a key file is known, its path must appear in the prompt with its case intact, so this
    // searches the raw prompt and not the lowercase copy.
    const bool passphrase_question = p.find("passphrase") != std::string::npos &&
                                     (e.key_file.empty() || prompt.find(e.key_file) != std::string::npos);
    if (passphrase_question) kind = ssh_store::SecretKind::Passphrase;
    else if (p.find("password") != std::string::npos && password_question && p.find("passphrase") == std::string::npos)
      kind = ssh_store::SecretKind::Password;
    else
      return refused("REZ answers only the password or passphrase question of the connection's own target");
    // Reached only for an accepted question; a refused prompt costs nothing. The id is copied
    // because the entry may be pruned once the lock is gone.
    --e.allowance;
    id = e.id;
  }
  // The vault is read after the lock is released, so a slow lookup does not hold up other
  // questions. The nonce stays registered, which lets the same ssh ask again.
  auto secret = ssh_manager::secrets::get(id, kind);
  if (!secret) return std::unexpected(ManagerError{502, "vault", secret.error().message, {}});
  if (!*secret)
    return std::unexpected(
        ManagerError{404, "no_secret", "the vault holds no " + ssh_manager::kind_text(kind) + " for this connection", {}});
  return std::move(**secret);
}

// Uses the same limits as use_ticket and answer, which check age themselves, so this only removes
// entries they would refuse anyway. The first lock is released before the second is taken; the two
// are not held together.
void prune(Clock::time_point now) {
  {
    std::lock_guard lock(g_tickets_mutex);
    std::erase_if(tickets(), [&](const auto& kv) {
      return now - kv.second.stamp >= (kv.second.claimed ? kClaimed : kUnclaimed);
    });
  }
  std::lock_guard lock(g_pending_mutex);
  std::erase_if(pending(), [&](const auto& kv) { return now - kv.second.created >= kAskpassLife; });
}

Result<LaunchRequest, ManagerError> launch_request(const ssh_manager::Manager& m, const ssh_store::Connection& c) {
  auto program = find_ssh();
  if (!program) return std::unexpected(program.error());
  auto args = ssh_arguments(m, c);
  if (!args) return std::unexpected(args.error());
  // Comes last of the steps that can fail because it registers a nonce: a missing ssh program or a
  // failed route leaves no entry behind.
  auto env = askpass_environment(m, c);
  if (!env) return std::unexpected(env.error());
  LaunchRequest r;
  r.program = *program;
  r.args = std::move(*args);
  r.cwd = paths::home_dir().string();
  r.env = std::move(*env);
  std::string words = "ssh";
  for (const auto& a : r.args) {
    // Only this copy is altered. Control characters become "?" so that an argument cannot move the
    // cursor or restyle the terminal, while r.args keeps the real bytes.
    std::string shown = a;
    for (char& ch : shown) {
      const auto u = static_cast<unsigned char>(ch);
      if (u < 32 || u == 127) ch = '?';
    }
    words += " " + shown;
  }
  r.first_line = "\x1b[1m$ " + words + "\x1b[0m\r\n";
  return r;
}

// Text for display, with the alias standing in for an empty host: port 2222 gives "ssh
// ann@box:2222", port 22 "ssh ann@box". The actual run takes its words from ssh_arguments.
std::string command_text(const ssh_store::Connection& c) {
  std::string t = "ssh ";
  if (!c.user.empty()) t += c.user + "@";
  t += !c.host.empty() ? c.host : c.alias.value_or("");
  if (c.port && *c.port != 22) t += ":" + std::to_string(*c.port);
  return t;
}

}  // namespace rez::ssh_terminal
