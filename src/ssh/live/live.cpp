/*
 * Shares one signed-in session per connection id among its callers and runs forwards over it, with
 * a background task for connections that have automatic forwards. The registry lock covers the map
 * of entries, an entry's connect lock covers a whole sign-in, and its mutex covers the changing
 * fields. Signing in, keepalives and closing sessions happen outside the entry's mutex, so code
 * that comes back from them must check that the entry still holds the same session. Ending a task
 * means clearing its active flag and waking it; the task then returns by itself.
 */
#include "ssh/live/live.hpp"

#include <algorithm>
#include <thread>

#include "base/text/text.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime_threads/threads.hpp"
#include "sshlib/session/session.hpp"

namespace rez::ssh_live {

namespace {

// Wall-clock time, because it is shown as a date; idle times use the steady clock, which clock
// changes do not move.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

json::Value text_or_null(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); }

bool session_up(const LiveEntry& e) { return e.session && ssh::session::is_open(*e.session); }

// Waits on the entry's signal for at most `d`; true when woken (or the
// entry was ended) rather than timed out. Called with the lock held.
bool wait_woken(LiveEntry& e, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds d) {
  // The count is taken under the lock and compared later, so a spurious wakeup does not end the
  // wait. With 5 seen, a wake makes it 6 and the result is true. An entry already inactive returns
  // true without waiting.
  const std::uint64_t seen = e.wakes;
  return e.woken.wait_for(lock, d, [&] { return e.wakes != seen || !e.active; });
}

}  // namespace

