#pragma once
// The service folder <root>/.rez/zavava: the single-instance lock, the
// access token, and the pid and port files kivd reads to find the service.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result/result.hpp"

namespace rez::zavava_server {

namespace fs = std::filesystem;

struct ZavavaArgs {
  fs::path root;
  std::uint16_t port = 7481;
  bool port_given = false;
};

// What a successful bind hands on: the lock is held while lock_fd is open.
struct BoundListener {
  fs::path root;
  std::string token;
  int lock_fd = -1;
  int listener_fd = -1;  // bound to 127.0.0.1, listening, non-blocking
  std::uint16_t port = 0;
  BoundListener() = default;
  BoundListener(BoundListener&& o) noexcept;
  BoundListener& operator=(BoundListener&&) = delete;
  ~BoundListener();
  // Closes the lock file: the lock is free again.
  void release_lock();
};

struct BindFailure {
  std::string text;
  bool lock_held = false;
};

fs::path service_dir(const fs::path& root);
fs::path socket_path(const fs::path& root);
// The token of the folder's token file, made and written when missing or
// shorter than 32 bytes.
Result<std::string> write_token(const fs::path& dir);
// Writes the file whole through <name>.<pid>-<n>.tmp, 0600.
Result<void> write_whole(const fs::path& target, std::string_view bytes);
// Lock, stale files, token, listener, pid then port.
Result<BoundListener, BindFailure> bind(const ZavavaArgs& args, bool fallback);

}  // namespace rez::zavava_server
