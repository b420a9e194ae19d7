#include "terminals/previews/run.hpp"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/env/env.hpp"
#include "base/fault/fault.hpp"
#include "base/text/text.hpp"
#include "control/preview_registry/registry.hpp"
#include "proc/launch/async.hpp"
#include "service/runtime/runtime.hpp"
#include "terminals/child_env/env_rules.hpp"
#include "terminals/previews/resolve.hpp"

namespace rez::previews {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A line longer than this goes into the log in pieces of this size.
constexpr std::size_t kMaxLine = 64 * 1024;

// The credentials no preview gets, whatever the service's environment holds.
constexpr const char* kNeverPassed[] = {"MACHINE_TOKEN", "REZ_MACHINE_TOKEN", "REZ_API_TOKEN"};

// One output stream of the server, line by line into the log.
struct Reader {
  explicit Reader(const asio::any_io_executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;  // cancelled when the stream ends
  bool finished = false;
  std::optional<asio::posix::stream_descriptor> pipe;
};

asio::awaitable<void> pump(std::shared_ptr<preview::Registry> reg, std::string key, std::shared_ptr<Reader> r) {
  std::string buf;
  while (r->pipe && r->pipe->is_open()) {
    auto [ec, n] =
        co_await asio::async_read_until(*r->pipe, asio::dynamic_buffer(buf, kMaxLine), '\n', tuple_awaitable);
    bool last = false;
    if (ec == asio::error::not_found) {
      n = buf.size();
    } else if (ec) {
      if (ec != asio::error::eof || buf.empty()) break;
      n = buf.size();
      last = true;
    }
    std::string_view line(buf.data(), n);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    reg->push_output(key, text::valid_utf8(line) ? std::string(line) : text::lossy_utf8(line));
    buf.erase(0, n);
    if (last) break;
  }
  r->finished = true;
  r->done.cancel();
}

// Pending for good: it ends only when the wait it is part of ends and
// cancels it.
asio::awaitable<void> pending() {
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  (void)co_await never.async_wait(tuple_awaitable);
}

// One TCP connection attempt to a loopback endpoint within the limit.
asio::awaitable<bool> connects(const asio::ip::tcp::endpoint& ep, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  asio::steady_timer timer(ex, limit);
  auto res = co_await (sock.async_connect(ep, tuple_awaitable) || timer.async_wait(tuple_awaitable));
  if (res.index() != 0) co_return false;
  auto [ec] = std::get<0>(res);
  co_return !ec;
}

// The loopback endpoints a host names: only localhost and 127.0.0.1 are probed.
std::vector<asio::ip::tcp::endpoint> loopback_endpoints(const std::string& host, std::uint16_t port) {
  std::vector<asio::ip::tcp::endpoint> eps;
  if (host == "localhost" || host == "127.0.0.1") eps.emplace_back(asio::ip::address_v4::loopback(), port);
  if (host == "localhost") eps.emplace_back(asio::ip::address_v6::loopback(), port);
  return eps;
}

// Until the preview's address answers: wait for an address in the output,
// then try it every half second; the preview is marked answering once.
asio::awaitable<void> probe_until_answering(std::shared_ptr<preview::Registry> reg, std::string key) {
  std::optional<std::pair<std::string, std::uint16_t>> target;
  for (;;) {
    const auto st = reg->lookup(key);
    if (!st || st->phase != preview::Phase::Starting) break;
    if (!st->url) {
      co_await runtime::sleep_for(250ms);
      continue;
    }
    target = url_host_port(*st->url);
    break;
  }
  const auto eps = target ? loopback_endpoints(target->first, target->second) : decltype(loopback_endpoints("", 0)){};
  while (!eps.empty()) {
    bool open = false;
    for (const auto& ep : eps)
      if ((open = co_await connects(ep, 1s))) break;
    if (open) {
      (void)reg->mark_answering(key);
      break;
    }
    co_await runtime::sleep_for(500ms);
  }
  co_await pending();
}

// The child's end within the limit, or none.
asio::awaitable<std::optional<Result<launch::ExitStatus, std::string>>> wait_within(launch::AsyncChild& child,
                                                                                  std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto res = co_await (child.wait() || timer.async_wait(tuple_awaitable));
  if (res.index() == 0) co_return std::get<0>(std::move(res));
  co_return std::nullopt;
}

asio::awaitable<void> supervise(std::shared_ptr<preview::Registry> reg, RunJob job) {
  auto ex = co_await asio::this_coro::executor;
  auto cmd = preview_command(job);
  std::optional<launch::AsyncSpawned> sp;
  std::string failure;
  if (!cmd) {
    failure = cmd.error().message;
  } else if (auto s = launch::spawn_in_job(ex, *cmd); !s) {
    failure = s.error();
  } else {
    sp.emplace(std::move(*s));
  }
  if (!sp) {
    reg->push_output(job.key, "preview: could not start: " + failure);
    reg->mark_ended(job.key, std::nullopt);
    co_return;
  }
  const pid_t pid = sp->child.pid();
  auto stop = std::make_shared<runtime::Event>();
  reg->record_process(job.key, pid, stop);

  std::shared_ptr<Reader> readers[2] = {std::make_shared<Reader>(ex), std::make_shared<Reader>(ex)};
  std::optional<asio::posix::stream_descriptor>* pipes[2] = {&sp->child.stdout_pipe(), &sp->child.stderr_pipe()};
  for (int i = 0; i < 2; ++i) {
    if (*pipes[i]) readers[i]->pipe.emplace(std::move(**pipes[i]));
    pipes[i]->reset();
    asio::co_spawn(ex, pump(reg, job.key, readers[i]), fault::report("preview output"));
  }

  // The server's end, the stop notice, and the prober (which never ends the wait).
  auto ended = co_await (sp->child.wait() || stop->wait() || probe_until_answering(reg, job.key));
  std::optional<Result<launch::ExitStatus, std::string>> status;
  if (ended.index() == 0) {
    status = std::get<0>(std::move(ended));
  } else {
    // Stopped: the group is asked to end, then killed.
    (void)::killpg(pid, SIGTERM);
    status = co_await wait_within(sp->child, 3s);
    (void)launch::kill_tree(sp->job);
    if (!status) status = co_await sp->child.wait();
  }
  // Whatever the server left running in its group ends with it.
  { launch::JobGuard drop = std::move(sp->job); }

  // The last lines, within a second.
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  for (auto& r : readers) {
    if (!r->finished) {
      r->done.expires_at(deadline);
      (void)co_await r->done.async_wait(tuple_awaitable);
    }
    if (!r->finished && r->pipe) {
      boost::system::error_code ignored;
      r->pipe->close(ignored);
    }
  }
  std::optional<std::int32_t> code;
  if (*status && (*status)->exited) code = (*status)->code;
  if (!*status) reg->push_output(job.key, "preview: " + status->error());
  reg->mark_ended(job.key, code);
}

}  // namespace

Result<launch::Command> preview_command(const RunJob& job) {
  if (job.command.empty() || job.command.front().empty())
    return std::unexpected(std::string("the preview's command is empty"));
  launch::Command cmd(job.command.front(), {job.command.begin() + 1, job.command.end()});
  cmd.cwd = job.dir;
  cmd.in = launch::Stdio::Null;
  cmd.out = launch::Stdio::Pipe;
  cmd.err = launch::Stdio::Pipe;
  cmd.die_with_parent = true;
  const auto rules = terminal_scope::env_rules();
  for (const std::string& entry : env::process_entries()) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = entry.substr(0, eq);
    if (terminal_scope::is_secret_name(name, rules)) cmd.remove_env(std::move(name));
  }
  for (const char* n : kNeverPassed) cmd.remove_env(n);
  return cmd;
}

void start(std::shared_ptr<preview::Registry> registry, RunJob job) {
  // The task and its readers share one strand, so their steps never overlap.
  auto strand = asio::make_strand(runtime::global().io().get_executor());
  const std::string key = job.key;
  asio::co_spawn(strand, supervise(registry, std::move(job)), [registry, key](std::exception_ptr e) {
    if (!e) return;
    fault::caught("preview", e);
    registry->push_output(key, "preview: the supervisor failed inside the service");
    registry->mark_ended(key, std::nullopt);
  });
}

void stop_all(preview::Registry& registry) {
  for (pid_t group : registry.stop_all())
    if (group > 0) (void)::killpg(group, SIGKILL);
}

}  // namespace rez::previews