Live::~Live() {
  // Tasks use this object through a plain pointer, so destruction waits for their count to reach
  // zero, for at most 600 steps of 100 ms, about a minute. stop() has to come first, as it is what
  // tells them to end.
  stop();
  // A task wakes at once from its waits; one inside a sign-in ends after it.
  for (int i = 0; i < 600 && tasks_.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

std::shared_ptr<LiveEntry> Live::entry(const std::string& id) {
  std::lock_guard lock(mutex_);
  // The lookup inserts an empty pointer for a new id and the next line fills it under the same
  // lock, so callers racing on one id share one entry.
  auto& slot = entries_[id];
  if (!slot) slot = std::make_shared<LiveEntry>(id);
  return slot;
}

// Unlike entry(), this never adds one. The returned pointer keeps the entry alive even if
// stop_connection takes it out of the map meanwhile.
std::shared_ptr<LiveEntry> Live::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

json::Value Live::status_json(const std::string& id) const {
  json::Object o;
  auto e = find(id);
  if (!e) {
    o.push_back("status", json::Value(std::string("idle")));
    o.push_back("forwards", json::Value(json::Array{}));
    return json::Value(std::move(o));
  }
  std::shared_ptr<ssh::SessionChain> session;
  {
    std::lock_guard lock(e->mutex);
    // The copy keeps the session alive while it is asked, even if another thread drops it from the
    // entry.
    session = e->session;
  }
  // Asked outside the entry's lock: the session's own lock may be held by
  // a transfer for a moment.
  const bool up = session && ssh::session::is_open(*session);
  std::lock_guard lock(e->mutex);
  // An open session wins over the task flag. A task whose first sign-in is still under way also
  // shows as "reconnecting", since only the flag is set then.
  o.push_back("status", json::Value(std::string(up ? "up" : e->active ? "reconnecting" : "idle")));
  o.push_back("since", json::Value(e->since));
  o.push_back("reconnects", json::Value(static_cast<std::uint64_t>(e->reconnects)));
  o.push_back("error", text_or_null(e->error));
  json::Array fw;
  for (const auto& [fid, f] : e->forwards) {
    json::Object r;
    r.push_back("id", json::Value(fid));
    r.push_back("port", f.port ? json::Value(static_cast<std::uint64_t>(*f.port)) : json::Value());
    r.push_back("error", text_or_null(f.error));
    // A row can keep its port for a moment after the session ended, so the port alone does not
    // make a forward up.
    r.push_back("up", json::Value(up && f.port.has_value()));
    fw.push_back(json::Value(std::move(r)));
  }
  o.push_back("forwards", json::Value(std::move(fw)));
  return json::Value(std::move(o));
}

Result<std::shared_ptr<ssh::SessionChain>, ssh_manager::ManagerError> Live::open_session(
    ssh_manager::Manager& m, const std::string& id, const ssh_manager::Typed& typed) {
  auto e = entry(id);
  // Held through the whole sign-in: a second caller for the same id waits here, then finds the
  // session the first one made and returns it. The entry's mutex stays free meanwhile, so status
  // can still be read.
  std::lock_guard connecting(e->connect);
  {
    std::shared_ptr<ssh::SessionChain> kept;
    {
      std::lock_guard lock(e->mutex);
      kept = e->session;
    }
    // A session whose connection ended is never handed out again.
    if (kept && ssh::session::is_open(*kept)) {
      std::lock_guard lock(e->mutex);
      // Stamped on each handout, so close_idle counts from the latest request and not from the
      // sign-in.
      e->last_use = std::chrono::steady_clock::now();
      return kept;
    }
  }
  // A failed lookup or route returns before the entry's error is touched; only a failed connect is
  // recorded there for status_json.
  auto c = m.found(id);
  if (!c) return std::unexpected(c.error());
  auto hops = m.route(*c, typed);
  if (!hops) return std::unexpected(hops.error());
  auto options = m.options();
  if (timing_.keepalive) options.keepalive_interval = *timing_.keepalive;
  auto chain = ssh::session::connect(*hops, options);
  if (!chain) {
    using K = ssh::SshError::Kind;
    if (chain.error().kind == K::HostKeyUnknown || chain.error().kind == K::HostKeyChanged)
      m.park_key(id, chain.error().key, chain.error().kind == K::HostKeyChanged);
    auto err = ssh_manager::from_ssh(chain.error());
    std::lock_guard lock(e->mutex);
    e->error = err.message;
    return std::unexpected(std::move(err));
  }
  auto made = std::make_shared<ssh::SessionChain>(std::move(*chain));
  std::shared_ptr<ssh::SessionChain> old;
  {
    std::lock_guard lock(e->mutex);
    // The dead session is moved out under the lock and closed after it is released, so a slow
    // close does not hold up readers of the entry.
    old = std::move(e->session);
    e->session = made;
    e->error.reset();
    e->since = now_ms();
    e->last_use = std::chrono::steady_clock::now();
  }
  if (old) ssh::session::close(*old);
  return made;
}

Live::Use::Use(std::shared_ptr<LiveEntry> e) : e_(std::move(e)) { e_->in_use.fetch_add(1); }
// The stamp comes before the count drops. The other way round, close_idle could see no users
// together with an old last use and close a session that was only just let go.
Live::Use::~Use() {
  {
    std::lock_guard lock(e_->mutex);
    e_->last_use = std::chrono::steady_clock::now();
  }
  e_->in_use.fetch_sub(1);
}

Result<std::unique_ptr<ssh::SftpSession>, ssh_manager::ManagerError> Live::open_sftp(ssh_manager::Manager& m,
                                                                                     const std::string& id) {
  auto s = open_session(m, id, {});
  if (!s) return std::unexpected(s.error());
  auto opened = ssh::sftp::open(*s);
  if (!opened)
    return std::unexpected(ssh_manager::ManagerError{
        502, "sftp", "SFTP is not available on " + (*s)->label() + ": " + opened.error().message, {}});
  return std::move(*opened);
}

Result<void, ssh_manager::ManagerError> Live::check_first_hop_key(ssh_manager::Manager& m, const std::string& id) {
  auto c = m.found(id);
  if (!c) return std::unexpected(c.error());
  // Only the route's first hop is looked at below; keys of later hops come up when open_session
  // connects through them.
  auto hops = m.route(*c, {}, false);
  if (!hops) return std::unexpected(hops.error());
  auto scan = ssh::session::scan_host_key(hops->front(), m.options());
  if (!scan) return std::unexpected(ssh_manager::from_ssh(scan.error()));
  using V = ssh::HostKeyVerdict::Kind;
  if (scan->verdict.kind == V::Known) return {};
  const bool changed = scan->verdict.kind == V::Changed;
  m.park_key(id, scan->seen, changed);
  // Fills in the same error a refused sign-in would carry, so from_ssh words both cases alike.
  ssh::SshError e;
  e.kind = changed ? ssh::SshError::Kind::HostKeyChanged : ssh::SshError::Kind::HostKeyUnknown;
  e.label = hops->front().label();
  e.key = scan->seen;
  e.file = scan->verdict.file;
  e.line = scan->verdict.line;
  auto err = ssh_manager::from_ssh(e);
  return std::unexpected(std::move(err));
}

Result<ssh::Probe, ssh_manager::ManagerError> Live::probe_host(ssh_manager::Manager& m, const std::string& id) {
  auto chain = open_session(m, id, {});
  if (!chain) return std::unexpected(chain.error());
  // The lambda limits the use mark to the command itself; it is let go before the output is
  // parsed, on failure as well.
  auto ran = [&] {
    Use held = use(id);
    return ssh::session::run_command(**chain, ssh::probe::script(), std::nullopt, 65536, std::chrono::seconds(20));
  }();
  if (!ran) return std::unexpected(ssh_manager::ManagerError{502, "probe_failed", ran.error().message, {}});
  return ssh::probe::parse(text::lossy_utf8(ran->stdout_bytes));
}

bool Live::close_session(const std::string& id) {
  auto e = find(id);
  if (!e) return false;
  std::shared_ptr<ssh::SessionChain> gone;
  {
    std::lock_guard lock(e->mutex);
    // Moving the pointer out under the lock means that of two callers closing at once, one gets
    // the session and the other gets false.
    gone = std::move(e->session);
  }
  if (!gone) return false;
  ssh::session::close(*gone);
  return true;
}

void Live::stop_connection(const std::string& id) {
  std::shared_ptr<LiveEntry> e;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    e = std::move(it->second);
    // Taken out of the registry first, so a later entry() for this id builds a fresh one. A task
    // still running holds the old entry and sees it inactive.
    entries_.erase(it);
  }
  std::shared_ptr<ssh::SessionChain> gone;
  std::map<std::string, ForwardLive> forwards;
  {
    std::lock_guard lock(e->mutex);
    e->active = false;
    forwards.swap(e->forwards);
    gone = std::move(e->session);
    // Changed under the same lock as the flag, so a waiting task cannot miss it between its check
    // and its sleep.
    ++e->wakes;
  }
  e->woken.notify_all();
  forwards.clear();  // the listeners close
  if (gone) ssh::session::close(*gone);
}

void Live::stop() {
  // The ids are copied first because stop_connection takes the registry lock itself and erases
  // from the map being walked.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, _] : entries_) ids.push_back(id);
  }
  for (const auto& id : ids) stop_connection(id);
}

