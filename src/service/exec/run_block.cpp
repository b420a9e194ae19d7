#include "service/exec/run_task.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <optional>

#include "base/text/text.hpp"
#include "proc/launch/async.hpp"
#include "service/runtime/runtime.hpp"
#include "base/fault/fault.hpp"

namespace rez::exec {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using asio::use_awaitable;
using Tp = asio::steady_timer::clock_type::time_point;

namespace {

// A line longer than this is shown in pieces of this size.
constexpr std::size_t kMaxLine = 1 << 20;

constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);

// A time limit as a duration the clocks can hold (far beyond any run).
std::chrono::milliseconds wait_limit(std::uint64_t ms) {
  constexpr std::uint64_t kMax = std::uint64_t{1} << 40;  // about 35 years
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMax)));
}

// One output stream of the command and whether its reader has ended; the
// timer is cancelled when it does, which wakes the drain step.
struct Reader {
  explicit Reader(const asio::any_io_executor& ex) : done(ex, Tp::max()) {}
  asio::steady_timer done;
  bool finished = false;
  std::optional<asio::posix::stream_descriptor> pipe;
};

asio::awaitable<void> pump_lines(std::shared_ptr<runs::Registry> reg, std::string id, std::shared_ptr<Reader> r) {
  std::string buf;
  while (r->pipe && r->pipe->is_open()) {
    auto [ec, n] = co_await asio::async_read_until(*r->pipe, asio::dynamic_buffer(buf, kMaxLine), '\n',
                                                   tuple_awaitable);
    bool last = false;
    if (ec == asio::error::not_found) {
      // A line too long to hold is shown in pieces, each cut at a character.
      n = buf.size();
      while (n > 0 && (static_cast<unsigned char>(buf[n - 1]) & 0xC0) == 0x80) --n;
      if (n > 0 && static_cast<unsigned char>(buf[n - 1]) >= 0xC0) --n;
      if (n == 0) n = buf.size();
    } else if (ec) {
      // The end of the stream: a last line without its line feed still counts.
      if (ec != asio::error::eof || buf.empty()) break;
      n = buf.size();
      last = true;
    }
    std::string_view line(buf.data(), n);
    if (!line.empty() && line.back() == '\n') {
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    // A line that is not UTF-8 ends this stream's output.
    if (!text::valid_utf8(line)) break;
    reg->append_line(id, line);
    buf.erase(0, n);
    if (last) break;
  }
  r->finished = true;
  r->done.cancel();
}

// The block's verdict from the run as it ended. The state document is a
// file: the write runs on the blocking pool.
asio::awaitable<void> verdict_step(std::shared_ptr<runs::Registry> reg, std::string id, SetVerdict set_verdict) {
  auto run = tab_agents::lookup_run(*reg, id);
  if (!run || !set_verdict) co_return;
  // The job is a named closure moved into the call: g++ 12 destroys a
  // capturing closure written inside a co_await expression twice.
  auto write = [project = run->project_id, block = run->block_id,
                verdict = std::string(runs::is_passing(*run) ? "pass" : "fail"), set_verdict]() {
    try {
      (void)set_verdict(project, block, verdict);
    } catch (...) {
      fault::caught("block verdict");  // the run's outcome stands whatever the state document does
    }
  };
  auto write_job = runtime::run_blocking(std::move(write));
  co_await std::move(write_job);
}

// Whether the probe's command ends with 0 within the run's time limit.
asio::awaitable<bool> probe_satisfied(const RunJob& job) {
  auto cmd = build_command(job, *job.skip_if);
  if (!cmd) co_return false;
  launch::RunLimits limits;
  limits.timeout = wait_limit(job.timeout_ms);
  limits.max_output = 64 * 1024;
  auto probe = [cmd = std::move(*cmd), limits]() -> bool {
    try {
      auto out = launch::run(cmd, limits);
      return out && !out->timed_out && out->status.success();
    } catch (...) {
      fault::caught("block probe");
      return false;
    }
  };
  auto probe_job = runtime::run_blocking(std::move(probe));
  co_return co_await std::move(probe_job);
}

// The child's end raced against the time limit: its status, or nothing
// when the limit passed first (the lost wait gives its thread back at once).
asio::awaitable<std::optional<Result<launch::ExitStatus, std::string>>> wait_within(launch::AsyncChild& child,
                                                                                  std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto res = co_await (child.wait() || timer.async_wait(tuple_awaitable));
  if (res.index() == 0) co_return std::get<0>(std::move(res));
  co_return std::nullopt;
}

asio::awaitable<void> run_on_strand(std::shared_ptr<runs::Registry> reg, std::string id, RunJob job,
                                    SetVerdict set_verdict) {
  auto ex = co_await asio::this_coro::executor;

  // 1. The probe: satisfied means the work is already done.
  bool satisfied = false;
  if (job.skip_if) satisfied = co_await probe_satisfied(job);
  if (satisfied) {
    reg->append_line(id, "[skipped] already satisfied: " + *job.skip_if);
    reg->set_outcome(id, "skipped", true, 0, *job.skip_if);
    co_await verdict_step(reg, id, set_verdict);
    co_return;
  }

  // 2-4. Build and start the command in a job of its own.
  std::string start_error;
  std::optional<launch::AsyncSpawned> sp;
  if (auto cmd = build_command(job, job.command); !cmd) {
    start_error = cmd.error();
  } else if (auto s = launch::spawn_in_job(ex, *cmd); !s) {
    start_error = s.error();
  } else {
    sp.emplace(std::move(*s));
  }
  if (!sp) {
    reg->append_line(id, "!! could not start: " + start_error);
    reg->set_outcome(id, "failed", false, 0, std::nullopt);
    co_await verdict_step(reg, id, set_verdict);
    co_return;
  }

  // 5. The readers, standard output first.
  std::shared_ptr<Reader> readers[2] = {std::make_shared<Reader>(ex), std::make_shared<Reader>(ex)};
  std::optional<asio::posix::stream_descriptor>* pipes[2] = {&sp->child.stdout_pipe(), &sp->child.stderr_pipe()};
  for (int i = 0; i < 2; ++i) {
    if (*pipes[i]) readers[i]->pipe.emplace(std::move(**pipes[i]));
    pipes[i]->reset();
    asio::co_spawn(ex, pump_lines(reg, id, readers[i]), fault::report("block output"));
  }

  // 6. The wait, bounded by the time limit.
  std::string state = "failed";
  bool has_code = false;
  std::int32_t code = 0;
  if (auto ended = co_await wait_within(sp->child, wait_limit(job.timeout_ms))) {
    const auto& st = *ended;
    if (!st) {
      reg->append_line(id, "!! " + st.error());
    } else {
      has_code = true;
      code = st->exited ? st->code : 128 + st->signal;
      state = code == 0 ? "ok" : "failed";
    }
  } else {
    (void)launch::kill_tree(sp->job);
    if (::kill(sp->child.pid(), SIGKILL) == 0 || errno == ESRCH) (void)co_await sp->child.wait();
    reg->append_line(id, timeout_message(job.timeout_ms));
  }

  // 7. Dropping the job ends every process the command started that still runs.
  { launch::JobGuard drop = std::move(sp->job); }

  // 8. Drain the readers against one deadline.
  const Tp deadline = std::chrono::steady_clock::now() + job.drain;
  bool still_open = false;
  for (auto& r : readers) {
    if (!r->finished) {
      r->done.expires_at(deadline);
      (void)co_await r->done.async_wait(tuple_awaitable);
    }
    if (!r->finished) {
      still_open = true;
      boost::system::error_code ignored;
      if (r->pipe) r->pipe->close(ignored);
    }
  }

  // 9-10. The outcome, after the last line this run will add, then the verdict.
  if (still_open)
    reg->append_line(id,
                     "!! the output was still open after the command ended (a process it started holds it); the rest "
                     "is not shown");
  reg->set_outcome(id, state, has_code, code, std::nullopt);
  co_await verdict_step(reg, id, set_verdict);
}

}  // namespace

