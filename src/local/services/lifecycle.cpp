#include "local/services/lifecycle.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "service/logs/logs.hpp"
#include "base/random/random.hpp"
#include "storedb/containers/containers.hpp"

namespace rez::services {

namespace {

constexpr const char* kDockerNotUsable = "Docker is not installed or not usable. Install/start Docker, then retry.";

std::atomic<std::uint64_t> g_changes{0};

struct Hooks {
  std::mutex mu;
  std::map<std::string, Arm, std::less<>> arms;
  std::map<std::string, InstanceProbe, std::less<>> probes;
  std::function<void()> on_change;
  std::function<Status(const std::filesystem::path&)> opt_in;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}

std::optional<Arm> arm_code(std::string_view arm) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mu);
  auto it = h.arms.find(arm);
  if (it == h.arms.end()) return std::nullopt;
  return it->second;
}

void count_change() {
  g_changes.fetch_add(1, std::memory_order_seq_cst);
  std::function<void()> hook;
  {
    Hooks& h = hooks();
    std::lock_guard lock(h.mu);
    hook = h.on_change;
  }
  if (hook) hook();
}

// One count when an action begins and one when it ends, on every way out.
struct ChangeScope {
  ChangeScope() { count_change(); }
  ~ChangeScope() { count_change(); }
  ChangeScope(const ChangeScope&) = delete;
  ChangeScope& operator=(const ChangeScope&) = delete;
};

bool has_text(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return !std::isspace(c); });
}

std::filesystem::path folder_of(const std::filesystem::path& file) {
  auto parent = file.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

std::string project_of(const ServiceEntry& e, const ComposeLifecycle& c) { return c.project.value_or(e.id); }

enum class Action { Install, Start, Stop };

// The state of a built-in entry whose arm has no code here: what its entry
// says, not managed by this build.
ServiceStatus armless_status(const ServiceEntry& e) {
  ServiceStatus st = generic_status(e);
  st.managed = false;
  if (e.id == "n8n") st.error = not_here_yet("n8n");
  return st;
}

Result<ServiceStatus> armless_action(const ServiceEntry& e) {
  if (e.requires_docker && !containers::docker_available()) return fail(kDockerNotUsable);
  return fail(not_here_yet(e.id));
}

Result<ServiceStatus> compose_action(const ServiceEntry& e, const ComposeLifecycle& c, Action what) {
  if (what == Action::Install) return generic_status(e);  // `up` pulls the images
  const auto file = expand_home(c.file);
  const bool up = what == Action::Start;
  auto ran = containers::compose(project_of(e, c), file, up ? std::vector<std::string>{"up", "-d"}
                                                            : std::vector<std::string>{"down"},
                                 folder_of(file), std::chrono::seconds(up ? 900 : 300));
  if (!ran) return std::unexpected(ran.error());
  if (!ran->success) return fail(ran->output);
  return generic_status(e);
}

Result<ServiceStatus> command_action(const ServiceEntry& e, const CommandLifecycle& c, Action what) {
  const std::vector<std::string>* argv = &c.start;
  std::chrono::seconds limit(120);
  if (what == Action::Stop) {
    if (c.stop.empty()) return fail("'" + e.id + "' declares no stop command");
    argv = &c.stop;
  } else if (what == Action::Install) {
    if (c.install.empty()) return fail("'" + e.id + "' declares no install command");
    argv = &c.install;
    limit = std::chrono::seconds(900);
  }
  auto ran = run_argv(*argv, c.cwd, limit);
  if (!ran) return std::unexpected(ran.error());
  return generic_status(e);
}

Result<ServiceStatus> act(std::string_view id, Action what) {
  ChangeScope counted;
  auto e = find_entry(id);
  if (!e) return std::unexpected(e.error());
  if (!e->lifecycle) return fail(not_managed_error(e->id));
  if (const auto* c = std::get_if<ComposeLifecycle>(&*e->lifecycle)) return compose_action(*e, *c, what);
  if (const auto* c = std::get_if<CommandLifecycle>(&*e->lifecycle)) return command_action(*e, *c, what);
  auto code = arm_code(std::get<BuiltinLifecycle>(*e->lifecycle).arm);
  if (!code) return armless_action(*e);
  const auto& op = what == Action::Install ? code->install : what == Action::Start ? code->start : code->stop;
  if (!op) return armless_action(*e);
  return op(*e);
}

Result<ServiceStatus> status_of(const ServiceEntry& e) {
  if (e.lifecycle)
    if (const auto* b = std::get_if<BuiltinLifecycle>(&*e.lifecycle)) {
      auto code = arm_code(b->arm);
      if (code && code->status) return code->status(e);
      return armless_status(e);
    }
  return generic_status(e);
}

std::optional<std::string> browse_url(const ServiceEntry& e, const ServiceStatus& st) {
  if (st.browse_uri && has_text(*st.browse_uri)) return st.browse_uri;
  if (e.browse_uri && has_text(*e.browse_uri)) return e.browse_uri;
  return std::nullopt;
}

}  // namespace

