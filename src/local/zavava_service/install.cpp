// The code-graph service's program put in place from the copy this
// installation carries: the staleness test and the install through a
// temporary file, with its record.
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "local/zavava_service/zavava_service.hpp"

namespace rez::zavava_service {

namespace fs = std::filesystem;

std::optional<FileStamp> file_stamp(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  const auto when = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        fs::file_time_type::clock::to_sys(when).time_since_epoch())
                        .count();
  if (secs < 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(size), static_cast<std::uint64_t>(secs)};
}

bool installed_is_stale(const ZavavaPaths& p) {
  if (!p.bundled) return false;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(p.installed, ec))) return false;
  auto text_read = read_text(p.install_record);
  if (!text_read) return false;
  auto record = json::parse(*text_read);
  if (!record || !record->is_object()) return false;
  const auto* to = record->find("to");
  if (!to || !to->is_string() || to->as_string() != p.installed.string()) return false;
  const auto installed = file_stamp(p.installed);
  const auto* len = record->find("len");
  std::uint64_t n = 0;
  if (len && len->get_u64(n)) {
    if (!installed || installed->len != n) return false;
  } else if (installed) {
    return false;
  }
  const auto* modified = record->find("modified");
  std::uint64_t m = 0;
  if (!modified || !modified->get_u64(m)) return false;
  const auto copy = file_stamp(*p.bundled);
  return copy && m < copy->modified;
}

std::string not_installed_error(const ZavavaPaths& p) {
  const std::string start = "doz-irodaz is not installed at " + p.installed.string() + " and this copy of REZ carries none: ";
  if (p.windows) return start + "reinstall REZ Zevireru, whose installer carries doz-irodaz.exe.";
  return start + "install the REZ tools (Settings › Agents › Install tools, or `install.sh --tools-only`), which put it "
                 "there.";
}

Result<std::string> install_binary(const ZavavaPaths& p) {
  if (!p.bundled) return fail(not_installed_error(p));
  const fs::path folder = p.installed.parent_path();
  if (folder.empty()) return fail(std::string("the daemon's path has no folder"));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("cannot make " + folder.string() + ": " + ec.message());
  const fs::path tmp = folder / ("rez-new-" + std::to_string(::getpid()));
  fs::copy_file(*p.bundled, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return fail("cannot copy " + p.bundled->string() + " to " + tmp.string() + ": " + ec.message());
  }
  fs::rename(tmp, p.installed, ec);
  if (ec) {
    // A running program cannot be replaced on Windows; there the old one
    // is moved aside first. Elsewhere the rename does not fail for that.
    std::error_code first = ec;
    bool placed = false;
    if (p.windows) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      const std::string stem = p.installed.stem().empty() ? "doz-irodaz" : p.installed.stem().string();
      const fs::path aside =
          folder / (stem + ".old-" + std::to_string(ms < 0 ? 0 : ms) + p.installed.extension().string());
      std::error_code e2;
      fs::rename(p.installed, aside, e2);
      if (!e2) {
        fs::rename(tmp, p.installed, e2);
        if (!e2) placed = true;
        else fs::rename(aside, p.installed, e2);
      }
    }
    if (!placed) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return fail("cannot put the daemon at " + p.installed.string() + ": " + first.message());
    }
  }
  if (auto stamp = file_stamp(*p.bundled); stamp && p.install_record.has_parent_path()) {
    std::error_code ignored;
    fs::create_directories(p.install_record.parent_path(), ignored);
    json::Object record;
    record.push_back("from", p.bundled->string());
    record.push_back("to", p.installed.string());
    record.push_back("len", stamp->len);
    record.push_back("modified", stamp->modified);
    (void)paths::write_atomic(p.install_record, json::write(json::Value(std::move(record))));
  }
  return "Installed doz-irodaz at " + p.installed.string() + " from " + p.bundled->string() + ".";
}

void delete_old_copies(const ZavavaPaths& p) {
  const std::string prefix = (p.installed.stem().empty() ? std::string("doz-irodaz") : p.installed.stem().string()) +
                             ".old-";
  std::error_code ec;
  for (fs::directory_iterator it(p.installed.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

}  // namespace rez::zavava_service
