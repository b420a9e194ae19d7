#include "repo/code_folder/code_folder.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "repo/resolve/repo_report.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::code_folder {

namespace {

std::string_view strip_separators(std::string_view s) {
  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> not_blank(const std::optional<std::string>& s) {
  if (!s || text::trim(*s).empty()) return std::nullopt;
  return s;
}

std::atomic<WorkspaceReader> g_workspace_reader{nullptr};

}  // namespace

void set_workspace_reader(WorkspaceReader reader) { g_workspace_reader.store(reader, std::memory_order_release); }

Result<WorkspaceFolders> workspace_folders(const fs::path& root) {
  if (auto reader = g_workspace_reader.load(std::memory_order_acquire)) return reader(root);
  return WorkspaceFolders{};
}

Result<fs::path> repo_dir(const fs::path& root, std::string_view id, const std::optional<std::string>& code_folder) {
  auto dir = project::project_dir(root, id);
  if (!dir) return std::unexpected(dir.error());
  const fs::path own = *dir / "repo";
  if (resolve::has_git_dir(own)) return own;
  if (auto code = not_blank(code_folder)) return fs::path(std::string(text::trim(*code))) / std::string(id);
  return own;
}

Result<std::optional<fs::path>> resolve(const fs::path& root, const project::Meta& meta) {
  if (auto own = not_blank(meta.code_folder)) return std::optional<fs::path>(std::string(text::trim(*own)));
  auto ws = workspace_folders(root);
  if (!ws) return std::unexpected(ws.error());
  if (auto code = not_blank(ws->code_folder)) return std::optional<fs::path>(std::string(text::trim(*code)));
  return std::optional<fs::path>();
}

std::optional<SubProjectFolder> sub_project_folder(const ParentFolders& parent, std::string_view id, bool own_repo) {
  if (parent.repository) {
    const std::string_view scope = parent.scope.empty() ? std::string_view() : strip_separators(parent.scope.front());
    SubProjectFolder s;
    if (!scope.empty()) {
      s.folder = *parent.repository / std::string(scope) / std::string(id);
      s.child_scope = std::string(scope) + "/" + std::string(id);
    } else {
      s.folder = *parent.repository / std::string(id);
      s.child_scope = std::string(id);
    }
    if (own_repo) {
      s.kind = SubProjectFolder::Kind::OwnRepository;
      s.child_scope.clear();
    } else {
      s.kind = SubProjectFolder::Kind::InParentRepository;
      s.parent_repo = *parent.repository;
    }
    return s;
  }
  std::optional<fs::path> plain;
  if (auto w = not_blank(parent.working_dir)) plain = fs::path(*w);
  else if (auto r = not_blank(parent.repo); r && fs::path(*r).is_absolute()) plain = fs::path(*r);
  if (!plain) return std::nullopt;
  return SubProjectFolder{SubProjectFolder::Kind::Plain, *plain / std::string(id), {}, {}};
}

Status gitignore_add(const fs::path& repository, std::string_view relative) {
  std::string path(strip_separators(relative));
  for (auto& c : path)
    if (c == '\\') c = '/';
  const std::string entry = "/" + path + "/";
  const fs::path file = repository / ".gitignore";
  std::string content;
  std::error_code ec;
  if (fs::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("write " + file.string() + ": " + std::strerror(errno));
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string_view rest = content;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    if (text::trim(rest.substr(0, nl)) == entry) return {};
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!content.empty() && content.back() != '\n') content.push_back('\n');
  content += entry + "\n";
  return paths::write_atomic(file, content);
}

}  // namespace rez::code_folder
