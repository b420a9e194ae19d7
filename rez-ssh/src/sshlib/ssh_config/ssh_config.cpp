/*
 * Turns OpenSSH client configuration text into either a list of importable entries or the settings
 * of one alias. Both entry points first cut the text into keyword and value lines, then walk them
 * in order while tracking the block they are in, so a setting counts only under a Host line that
 * covers it. hosts() writes a setting into the entries its own Host line created, whereas
 * resolve() gathers settings from all matching blocks into one scratch entry. Identity files add
 * up; for the other settings the earliest usable value stays, so the order of the lines must
 * survive parsing.
 */
#include "sshlib/ssh_config/ssh_config.hpp"

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "sshlib/known_hosts/known_hosts.hpp"

namespace rez::ssh {

const json::Record<SshConfigHost>& SshConfigHost::json_record() {
  // Built on the first call and shared afterwards. The order of the fields here is the order of
  // the keys in the written JSON.
  static const auto r = json::record<SshConfigHost>(
      "SshConfigHost", json::field("alias", &SshConfigHost::alias), json::field("hostName", &SshConfigHost::host_name),
      json::field("user", &SshConfigHost::user), json::field("port", &SshConfigHost::port),
      json::field("identityFiles", &SshConfigHost::identity_files), json::field("proxyJump", &SshConfigHost::proxy_jump),
      json::field("proxyCommand", &SshConfigHost::proxy_command));
  return r;
}

const json::Record<AliasSettings>& AliasSettings::json_record() {
  static const auto r = json::record<AliasSettings>(
      "AliasSettings", json::field("hostName", &AliasSettings::host_name), json::field("user", &AliasSettings::user),
      json::field("port", &AliasSettings::port), json::field("identityFiles", &AliasSettings::identity_files),
      json::field("jumps", &AliasSettings::jumps));
  return r;
}

namespace ssh_config {
namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

struct Line {
  std::string keyword;  // lower case
  std::string value;
};

// A keyword ends at a blank or an equals sign, so `HostName=example` and `HostName example` give
// the same Line. Blank lines, comments and a keyword with nothing after it are dropped.
std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // At the last line nl is npos, and nl + 1 would wrap to 0 and hand back the same text forever,
    // hence the explicit empty view.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    line = text::trim_ascii(line);
    if (line.empty() || line[0] == '#') continue;
    std::size_t k = 0;
    while (k < line.size() && !space(line[k]) && line[k] != '=') ++k;
    if (k == line.size()) continue;
    std::string_view value = line.substr(k);
    while (!value.empty() && (space(value.front()) || value.front() == '=')) value.remove_prefix(1);
    value = text::trim_ascii(value);
    // A quoted value ends at its closing quote and the rest of the line is dropped. With no
    // closing quote, find gives npos and substr keeps everything.
    if (!value.empty() && value.front() == '"') {
      value.remove_prefix(1);
      value = value.substr(0, value.find('"'));
    }
    out.push_back({text::ascii_lower(line.substr(0, k)), std::string(value)});
  }
  return out;
}