const json::Record<ServiceStatus>& ServiceStatus::json_record() {
  using S = ServiceStatus;
  static const auto r = json::record<S>(
      "ServiceStatus", json::field("id", &S::id), json::field("name", &S::name), json::field("running", &S::running),
      json::field("reachable", &S::reachable), json::field("installed", &S::installed),
      json::field("dockerAvailable", &S::docker_available), json::field("managed", &S::managed),
      json::field("port", &S::port).defaulted().skip_if_empty(),
      json::field("publicUri", &S::public_uri).defaulted().skip_if_empty(),
      json::field("browseUri", &S::browse_uri).defaulted().skip_if_empty(),
      json::field("error", &S::error).defaulted().skip_if_empty());
  return r;
}

const json::Record<CatalogueRow>& CatalogueRow::json_record() {
  using S = CatalogueRow;
  static const auto r = json::record<S>(
      "CatalogueRow", json::field("id", &S::id), json::field("name", &S::name),
      json::field("description", &S::description), json::field("icon", &S::icon), json::field("managed", &S::managed),
      json::field("requiresDocker", &S::requires_docker), json::field("port", &S::port).defaulted().skip_if_empty(),
      json::field("browseUri", &S::browse_uri).defaulted().skip_if_empty(),
      json::field("docs", &S::docs).defaulted().skip_if_empty(), json::field("builtin", &S::builtin));
  return r;
}

const json::Record<OpenResult>& OpenResult::json_record() {
  using S = OpenResult;
  static const auto r = json::record<S>("OpenResult", json::field("url", &S::url), json::field("started", &S::started),
                                        json::field("ready", &S::ready));
  return r;
}

const json::Record<ProbeResult>& ProbeResult::json_record() {
  using S = ProbeResult;
  static const auto r = json::record<S>(
      "ProbeResult", json::field("id", &S::id), json::field("state", &S::state), json::field("detail", &S::detail),
      json::field("url", &S::url).defaulted().skip_if_empty(),
      json::field("instanceName", &S::instance_name).defaulted().skip_if_empty(),
      json::field("needsAdminKey", &S::needs_admin_key),
      json::field("adminKeyOk", &S::admin_key_ok).defaulted().skip_if_empty());
  return r;
}

const json::Record<ServiceProbeBody>& ServiceProbeBody::json_record() {
  static const auto r = json::record<ServiceProbeBody>(
      "ServiceProbeBody", json::field("adminKey", &ServiceProbeBody::admin_key).defaulted());
  return r;
}

