// The live screen's sessions: one device server, one tunnel and one reader
// per device serial, shared by every watcher of that device.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "local/emulator/screen_stream.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::emulator::screen_stream {

namespace {

// Caps each adb command separately; a start that needs several of them can take longer than this
// in total.
constexpr auto kAdbStepLimit = std::chrono::seconds(30);

std::string notice(json::Object o) { return json::to_json(json::Value(std::move(o))); }

// Until the device has sent its stream header there is no Meta, and codec, width and height go out
// as null. A watcher present from the start therefore gets this frame twice: once with nulls, then
// again with the real values.
std::string started_frame(std::string_view serial, const std::optional<Meta>& m) {
  json::Object o{{"t", "scrcpy-started"}, {"serial", std::string(serial)}};
  // The codec is four raw bytes from the device, so it is made valid UTF-8 before it enters JSON
  // text.
  o.push_back("codec", m ? json::Value(text::lossy_utf8(m->codec)) : json::Value(nullptr));
  o.push_back("width", m ? json::Value(static_cast<std::int64_t>(m->width)) : json::Value(nullptr));
  o.push_back("height", m ? json::Value(static_cast<std::int64_t>(m->height)) : json::Value(nullptr));
  return notice(std::move(o));
}

std::string ended_frame(std::string_view serial, std::string_view reason) {
  return notice(json::Object{{"t", "scrcpy-ended"}, {"serial", std::string(serial)}, {"reason", std::string(reason)}});
}

// Unlike the other notices, this one carries the serial under "id".
std::string refused_frame(std::string_view serial, std::string_view message) {
  return notice(json::Object{
      {"t", "error"}, {"code", "refused"}, {"message", std::string(message)}, {"id", std::string(serial)}});
}

// A name a log file may carry: a network serial holds a colon.
std::string file_name_of(std::string_view serial) {
  // Everything but letters, digits, '-' and '.' becomes '_', so "host:5555" gives "host_5555" and
  // a slash cannot add a directory. The cast matters because isalnum is undefined for negative
  // char values.
  std::string out;
  for (char c : serial) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') ? c : '_';
  return out;
}

}  // namespace

// Owned jointly by the sessions map, the relay thread and a running start(), so it outlives its
// removal from the map. Once ended is true it stays true, and a later start for the same serial
// builds a new Session.
struct Session {
  std::string serial;
  std::uint16_t port = 0;
  std::optional<fs::path> adb;
  std::mutex mu;  // everything below
  std::optional<Meta> meta;
  // The newest configuration packet, replaced whenever another arrives and replayed to late
  // joiners, who could not decode without it.
  std::optional<Packet> config;
  std::shared_ptr<ChildHandle> server;
  std::map<std::uint64_t, Sink> watchers;
  std::size_t pending = 0;  // starts still on their adb steps
  bool ended = false;
  // The relay's descriptor while it reads, otherwise -1. Only the relay closes it; end() merely
  // shuts it down.
  int socket = -1;

  // Under mu: hands a frame to every watcher; those whose connection ended leave.
  void broadcast(const std::string& frame, bool binary) {
    // Sinks run while mu is held, so a sink must not call start() or stop() for the same device:
    // both lock this mutex and would deadlock.
    for (auto it = watchers.begin(); it != watchers.end();)
      it = it->second(frame, binary) ? std::next(it) : watchers.erase(it);
  }
};

// Held by shared_ptr because each relay thread keeps a reference and may still be running after
// the ScreenManager is gone.
struct ScreenManager::Shared : std::enable_shared_from_this<Shared> {
  std::shared_ptr<EmulatorState> st;
  PortPicker ports;
  mutable std::mutex mu;  // the sessions map only
  std::map<std::string, std::shared_ptr<Session>> sessions;
  // Starts at 1 because start() returns 0 to say that no watcher was registered.
  std::atomic<std::uint64_t> next_watcher{1};

