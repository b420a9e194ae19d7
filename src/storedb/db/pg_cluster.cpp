/*
 * Runs a throwaway Postgres server through shell calls to initdb, pg_ctl, createdb and psql, and
 * picks loopback ports for it. Construction makes the folder, initialises the data directory,
 * tries ports until the server is up, and only then creates the database that url and sql point
 * at. A folder that cannot be made or handed over throws, while a failed command is recorded as a
 * test failure. running_ ties the steps together: a successful start sets it, and stop does
 * nothing without it.
 */
#include "storedb/db/pg_cluster.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "base/testing/testing.hpp"
#include "base/text/text.hpp"

namespace rez::testing {

namespace {

const char* const kBin = "/usr/lib/postgresql/15/bin/";

}  // namespace

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick an unused port; getsockname then reads the choice back in network
  // byte order, hence ntohs. If a call fails, the result stays 0.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  // Closing gives the port up again so that a server can bind it, which also leaves a moment in
  // which another process may take it.
  if (fd >= 0) ::close(fd);
  return port;
}

UnreachablePort::UnreachablePort() {
  // No SO_REUSEADDR: a later bind of this port fails while it is held.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port_ = ntohs(a.sin_port);
  if (port_ == 0) ADD_FAILURE() << "no port could be held";
}

UnreachablePort::~UnreachablePort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string PgCluster::as_owner(const std::string& command) const {
  // Postgres programs refuse to run as root. The whole command is quoted as one argument of sh -c,
  // so its redirections are opened by postgres too, not by the root shell.
  if (::geteuid() == 0) return "runuser -u postgres -- sh -c " + text::single_quote(command);
  return command;
}

PgCluster::PgCluster() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "rez-pg-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards. The
  // folder is open to its owner alone, which is why root has to hand it over below.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  if (::geteuid() == 0) {
    passwd* pw = ::getpwnam("postgres");
    if (!pw || ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
      throw std::runtime_error("cannot give the cluster folder to postgres");
  }
  Ran init = run_shell(as_owner(std::string(kBin) + "initdb -A trust -U rez --no-sync -E UTF8 --locale=C -D " +
                                text::single_quote((dir_ / "data").string()) + " >" + text::single_quote((dir_ / "initdb.log").string()) +
                                " 2>&1"));
  if (init.code != 0) {
    ADD_FAILURE() << "initdb failed: " << read_file(dir_ / "initdb.log");
    // running_ is still false here, so the destructor skips the server and just removes the
    // folder.
    return;
  }
  // Another process may take the chosen port before the server binds it:
  // a start that fails is tried again on another port.
  for (int attempt = 0; attempt < 5 && !running_; ++attempt) {
    port_ = free_port();
    // Attempts run from 0 to 4 and only the last one reports, so a lost race for a port does not
    // fail the test when a later try succeeds.
    start(attempt == 4);
  }
  if (!running_) return;
  // No as_owner here: createdb is a plain client over TCP, and trust authentication lets any
  // account in as rez.
  Ran made = run_shell(std::string(kBin) + "createdb -h 127.0.0.1 -p " + std::to_string(port_) + " -U rez rez");
  if (made.code != 0) ADD_FAILURE() << "createdb failed: " << made.err;
}

void PgCluster::start() { start(true); }

void PgCluster::start(bool report) {
  std::string opts = "-p " + std::to_string(port_) + " -k " + dir_.string() +
                     " -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off";
  // With -w, pg_ctl returns once the server is ready or 30 seconds have passed, so exit code 0
  // means clients can connect.
  Ran r = run_shell(as_owner(std::string(kBin) + "pg_ctl -w -t 30 -D " + text::single_quote((dir_ / "data").string()) +
                             " -l " + text::single_quote((dir_ / "server.log").string()) + " -o " + text::single_quote(opts) +
                             " start >/dev/null 2>&1"));
  if (r.code != 0) {
    if (report) ADD_FAILURE() << "pg_ctl start failed: " << read_file(dir_ / "server.log");
    return;
  }
  running_ = true;
}

void PgCluster::stop(const std::string& mode) {
  if (!running_) return;
  Ran r = run_shell(as_owner(std::string(kBin) + "pg_ctl -w -t 30 -D " + text::single_quote((dir_ / "data").string()) +
                             " -m " + mode + " stop >/dev/null 2>&1"));
  if (r.code != 0) ADD_FAILURE() << "pg_ctl stop failed";
  running_ = false;
}

PgCluster::~PgCluster() {
  // Immediate mode skips the shutdown checkpoint, which would be wasted on data about to be
  // deleted. The error_code overload below keeps a failed removal from throwing out of the
  // destructor.
  stop("immediate");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string PgCluster::url() const {
  return "postgres://rez@127.0.0.1:" + std::to_string(port_) + "/rez?sslmode=disable";
}

std::string PgCluster::sql(const std::string& statements, bool allow_error) const {
  // The statements go in on standard input, so they need no shell quoting. ON_ERROR_STOP makes
  // psql exit non-zero at the first failing statement, and -X keeps a personal psqlrc from
  // changing the output.
  Ran r = run_shell(std::string(kBin) + "psql -X -q -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " +
                        std::to_string(port_) + " -U rez -d rez -f -",
                    statements);
  if (r.code != 0 && !allow_error) ADD_FAILURE() << "psql failed: " << r.err << "\nSQL: " << statements;
  std::string out = r.out;
  // With allow_error a failing run returns its rows followed by the error text, so a test can look
  // for the message. Trailing newlines are then dropped: "33\n" comes back as "33".
  if (allow_error && r.code != 0) out += r.err;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace rez::testing