Arm single_arm(SingleArm f) {
  Arm a;
  a.status = [f](const ServiceEntry&) -> Result<ServiceStatus> { return f.status(); };
  a.install = [f](const ServiceEntry&) { return f.install(); };
  a.start = [f](const ServiceEntry&) { return f.start(); };
  a.stop = [f](const ServiceEntry&) { return f.stop(); };
  a.logs = [f](const ServiceEntry&, std::size_t lines) { return f.logs(lines); };
  a.installed = [f]() -> std::optional<bool> { return f.installed(); };
  return a;
}

void set_arm(std::string_view arm, Arm code) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mu);
  h.arms.insert_or_assign(std::string(arm), std::move(code));
}

void set_instance_probe(std::string_view id, InstanceProbe probe) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mu);
  h.probes.insert_or_assign(std::string(id), std::move(probe));
}

void set_on_change(std::function<void()> hook) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mu);
  h.on_change = std::move(hook);
}

void set_memory_opt_in(std::function<Status(const std::filesystem::path& root)> record) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mu);
  h.opt_in = std::move(record);
}

void record_memory_opt_in(const std::filesystem::path& root) {
  std::function<Status(const std::filesystem::path&)> record;
  {
    Hooks& h = hooks();
    std::lock_guard lock(h.mu);
    record = h.opt_in;
  }
  if (!record) return;
  if (auto done = record(root); !done) logs::warn("dodezidov", "started, but could not record the opt-in: " + done.error().message);
}

std::uint64_t change_counter() { return g_changes.load(std::memory_order_seq_cst); }

std::uint16_t port_from(const char* variable, std::uint16_t fallback) {
  auto v = env::text(variable);
  if (!v) return fallback;
  return port_text(*v).value_or(fallback);
}

Status write_service_file(const std::filesystem::path& folder, const std::filesystem::path& path,
                          std::string_view bytes) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec))
    if (auto made = paths::create_dirs(folder, true); !made) return made;
  return paths::write_atomic(path, bytes, 0600);
}