  // Compares the pointer as well as the serial: a late end() of an old session must not remove the
  // newer one that took its place.
  void remove_if_same(const std::shared_ptr<Session>& s) {
    std::lock_guard<std::mutex> l(mu);
    auto it = sessions.find(s->serial);
    if (it != sessions.end() && it->second == s) sessions.erase(it);
  }

  // The device server and the tunnel go; the relay may still be reading.
  void end(const std::shared_ptr<Session>& s, std::optional<std::string> reason) {
    // Done first, so that new starts stop finding this session while it is being torn down.
    remove_if_same(s);
    std::shared_ptr<ChildHandle> server;
    {
      std::lock_guard<std::mutex> l(s->mu);
      // Both the relay and a stop can arrive here; the first one does the teardown and later calls
      // return, so the kill and the tunnel removal happen once.
      if (s->ended) return;
      s->ended = true;
      if (reason) s->broadcast(ended_frame(s->serial, *reason), false);
      s->watchers.clear();
      // Shutdown wakes the relay out of its blocking read, which then returns 0. Closing here
      // instead would let the descriptor number be reused while the relay still reads from it.
      if (s->socket >= 0) ::shutdown(s->socket, SHUT_RDWR);
      // Moved out so that the kill, and the adb call after it, run without holding the session
      // lock.
      server = std::move(s->server);
    }
    if (server) server->kill();
    if (s->adb)
      (void)run_tool(*st, adb_command(*s->adb, {"-s", s->serial, "forward", "--remove", "tcp:" + std::to_string(s->port)},
                                      android_env(discover(*st).second), kAdbStepLimit));
  }

  // One labelled adb step: a failure names the label and what went wrong.
  Status adb_step(const Session& s, std::string_view label, std::vector<std::string> args) {
    // The serial is put in front here, so callers pass arguments without "-s".
    args.insert(args.begin(), {"-s", s.serial});
    auto r = run_tool(*st, adb_command(*s.adb, std::move(args), android_env(discover(*st).second), kAdbStepLimit));
    if (!r) return std::unexpected(Error{std::string(label) + ": " + r.error().message});
    if (!r->success()) return std::unexpected(Error{std::string(label) + " failed: " + std::string(text::trim(r->err))});
    return {};
  }

  // Runs on its own thread for the whole stream: connect to the tunnel, parse, broadcast, then end
  // the session. It leaves the loop only once reason is set.
  void relay(const std::shared_ptr<Session>& s) {
    int fd = -1;
    // Forty tries with 100 ms pauses give about four seconds before giving up. The ended check in
    // each round lets a stop cut the wait short.
    for (int attempt = 0; attempt < 40 && fd < 0; ++attempt) {
      {
        std::lock_guard<std::mutex> l(s->mu);
        if (s->ended) return;
      }
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(s->port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (c >= 0 && ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        fd = c;
      } else {
        if (c >= 0) ::close(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (fd < 0) return end(s, "the device never opened a video stream");
    {
      std::lock_guard<std::mutex> l(s->mu);
      // The session may have ended between the last check and the connect. end() saw socket as -1
      // then and could not shut this one down, so it is closed here.
      if (s->ended) {
        ::close(fd);
        return;
      }
      s->socket = fd;
    }
    StreamReader reader;
    std::string buf(65536, '\0');
    std::string reason;
    while (reason.empty()) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n == 0) reason = "the device closed the video stream";
      // An interrupted read leaves reason empty, so the loop simply reads again.
      if (n < 0) reason = errno == EINTR ? "" : "the video stream was interrupted";
      if (n <= 0) continue;
      auto events = reader.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      if (!events) {
        reason = "the video stream went out of sync";
        continue;
      }
      // A unique_lock, because end() takes the same mutex and the lock has to be released before
      // calling it.
      std::unique_lock<std::mutex> l(s->mu);
      for (auto& e : *events) {
        if (auto* m = std::get_if<Meta>(&e)) {
          if (s->meta) continue;
          s->meta = *m;
          s->broadcast(started_frame(s->serial, s->meta), false);
        } else {
          auto& p = std::get<Packet>(e);
          // Stored under the same lock as the broadcast, so a joiner gets this packet either from
          // the cache or live, not twice.
          if (p.kind == 0) s->config = p;
          s->broadcast(video_frame(s->serial, p), true);
        }
      }
      // Every watcher's connection has ended: the stream goes with them.
      if (s->watchers.empty() && s->pending == 0) {
        l.unlock();
        // reason stays empty here, so the loop goes round once more; the shutdown makes read
        // return 0, and the second end() below finds the session already ended.
        end(s, std::nullopt);
      }
    }
    {
      std::lock_guard<std::mutex> l(s->mu);
      // Cleared before the close, so that a concurrent end() cannot shut down an unrelated
      // descriptor that has received the same number.
      s->socket = -1;
    }
    end(s, reason);
    ::close(fd);
  }
};

// Binding with port 0 lets the kernel choose a free loopback port, which getsockname then reads
// back. The socket is closed before returning, so nothing holds the port until the tunnel takes
// it.
Result<std::uint16_t> free_local_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error{std::string("no free local port: ") + std::strerror(errno)});
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!ok) return std::unexpected(Error{std::string("no free local port: ") + std::strerror(err)});
  return ntohs(a.sin_port);
}