// On a task waiting to retry, this cuts the wait short. On one whose session is up, it ends the
// beat loop, so the session is closed and signed in anew.
void Live::wake(const std::string& id) {
  auto e = find(id);
  if (!e) return;
  {
    std::lock_guard lock(e->mutex);
    ++e->wakes;
  }
  e->woken.notify_all();
}

void Live::start_auto(const std::shared_ptr<ssh_manager::Manager>& m) {
  for (const auto& c : m->store().list())
    if (std::any_of(c.forwards.begin(), c.forwards.end(), [](const ssh_store::ForwardSpec& f) { return f.auto_start; }))
      ensure_started(m, c.id);
}

void Live::ensure_started(const std::shared_ptr<ssh_manager::Manager>& m, const std::string& id) {
  auto e = entry(id);
  {
    std::lock_guard lock(e->mutex);
    if (e->active) return;
    // Setting the flag under the lock claims the task: a second caller sees it and returns, so one
    // entry does not get two tasks.
    e->active = true;
  }
  // Counted before the thread exists, so the destructor cannot see zero while a task is about to
  // start. If the thread cannot be made, the handler takes back both the count and the flag, and a
  // later call can try again.
  tasks_.fetch_add(1);
  try {
    runtime_threads::start_thread("ssh-live-task", [this, m, e] {
      run(m, e);
      tasks_.fetch_sub(1);
    });
  } catch (const std::exception& ex) {
    tasks_.fetch_sub(1);
    std::lock_guard lock(e->mutex);
    e->active = false;
    e->error = std::string("no thread for the live task: ") + ex.what();
  }
}

