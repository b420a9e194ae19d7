#include "zid/file_store/folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/filesys/filesys.hpp"
#include "base/filesys/replace.hpp"
#include "zid/graph_util/graph_util.hpp"

namespace rez::file_store {

namespace {

std::string folder_error(const filesys::ReplaceError& e) { return filesys::os_error(e.error); }

}  // namespace

std::optional<std::string> project_gone(const fs::path& path) {
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    if (p.filename() == "kg") {
      const fs::path parent = p.parent_path();
      if (parent.empty()) return std::nullopt;
      struct stat st {};
      if (filesys::current().stat(parent, st, true) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
      return parent.string() + " is gone: the project was deleted";
    }
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

Result<fs::path> write_temp(const fs::path& target, std::string_view bytes) {
  if (auto gone = project_gone(target)) return fail(*gone);
  if (target.has_parent_path()) {
    if (int e = filesys::make_dirs(target.parent_path()); e != 0)
      return fail("create " + target.parent_path().string() + ": " + filesys::os_error(e));
  }
  const fs::path tmp = graph_util::temp_path(target);
  filesys::StageOptions o;
  o.flush = true;  // a rename of bytes that never reached the disk can leave an empty file after a crash
  if (auto st = filesys::stage(tmp, bytes, o); !st) return fail("write " + tmp.string() + ": " + folder_error(st.error()));
  return tmp;
}

Status commit_rename(const fs::path& tmp, const fs::path& target) {
  if (auto r = filesys::commit(tmp, target); !r) return fail("rename into " + target.string() + ": " + folder_error(r.error()));
  return {};
}

Status commit_all(std::vector<StagedFile> staged) {
  std::set<fs::path> folders;
  for (std::size_t i = 0; i < staged.size(); ++i) {
    if (auto r = commit_rename(staged[i].tmp, staged[i].target); !r) {
      for (std::size_t k = i + 1; k < staged.size(); ++k) (void)filesys::current().remove(staged[k].tmp);
      for (const auto& f : folders) filesys::sync_folder(f);
      return r;
    }
    folders.insert(staged[i].target.parent_path());
  }
  for (const auto& f : folders) filesys::sync_folder(f);
  return {};
}

namespace {

// A temporary's target name and the id of the process that staged it.
std::optional<std::pair<std::string, std::string>> folder_temp_parts(const std::string& name) {
  if (!name.ends_with(".tmp")) return std::nullopt;
  const std::string stem = name.substr(0, name.size() - 4);
  const auto dot = stem.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string tag = stem.substr(dot + 1);
  const auto dash = tag.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == tag.size()) return std::nullopt;
  return std::make_pair(stem.substr(0, dot), tag.substr(0, dash));
}

}  // namespace

void finish_vector_renames(const fs::path& vectors_folder) {
  auto names = filesys::current().list(vectors_folder);
  if (!names) return;
  struct Staged {
    std::string model, pid, name;
  };
  std::set<std::pair<std::string, std::string>> staged_idx;  // (model, pid)
  std::vector<Staged> staged_bin;
  for (const auto& n : *names) {
    auto parts = folder_temp_parts(n);
    if (!parts) continue;
    const auto& [target, pid] = *parts;
    if (target.ends_with(".idx.json")) staged_idx.insert({target.substr(0, target.size() - 9), pid});
    else if (target.ends_with(".bin")) staged_bin.push_back({target.substr(0, target.size() - 4), pid, n});
  }
  bool moved = false;
  for (const auto& b : staged_bin) {
    if (staged_idx.contains({b.model, b.pid})) continue;  // nothing of that write was renamed
    struct stat st {};
    if (filesys::current().stat(vectors_folder / (b.model + ".idx.json"), st, false) != 0) continue;
    moved = commit_rename(vectors_folder / b.name, vectors_folder / (b.model + ".bin")).has_value() || moved;
  }
  if (moved) filesys::sync_folder(vectors_folder);
}

void sweep_temp_files(const fs::path& folder) {
  auto names = filesys::current().list(folder);
  if (!names) return;
  for (const auto& n : *names) {
    const fs::path p = folder / n;
    struct stat st {};
    if (filesys::current().stat(p, st, false) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      sweep_temp_files(p);
    } else if (p.extension() == ".tmp") {
      (void)filesys::current().remove(p);
    }
  }
}

std::uint64_t folder_size(const fs::path& folder) {
  auto names = filesys::current().list(folder);
  if (!names) return 0;
  std::uint64_t total = 0;
  for (const auto& n : *names) {
    const fs::path p = folder / n;
    struct stat st {};
    if (filesys::current().stat(p, st, false) != 0) continue;
    if (S_ISDIR(st.st_mode)) total += folder_size(p);
    else total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

}  // namespace rez::file_store
