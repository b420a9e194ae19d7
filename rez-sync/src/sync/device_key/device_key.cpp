/*
 * Keeps this device's signing seed in a private file as base64 text and turns it into a key pair.
 * Loading reads the seed if the file exists; otherwise a new pair is generated and saved before it
 * is handed out. Copies of the secret are wiped at several points along the way.
 */
#include "sync/device_key/device_key.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/filesys/replace.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"

namespace rez::device_key {

namespace fs = std::filesystem;
using filesys::os_error;

fs::path default_path() { return paths::xdg_config_home() / "rez-platform" / "device.key"; }

// An empty optional means no file, the one case in which load_or_make_file makes a new key. Any
// other trouble is an error, so a damaged or unreadable key is not replaced.
Result<std::optional<keys::Seed>> read_file(const fs::path& path) {
  auto unreadable = [&](const std::string& why) {
    return fail("could not read the device key at " + path.string() + ": " + why);
  };
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<keys::Seed>{};
    return unreadable(os_error(errno));
  }
  if (S_ISDIR(st.st_mode)) return unreadable(os_error(EISDIR));
  // The seed is this machine's signing secret: a file others can read is
  // not used (nor replaced) until its owner tightens it.
  if ((st.st_mode & 077) != 0)
    return fail("the device key at " + path.string() +
                " can be read by other users: make it readable by you only (chmod 600 " + path.string() + ")");
  std::ifstream in(path, std::ios::binary);
  if (!in) return unreadable(os_error(errno ? errno : EACCES));
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  if (!text::valid_utf8(text)) return unreadable("stream did not contain valid UTF-8");
  // Trimmed first, so a newline at the end of the file does no harm.
  auto bytes = keys::from_base64(text::trim(text), false);
  if (!bytes || bytes->size() != 32) return fail("the device key at " + path.string() + " is not a key");
  keys::Seed seed{};
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  sodium_memzero(bytes->data(), bytes->size());
  return std::optional<keys::Seed>{seed};
}

Status write_file(const fs::path& path, const keys::Seed& seed) {
  std::error_code ec;
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return fail(os_error(ec.value()));
    ::chmod(dir.c_str(), 0700);
  }
  fs::path tmp = path;
  // device.key is staged as device.tmp in the same folder, so the real name changes only at
  // commit.
  tmp.replace_extension("tmp");
  fs::remove(tmp, ec);
  std::string text = keys::base64(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()), false);
  filesys::StageOptions o;
  // Must have no group or other bits, or read_file would refuse the key on the next load.
  o.mode = 0600;
  auto staged = filesys::stage(tmp, text, o);
  // Wiped before the result is looked at, so failure and success both clear it.
  sodium_memzero(text.data(), text.size());
  if (!staged) {
    if (staged.error().step == filesys::ReplaceError::Step::Open)
      return fail("could not write the device key: " + os_error(staged.error().error));
    return fail(os_error(staged.error().error));
  }
  if (auto done = filesys::commit(tmp, path); !done) return fail("could not write the device key: " + os_error(done.error().error));
  if (!dir.empty()) filesys::sync_folder(dir);
  return {};
}

Result<keys::KeyPair> load_or_make_file(const fs::path& path) {
  auto seed = read_file(path);
  if (!seed) return std::unexpected(seed.error());
  if (*seed) {
    auto k = keys::from_seed(**seed);
    sodium_memzero(seed->value().data(), 32);
    return k;
  }
  auto made = keys::generate();
  // A key that could not be saved is not returned, since the next start would make a different
  // one.
  if (auto w = write_file(path, made.seed); !w) {
    sodium_memzero(made.seed.data(), made.seed.size());
    return std::unexpected(w.error());
  }
  return made;
}

}  // namespace rez::device_key
