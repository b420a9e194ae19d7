/*
 * Turns a stdio definition whose command line starts mcp-remote or supergateway into one that
 * names the remote URL directly. to_remote checks whether the definition qualifies, unwrap strips
 * the package runner and finds the bridge, and one parser per bridge reads the remaining arguments
 * and builds the result through remote_def. A parser gives up with nullopt on any option it does
 * not know, and to_remote then returns a copy of its input. No state is kept between calls.
 */
#include "seats/materialize/mcp_share.hpp"

#include <span>
#include <vector>

#include "base/text/text.hpp"

namespace rez::materialize::mcp_share {

namespace {

using Args = std::span<const std::string>;

// The last path segment without a final ".cmd" or ".exe" (lower case only).
std::string command_name(std::string_view command) {
  // Both separators count on every platform, so "C:\tools\npx.exe" gives "npx".
  const auto slash = command.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? command : command.substr(slash + 1);
  if (name.ends_with(".cmd") || name.ends_with(".exe")) name.remove_suffix(4);
  return std::string(name);
}

// "pkg@version" is "pkg"; "@scope/pkg" stays whole.
std::string package_name(std::string_view spec) {
  const auto at = spec.rfind('@');
  return std::string(at == std::string_view::npos || at == 0 ? spec : spec.substr(0, at));
}

// Lists only flags that take no value. Any other option is then read as the package name by
// unwrap, matches no bridge and leaves the definition unchanged.
bool is_runner_option(std::string_view a) {
  return a == "-y" || a == "--yes" || a == "-q" || a == "--quiet" || a == "--no-install" || a == "--";
}

// Adds a parsed header (a later one of the same name wins); false when the
// value does not parse.
bool add_header(std::map<std::string, std::string>& headers, std::string_view value) {
  auto h = parse_header(value);
  if (!h) return false;
  headers[h->first] = std::move(h->second);
  return true;
}

// Reads the arguments strictly as option and value pairs, so a trailing option without a value
// fails the whole parse.
std::optional<ServerDef> from_supergateway(const ServerDef& d, Args rest) {
  std::optional<std::string> url, transport;
  std::map<std::string, std::string> headers;
  for (std::size_t i = 0; i < rest.size(); i += 2) {
    if (i + 1 >= rest.size()) return std::nullopt;
    const std::string& opt = rest[i];
    const std::string& val = rest[i + 1];
    if (opt == "--sse" || opt == "--streamableHttp") {
      // A second URL is ambiguous, so it fails instead of overriding the first.
      if (url || !is_http_url(val)) return std::nullopt;
      url = val;
      transport = opt == "--sse" ? "sse" : "http";
    } else if (opt == "--header") {
      if (!add_header(headers, val)) return std::nullopt;
    } else if (opt == "--oauth2Bearer") {
      // Shares the map with --header, so of this and an "Authorization" header the later argument
      // wins.
      headers["Authorization"] = "Bearer " + val;
    } else if (opt == "--logLevel" || opt == "--logFormat") {
      // Logging concerns only the bridge process, which the remote form no longer starts; the
      // value is dropped unchecked.
      continue;
    } else if (opt == "--outputTransport") {
      // The definition being replaced speaks stdio to the agent, so another output transport
      // contradicts it.
      if (val != "stdio") return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!url) return std::nullopt;
  // `transport` is set together with `url`, so the check above covers both dereferences.
  return remote_def(d, *transport, *url, std::move(headers));
}

// The host of an http(s) URL: up to the first '/', ':' or '?'; a bracketed
// host runs to its closing bracket.
std::string_view bridge_url_host(std::string_view url) {
  std::string_view rest = url.substr(url.find("://") + 3);
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    return close == std::string_view::npos ? rest : rest.substr(0, close + 1);
  }
  return rest.substr(0, rest.find_first_of("/:?"));
}

// The URL's path, cut at '?' or '#', without a trailing '/'.
std::string_view bridge_url_path(std::string_view url) {
  std::string_view rest = url.substr(url.find("://") + 3);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view path = rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  while (path.ends_with("/")) path.remove_suffix(1);
  return path;
}

// Unlike the pairs of supergateway, flags and a positional URL may come in any order here; options
// with a value advance `i` themselves.
std::optional<ServerDef> from_mcp_remote(const ServerDef& d, Args rest) {
  std::optional<std::string> url, transport;
  std::map<std::string, std::string> headers;
  bool allow_http = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--header") {
      // The bound is tested before `++i` reads the value, so a final "--header" fails without
      // reading past the end.
      if (i + 1 >= rest.size() || !add_header(headers, rest[++i])) return std::nullopt;
    } else if (a == "--silent") {
      continue;
    } else if (a == "--allow-http") {
      allow_http = true;
    } else if (a == "--transport") {
      if (i + 1 >= rest.size()) return std::nullopt;
      const std::string& t = rest[++i];
      if (t == "http-only")
        transport = "http";
      else if (t == "sse-only")
        transport = "sse";
      else
        return std::nullopt;
    } else if (a.starts_with("-")) {
      return std::nullopt;
    } else {
      if (url || !is_http_url(a)) return std::nullopt;
      url = a;
    }
  }
  if (!url) return std::nullopt;
  if (url->starts_with("http://") && !allow_http) {
    const std::string_view host = bridge_url_host(*url);
    if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return std::nullopt;
  }
  // An explicit --transport wins over the path: a URL ending in "/sse" with "http-only" stays
  // "http".
  if (!transport) transport = bridge_url_path(*url).ends_with("/sse") ? "sse" : "http";
  return remote_def(d, *transport, *url, std::move(headers));
}