ScreenManager::ScreenManager(std::shared_ptr<EmulatorState> st, PortPicker ports) : shared_(std::make_shared<Shared>()) {
  shared_->st = std::move(st);
  shared_->ports = std::move(ports);
}

ScreenManager::~ScreenManager() {
  std::map<std::string, std::shared_ptr<Session>> all;
  {
    std::lock_guard<std::mutex> l(shared_->mu);
    // Copied because end() locks this mutex and erases from the map, which would deadlock or break
    // the iteration.
    all = shared_->sessions;
  }
  for (auto& [_, s] : all) shared_->end(s, "stopped");
}

// Joins the running session for the serial or builds a new one, doing the adb steps on the calling
// thread. The sink can be called before this returns.
std::uint64_t ScreenManager::start(std::string_view serial_in, StreamParams params, Sink sink) {
  params = clamped(params);
  const std::string serial(serial_in);
  const std::uint64_t id = shared_->next_watcher.fetch_add(1);
  std::shared_ptr<Session> s;
  {
    std::unique_lock<std::mutex> l(shared_->mu);
    if (auto it = shared_->sessions.find(serial); it != shared_->sessions.end()) {
      auto joined = it->second;
      // Released before the session lock is taken, since the l.lock() below takes the map lock
      // while holding the session's. Taking them in the opposite order anywhere could deadlock.
      l.unlock();
      std::lock_guard<std::mutex> sl(joined->mu);
      if (!joined->ended) {
        // A client that joins a running stream can decode from the next key frame.
        if (!sink(started_frame(serial, joined->meta), false)) return 0;
        if (joined->config && !sink(video_frame(serial, *joined->config), true)) return 0;
        // Registered under the lock that covered the replay, so no live frame slips in between.
        joined->watchers.emplace(id, std::move(sink));
        return id;
      }
      // It ended in between: start afresh below.
      l.lock();
    }
    auto port = shared_->ports();
    if (!port) {
      l.unlock();
      sink(refused_frame(serial, port.error().message), false);
      return 0;
    }
    s = std::make_shared<Session>();
    s->serial = serial;
    s->port = *port;
    // Keeps a stop() by a joined watcher from ending the session while the adb steps are still
    // running.
    s->pending = 1;
    // Published before the slow steps, so a second start for this device joins instead of pushing
    // and spawning again.
    shared_->sessions[serial] = s;
  }
  // The starter is not in watchers yet, so it misses the ended frame and gets its own refusal.
  auto refuse = [&](const std::string& message) -> std::uint64_t {
    // Watchers that joined meanwhile see the stream end.
    shared_->end(s, std::string("the video stream ended"));
    sink(refused_frame(serial, message), false);
    return 0;
  };
  auto& st = *shared_->st;
  auto [env, sdk] = discover(st);
  if (!sdk.adb) return refuse(std::string(kNoSdk));
  s->adb = *sdk.adb;
  auto jar = server_jar(env, ::getuid());
  if (!jar) {
    const fs::path want = managed_root(env) / "scrcpy/scrcpy-server-v2.4.jar";
    logs::warn("scrcpy", jar.error().message == kNotInstalled ? "server jar missing at " + want.string() : jar.error().message);
    return refuse(jar.error().message);
  }
  const std::string scid = new_scid();
  // No serial here, because adb_step adds it.
  std::vector<std::string> push = push_args(std::nullopt, *jar);
  if (auto r = shared_->adb_step(*s, "adb push", push); !r) return refuse(r.error().message);
  (void)run_tool(st, adb_command(*s->adb, {"-s", serial, "forward", "--remove", "tcp:" + std::to_string(s->port)},
                                 android_env(sdk), kAdbStepLimit));
  if (auto r = shared_->adb_step(*s, "adb forward",
                                 {"forward", "tcp:" + std::to_string(s->port), "localabstract:scrcpy_" + scid});
      !r)
    return refuse(r.error().message);
  std::vector<std::string> args{"-s", serial};
  for (auto& a : server_start_args(scid, params)) args.push_back(std::move(a));
  auto server = st.commands->spawn(Command{s->adb->string(), std::move(args), android_env(sdk), std::chrono::milliseconds(0)},
                                   managed_root(env) / "scrcpy" / ("server-" + file_name_of(serial) + ".log"));
  if (!server) return refuse("scrcpy server: " + server.error().message);
  {
    std::lock_guard<std::mutex> l(s->mu);
    s->server = std::shared_ptr<ChildHandle>(std::move(*server));
    s->pending = 0;
    // An end() during the adb steps found no server to kill, so the new process has to be killed
    // here.
    if (s->ended) {
      // Every watcher that joined meanwhile left: nothing to stream to.
      if (s->server) s->server->kill();
      return 0;
    }
    // The watcher is registered before the relay thread starts; otherwise the relay could find no
    // watchers and end the stream.
    if (sink(started_frame(serial, s->meta), false)) s->watchers.emplace(id, std::move(sink));
  }
  runtime_threads::start_thread("screen-relay", [shared = shared_, s] { shared->relay(s); });
  return id;
}

