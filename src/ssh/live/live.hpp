#pragma once
// The live SSH connections: one entry per connection in use, holding its
// one shared signed-in session, the forwards that run over it, and whether a
// live task keeps it up (signing in again with a growing wait when the
// session ends, its automatic forwards started again each time).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "ssh/manager/manager.hpp"
#include "sshlib/probe/probe.hpp"

namespace rez::ssh {
class LocalForward;
class SftpSession;
}

namespace rez::ssh_live {

// The live state of one forward: running (a port), or why it could not start.
struct ForwardLive {
  std::optional<std::string> error;
  std::optional<std::uint16_t> port;
  std::shared_ptr<void> running;  // the local or remote forward; stops when dropped
};

struct LiveEntry {
  explicit LiveEntry(std::string id_) : id(std::move(id_)) {}
  const std::string id;
  std::atomic<std::uint64_t> in_use{0};  // users of the session right now
  std::mutex connect;                    // one sign-in at a time
  mutable std::mutex mutex;              // the fields below
  std::condition_variable woken;
  std::uint64_t wakes = 0;
  std::optional<std::string> error;
  std::optional<std::chrono::steady_clock::time_point> last_use;
  std::shared_ptr<ssh::SessionChain> session;
  std::map<std::string, ForwardLive> forwards;
  std::uint64_t since = 0;  // Unix ms the current session began; 0 before one
  std::uint32_t reconnects = 0;
  bool active = false;  // a live task runs, or is about to
};

// The waits of a live task between sign-ins, and how often a session that
// is up is looked at.
struct Timing {
  std::chrono::milliseconds first_retry{2000};
  std::chrono::milliseconds longest_retry{30000};
  std::chrono::milliseconds beat{1000};
  // The sessions' keepalive interval in place of the manager's.
  std::optional<std::chrono::milliseconds> keepalive;
};

class Live {
 public:
  explicit Live(Timing timing = {}) : timing_(timing) {}
  ~Live();

  // The entry of the id, made on first use.
  std::shared_ptr<LiveEntry> entry(const std::string& id);
  // {"status","since","reconnects","error","forwards"}; {"status":"idle",
  // "forwards":[]} without an entry (none is made).
  json::Value status_json(const std::string& id) const;

  // The connection's session: the kept one while it is open, else a new
  // sign-in through its route under the entry's connect lock (an unknown or
  // changed key met is parked on the connection).
  Result<std::shared_ptr<ssh::SessionChain>, ssh_manager::ManagerError> open_session(ssh_manager::Manager& m,
                                                                                     const std::string& id,
                                                                                     const ssh_manager::Typed& typed);
  // An SFTP session on the connection's session (signed in when none is
  // up); a server that refuses SFTP is 502 sftp "SFTP is not available on
  // {label}: {error}".
  Result<std::unique_ptr<ssh::SftpSession>, ssh_manager::ManagerError> open_sftp(ssh_manager::Manager& m,
                                                                                 const std::string& id);

  // Marks the connection's session in use while held (the idle sweep leaves
  // it open); letting go stamps its last use.
  class Use {
   public:
    explicit Use(std::shared_ptr<LiveEntry> e);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    std::shared_ptr<LiveEntry> e_;
  };
  Use use(const std::string& id) { return Use(entry(id)); }

  // The first hop's host key looked at without signing in: a key not on
  // record (or changed) is parked on the connection and answered 409
  // host_key_unknown / host_key_changed with the key under "hostKey".
  Result<void, ssh_manager::ManagerError> check_first_hop_key(ssh_manager::Manager& m, const std::string& id);

  // What the host is: the probe script run on the connection's session,
  // 20 s, 65,536 bytes; a run that fails is 502 probe_failed.
  Result<ssh::Probe, ssh_manager::ManagerError> probe_host(ssh_manager::Manager& m, const std::string& id);
  // Ends and drops the session (forwards and the live task stay: a kept-up
  // connection signs in again); whether there was one.
  bool close_session(const std::string& id);
  // The connection's whole live state ended (it is deleted): the entry out
  // of the registry, its task told to end, forwards stopped, session closed.
  void stop_connection(const std::string& id);
  // Ends everything (the service stops).
  void stop();
  // Wakes the connection's waiting live task, if any.
  void wake(const std::string& id);
  // A live task for every saved connection with an automatic forward.
  void start_auto(const std::shared_ptr<ssh_manager::Manager>& m);
  // Makes sure a live task runs for the connection.
  void ensure_started(const std::shared_ptr<ssh_manager::Manager>& m, const std::string& id);

  // Starts the saved forward on the connection's session and answers its
  // live status; a start that fails leaves the reason on the forward's row
  // (502 forward_failed). An automatic forward's start starts the live task.
  Result<json::Value, ssh_manager::ManagerError> start_forward(const std::shared_ptr<ssh_manager::Manager>& m,
                                                               const std::string& id, const std::string& fid);
  // Stops the forward (nothing when it does not run).
  void stop_forward(const std::string& id, const std::string& fid);

  // Closes each session unused since `idle` with no forward, no user and no
  // live task; how many.
  std::size_t close_idle(std::chrono::steady_clock::duration idle);
  // Keeps the sessions without a live task alive (a task keeps its own): a
  // session whose server stopped answering its keepalives is dropped, so
  // it shows as no longer up and the next use signs in again; how many
  // were dropped.
  std::size_t keep_alive();

 private:
  std::shared_ptr<LiveEntry> find(const std::string& id) const;
  void run(std::shared_ptr<ssh_manager::Manager> m, std::shared_ptr<LiveEntry> e);

  Timing timing_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<LiveEntry>> entries_;
  std::atomic<std::size_t> tasks_{0};
};

// The process's live connections.
Live& shared();

}  // namespace rez::ssh_live
