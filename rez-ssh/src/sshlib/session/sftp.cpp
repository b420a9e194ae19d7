// The SFTP client over a chain's final session: every library call under
// the session's lock, taken per call, so forwards on the same session go on
// between the requests of a long transfer.
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <tuple>
#include <mutex>

#include "sshlib/session/session.hpp"

namespace rez::ssh {

namespace session_detail {
std::pair<void*, std::mutex*> raw(SessionChain& chain);
}

struct SftpSession::State {
  std::shared_ptr<SessionChain> chain;
  std::mutex* mutex = nullptr;
  ssh_session session = nullptr;
  sftp_session sftp = nullptr;
  ~State() {
    if (sftp) {
      std::lock_guard lock(*mutex);
      sftp_free(sftp);
    }
  }
};

SftpSession::SftpSession(std::unique_ptr<State> s) : state_(std::move(s)) {}
SftpSession::~SftpSession() = default;

namespace sftp {

namespace {

using Lock = std::lock_guard<std::mutex>;

// The text of the last failure: the server's status for a refused request,
// else the SSH library's.
std::string error_text(SftpSession::State& st) {
  switch (sftp_get_error(st.sftp)) {
    case SSH_FX_EOF: return "end of file";
    case SSH_FX_NO_SUCH_FILE: return "No such file";
    case SSH_FX_PERMISSION_DENIED: return "Permission denied";
    case SSH_FX_FAILURE: return "Failure";
    case SSH_FX_BAD_MESSAGE: return "Bad message";
    case SSH_FX_NO_CONNECTION: return "No connection";
    case SSH_FX_CONNECTION_LOST: return "Connection lost";
    case SSH_FX_OP_UNSUPPORTED: return "Operation unsupported";
    case SSH_FX_FILE_ALREADY_EXISTS: return "File already exists";
    default: break;
  }
  const char* e = ssh_get_error(st.session);
  return e && *e ? e : "the SFTP request failed";
}

Error at(const std::string& path, SftpSession::State& st) { return Error{path + ": " + error_text(st)}; }

struct Attrs {
  bool found = false;
  bool is_dir = false;
  std::uint64_t size = 0;
};

Attrs stat_of(SftpSession::State& st, const std::string& path, bool follow = true) {
  Lock lock(*st.mutex);
  sftp_attributes a = follow ? sftp_stat(st.sftp, path.c_str()) : sftp_lstat(st.sftp, path.c_str());
  if (!a) return {};
  Attrs out{true, (a->flags & SSH_FILEXFER_ATTR_PERMISSIONS) && (a->permissions & 040000), a->size};
  sftp_attributes_free(a);
  return out;
}

std::string permission_text(std::uint32_t p) {
  std::string t(9, '-');
  const char* letters = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i)
    if (p & (0400u >> i)) t[static_cast<std::size_t>(i)] = letters[i];
  return t;
}

std::atomic<std::uint64_t> g_suffix{0};

std::vector<std::string> components(std::string_view p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    const std::size_t j = std::min(p.find('/', i), p.size());
    std::string_view piece = p.substr(i, j - i);
    if (!piece.empty() && piece != ".") out.emplace_back(piece);
    i = j + 1;
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<SftpSession>> open(std::shared_ptr<SessionChain> chain) {
  auto [session, mutex] = session_detail::raw(*chain);
  auto st = std::make_unique<SftpSession::State>();
  st->chain = std::move(chain);
  st->mutex = mutex;
  st->session = static_cast<ssh_session>(session);
  Lock lock(*st->mutex);
  if (!st->session) return fail("the session is closed");
  st->sftp = sftp_new(st->session);
  if (!st->sftp) return fail(ssh_get_error(st->session));
  if (sftp_init(st->sftp) != SSH_OK) {
    std::string why = ssh_get_error(st->session);
    sftp_free(st->sftp);
    st->sftp = nullptr;
    return fail(why.empty() ? "the server has no SFTP subsystem" : why);
  }
  return std::make_unique<SftpSession>(std::move(st));
}

Result<std::string> home(SftpSession& s) {
  auto& st = s.state();
  Lock lock(*st.mutex);
  char* p = sftp_canonicalize_path(st.sftp, ".");
  if (!p) return fail("the login folder: " + error_text(st));
  std::string out = p;
  ssh_string_free_char(p);
  return out;
}

Result<std::string> resolve_path(SftpSession& s, std::string_view path) {
  while (!path.empty() && (path.front() == ' ' || path.front() == '\t' || path.front() == '\n' || path.front() == '\r'))
    path.remove_prefix(1);
  while (!path.empty() && (path.back() == ' ' || path.back() == '\t' || path.back() == '\n' || path.back() == '\r'))
    path.remove_suffix(1);
  if (path.starts_with("/")) return std::string(path);
  auto h = home(s);
  if (!h) return h;
  if (path.empty() || path == "~") return *h;
  if (path.starts_with("~/")) path.remove_prefix(2);
  return remote_join(*h, path);
}

Result<std::vector<SftpEntry>> list_folder(SftpSession& s, const std::string& path) {
  auto& st = s.state();
  std::vector<SftpEntry> out;
  sftp_dir dir;
  {
    Lock lock(*st.mutex);
    dir = sftp_opendir(st.sftp, path.c_str());
  }
  if (!dir) return std::unexpected(at(path, st));
  for (;;) {
    sftp_attributes a;
    {
      Lock lock(*st.mutex);
      a = sftp_readdir(st.sftp, dir);
      if (!a) {
        const bool eof = sftp_dir_eof(dir);
        if (!eof) {
          Error e = at(path, st);
          sftp_closedir(dir);
          return std::unexpected(e);
        }
        sftp_closedir(dir);
        break;
      }
    }
    std::string name = a->name ? a->name : "";
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      sftp_attributes_free(a);
      continue;
    }
    SftpEntry e;
    e.name = name;
    e.path = remote_join(path, name);
    const bool perms = a->flags & SSH_FILEXFER_ATTR_PERMISSIONS;
    e.is_symlink = perms && (a->permissions & 0170000) == 0120000;
    e.is_dir = perms && (a->permissions & 0170000) == 0040000;
    e.size = (a->flags & SSH_FILEXFER_ATTR_SIZE) ? a->size : 0;
    if (a->flags & SSH_FILEXFER_ATTR_ACMODTIME) e.mtime = a->mtime;
    if (perms) e.permissions = permission_text(a->permissions);
    sftp_attributes_free(a);
    if (e.is_symlink) e.is_dir = stat_of(st, e.path).is_dir;
    out.push_back(std::move(e));
  }
  auto lower = [](std::string t) {
    for (char& c : t)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return t;
  };
  std::stable_sort(out.begin(), out.end(), [&](const SftpEntry& a, const SftpEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return lower(a.name) < lower(b.name);
  });
  return out;
}

Result<std::string> read_file(SftpSession& s, const std::string& path, std::uint64_t limit) {
  auto& st = s.state();
  Attrs a;
  {
    Lock lock(*st.mutex);
    sftp_attributes at_ = sftp_stat(st.sftp, path.c_str());
    if (!at_) return std::unexpected(at(path, st));
    a = {true, (at_->flags & SSH_FILEXFER_ATTR_PERMISSIONS) && (at_->permissions & 040000), at_->size};
    sftp_attributes_free(at_);
  }
  if (a.is_dir) return fail(path + " is a folder");
  if (a.size > limit)
    return fail(path + " is " + std::to_string(a.size) + " bytes, over the " + std::to_string(limit) + " byte limit");
  sftp_file f;
  {
    Lock lock(*st.mutex);
    f = sftp_open(st.sftp, path.c_str(), O_RDONLY, 0);
  }
  if (!f) return std::unexpected(at(path, st));
  auto failed = [&](Error e) -> Result<std::string> {
    Lock lock(*st.mutex);
    sftp_close(f);
    return std::unexpected(std::move(e));
  };
  // The size it had: asked for in pieces, several on the way at once, each
  // placed at its offset (a short answer asks again for the rest).
  std::uint64_t known = a.size;
  std::string out(static_cast<std::size_t>(known), '\0');
  struct Ask {
    std::uint64_t offset;
    std::uint32_t len;
    int id;
  };
  constexpr std::uint32_t kPiece = 65536;
  constexpr std::size_t kOnTheWay = 64;
  std::deque<Ask> asked;
  std::deque<std::pair<std::uint64_t, std::uint32_t>> rest;
  std::uint64_t next = 0;
  while (next < known || !asked.empty() || !rest.empty()) {
    while (asked.size() < kOnTheWay && (!rest.empty() || next < known)) {
      std::uint64_t off;
      std::uint32_t len;
      if (!rest.empty()) {
        std::tie(off, len) = rest.front();
        rest.pop_front();
      } else {
        off = next;
        len = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPiece, known - next));
        next += len;
      }
      int id;
      {
        Lock lock(*st.mutex);
        id = sftp_seek64(f, off) == 0 ? sftp_async_read_begin(f, len) : -1;
      }
      if (id < 0) return failed(at(path, st));
      asked.push_back({off, len, id});
    }
    if (asked.empty()) break;
    const Ask q = asked.front();
    asked.pop_front();
    if (q.offset >= known) continue;  // past an end found meanwhile
    int n;
    {
      Lock lock(*st.mutex);
      n = sftp_async_read(f, out.data() + q.offset, q.len, static_cast<std::uint32_t>(q.id));
    }
    if (n < 0) return failed(at(path, st));
    if (n == 0) {
      known = q.offset;  // it became shorter since it was looked at
      continue;
    }
    if (static_cast<std::uint32_t>(n) < q.len) rest.emplace_back(q.offset + n, q.len - static_cast<std::uint32_t>(n));
  }
  out.resize(static_cast<std::size_t>(known));
  // Whatever it grew by since, read one piece at a time to its end.
  {
    Lock lock(*st.mutex);
    if (sftp_seek64(f, known) != 0) {
      sftp_close(f);
      return std::unexpected(at(path, st));
    }
  }
  std::string buf(kPiece, '\0');
  for (;;) {
    ssize_t n;
    {
      Lock lock(*st.mutex);
      n = sftp_read(f, buf.data(), buf.size());
    }
    if (n < 0) return failed(at(path, st));
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
    if (out.size() > limit) return failed(Error{path + " is over the " + std::to_string(limit) + " byte limit"});
  }
  Lock lock(*st.mutex);
  sftp_close(f);
  return out;
}