std::vector<std::string> split_words(std::string_view v) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && space(v[i])) ++i;
    const std::size_t start = i;
    while (i < v.size() && !space(v[i])) ++i;
    // Trailing blanks leave start at the end of the text, which would otherwise add an empty word.
    if (i > start) out.emplace_back(v.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint16_t> port_of(std::string_view v) {
  if (v.starts_with("+")) v.remove_prefix(1);
  // At most five digits keep n below 100000, so the sum cannot overflow before the range check:
  // "70000" gets through here and is refused below.
  if (v.empty() || v.size() > 5) return std::nullopt;
  unsigned n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

// ProxyJump's hops; none for "none".
std::optional<std::vector<std::string>> jumps_of(std::string_view v) {
  if (text::ascii_iequals(v, "none")) return std::nullopt;
  std::vector<std::string> out;
  while (true) {
    const auto comma = v.find(',');
    const std::string_view part = text::trim_ascii(v.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    v = v.substr(comma + 1);
  }
  return out;
}

// The exclamation mark counts as well, so a negated pattern such as `!bad` never becomes an entry
// of its own.
bool wildcard(std::string_view p) { return p.find_first_of("*?!") != std::string_view::npos; }

// Whether a Host line's patterns apply to the alias: some pattern matches
// and no negated one does.
bool applies(const std::vector<std::string>& patterns, std::string_view alias) {
  bool hit = false;
  for (const auto& raw : patterns) {
    std::string_view p = raw;
    const bool negated = p.starts_with("!");
    if (negated) p.remove_prefix(1);
    if (known_hosts::glob(p, alias)) {
      // A negated match decides at once, wherever it stands. With `!db *`, "db" is refused at the
      // first pattern while "web" hits through the star. A list of negations alone never applies,
      // because hit stays false.
      if (negated) return false;
      hit = true;
    }
  }
  return hit;
}

// One setting line applied to an entry, first value wins.
void apply(SshConfigHost& e, const Line& l) {
  if (l.keyword == "hostname") {
    if (!e.host_name) e.host_name = l.value;
  } else if (l.keyword == "user") {
    if (!e.user) e.user = l.value;
  } else if (l.keyword == "proxycommand") {
    if (!e.proxy_command) e.proxy_command = l.value;
  } else if (l.keyword == "port") {
    // A port that cannot be read leaves the field empty, so a later Port line can still fill it.
    if (!e.port) e.port = port_of(l.value);
  } else if (l.keyword == "identityfile") {
    e.identity_files.push_back(l.value);
  } else if (l.keyword == "proxyjump") {
    if (e.proxy_jump.empty())
      if (auto j = jumps_of(l.value)) e.proxy_jump = std::move(*j);
  }
}

}  // namespace

std::vector<SshConfigHost> hosts(std::string_view text) {
  std::vector<SshConfigHost> out;
  // Positions in out rather than pointers, because push_back may move the entries.
  std::vector<std::size_t> current;
  bool in_match = false;
  for (const auto& l : lines_of(text)) {
    if (l.keyword == "host") {
      current.clear();
      in_match = false;
      for (auto& p : split_words(l.value)) {
        if (wildcard(p)) continue;
        current.push_back(out.size());
        out.push_back(SshConfigHost{std::move(p), {}, {}, {}, {}, {}, {}});
      }
    } else if (l.keyword == "match") {
      in_match = true;
      current.clear();
    } else if (!in_match) {
      // One Host line can name several aliases, and each gets the setting. Before the first Host
      // line the list is empty, so early settings reach no entry.
      for (auto i : current) apply(out[i], l);
    }
  }
  return out;
}

std::optional<AliasSettings> resolve(std::string_view text, std::string_view alias) {
  const auto lines = lines_of(text);
  bool named = false;
  for (const auto& l : lines)
    if (l.keyword == "host")
      for (const auto& p : split_words(l.value))
        if (p == alias) named = true;
  if (!named) return std::nullopt;
  // Lines before the first Host line apply to every host, as OpenSSH reads them.
  SshConfigHost e;
  bool active = true;  // lines before the first Host line apply to every host
  bool route_set = false;  // ProxyJump or ProxyCommand: the first one wins
  for (const auto& l : lines) {
    if (l.keyword == "host") {
      active = applies(split_words(l.value), alias);
    } else if (l.keyword == "match") {
      active = false;
    } else if (!active) {
      continue;
    } else if (l.keyword == "proxyjump" || l.keyword == "proxycommand") {
      if (!route_set && l.keyword == "proxyjump")
        if (auto j = jumps_of(l.value)) e.proxy_jump = std::move(*j);
      // Set even when the value was "none" or a ProxyCommand, so a later ProxyJump cannot add hops
      // to a route already decided.
      route_set = true;
    } else {
      apply(e, l);
    }
  }
  AliasSettings s;
  // Without a HostName line the alias itself is the address to connect to.
  s.host_name = e.host_name.value_or(std::string(alias));
  s.user = e.user;
  s.port = e.port.value_or(22);
  s.identity_files = std::move(e.identity_files);
  s.jumps = std::move(e.proxy_jump);
  return s;
}

}  // namespace ssh_config
}  // namespace rez::ssh

REZ_JSON_RECORD(rez::ssh::SshConfigHost);
REZ_JSON_RECORD(rez::ssh::AliasSettings);
