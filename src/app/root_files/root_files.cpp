#include "app/root_files/root_files.hpp"

#include <cerrno>
#include <optional>
#include <system_error>

#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "seats/materialize/materialize.hpp"
#include "seats/materialize/parts.hpp"
#include "service/logs/logs.hpp"
#include "terminals/hook_channel/install.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::root_files {

namespace fs = std::filesystem;

namespace {

// A file's bytes, or none when it cannot be read.
constexpr std::uint64_t kMaxFileBytes = 16u << 20;

std::optional<std::string> bytes_of(const fs::path& p) { return filesys::read_regular(p, kMaxFileBytes, false).bytes; }

// The path in `written` when its bytes changed, came or went.
void note_change(RootFilesReport& r, const fs::path& p, const std::optional<std::string>& before) {
  if (bytes_of(p) != before) r.written.push_back(p.string());
}

void write_object(RootFilesReport& r, const fs::path& p, const json::Value& doc) {
  std::string out = json::write_pretty(doc);
  out.push_back('\n');
  if (auto w = project::write_file_mkdirs(p, out); !w) r.problems.push_back(w.error().message);
}

// The object a file holds, none (and the problem noted) when it holds
// anything else; `missing_is_empty`: a file not there, or only white
// space, starts an empty object.
std::optional<json::Value> object_of(RootFilesReport& r, const fs::path& p, bool missing_is_empty) {
  const filesys::SmallRead read = filesys::read_regular(p, kMaxFileBytes, false);
  if (!read.bytes) {
    if (missing_is_empty && read.error == ENOENT) return json::Value(json::Object{});
    r.problems.push_back("read " + p.string() + ": " + std::error_code(read.error, std::generic_category()).message());
    return std::nullopt;
  }
  const std::string& text = *read.bytes;
  if (missing_is_empty && text::trim(text).empty()) return json::Value(json::Object{});
  auto v = json::parse(text);
  if (!v) {
    r.problems.push_back("parse " + p.string() + ": " + v.error().message);
    return std::nullopt;
  }
  if (!v->is_object()) {
    r.problems.push_back(p.string() + " does not contain a JSON object");
    return std::nullopt;
  }
  return std::move(*v);
}

// The built-in server's entry, its plain variable references given an
// empty default so an agent started without them reads empty values.
json::Value rez_entry() {
  json::Value entry = materialize::server_json(materialize::builtin_server(), std::nullopt);
  if (json::Value* env = entry.as_object().find("env"); env && env->is_object())
    for (auto& [name, value] : env->as_object()) {
      if (!value.is_string()) continue;
      const std::string& v = value.as_string();
      if (v.size() >= 2 && v.starts_with("${") && v.ends_with("}") && v.find(":-") == std::string::npos)
        value = json::Value(v.substr(0, v.size() - 1) + ":-}");
    }
  return entry;
}

}  // namespace

RootFilesReport ensure(const fs::path& root) {
  RootFilesReport r;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    r.problems.push_back(root.string() + " is not a folder");
    return r;
  }
  if (root.relative_path().empty()) {
    r.problems.push_back("the root of the disk is not a projects folder");
    return r;
  }
  const fs::path settings = root / ".claude" / "settings.json";
  const auto settings_before = bytes_of(settings);
  // The hook's entries and the key go into the file in one write.
  auto hooked = hooks::hooked_settings(root);
  if (!hooked) {
    r.problems.push_back(hooked.error().message);
    return r;
  }
  if (!hooked->doc.find("enableAllProjectMcpServers")) {
    hooked->doc.as_object().push_back("enableAllProjectMcpServers", true);
    hooked->changed = true;
  }
  if (auto w = hooks::write_hooked(*hooked); !w) {
    r.problems.push_back(w.error().message);
    return r;
  }
  note_change(r, settings, settings_before);

  const fs::path mcp = root / ".mcp.json";
  const auto mcp_before = bytes_of(mcp);
  if (auto doc = object_of(r, mcp, true)) {
    json::Object& o = doc->as_object();
    if (!o.find("mcpServers")) o.push_back("mcpServers", json::Value(json::Object{}));
    json::Value* servers = o.find("mcpServers");
    if (!servers->is_object()) {
      r.problems.push_back(mcp.string() + " has a non-object \"mcpServers\"");
    } else if (!servers->find("rez")) {
      servers->as_object().push_back("rez", rez_entry());
      write_object(r, mcp, *doc);
    }
  }
  note_change(r, mcp, mcp_before);
  return r;
}

void ensure_and_log(const fs::path& root) {
  const RootFilesReport r = ensure(root);
  for (const std::string& w : r.written) logs::write_entry(logs::Level::Info, "service", "root-files", "wrote " + w);
  for (const std::string& p : r.problems) logs::warn("root-files", p);
}

}  // namespace rez::root_files