Status make_folder(SftpSession& s, const std::string& path) {
  auto& st = s.state();
  std::string at_path = path.starts_with("/") ? "" : ".";
  for (const auto& piece : components(path)) {
    at_path = at_path == "." ? piece : at_path + "/" + piece;
    const Attrs a = stat_of(st, at_path);
    if (a.found) {
      if (!a.is_dir) return fail(at_path + " is not a folder");
      continue;
    }
    int rc;
    {
      Lock lock(*st.mutex);
      rc = sftp_mkdir(st.sftp, at_path.c_str(), 0755);
    }
    if (rc != 0 && !stat_of(st, at_path).is_dir) return std::unexpected(at(at_path, st));
  }
  return {};
}

Status write_file(SftpSession& s, const std::string& path, std::string_view data, bool overwrite) {
  auto& st = s.state();
  if (!overwrite && stat_of(st, path).found) return fail(path + " exists already");
  if (auto parent = remote_parent(path))
    if (auto made = make_folder(s, *parent); !made) return made;
  const std::string suffix = std::to_string(::getpid()) + "-" + std::to_string(g_suffix.fetch_add(1));
  const std::string part = path + ".rez-part-" + suffix;
  sftp_file f;
  {
    Lock lock(*st.mutex);
    f = sftp_open(st.sftp, part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (!f) return std::unexpected(at(path, st));
  std::size_t off = 0;
  while (off < data.size()) {
    const std::size_t n = std::min<std::size_t>(data.size() - off, 32768);
    ssize_t w;
    {
      Lock lock(*st.mutex);
      w = sftp_write(f, data.data() + off, n);
    }
    if (w <= 0) {
      Error e = at(path, st);
      Lock lock(*st.mutex);
      sftp_close(f);
      return std::unexpected(e);
    }
    off += static_cast<std::size_t>(w);
  }
  {
    Lock lock(*st.mutex);
    if (sftp_close(f) != SSH_NO_ERROR) return std::unexpected(at(path, st));
  }
  const std::string old = path + ".rez-old-" + suffix;
  bool moved_aside = false;
  if (overwrite && stat_of(st, path, false).found) {
    Lock lock(*st.mutex);
    if (sftp_rename(st.sftp, path.c_str(), old.c_str()) != 0) {
      Error e = at(path, st);
      sftp_unlink(st.sftp, part.c_str());
      return std::unexpected(e);
    }
    moved_aside = true;
  }
  Lock lock(*st.mutex);
  if (sftp_rename(st.sftp, part.c_str(), path.c_str()) != 0) {
    Error e = at(path, st);
    sftp_unlink(st.sftp, part.c_str());
    if (moved_aside) sftp_rename(st.sftp, old.c_str(), path.c_str());
    return std::unexpected(e);
  }
  if (moved_aside) sftp_unlink(st.sftp, old.c_str());
  return {};
}

Status remove(SftpSession& s, const std::string& path) {
  auto& st = s.state();
  const Attrs self = stat_of(st, path, false);
  if (!self.found) return std::unexpected(at(path, st));
  if (self.is_dir) {
    auto entries = list_folder(s, path);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& e : *entries) {
      // A link is removed as itself, never followed.
      if (e.is_dir && !e.is_symlink) {
        if (auto r = remove(s, e.path); !r) return r;
      } else {
        Lock lock(*st.mutex);
        if (sftp_unlink(st.sftp, e.path.c_str()) != 0) return std::unexpected(at(e.path, st));
      }
    }
    Lock lock(*st.mutex);
    if (sftp_rmdir(st.sftp, path.c_str()) != 0) return std::unexpected(at(path, st));
    return {};
  }
  Lock lock(*st.mutex);
  if (sftp_unlink(st.sftp, path.c_str()) != 0) return std::unexpected(at(path, st));
  return {};
}

}  // namespace sftp
}  // namespace rez::ssh
