/*
 * Carries out the page's pty_ commands against the process's terminal registry and sends terminal
 * output back over numbered channels. A spawn or attach builds a Stream, files it in the tables
 * under the id the page used, then subscribes it to the registry; from there output runs from the
 * registry through the stream's pump to the installed sink. Acknowledgements come back by the same
 * id and pace the pump. The tables, the sink and the launch composing have a lock apiece, and
 * streams are closed only after the table lock is released.
 */
#include "lib/ipc/window_terminals.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "service/logs/logs.hpp"
#include "terminals/printed_paths/printed_paths.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/pty_stream/pty_stream.hpp"
#include "terminals/terminal_launch/launch.hpp"

namespace rez::ipc {

// Ends synchronized output, mouse reporting and its encodings, focus reports, bracketed paste and
// application cursor and keypad keys, then shows the cursor and clears text attributes. The
// header's extern declaration, seen first, is what gives this constant external linkage.
constexpr std::string_view kModeReset =
    "\x1b[?2026l\x1b[?1000l\x1b[?1001l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l\x1b[?1016l"
    "\x1b[?1004l\x1b[?2004l\x1b[?1l\x1b>\x1b[?25h\x1b[0m";
// Eleven sequences of 8 bytes make 88; the cursor-key reset adds 5, the keypad one 2, the cursor
// one 6 and the attribute one 4, which gives 105. Adding or dropping a mode means changing this
// number, the header's comment and the test together.
static_assert(kModeReset.size() == 105);

namespace {

constexpr std::uint64_t kReplayRows = 1000;
constexpr std::size_t kPathsResolved = 24;

std::mutex g_sink_lock;
ChannelSink g_sink;

// The sink is copied under the lock and called after it is released, so a slow sink holds up
// neither other streams nor set_channel_sink. It also means that a call already begun can still be
// running when set_channel_sink returns, so what a sink captures has to outlive such a call.
void send_to_channel(std::uint64_t channel, const ChannelMessage& m) {
  ChannelSink sink;
  {
    std::lock_guard lock(g_sink_lock);
    sink = g_sink;
  }
  if (sink) sink(channel, m);
}

// One output stream of the window: the terminal's output and exit, in order,
// to one channel of the page, paced by the page's acknowledgements, with
// known vault values hidden. Closing it ends its subscriptions in the
// registry and drops whatever had not gone out yet.
class Stream {
 public:
  // The callback captures the channel number by value and not this: pump_ is the first member, so
  // the pump starts before the mutex and the other fields are constructed.
  Stream(const std::string& label, std::uint64_t channel)
      : pump_(pty_stream::start(label, [channel](const pty_stream::Chunk& c) {
          if (c.end) {
            // A chunk with an end set is the exit, sent as text: code 3 becomes
            // {"kind":"exit","code":3}. Other chunks go out as raw bytes.
            json::Object o;
            o.push_back("kind", "exit");
            o.push_back("code", static_cast<std::int64_t>(*c.end));
            send_to_channel(channel, ChannelMessage{false, json::write(json::Value(std::move(o)))});
          } else {
            send_to_channel(channel, ChannelMessage{true, std::string(c.data)});
          }
          return true;
        })) {}
  ~Stream() { close(); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  void output(std::string_view chunk) { pump_->push(chunk); }
  void exit(std::int32_t code) { pump_->finish(code); }
  // The totals are kept here for acked(), while the pacing itself is the pump's work.
  // Acknowledging 100 and then 5 bytes leaves 105, with the visibility of the last call.
  void ack(std::uint64_t bytes, bool visible) {
    {
      std::lock_guard lock(mu_);
      acked_.bytes += bytes;
      acked_.visible = visible;
    }
    pump_->ack(bytes, visible);
  }
  window_terminals::Acked acked() const {
    std::lock_guard lock(mu_);
    return acked_;
  }
  // The registry's subscriber and exit waiter that feed this stream.
  void hold(std::string id, std::optional<std::uint64_t> subscriber, std::optional<std::uint64_t> waiter) {
    bool closed;
    {
      std::lock_guard lock(mu_);
      closed = closed_;
      if (!closed) {
        id_ = std::move(id);
        subscriber_ = subscriber;
        waiter_ = waiter;
      }
    }
    if (closed) release(id, subscriber, waiter);
  }
  // Runs its work once: closed_ turns a later call, such as the destructor's after remove_stream,
  // into a no-op. The pump is closed before the subscriptions end, so output that still arrives in
  // between is not sent on.
  void close() {
    std::optional<std::uint64_t> sub, waiter;
    std::string id;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      // Taking both numbers out under the lock hands them to this call alone; the registry is then
      // called without mu_ held.
      sub = std::exchange(subscriber_, std::nullopt);
      waiter = std::exchange(waiter_, std::nullopt);
      id = id_;
    }
    pump_->close();
    release(id, sub, waiter);
  }

