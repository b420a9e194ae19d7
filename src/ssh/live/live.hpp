#pragma once
// Live SSH sessions, least form: one shared signed-in session per saved
// connection, opened on demand and kept until closed. Supervision,
// reconnecting and forwards build on this.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/json/value.hpp"
#include "ssh/manager/manager.hpp"
#include "sshlib/probe/probe.hpp"

namespace rez::ssh_live {

class Live {
 public:
  // {"status":"idle"|"connected","forwards":[]} of the connection.
  json::Value status_json(const std::string& id) const;
  // The connection's session: the kept one, else a new chain through its
  // route (an unknown or changed key met is parked on the connection).
  Result<std::shared_ptr<ssh::SessionChain>, ssh_manager::ManagerError> open_session(ssh_manager::Manager& m,
                                                                                     const std::string& id,
                                                                                     const ssh_manager::Typed& typed);
  // What the host is: the probe script run on the connection's session
  // (opened when none is up; its errors pass through), 20 s, 65,536 bytes;
  // a run that fails or runs out of time is 502 probe_failed.
  Result<ssh::Probe, ssh_manager::ManagerError> probe_host(ssh_manager::Manager& m, const std::string& id);
  // Ends and drops the connection's session; whether there was one.
  bool close_session(const std::string& id);
  // Ends every session (the service stops).
  void stop();
  // Nothing is supervised in this form: no task to wake, no forward to start.
  void wake(const std::string& id);
  void start_auto(ssh_manager::Manager& m);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ssh::SessionChain>> sessions_;
};

// The process's live sessions.
Live& shared();

}  // namespace rez::ssh_live
