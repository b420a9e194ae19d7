#include "providers/cloudflare/worker_scripts.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/json/parse.hpp"

namespace rez::cloudflare {

namespace fs = std::filesystem;

namespace {

std::string replace_all(std::string s, std::string_view what, std::string_view with) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
  return s;
}

std::string make_id(std::string_view prefix, std::string_view folder, std::string_view worker) {
  return std::string(prefix) + replace_all(std::string(folder), ":", "%3A") + ":" + std::string(worker);
}

std::optional<WorkerScriptRef> read_id(std::string_view prefix, std::string_view id) {
  if (!id.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = id.substr(prefix.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return WorkerScriptRef{replace_all(std::string(rest.substr(0, colon)), "%3A", ":"), std::string(rest.substr(colon + 1))};
}

// Links followed, errors as "not there".
bool is_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool is_folder(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The package's own dev script, when it is not plain `wrangler dev`.
bool has_custom_dev(const fs::path& folder) {
  std::ifstream in(folder / "package.json", std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  auto v = json::parse(text.str());
  if (!v || !v->is_object()) return false;
  const json::Value* scripts = v->find("scripts");
  const json::Value* dev = scripts && scripts->is_object() ? scripts->find("dev") : nullptr;
  if (!dev || !dev->is_string()) return false;
  const std::string d = trimmed(dev->as_string());
  return !d.empty() && d != "wrangler dev";
}

}  // namespace

std::string dev_script_id(std::string_view f, std::string_view w) { return make_id("cloud-dev:", f, w); }
std::string tail_script_id(std::string_view f, std::string_view w) { return make_id("cloud-tail:", f, w); }
std::string setup_script_id(std::string_view f, std::string_view w) { return make_id("cloud-setup:", f, w); }
std::string deploy_script_id(std::string_view f, std::string_view w) { return make_id("cloud-deploy:", f, w); }
std::optional<WorkerScriptRef> parse_dev_script_id(std::string_view id) { return read_id("cloud-dev:", id); }
std::optional<WorkerScriptRef> parse_tail_script_id(std::string_view id) { return read_id("cloud-tail:", id); }
std::optional<WorkerScriptRef> parse_setup_script_id(std::string_view id) { return read_id("cloud-setup:", id); }
std::optional<WorkerScriptRef> parse_deploy_script_id(std::string_view id) { return read_id("cloud-deploy:", id); }

std::optional<std::string> install_manager(const fs::path& folder) {
  if (!is_file(folder / "package.json") || is_folder(folder / "node_modules")) return std::nullopt;
  return std::string(is_file(folder / "pnpm-lock.yaml") ? "pnpm" : "npm");
}

Result<run_scripts::RunScript> dev_run_script(const fs::path& working_folder, std::string_view id) {
  auto ref = parse_dev_script_id(id);
  if (!ref) return fail("not a cloud-dev id: " + std::string(id));
  std::error_code ec;
  const fs::path root = fs::canonical(working_folder, ec);
  if (ec) return fail("could not resolve the project root: " + ec.message());
  const bool here = ref->folder.empty() || ref->folder == ".";
  const fs::path joined = here ? working_folder : fs::path(ref->folder).is_absolute() ? fs::path(ref->folder)
                                                                                       : working_folder / ref->folder;
  const fs::path folder = fs::canonical(joined, ec);
  if (ec) return fail("could not resolve " + joined.string() + ": " + ec.message());
  const auto [end, _] = std::mismatch(root.begin(), root.end(), folder.begin(), folder.end());
  if (end != root.end()) return fail(joined.string() + " is outside the project repository");

  const auto manager = install_manager(folder);
  const std::string runner = is_file(folder / "pnpm-lock.yaml") ? "pnpm" : "npm";
  const bool custom = has_custom_dev(folder);
  const std::string step = custom ? runner + " run dev" : std::string("npx wrangler dev");
  run_scripts::RunScript s;
  s.id = std::string(id);
  s.source = "cloudflare";
  s.path = ref->folder.empty() ? "." : ref->folder;
  s.name = ref->worker;
  s.label = "Dev \u00b7 " + ref->worker;
  s.kind = "dev";
  s.display = step;
  if (!custom && !manager) {
    s.argv = {"npx", "wrangler", "dev"};
    s.summary = step;
  } else {
    s.argv = {"bash", "-ec", manager ? *manager + " install\n" + step : step};
    s.summary = manager ? *manager + " install && " + step : step;
    s.shell = true;
  }
  for (const char* name : {"CLOUDFLARE_API_TOKEN", "CLOUDFLARE_ACCOUNT_ID"})
    s.env[name] = run_scripts::EnvValue{name, true, "cloudflare", std::nullopt};
  s.cwd = folder.string();
  return s;
}

}  // namespace rez::cloudflare