// Requires `d.command` to be set, which to_remote checks first. For "npm exec -- mcp-remote@latest
// URL" it drops "exec" and "--", reads the package as "mcp-remote" and hands on just the URL.
std::optional<ServerDef> unwrap(const ServerDef& d) {
  std::vector<std::string> argv;
  argv.push_back(*d.command);
  argv.insert(argv.end(), d.args.begin(), d.args.end());
  const std::string name = command_name(argv[0]);
  // A view into `argv`, only ever narrowed from the front; growing `argv` after this would leave
  // it dangling.
  Args rest = Args(argv).subspan(1);
  std::string package;
  if (name == "mcp-remote" || name == "supergateway") {
    package = name;
  } else {
    if (name == "npm" || name == "pnpm") {
      // npm and pnpm need a subcommand that runs a package, so "npm install mcp-remote" is no
      // bridge.
      if (rest.empty() || (rest[0] != "x" && rest[0] != "dlx" && rest[0] != "exec")) return std::nullopt;
      rest = rest.subspan(1);
    } else if (name != "npx" && name != "bunx" && name != "pnpx") {
      return std::nullopt;
    }
    while (!rest.empty() && is_runner_option(rest[0])) rest = rest.subspan(1);
    if (rest.empty()) return std::nullopt;
    package = package_name(rest[0]);
    rest = rest.subspan(1);
  }
  if (package == "supergateway") return from_supergateway(d, rest);
  if (package == "mcp-remote") return from_mcp_remote(d, rest);
  return std::nullopt;
}

}  // namespace

bool is_http_url(std::string_view s) { return s.starts_with("https://") || s.starts_with("http://"); }

std::optional<std::pair<std::string, std::string>> parse_header(std::string_view s) {
  // Splitting at the first colon leaves later ones in the value: "A:b:c" gives "A" and "b:c". An
  // empty value is accepted, an empty name is not.
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string name(text::trim(s.substr(0, colon)));
  if (name.empty()) return std::nullopt;
  // unsigned char matters: std::isalnum is undefined for negative values, which bytes above 127
  // can be as plain char.
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '_') return std::nullopt;
  return std::pair{name, std::string(text::trim(s.substr(colon + 1)))};
}

ServerDef remote_def(const ServerDef& d, std::string transport, std::string url,
                     std::map<std::string, std::string> headers) {
  // Starting from a copy keeps the id, source and other fields; the headers are replaced, not
  // merged.
  ServerDef r = d;
  r.transport = std::move(transport);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.command.reset();
  r.args.clear();
  r.env.clear();
  return r;
}

ServerDef to_remote(const ServerDef& d, bool shared) {
  // Environment entries would be lost in the remote form, so even one keeps the bridge. The
  // command test protects the dereference in unwrap.
  if (!shared || d.transport != "stdio" || !d.env.empty() || !d.command) return d;
  auto remote = unwrap(d);
  if (!remote) return d;
  // A vault reference is resolved where the bridge runs: keep the bridge.
  bool vault_ref = remote->url->find("vault:") != std::string::npos;
  for (const auto& [k, v] : remote->headers) vault_ref = vault_ref || v.find("vault:") != std::string::npos;
  return vault_ref ? d : std::move(*remote);
}

}  // namespace rez::materialize::mcp_share
