#include "local/supabase/supabase.hpp"

#include <cctype>
#include <string_view>
#include <system_error>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json_file/json_file.hpp"
#include "base/paths/paths.hpp"
#include "secrets/vault/local_file.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::supabase {

namespace fs = std::filesystem;

namespace {

// Where the Supabase command-line program is published; REZ_SUPABASE_CLI_DOCS
// names another page.
constexpr const char* kCliDocs = "https://supabase.com/docs/guides/local-development/cli/getting-started";

// The document's secret values, in the order they are put in the vault.
constexpr const char* kSecretKeys[] = {"ANON_KEY",   "SERVICE_ROLE_KEY", "JWT_SECRET",
                                       "DB_URL",     "SECRET_KEY",       "S3_PROTOCOL_ACCESS_KEY_SECRET"};

std::string_view trim(std::string_view v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

std::optional<std::string> setting(const char* name) {
  auto v = env::raw(name);
  if (!v || trim(*v).empty()) return std::nullopt;
  return std::string(trim(*v));
}

std::optional<std::string> text_of(const json::Value& doc, std::string_view key) {
  const json::Value* v = doc.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<std::string> first_key(const json::Value& doc, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (auto t = text_of(doc, key); t && !trim(*t).empty()) return std::string(trim(*t));
  return std::nullopt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Every line whose text after its leading white space starts with
// project_id set to the stack's id; lines joined with single line feeds.
std::string with_project_id(std::string_view toml) {
  std::string out;
  bool first = true;
  while (true) {
    const std::size_t nl = toml.find('\n');
    std::string_view line = toml.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool last = nl == std::string_view::npos;
    if (!(last && line.empty())) {
      if (!first) out += '\n';
      first = false;
      std::string_view body = line;
      while (!body.empty() && (body.front() == ' ' || body.front() == '\t')) body.remove_prefix(1);
      if (body.starts_with("project_id"))
        out += std::string("project_id = \"") + kProjectId + "\"";
      else
        out += line;
    }
    if (last) break;
    toml.remove_prefix(nl + 1);
  }
  return out;
}

Result<services::ServiceStatus> after(Result<containers::ProcessOutput> ran, const char* what) {
  if (!ran) return std::unexpected(ran.error());
  if (!ran->success)
    return fail(std::string("supabase ") + what + " failed: " + containers::first_nonempty_line(ran->output));
  return service_status();
}

}  // namespace

fs::path stack_dir() { return services::service_home("REZ_SUPABASE_HOME", "rez-supabase"); }
fs::path config_path() { return stack_dir() / "supabase/config.toml"; }
std::string cli_program() { return setting("REZ_SUPABASE_BIN").value_or("supabase"); }

bool is_installed() {
  std::error_code ec;
  return fs::is_regular_file(config_path(), ec);
}

Result<containers::ProcessOutput> run_cli(const std::vector<std::string>& args, std::chrono::seconds limit) {
  std::vector<std::string> all{"--workdir", stack_dir().string()};
  all.insert(all.end(), args.begin(), args.end());
  return containers::run_timed(cli_program(), all, std::nullopt, limit);
}

StackStatus status() {
  StackStatus s;
  auto ran = run_cli({"status", "-o", "json"}, std::chrono::seconds(20));
  if (!ran) return StackStatus{StackStatus::Kind::Failed, {}, ran.error().message};
  if (ran->success) {
    const std::size_t brace = ran->output.find('{');
    if (brace == std::string::npos)
      return StackStatus{StackStatus::Kind::Failed, {}, "supabase status: no JSON in output"};
    auto doc = json::parse_prefix(std::string_view(ran->output).substr(brace));
    if (!doc) return StackStatus{StackStatus::Kind::Failed, {}, doc.error().text()};
    return StackStatus{StackStatus::Kind::Running, std::move(*doc), {}};
  }
  if (ran->output.find("No such container") != std::string::npos ||
      ran->output.find("Stopped services") != std::string::npos)
    return s;
  return StackStatus{StackStatus::Kind::Failed, {}, std::string(trim(ran->output))};
}

StackStatus status_if_present() {
  StackStatus s = status();
  if (s.kind == StackStatus::Kind::Failed && !is_installed()) return StackStatus{};
  return s;
}

std::optional<std::string> anon_key(const json::Value& doc) { return first_key(doc, {"ANON_KEY", "PUBLISHABLE_KEY"}); }

Result<StackStatus> store_and_redact(StackStatus s) {
  if (s.kind != StackStatus::Kind::Running) return s;
  json::Object* doc = s.document.get_object();
  if (!doc) return s;
  for (const char* key : kSecretKeys) {
    json::Value* v = doc->find(key);
    if (!v || !v->is_string()) continue;
    if (auto put = vault::put_secret(std::nullopt, "supabase", lower(key), v->as_string()); !put)
      return std::unexpected(put.error());
    *v = std::string_view(key) == "DB_URL" ? json::Value(db::display_url(v->as_string())) : json::Value("[redacted]");
  }
  return s;
}

Result<std::optional<json::Value>> details() {
  auto s = store_and_redact(status_if_present());
  if (!s) return std::unexpected(s.error());
  if (s->kind == StackStatus::Kind::Failed) return fail(s->error);
  if (s->kind == StackStatus::Kind::Stopped) return std::optional<json::Value>();
  return std::optional<json::Value>(std::move(s->document));
}

services::ServiceStatus service_status() {
  services::ServiceStatus st;
  st.id = "supabase";
  st.name = "Supabase";
  st.docker_available = containers::docker_available();
  st.installed = is_installed();
  st.managed = true;
  if (st.installed) {
    const StackStatus s = status();
    st.running = s.kind == StackStatus::Kind::Running;
    if (st.running) {
      st.public_uri = text_of(s.document, "API_URL");
      st.browse_uri = text_of(s.document, "STUDIO_URL");
    }
    if (s.kind == StackStatus::Kind::Failed) st.error = s.error;
  }
  if (st.public_uri) st.reachable = containers::tcp_reachable(*st.public_uri, std::chrono::seconds(3));
  return st;
}

Result<services::ServiceStatus> install() {
  auto check = containers::run_timed(cli_program(), {"--version"}, std::nullopt, std::chrono::seconds(15));
  if (!check || !check->success)
    return fail("The Supabase CLI is not on PATH. Install it (" + setting("REZ_SUPABASE_CLI_DOCS").value_or(kCliDocs) +
                ", or your package manager), then retry.");
  if (!containers::docker_available())
    return fail("Docker is not installed or not usable — the Supabase CLI needs it to run the local stack.");
  std::error_code ec;
  fs::create_directories(stack_dir(), ec);
  if (ec) return fail(stack_dir().string() + ": " + ec.message());
  if (!fs::exists(config_path(), ec)) {
    auto init = run_cli({"init", "--yes"}, std::chrono::seconds(30));
    if (!init) return std::unexpected(init.error());
    if (!init->success) return fail("supabase init failed: " + containers::first_nonempty_line(init->output));
    if (auto text = json_file::read_text(config_path()); text && *text)
      (void)paths::write_atomic(config_path(), with_project_id(**text));
  }
  return service_status();
}

Result<services::ServiceStatus> start() {
  if (!is_installed()) return fail("Supabase is not installed yet. Install it first.");
  return after(run_cli({"start", "-o", "json"}, std::chrono::seconds(1200)), "start");
}

Result<services::ServiceStatus> stop() {
  if (!is_installed()) return service_status();
  return after(run_cli({"stop"}, std::chrono::seconds(60)), "stop");
}

Result<std::string> logs(std::size_t lines) {
  auto engine = containers::find_runtime();
  if (!engine) return std::string();
  auto listed = containers::run_timed(
      *engine, {"ps", "-a", "--filter", std::string("name=supabase_.*_") + kProjectId + "$", "--format", "{{.Names}}"},
      std::nullopt, std::chrono::seconds(10));
  if (!listed) return std::unexpected(listed.error());
  std::string out;
  std::string_view rest = listed->output;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string name(trim(rest.substr(0, nl)));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (name.empty()) continue;
    auto got = containers::run_timed(*engine, {"logs", "--tail", std::to_string(lines), name}, std::nullopt,
                                     std::chrono::seconds(10));
    if (!got) continue;
    out += "── " + name + " ──\n" + got->output + "\n\n";
  }
  return out;
}

services::Arm arm() {
  return services::single_arm({&service_status, &install, &start, &stop, &logs, &is_installed});
}

}  // namespace rez::supabase
