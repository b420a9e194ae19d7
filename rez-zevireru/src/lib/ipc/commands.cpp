#include "lib/ipc/commands.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/env/env.hpp"
#include "base/text/text.hpp"
#include "bridge/browser_api/view.hpp"
#include "control/machine_token/machine_token.hpp"
#include "lib/ipc/agent_daemon.hpp"
#include "lib/ipc/drop.hpp"
#include "lib/ipc/terminal_settings.hpp"
#include "lib/ipc/window_terminals.hpp"
#include "lib/sign_in/sign_in.hpp"
#include "net/http/http.hpp"
#include "proc/launch/launch.hpp"
#include "proc/launch/spawn.hpp"
#include "service/daemon/daemon.hpp"
#include "sync/keys/keys.hpp"

namespace rez::ipc {

namespace {

using A = ArgSpec;
using T = ArgType;

constexpr A kNone[] = {{"", T::text}};
constexpr A kUrl[] = {{"url", T::text}};
constexpr A kId[] = {{"id", T::text}};
constexpr A kResolvePaths[] = {{"id", T::text}, {"paths", T::text_list}};
constexpr A kDropFile[] = {{"x-file-name", T::header}};
constexpr A kImportRead[] = {{"kind", T::text}, {"name", T::text}};
constexpr A kSpawn[] = {{"id", T::text},
                        {"profile", T::text},
                        {"cols", T::opt_u16},
                        {"rows", T::opt_u16},
                        {"projectId", T::opt_text},
                        {"worktree", T::opt_text},
                        {"tabId", T::opt_text},
                        {"resumeSessionId", T::opt_text},
                        {"forkSession", T::opt_flag},
                        {"script", T::opt_text},
                        {"initialPrompt", T::opt_text},
                        {"cwd", T::opt_text},
                        {"adopt", T::opt_flag},
                        {"onEvent", T::channel}};
constexpr A kAttach[] = {{"id", T::text}, {"cols", T::opt_u16}, {"rows", T::opt_u16}, {"onEvent", T::channel}};
constexpr A kAck[] = {{"id", T::text}, {"bytes", T::u64}, {"visible", T::opt_flag}};
constexpr A kText[] = {{"text", T::text}};
constexpr A kProvider[] = {{"provider", T::opt_text}};
constexpr A kWrite[] = {{"id", T::text}, {"data", T::text}};
constexpr A kResize[] = {{"id", T::text}, {"cols", T::u16}, {"rows", T::u16}};
constexpr A kBrowserOpen[] = {{"label", T::text},  {"url", T::text},   {"x", T::number},
                              {"y", T::number},     {"width", T::number}, {"height", T::number}};
constexpr A kBrowserBounds[] = {
    {"label", T::text}, {"x", T::number}, {"y", T::number}, {"width", T::number}, {"height", T::number}};
constexpr A kBrowserNavigate[] = {{"label", T::text}, {"url", T::text}};
constexpr A kLabel[] = {{"label", T::text}};

constexpr std::span<const A> none() { return std::span<const A>(kNone, 0); }

constexpr CommandSpec kCommands[] = {
    {"capabilities", none(), true},
    {"http_get_base64", kUrl, true},
    {"current_jwt", none(), true},
    {"auth_providers", none(), true},
    {"pty_reset_modes", kId, true},
    {"pty_resolve_paths", kResolvePaths, true},
    {"pty_drop_file", kDropFile, true},
    {"terminal_import_read", kImportRead, true},
    {"terminal_fonts", none(), true},
    {"pty_spawn", kSpawn, true},
    {"pty_attach", kAttach, true},
    {"pty_kill", kId, true},
    {"pty_ack", kAck, true},
    {"clipboard_read", none(), true},
    {"clipboard_write", kText, true},
    {"os_build_number", none(), true},
    {"machine_token_for_webview", none(), true},
    {"zuzaro_locate", none(), true},
    {"sign_in_start", kProvider, true},
    {"sign_out", none(), true},
    {"pty_detach", kId, true},
    {"pty_write", kWrite, true},
    {"pty_resize", kResize, true},
    {"pty_list", none(), true},
    {"browser_open", kBrowserOpen, true},
    {"browser_navigate", kBrowserNavigate, true},
    {"browser_back", kLabel, true},
    {"browser_forward", kLabel, true},
    {"browser_reload", kLabel, true},
    {"browser_show", kLabel, true},
    {"browser_hide", kLabel, true},
    {"browser_close", kLabel, true},
    {"browser_url", kLabel, true},
    {"browser_set_bounds", kBrowserBounds, true},
};
static_assert(std::size(kCommands) == 34);

constexpr std::size_t kLongest = 32;

// Commands grouped by the length of their name: a look-up compares only
// names of the asked length.
struct ByLength {
  std::array<std::vector<const CommandSpec*>, kLongest + 1> groups;
  ByLength() {
    for (const auto& c : kCommands) groups[c.name.size()].push_back(&c);
  }
};

std::string_view type_word(ArgType t) {
  switch (t) {
    case T::text:
    case T::opt_text:
      return "a string";
    case T::u16:
    case T::opt_u16:
      return "an integer from 0 to 65535";
    case T::u64:
      return "an integer from 0 to 18446744073709551615";
    case T::opt_flag:
      return "a boolean";
    case T::number:
      return "a number";
    case T::text_list:
      return "a list of strings";
    case T::channel:
      return "a channel";
    case T::header:
      return "a header";
  }
  return "a value";
}

bool type_fits(ArgType t, const json::Value& v) {
  std::uint64_t u = 0;
  switch (t) {
    case T::text:
      return v.is_string();
    case T::opt_text:
      return v.is_null() || v.is_string();
    case T::u16:
      return v.get_u64(u) && u <= 65535;
    case T::opt_u16:
      return v.is_null() || (v.get_u64(u) && u <= 65535);
    case T::u64:
      return v.get_u64(u);
    case T::opt_flag:
      return v.is_null() || v.is_bool();
    case T::number:
      return v.is_number();
    case T::text_list:
      if (!v.is_array()) return false;
      for (const auto& e : v.as_array())
        if (!e.is_string()) return false;
      return true;
    case T::channel: {
      const auto* id = v.find("channel");
      return v.is_object() && id && id->get_u64(u);
    }
    case T::header:
      return true;
  }
  return false;
}

std::optional<std::string> check_args(const CommandSpec& c, const Request& r) {
  const std::string name(c.name);
  for (const auto& a : c.args) {
    const std::string key(a.key);
    if (a.type == T::header) continue;  // headers are optional
    const json::Value* v = r.args.find(a.key);
    const bool optional = a.type == T::opt_text || a.type == T::opt_u16 || a.type == T::opt_flag;
    if (!v) {
      if (optional) continue;
      return name + ": missing argument " + key;
    }
    if (!type_fits(a.type, *v)) return name + ": argument " + key + " must be " + std::string(type_word(a.type));
  }
  return std::nullopt;
}

constexpr std::string_view kNoClipboard = "the system clipboard is not reachable from here";

// A variable's text as it stands; null when unset or not valid UTF-8.
json::Value env_text(const char* name) {
  auto v = env::text(name);
  return v ? json::Value(std::move(*v)) : json::Value();
}

// Where the window's terminals live: with the window when it serves the
// control plane itself; beside a service it attached to (or took over
// from), unless REZ_TERMINALS says "app".
std::string_view terminal_host(const State& st) {
  if (st.mode != Mode::attached && !st.took_over) return "app";
  const auto v = env::text("REZ_TERMINALS");
  if (!v) return "daemon";
  return text::ascii_iequals(text::trim(*v), "app") ? "app" : "daemon";
}

json::Value capabilities(const State& st) {
  json::Object o;
  o.push_back("shell", true);
  o.push_back("filesystem", true);
  o.push_back("zevireru", "linux");
  o.push_back("autorun", env_text("REZ_AUTORUN"));
  o.push_back("project", env_text("REZ_PROJECT"));
  o.push_back("apiPort", static_cast<std::uint64_t>(st.port));
  o.push_back("authOptional", auth_optional());
  o.push_back("terminalHost", std::string(terminal_host(st)));
  return json::Value(std::move(o));
}

// The page's fetch of a web resource: curl, 10 seconds, http and https
// only, no redirects, the status not looked at; the body as Base64.
std::expected<json::Value, std::string> http_get_base64(const std::string& url) {
  std::string lower = url;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (!lower.starts_with("http://") && !lower.starts_with("https://"))
    return std::unexpected("only http:// and https:// can be fetched, got: " + url);
  // The operating system's words when there is no curl to start.
  const auto curl = launch::resolve_program("curl", env::raw("PATH").value_or(""));
  if (!curl) return std::unexpected("curl " + url + ": " + std::error_code(ENOENT, std::generic_category()).message());
  launch::Command cmd(*curl, {"-sS", "--max-time", "10", "--proto", "=http,https", "--output", "-", url});
  launch::RunLimits limits;
  limits.timeout = std::chrono::seconds(20);
  limits.max_output = 256u << 20;
  auto ran = launch::run(std::move(cmd), limits);
  if (!ran) return std::unexpected("curl " + url + ": " + ran.error());
  if (!ran->status.success()) return std::unexpected(std::string(text::trim(text::lossy_utf8(ran->err))));
  if (ran->out.empty()) return std::unexpected("empty response from " + url);
  return json::Value(keys::base64(ran->out, true));
}

std::optional<std::string> header(const Request& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (http::iequals(k, name)) return v;
  return std::nullopt;
}

std::expected<json::Value, std::string> drop_file(const Request& r) {
  if (!r.raw) return std::unexpected(std::string("expected the file's bytes as the request body"));
  const std::string name = drop::name_from_header(header(r, "x-file-name"));
  try {
    auto stored = drop::store(name, r.body);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return json::Value(std::move(*stored));
  } catch (const std::exception& e) {
    return std::unexpected("drop file: " + std::string(e.what()));
  }
}

json::Value text_list(std::vector<std::string> items) {
  json::Array a;
  a.reserve(items.size());
  for (auto& i : items) a.emplace_back(std::move(i));
  return json::Value(std::move(a));
}

std::expected<json::Value, std::string> from_result(Result<json::Value> r) {
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

std::expected<json::Value, std::string> run(const CommandSpec& c, const Request& r, const State& st) {
  if (c.name == "capabilities") return capabilities(st);
  if (c.name == "http_get_base64") return http_get_base64(r.args.find("url")->as_string());
  if (c.name == "pty_drop_file") return drop_file(r);
  if (c.name == "terminal_import_read") {
    auto read = terminal_settings::import_read(r.args.find("kind")->as_string(), r.args.find("name")->as_string());
    if (!read) return std::unexpected(std::move(read.error()));
    return *read ? json::Value(std::move(**read)) : json::Value();
  }
  if (c.name == "terminal_fonts") return text_list(terminal_settings::fonts());
  if (c.name == "zuzaro_locate") {
    auto found = agent_daemon::locate();
    if (!found) return std::unexpected(std::move(found.error()));
    return json::Value(json::Object{{"url", found->url}, {"token", found->token}});
  }
  if (c.name == "clipboard_read" || c.name == "clipboard_write") return std::unexpected(std::string(kNoClipboard));
  // The build number lives in the Windows registry; elsewhere it is unknown.
  if (c.name == "os_build_number") return json::Value();
  if (c.name == "machine_token_for_webview") {
    if (st.withhold_token) return json::Value();
    auto token = machine_token::current();
    return token ? json::Value(std::move(*token)) : json::Value();
  }
  if (auto done = window_terminals::command(c.name, r, st)) return std::move(*done);
  if (auto done = browser_api::window_command(c.name, r.args)) return from_result(std::move(*done));
  if (c.name == "current_jwt") return from_result(sign_in::current_jwt());
  if (c.name == "auth_providers") return from_result(sign_in::auth_providers());
  if (c.name == "sign_out") return from_result(sign_in::sign_out());
  if (c.name == "sign_in_start") {
    const json::Value* p = r.args.find("provider");
    return from_result(sign_in::start(p && p->is_string() ? std::optional<std::string>(p->as_string()) : std::nullopt));
  }
  return std::unexpected(std::string(c.name) + " is not built yet");
}

}  // namespace

std::span<const CommandSpec> commands() { return kCommands; }

const CommandSpec* find(std::string_view name) {
  static const ByLength index;
  if (name.size() > kLongest) return nullptr;
  for (const CommandSpec* c : index.groups[name.size()])
    if (c->name == name) return c;
  return nullptr;
}

bool auth_optional() { return env::raw("REZ_REQUIRE_SIGN_IN") != "1" && env::raw("REZ_AUTH_OPTIONAL") != "0"; }

std::optional<std::uint32_t> parse_build_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

State state_from_environment() {
  State st;
  st.port = env::api_port();
  if (auto root = env::given("REZ_PROJECTS_DIR")) st.root = *root;
  return st;
}

std::expected<json::Value, std::string> dispatch(std::string_view name, const Request& request, const State& state) {
  const CommandSpec* c = find(name);
  if (!c) return std::unexpected("unknown command " + std::string(name));
  if (auto bad = check_args(*c, request)) return std::unexpected(std::move(*bad));
  if (!c->built) return std::unexpected(std::string(c->name) + " is not built yet");
  return run(*c, request, state);
}

std::expected<json::Value, std::string> dispatch(std::string_view name, const Request& request) {
  return dispatch(name, request, state_from_environment());
}

}  // namespace rez::ipc