// Replies with "scrcpy-stopped" in every case, even for an unknown serial or watcher.
void ScreenManager::stop(std::string_view serial, std::uint64_t watcher, const Sink& sink) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> l(shared_->mu);
    if (auto it = shared_->sessions.find(std::string(serial)); it != shared_->sessions.end()) s = it->second;
  }
  if (s) {
    bool last = false;
    {
      std::lock_guard<std::mutex> l(s->mu);
      // Only a watcher that was really removed can be the last one, so a stray id does not end the
      // stream. It is gone before end() broadcasts, so it gets the stopped reply but no ended
      // frame.
      if (s->watchers.erase(watcher) > 0) last = s->watchers.empty() && s->pending == 0;
    }
    if (last) shared_->end(s, std::string("stopped"));
  }
  sink(notice(json::Object{{"t", "scrcpy-stopped"}, {"serial", std::string(serial)}}), false);
}

// Sorted by serial, and includes sessions still on their adb steps.
std::vector<std::string> ScreenManager::serials() const {
  std::lock_guard<std::mutex> l(shared_->mu);
  std::vector<std::string> out;
  for (const auto& [k, _] : shared_->sessions) out.push_back(k);
  return out;
}

ScreenManager& screen_manager() {
  // Kept for the life of the process, as the state it stands on.
  static auto* m = new ScreenManager(state().shared_from_this());
  return *m;
}

}  // namespace rez::emulator::screen_stream