 private:
  static void release(const std::string& id, std::optional<std::uint64_t> sub, std::optional<std::uint64_t> waiter) {
    if (sub) pty::detach_output(id, *sub);
    if (waiter) pty::unwatch_exit(id, *waiter);
  }

  const pty_stream::Handle pump_;
  mutable std::mutex mu_;
  bool closed_ = false;
  window_terminals::Acked acked_;
  std::string id_;
  std::optional<std::uint64_t> subscriber_, waiter_;
};

// mu guards both maps. Their keys are the ids the page used, which can be aliases, not the
// registry's canonical ids. An id in attached also has an entry in streams, because
// register_stream and remove_stream change the two under one lock.
struct Tables {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Stream>, std::less<>> streams;
  // The ids whose stream came from pty_attach: what pty_detach ends.
  std::map<std::string, bool, std::less<>> attached;
};
Tables& tables() {
  static auto* t = new Tables;  // streams may still end while the process does
  return *t;
}

// Held while a launch is composed from the state's root, so that two spawns do not compose at the
// same time.
std::mutex g_root_lock;

// Puts the stream in place of the one the id had, if there was one. The old stream is closed after
// the lock is released, since closing calls into the pump and the registry.
void register_stream(const std::string& id, std::shared_ptr<Stream> stream, bool attached) {
  std::shared_ptr<Stream> old;
  {
    std::lock_guard lock(tables().mu);
    auto& slot = tables().streams[id];
    old = std::exchange(slot, std::move(stream));
    // A spawn over an attached id must clear the mark, or a later pty_detach would end the spawn's
    // stream.
    if (attached) tables().attached[id] = true;
    else tables().attached.erase(id);
  }
  if (old) old->close();
}

void remove_stream(std::string_view id) {
  std::shared_ptr<Stream> old;
  {
    std::lock_guard lock(tables().mu);
    if (auto it = tables().streams.find(id); it != tables().streams.end()) {
      old = std::move(it->second);
      tables().streams.erase(it);
    }
    if (auto it = tables().attached.find(id); it != tables().attached.end()) tables().attached.erase(it);
  }
  if (old) old->close();
}

// Subscribes the stream (with the replay of what the terminal has shown when
// `replay`) and its exit waiter; false when the terminal is gone.
bool feed(const std::string& id, const std::shared_ptr<Stream>& stream, bool replay) {
  // The registry's callbacks hold only a weak reference, so a subscription does not keep a
  // replaced stream alive; once the stream is gone they do nothing.
  std::weak_ptr<Stream> weak = stream;
  auto sub = pty::attach_output(
      id,
      [weak](std::string_view chunk) {
        if (auto s = weak.lock()) s->output(chunk);
      },
      replay ? kReplayRows : 0);
  // Nothing has been subscribed at this point, so there is nothing to undo.
  if (!sub) return false;
  auto waiter = pty::watch_exit(id, [weak](std::int32_t code) {
    if (auto s = weak.lock()) s->exit(code);
  });
  stream->hold(id, sub, waiter);
  return true;
}

// The pointer leads into the request's own arguments and is valid only as long as they are; null
// means the key is absent or not a string.
const std::string* text_arg(const Request& r, std::string_view key) {
  const json::Value* v = r.args.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}
std::optional<std::string> opt_text(const Request& r, std::string_view key) {
  const std::string* s = text_arg(r, key);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}
std::optional<std::uint16_t> opt_u16(const Request& r, std::string_view key) {
  const json::Value* v = r.args.find(key);
  std::uint64_t u = 0;
  if (!v || !v->get_u64(u)) return std::nullopt;
  return static_cast<std::uint16_t>(u);
}
bool flag(const Request& r, std::string_view key, bool otherwise) {
  const json::Value* v = r.args.find(key);
  return v && v->is_bool() ? v->as_bool() : otherwise;
}
// Gives channel 0 when onEvent or its channel is missing.
std::uint64_t channel_of(const Request& r) {
  std::uint64_t c = 0;
  if (const json::Value* v = r.args.find("onEvent"))
    if (const json::Value* id = v->find("channel")) (void)id->get_u64(c);
  return c;
}

using Answer = std::expected<json::Value, std::string>;

std::string no_such(std::string_view id) { return "no such terminal: " + std::string(id); }

// A running terminal that this launch may take over: the terminal of the
// id itself, else another of the same profile, tab, project and worktree.
std::optional<pty::TerminalInfo> find_adoptable(const std::string& id, const pty::SpawnSpec& plan) {
  std::optional<pty::TerminalInfo> other;
  const std::string canon = pty::canonical_id(id);
  for (auto& t : pty::list_terminals()) {
    // Terminals that have exited or are held are passed over.
    if (t.exit_code || t.held) continue;
    if (t.profile != plan.profile || t.tab_id != plan.tab_id || t.project_id != plan.project_id ||
        t.worktree != plan.worktree)
      continue;
    if (t.id == canon) return std::move(t);
    // Without an exact match the smallest id wins, so the choice does not depend on the order of
    // the list. Ids compare as text: "t10" comes before "t2".
    if (!other || t.id < other->id) other = std::move(t);
  }
  return other;
}

// An alias is needed only when the id does not already lead to the found terminal. On false the
// spawn goes on to start a new program.
bool adopt(const std::string& id, const pty::TerminalInfo& found) {
  return pty::canonical_id(id) == found.id || pty::add_alias(id, found.id);
}

// The terminal that already runs the conversation this launch resumes.
std::optional<std::string> conversation_busy(const std::string& id, const pty::SpawnSpec& spec,
                                             const terminal_launch::Resumed& resumed) {
  for (const auto& t : pty::list_terminals()) {
    if (t.exit_code || t.held || t.id == pty::canonical_id(id)) continue;
    // A terminal in the same tab, project and worktree does not block the launch. Both sides must
    // name a tab: two terminals without one do not count as sharing a place.
    if (t.tab_id && spec.tab_id && *t.tab_id == *spec.tab_id && t.project_id == spec.project_id &&
        t.worktree == spec.worktree)
      continue;
    // Its conversation: the one its agent reports, else the one the window
    // started it to resume.
    const bool reported = t.agent && t.agent->kind == resumed.kind && t.agent->conversation_id == resumed.id;
    if (!reported) {
      const auto was = terminal_launch::launched(t.id);
      if (!was || was->resumed != resumed) continue;
    }
    agent_cli::BusyPlace where;
    if (t.seat && !t.seat->name.empty()) where.seat = t.seat->name;
    where.tab_id = t.tab_id;
    where.terminal_id = t.id;
    where.cwd = t.cwd;
    return agent_cli::conversation_busy_message(resumed.kind, resumed.id, where);
  }
  return std::nullopt;
}

Answer spawn(const Request& r, const State& st) {
  const std::string id = *text_arg(r, "id");
  terminal_launch::SpawnRequest req;
  req.id = id;
  req.profile = *text_arg(r, "profile");
  req.cols = opt_u16(r, "cols");
  req.rows = opt_u16(r, "rows");
  req.project_id = opt_text(r, "projectId");
  req.worktree = opt_text(r, "worktree");
  req.tab_id = opt_text(r, "tabId");
  req.resume_session_id = opt_text(r, "resumeSessionId");
  req.fork_session = flag(r, "forkSession", false);
  req.script = opt_text(r, "script");
  req.initial_prompt = opt_text(r, "initialPrompt");
  req.cwd = opt_text(r, "cwd");
  // Composed even when adopting, because find_adoptable compares running terminals with the
  // profile, tab, project and worktree of the composed spec.
  Result<terminal_launch::Launch> planned = [&] {
    std::lock_guard lock(g_root_lock);
    return terminal_launch::compose({st.root}, req);
  }();
  if (!planned) return std::unexpected(std::move(planned.error().message));
  terminal_launch::Launch launch = std::move(*planned);

  std::optional<pty::TerminalInfo> info;
  bool adopted = false;
  if (flag(r, "adopt", false))
    if (auto found = find_adoptable(id, launch.spec); found && adopt(id, *found)) {
      adopted = true;
      if (req.cols && req.rows) pty::resize_terminal(id, *req.cols, *req.rows);
      logs::info_with_details("pty", "adopt " + found->id + " as " + id + " (IPC)");
      // Read again after the resize, so the answer describes the terminal as it is now; it may
      // also have gone since it was found.
      info = pty::terminal_info(id);
      if (!info) return std::unexpected(no_such(id));
    }
  if (!adopted) {
    // Checked only when a new program would start, since an adopted terminal keeps the one it has.
    if (launch.resumed)
      if (auto busy = conversation_busy(id, launch.spec, *launch.resumed)) return std::unexpected(std::move(*busy));
    if (launch.is_script) {
      const auto script = launch.spec.env.find("REZ_RUN_SCRIPT");
      logs::info_with_details("pty", "run spawn id=" + id + " tab=" + launch.spec.tab_id.value_or("-") + " script=" +
                                         (script == launch.spec.env.end() ? std::string("-") : script->second));
    }
    // spawn_terminal takes the spec by move, so a whole copy is kept for remember(), which files
    // it under the registry's id for later conversation checks.
    const terminal_launch::Launch planned_launch = launch;
    auto started = pty::spawn_terminal(id, std::move(launch.spec), launch.is_script);
    if (!started) return std::unexpected(std::move(started.error()));
    info = std::move(*started);
    terminal_launch::remember(info->id, planned_launch);
  }
  auto stream = std::make_shared<Stream>(id, channel_of(r));
  register_stream(id, stream, false);
  // feed stands first in the condition because it must run in both cases. Only an adopted terminal
  // gets the replay, and only there does a failed subscription fail the command.
  if (!feed(id, stream, adopted) && adopted) return std::unexpected(no_such(id));
  return pty::info_json(*info);
}

Answer attach(const Request& r) {
  const std::string id = *text_arg(r, "id");
  // The old stream ends before the resize, so what the program redraws for the new size does not
  // go to the old channel. An attach that then fails leaves the id without a stream.
  remove_stream(id);
  auto info = pty::terminal_info(id);
  if (!info) return std::unexpected(no_such(id));
  const auto cols = opt_u16(r, "cols"), rows = opt_u16(r, "rows");
  // One dimension alone changes nothing: cols 50 without rows leaves an 80-column terminal at 80.
  if (cols && rows) {
    pty::resize_terminal(id, *cols, *rows);
    info = pty::terminal_info(id);
    if (!info) return std::unexpected(no_such(id));
  }
  auto stream = std::make_shared<Stream>("attach-" + id, channel_of(r));
  register_stream(id, stream, true);
  if (!feed(id, stream, true)) {
    remove_stream(id);
    return std::unexpected(no_such(id));
  }
  return pty::info_json(*info);
}

void detach(std::string_view id) {
  bool attached;
  {
    std::lock_guard lock(tables().mu);
    attached = tables().attached.contains(id);
  }
  // Called outside the block above because remove_stream takes the same lock, which is not
  // recursive. A stream that came from a spawn is left running.
  if (attached) remove_stream(id);
}

// The answer has one entry per requested path, in the same order, with null for what was not
// resolved. Without a current folder that is null throughout.
Answer resolve_paths(const Request& r) {
  const std::string id = *text_arg(r, "id");
  json::Array out;
  const json::Array& paths = r.args.find("paths")->as_array();
  auto folder = pty::current_folder(id);
  if (!folder) {
    out.resize(paths.size());
    return json::Value(std::move(out));
  }
  std::optional<std::string> home = env::given("USERPROFILE");
  if (!home) home = env::given("HOME");
  std::vector<std::string> first;
  for (std::size_t i = 0; i < paths.size() && i < kPathsResolved; ++i) first.push_back(paths[i].as_string());
  for (auto& got : terminals::resolve_from(folder, home, first))
    out.push_back(got ? terminals::resolved_json(*got) : json::Value());
  // Fills up with nulls past the resolving limit: of 30 paths the first 24 are looked up and the
  // last 6 come back null.
  out.resize(paths.size());
  return json::Value(std::move(out));
}

}  // namespace

void set_channel_sink(ChannelSink sink) {
  std::lock_guard lock(g_sink_lock);
  g_sink = std::move(sink);
}

namespace window_terminals {

// Required arguments are dereferenced directly, so they must be present and of the right type
// before a request gets here.
std::optional<Answer> command(std::string_view name, const Request& r, const State& st) {
  if (name == "pty_spawn") return spawn(r, st);
  if (name == "pty_attach") return attach(r);
  if (name == "pty_detach") {
    detach(*text_arg(r, "id"));
    return json::Value();
  }
  if (name == "pty_write") {
    auto wrote = pty::write_input(*text_arg(r, "id"), *text_arg(r, "data"));
    if (!wrote) return std::unexpected(std::move(wrote.error()));
    return json::Value();
  }
  if (name == "pty_resize") {
    pty::resize_terminal(*text_arg(r, "id"), *opt_u16(r, "cols"), *opt_u16(r, "rows"));
    return json::Value();
  }
  if (name == "pty_kill") {
    const std::string id = *text_arg(r, "id");
    logs::info_with_details("pty", "kill id=" + id);
    // The stream goes first: the page hears nothing more of this terminal.
    const std::string real = pty::canonical_id(id);
    remove_stream(id);
    pty::close_terminal(id);
    terminal_launch::forget(real);
    return json::Value();
  }
  if (name == "pty_list") {
    json::Array out;
    for (const auto& t : pty::list_terminals()) out.push_back(pty::info_json(t));
    return json::Value(std::move(out));
  }
  if (name == "pty_ack") {
    std::uint64_t bytes = 0;
    (void)r.args.find("bytes")->get_u64(bytes);
    // The shared pointer keeps the stream alive after the table lock is dropped, so the
    // acknowledgement runs without blocking other ids. An acknowledgement for an id without a
    // stream is ignored.
    std::shared_ptr<Stream> s;
    {
      std::lock_guard lock(tables().mu);
      if (auto it = tables().streams.find(*text_arg(r, "id")); it != tables().streams.end()) s = it->second;
    }
    if (s) s->ack(bytes, flag(r, "visible", true));
    return json::Value();
  }
  if (name == "pty_reset_modes") {
    const std::string id = *text_arg(r, "id");
    if (!pty::terminal_info(id)) return json::Value(false);
    // Fed in as if the program had printed it, so both the terminal's own grid and the subscribed
    // streams see the reset.
    pty::take_output(id, kModeReset, false);
    return json::Value(true);
  }
  if (name == "pty_resolve_paths") return resolve_paths(r);
  return std::nullopt;
}

std::size_t stream_count() {
  std::lock_guard lock(tables().mu);
  return tables().streams.size();
}

std::optional<Acked> acked(std::string_view id) {
  std::lock_guard lock(tables().mu);
  auto it = tables().streams.find(id);
  if (it == tables().streams.end()) return std::nullopt;
  // Takes the stream's lock while holding the table lock. Code that holds a stream's lock must
  // therefore not ask for the table lock, or the two could deadlock.
  return it->second->acked();
}

}  // namespace window_terminals

}  // namespace rez::ipc