Result<std::string> random_hex_secret() {
  std::array<std::uint8_t, 32> bytes{};
  if (!random::random_bytes(bytes)) return fail("the operating system's random source failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

Result<std::string> escape_env_value(std::string_view value, std::string_view file) {
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
    return fail("this value contains a newline or NUL byte and cannot be written into " + std::string(file));
  std::string out;
  for (char c : value) {
    out += c;
    if (c == '$') out += '$';
  }
  return out;
}

std::string not_here_yet(std::string_view id) { return std::string(id) + " is not managed here yet"; }

std::filesystem::path service_home(const char* variable, std::string_view folder) {
  if (auto v = env::raw(variable)) return std::filesystem::path(*v);
  return paths::home_dir() / ".local/share/rez-services" / std::string(folder);
}

std::filesystem::path expand_home(std::string_view path) {
  if (path == "~") return paths::home_dir();
  if (path.starts_with("~/")) return paths::home_dir() / std::string(path.substr(2));
  return std::filesystem::path(std::string(path));
}

// Each entry or file the catalogue left out is said once in the service
// log, where the person finds why a row of theirs is missing.
void log_new_warnings(const std::vector<std::string>& warnings) {
  static std::mutex mu;
  static std::set<std::string> said;
  for (const auto& w : warnings) {
    {
      std::lock_guard lock(mu);
      if (!said.insert(w).second) continue;
    }
    logs::warn("services", "left out of the services catalogue: " + w);
  }
}

std::vector<CatalogueRow> catalogue_rows() {
  std::vector<CatalogueRow> rows;
  auto catalogue = load_catalogue();
  log_new_warnings(catalogue.warnings);
  for (auto& e : catalogue.entries)
    rows.push_back(CatalogueRow{e.id, e.name, e.description, e.icon, e.lifecycle.has_value(), e.requires_docker,
                                e.port, e.browse_uri, e.docs, e.builtin});
  return rows;
}

ServiceStatus generic_status(const ServiceEntry& e) {
  ServiceStatus st;
  st.id = e.id;
  st.name = e.name;
  st.docker_available = e.requires_docker ? containers::docker_available() : true;
  st.reachable = e.browse_uri && containers::tcp_reachable(*e.browse_uri, std::chrono::seconds(3));
  st.installed = true;
  st.running = st.reachable;
  if (e.lifecycle)
    if (const auto* c = std::get_if<ComposeLifecycle>(&*e.lifecycle)) {
      std::error_code ec;
      st.installed = std::filesystem::is_regular_file(expand_home(c->file), ec);
      st.running = st.reachable || containers::compose_running(project_of(e, *c));
    }
  st.managed = e.lifecycle.has_value();
  st.port = e.port;
  st.public_uri = e.browse_uri;
  st.browse_uri = e.browse_uri;
  return st;
}

Result<ServiceStatus> service_status(std::string_view id) {
  auto e = find_entry(id);
  if (!e) return std::unexpected(e.error());
  return status_of(*e);
}

Result<ServiceStatus> install(std::string_view id) { return act(id, Action::Install); }
Result<ServiceStatus> start(std::string_view id) { return act(id, Action::Start); }
Result<ServiceStatus> stop(std::string_view id) { return act(id, Action::Stop); }

Result<std::string> logs(std::string_view id, std::size_t lines) {
  auto e = find_entry(id);
  if (!e) return std::unexpected(e.error());
  if (!e->lifecycle) return fail(not_managed_error(e->id));
  if (const auto* c = std::get_if<ComposeLifecycle>(&*e->lifecycle)) {
    const auto file = expand_home(c->file);
    return containers::compose_logs(project_of(*e, *c), file, folder_of(file), lines);
  }
  if (const auto* c = std::get_if<CommandLifecycle>(&*e->lifecycle)) {
    if (c->logs.empty()) return fail("'" + e->id + "' declares no logs command");
    return run_argv(c->logs, c->cwd, std::chrono::seconds(60));
  }
  auto code = arm_code(std::get<BuiltinLifecycle>(*e->lifecycle).arm);
  if (!code || !code->logs) return fail(not_here_yet(e->id));
  return code->logs(*e, lines);
}

Result<OpenResult, OpenFailure> open(std::string_view id, std::chrono::milliseconds wait,
                                     std::chrono::milliseconds poll) {
  using Out = Result<OpenResult, OpenFailure>;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto bad = [](std::string m) { return Out(std::unexpect, OpenFailure{true, std::move(m)}); };
  auto e = find_entry(id);
  if (!e) return bad(e.error().message);
  auto st = status_of(*e);
  if (!st) return bad(st.error().message);
  bool started = false;
  if (st->managed && !st->running && !st->reachable) {
    auto s = start(id);
    if (!s) return bad(s.error().message);
    st = std::move(s);
    started = true;
  }
  auto url = browse_url(*e, *st);
  if (!url) return bad("'" + e->id + "' has no browseUri — add one to the service catalog so it can be opened");
  if (st->reachable) return OpenResult{*url, started, true};
  if (!st->managed) return OpenResult{*url, started, false};
  std::optional<std::string> last = st->error;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(poll);
    if (std::chrono::steady_clock::now() >= deadline) break;
    auto again = status_of(*e);
    if (!again) {
      last = again.error().message;
      continue;
    }
    if (auto u = browse_url(*e, *again)) url = u;
    if (again->error) last = again->error;
    if (again->reachable) return OpenResult{*url, started, true};
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  return Out(std::unexpect,
             OpenFailure{false, "'" + e->id + "' did not answer at " + *url + " within " + std::to_string(secs) + "s" +
                                    (last && has_text(*last) ? " — last error: " + *last : std::string())});
}

std::optional<bool> installed(std::string_view id) {
  auto e = find_entry(id);
  if (!e || !e->lifecycle) return std::nullopt;
  if (const auto* c = std::get_if<ComposeLifecycle>(&*e->lifecycle)) {
    std::error_code ec;
    return std::filesystem::exists(expand_home(c->file), ec);
  }
  const auto* b = std::get_if<BuiltinLifecycle>(&*e->lifecycle);
  if (!b) return std::nullopt;
  auto code = arm_code(b->arm);
  if (!code || !code->installed) return std::nullopt;
  return code->installed();
}

std::optional<std::string> probe_url(const ServiceEntry& e, const std::optional<ServiceStatus>& st) {
  if (st && st->public_uri && has_text(*st->public_uri)) return st->public_uri;
  if (e.port) return "http://127.0.0.1:" + std::to_string(*e.port);
  return e.browse_uri;
}

ProbeResult absent_probe(std::string_view id, std::optional<std::string> url, bool docker_usable) {
  ProbeResult p;
  p.id = std::string(id);
  p.state = "absent";
  p.detail = docker_usable ? "not found — REZ will install and start it"
                           : "not found, and Docker is not available to install it — start Docker, then check again";
  p.url = std::move(url);
  return p;
}

ProbeResult probe(std::string_view id, const std::optional<std::string>& admin_key) {
  auto e = find_entry(id);
  if (!e) return absent_probe(id, std::nullopt, true);
  std::optional<ServiceStatus> st;
  if (auto got = status_of(*e)) st = std::move(*got);
  const auto url = probe_url(*e, st);
  std::optional<InstanceProbe> named;
  {
    Hooks& h = hooks();
    std::lock_guard lock(h.mu);
    if (auto it = h.probes.find(e->id); it != h.probes.end()) named = it->second;
  }
  std::optional<std::string> instance;
  if (named && named->instance_name && url) instance = named->instance_name(*url);
  std::string suffix;
  if (st && st->port)
    suffix = " on :" + std::to_string(*st->port);
  else if (e->port)
    suffix = " on :" + std::to_string(*e->port);
  const bool managed = st && st->managed && st->installed;
  // A deployment that names itself is there when it said its name.
  const bool reachable = named && named->instance_name ? instance.has_value() : st && st->reachable;
  ProbeResult p;
  p.id = e->id;
  p.url = url;
  p.instance_name = instance;
  if (managed) {
    p.state = reachable ? "managed-running" : "managed-stopped";
    p.detail = reachable ? "managed by REZ and running" + suffix : "managed by REZ, will be started";
    return p;
  }
  if (!reachable) {
    ProbeResult a = absent_probe(e->id, url, st ? st->docker_available : true);
    a.instance_name = instance;
    return a;
  }
  p.state = "unmanaged";
  std::string hint;
  if (e->id == "supabase") {
    hint = " — give REZ its URL and its publishable key (Supabase has no admin key)";
    p.needs_admin_key = true;
  } else if (e->id == "convex") {
    hint = " — paste its admin key";
    p.needs_admin_key = true;
  }
  p.detail = "an instance is answering" + suffix + " that REZ does not manage" + hint;
  // The key is used for this one check, never kept, logged or answered.
  if (admin_key && has_text(*admin_key) && url && p.needs_admin_key && named && named->takes_key)
    p.admin_key_ok = named->takes_key(*url, *admin_key);
  return p;
}

Result<std::string> run_argv(const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
                             std::chrono::seconds limit) {
  if (argv.empty()) return fail("empty command");
  std::optional<std::filesystem::path> folder;
  if (cwd) folder = expand_home(*cwd);
  auto ran = containers::run_timed(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), folder, limit);
  if (!ran) return std::unexpected(ran.error());
  if (ran->success) return std::move(ran->output);
  if (has_text(ran->output)) return fail(ran->output);
  return fail(argv[0] + " failed");
}

}  // namespace rez::services

REZ_JSON_RECORD(rez::services::ServiceStatus);
REZ_JSON_RECORD(rez::services::CatalogueRow);
REZ_JSON_RECORD(rez::services::OpenResult);
REZ_JSON_RECORD(rez::services::ProbeResult);
REZ_JSON_RECORD(rez::services::ServiceProbeBody);