namespace {

// One forward started on the session: its live row.
ForwardLive start_one(const std::shared_ptr<ssh::SessionChain>& s, const ssh_store::ForwardSpec& f) {
  ForwardLive row;
  // Generic because local and remote forwards are different types with the same port() call. A
  // failure leaves the row with an error and no port, which other code reads as not running.
  auto started = [&](auto fw) {
    if (!fw) {
      row.error = fw.error().message;
      return;
    }
    row.port = (*fw)->port();
    // The shared pointer is made with the real type before it becomes one to void, so dropping it
    // still runs the right destructor.
    row.running = std::shared_ptr<typename std::remove_reference_t<decltype(*fw)>::element_type>(std::move(*fw));
  };
  if (f.kind == ssh_store::ForwardKind::Remote)
    started(ssh::session::remote_forward(s, f.listen_host, f.listen_port, f.target_host, f.target_port));
  else
    started(ssh::session::local_forward(s, f.listen_host, f.listen_port, f.target_host, f.target_port));
  return row;
}

// A connection no longer saved gives an empty list, which makes the live task end.
std::vector<ssh_store::ForwardSpec> auto_forwards(const std::optional<ssh_store::Connection>& c) {
  std::vector<ssh_store::ForwardSpec> out;
  if (c)
    for (const auto& f : c->forwards)
      if (f.auto_start) out.push_back(f);
  return out;
}

}  // namespace

Result<json::Value, ssh_manager::ManagerError> Live::start_forward(const std::shared_ptr<ssh_manager::Manager>& m,
                                                                   const std::string& id, const std::string& fid) {
  auto c = m->found(id);
  if (!c) return std::unexpected(c.error());
  auto spec = std::find_if(c->forwards.begin(), c->forwards.end(),
                           [&](const ssh_store::ForwardSpec& f) { return f.id == fid; });
  if (spec == c->forwards.end())
    return std::unexpected(ssh_manager::ManagerError{404, "not_found", "no forward " + fid + " on " + c->name, {}});
  auto s = open_session(*m, id, {});
  if (!s) return std::unexpected(s.error());
  ForwardLive row = start_one(*s, *spec);
  // Copied out now, because the row may be moved into the map before the failure is answered.
  const std::optional<std::string> failed = row.error;
  auto e = entry(id);
  {
    std::lock_guard lock(e->mutex);
    auto it = e->forwards.find(fid);
    // A running forward gives way only to one that started.
    if (!failed || it == e->forwards.end() || !it->second.port) e->forwards[fid] = std::move(row);
  }
  if (failed) return std::unexpected(ssh_manager::ManagerError{502, "forward_failed", *failed, {}});
  // Comes after the row is stored: the task finds a port on it and skips it instead of starting
  // the same forward twice.
  if (spec->auto_start) ensure_started(m, id);
  return status_json(id);
}

void Live::stop_forward(const std::string& id, const std::string& fid) {
  auto e = find(id);
  if (!e) return;
  // Declared outside the locked block, so the forward stops after the entry's mutex is released.
  ForwardLive gone;
  {
    std::lock_guard lock(e->mutex);
    auto it = e->forwards.find(fid);
    if (it == e->forwards.end()) return;
    gone = std::move(it->second);
    e->forwards.erase(it);
  }
}

std::size_t Live::close_idle(std::chrono::steady_clock::duration idle) {
  // Working on a copy keeps the registry lock free while entries are locked and sessions closed.
  std::vector<std::shared_ptr<LiveEntry>> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [_, e] : entries_) all.push_back(e);
  }
  const auto now = std::chrono::steady_clock::now();
  std::size_t closed = 0;
  for (const auto& e : all) {
    std::shared_ptr<ssh::SessionChain> gone;
    {
      std::lock_guard lock(e->mutex);
      if (!e->session || e->active || !e->forwards.empty() || e->in_use.load() != 0) continue;
      // An unused time of exactly `idle` still keeps the session; it has to be longer. An entry
      // with no last use at all counts as idle.
      if (e->last_use && now - *e->last_use <= idle) continue;
      gone = std::move(e->session);
    }
    ssh::session::close(*gone);
    ++closed;
  }
  return closed;
}