asio::awaitable<void> run_block(std::shared_ptr<runs::Registry> registry, std::string run_id, RunJob job,
                                SetVerdict set_verdict) {
  // The run and its readers share one strand, so their steps never overlap.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, run_on_strand(std::move(registry), std::move(run_id), std::move(job),
                                                std::move(set_verdict)),
                          tuple_awaitable);
}

void start_run_block(asio::any_io_executor ex, std::shared_ptr<runs::Registry> registry, std::string run_id,
                     RunJob job, SetVerdict set_verdict) {
  auto task = run_on_strand(registry, run_id, std::move(job), set_verdict);
  asio::co_spawn(asio::make_strand(ex), std::move(task),
                 [reg = std::move(registry), id = std::move(run_id), sv = std::move(set_verdict)](std::exception_ptr e) {
                   // A run whose task failed outright still gets an outcome and its verdict.
                   if (!e) return;
                   fault::caught("block run", e);
                   auto run = reg->lookup(id);
                   if (!run || run->state != "running") return;
                   reg->append_line(id, "!! the run failed inside the service");
                   reg->set_outcome(id, "failed", false, 0, std::nullopt);
                   if (!sv) return;
                   runtime::spawn_blocking([sv, project = run->project_id, block = run->block_id] {
                     (void)sv(project, block, "fail");
                   });
                 });
}

Result<runs::BlockRun, std::string> start_block(asio::any_io_executor ex, std::shared_ptr<runs::Registry> registry,
                                               const std::string& project_id, const fs::path& project_dir,
                                               const std::string& block_id, const json::Value& block,
                                               SetVerdict set_verdict) {
  const auto text = [&](const char* key) -> std::optional<std::string> {
    if (const auto* m = block.find(key))
      if (const auto* s = m->get_string()) return *s;
    return std::nullopt;
  };
  const auto run = text("run");
  if (!run || run->empty()) return std::unexpected(std::string("the block has no command to run"));
  auto folder = resolve_folder(project_dir, text("cwd"));
  if (!folder) return std::unexpected(folder.error());
  auto started = registry->create_unless_running(project_id, block_id, *run);
  if (!started.created) return started.run;
  RunJob job{project_id, *folder, *run, text("skipIf"), timeout_ms_from(block.find("timeoutMs"))};
  start_run_block(std::move(ex), std::move(registry), started.run.id, std::move(job), std::move(set_verdict));
  return started.run;
}

void start_run_block(std::shared_ptr<runs::Registry> registry, std::string run_id, RunJob job,
                     SetVerdict set_verdict) {
  start_run_block(runtime::global().io().get_executor(), std::move(registry), std::move(run_id), std::move(job),
                  std::move(set_verdict));
}

Result<runs::BlockRun, std::string> start_block(std::shared_ptr<runs::Registry> registry,
                                               const std::string& project_id, const fs::path& project_dir,
                                               const std::string& block_id, const json::Value& block,
                                               SetVerdict set_verdict) {
  return start_block(runtime::global().io().get_executor(), std::move(registry), project_id, project_dir, block_id,
                     block, std::move(set_verdict));
}

}  // namespace rez::exec
