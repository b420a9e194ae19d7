#pragma once
// A private Postgres 15 cluster for tests: initdb in a fresh temporary folder
// (trust authentication, superuser `rez`), the server on a free port of
// 127.0.0.1 with its socket in that folder, and a database `rez`. When the
// tests run as root the cluster belongs to the `postgres` account. The
// cluster is stopped and its folder removed on destruction.
#include <cstdint>
#include <filesystem>
#include <string>

namespace rez::testing {

class PgCluster {
 public:
  PgCluster();
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& folder() const { return dir_; }
  // postgres://rez@127.0.0.1:<port>/rez?sslmode=disable
  std::string url() const;
  // Runs SQL through psql on the `rez` database; the rows come back
  // unaligned, fields split by '|', one row a line. Fails the test on an error
  // unless allow_error.
  std::string sql(const std::string& statements, bool allow_error = false) const;
  // Stops the server (mode "fast" or "immediate") and starts it again on the
  // same port.
  void stop(const std::string& mode = "fast");
  void start();

 private:
  void start(bool report);
  std::string as_owner(const std::string& command) const;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  bool running_ = false;
};

// A port of 127.0.0.1 that nothing listens on right now.
std::uint16_t free_port();

// A port of 127.0.0.1 held bound but never listening for the object's
// lifetime: a connection to it is refused, and no other process (another
// test's server among them) can take it meanwhile.
class UnreachablePort {
 public:
  UnreachablePort();
  ~UnreachablePort();
  UnreachablePort(const UnreachablePort&) = delete;
  UnreachablePort& operator=(const UnreachablePort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace rez::testing