std::size_t Live::keep_alive() {
  std::vector<std::shared_ptr<LiveEntry>> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [_, e] : entries_) all.push_back(e);
  }
  std::size_t lost = 0;
  for (const auto& e : all) {
    std::shared_ptr<ssh::SessionChain> s;
    {
      std::lock_guard lock(e->mutex);
      if (e->active || !e->session) continue;
      s = e->session;
    }
    // Runs without the entry's mutex, since it may wait on the network.
    if (ssh::session::keepalive(*s)) continue;
    {
      std::lock_guard lock(e->mutex);
      // Another thread may have closed or replaced the session during the keepalive; a newer one
      // must not be dropped for the old one's failure.
      if (e->session != s) continue;
      e->session.reset();
      e->error = "the connection ended";
    }
    ssh::session::close(*s);
    logs::info_with_details("ssh", e->id + ": the connection ended");
    ++lost;
  }
  return lost;
}

// The live task of one connection: signed in while it has automatic
// forwards, signing in again after the session ends, waiting 2, 4, 8, 16,
// then 30 s between failed tries (30 s after a missing secret or a host key
// to deal with), ending when the sign-in is refused.
void Live::run(std::shared_ptr<ssh_manager::Manager> m, std::shared_ptr<LiveEntry> e) {
  // With the defaults, failed tries wait 2, 4, 8 and 16 s; the next doubling would be 32 and is
  // capped at 30. A successful sign-in sets it back to 2 s.
  std::chrono::milliseconds delay = timing_.first_retry;
  for (;;) {
    {
      std::lock_guard lock(e->mutex);
      if (!e->active) return;
    }
    // Read again on each round, so edits to the saved forwards count from the next sign-in, and a
    // connection left with no automatic forward ends its task.
    const auto c = m->store().find(e->id);
    const auto autos = auto_forwards(c);
    if (autos.empty()) {
      std::lock_guard lock(e->mutex);
      e->active = false;
      return;
    }
    auto s = open_session(*m, e->id, {});
    if (!s) {
      const auto& code = s.error().code;
      // Trying again would only repeat the refusal. The message stays on the entry, where
      // open_session put it, and ensure_started can start a new task later.
      if (code == "auth_failed") {
        std::lock_guard lock(e->mutex);
        e->active = false;
        return;
      }
      if (code == "needs_secret" || code == "host_key_unknown" || code == "host_key_changed")
        delay = timing_.longest_retry;
    } else {
      delay = timing_.first_retry;
      for (const auto& f : autos) {
        {
          std::lock_guard lock(e->mutex);
          if (!e->active) return;
          auto it = e->forwards.find(f.id);
          // Already started, for instance by start_forward on this same session; starting it again
          // would ask for the same listener.
          if (it != e->forwards.end() && it->second.port) continue;
        }
        ForwardLive row = start_one(*s, f);
        std::lock_guard lock(e->mutex);
        // A failed start is stored too, so its reason shows in the status. It is not tried again
        // by this task until the next sign-in.
        e->forwards[f.id] = std::move(row);
      }
      // Up until the session ends or the task is woken; each beat keeps it
      // alive, which finds out a server that went away or stopped answering.
      for (;;) {
        {
          std::unique_lock lock(e->mutex);
          if (wait_woken(*e, lock, timing_.beat)) break;
          // Compared by pointer: close_session leaves it null and another sign-in leaves a
          // different one, and both mean this session is over.
          if (e->session != *s) break;  // closed or replaced meanwhile
        }
        if (!ssh::session::keepalive(**s)) break;
      }
      std::map<std::string, ForwardLive> stopped;
      {
        std::lock_guard lock(e->mutex);
        if (!e->active) return;
        // Takes every forward, including those started by hand, as all ran over the ended session.
        // The next round starts just the automatic ones again.
        stopped.swap(e->forwards);
        // Cleared only if it is still this session, so one signed in meanwhile by another caller
        // survives and is picked up next round.
        if (e->session == *s) e->session.reset();
        ++e->reconnects;
        e->error = "the connection ended; signing in again";
      }
      stopped.clear();
      ssh::session::close(**s);
      logs::info_with_details("ssh", (c ? c->name : e->id) + ": the connection ended, reconnecting");
    }
    std::unique_lock lock(e->mutex);
    if (!e->active) return;
    // Also reached after a lost session, so the first new sign-in comes 2 s later by default, and
    // if that fails the next wait is 4 s.
    wait_woken(*e, lock, delay);
    delay = std::min(delay * 2, timing_.longest_retry);
  }
}

Live& shared() {
  // Never destroyed: live tasks may still be signing in as the process ends.
  static Live* live = new Live();
  return *live;
}

}  // namespace rez::ssh_live
