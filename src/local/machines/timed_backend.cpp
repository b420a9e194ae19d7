// A backend whose calls end after a time limit: a hung system holds no
// request and no task longer than that; the call itself is left to end.
#include <future>

#include "local/machines/manager.hpp"
#include "service/runtime/blocking.hpp"

namespace rez::machines {
namespace {

// Division toward zero: 1500 ms reads as "1" and 999 ms as "0". It serves the wording of the
// timeout sentences, never the wait itself.
std::string whole_seconds(std::chrono::milliseconds ms) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ms).count());
}

// Wraps another backend and puts a deadline on its calls by running them through `run`. The name,
// the kinds and the socket are asked of the inner backend directly, with no deadline. Each lambda
// holds its own copy of the backend pointer and of the arguments: after a timeout the caller's
// references may be gone while the call still uses them.
class Timed final : public MachineBackend {
 public:
  Timed(std::shared_ptr<MachineBackend> inner, std::chrono::milliseconds limit)
      : inner_(std::move(inner)), limit_(limit) {}

  std::string name() const override { return inner_->name(); }
  std::vector<Kind> kinds() const override { return inner_->kinds(); }
  BackendResult<std::vector<Instance>> list() override {
    return run<std::vector<Instance>>("the list", [b = inner_] { return b->list(); });
  }
  BackendResult<std::optional<Instance>> get(const std::string& n) override {
    return run<std::optional<Instance>>("a read", [b = inner_, n] { return b->get(n); });
  }
  BackendResult<Instance> create(const InstanceSpec& spec) override {
    return run<Instance>("the create", [b = inner_, spec] { return b->create(spec); });
  }
  BackendResult<void> start(const std::string& n) override {
    return run<void>("the start", [b = inner_, n] { return b->start(n); });
  }
  BackendResult<void> stop(const std::string& n, bool force) override {
    return run<void>("the stop", [b = inner_, n, force] { return b->stop(n, force); });
  }
  BackendResult<void> restart(const std::string& n) override {
    return run<void>("the restart", [b = inner_, n] { return b->restart(n); });
  }
  BackendResult<void> snapshot(const std::string& n, const std::string& s) override {
    return run<void>("the snapshot", [b = inner_, n, s] { return b->snapshot(n, s); });
  }
  BackendResult<std::vector<Snapshot>> snapshots(const std::string& n) override {
    return run<std::vector<Snapshot>>("a read", [b = inner_, n] { return b->snapshots(n); });
  }
  BackendResult<void> restore(const std::string& n, const std::string& s) override {
    return run<void>("the restore", [b = inner_, n, s] { return b->restore(n, s); });
  }
  BackendResult<void> delete_snapshot(const std::string& n, const std::string& s) override {
    return run<void>("the snapshot's deletion", [b = inner_, n, s] { return b->delete_snapshot(n, s); });
  }
  BackendResult<Instance> clone(const std::string& src, const std::optional<std::string>& s,
                                const InstanceSpec& spec) override {
    return run<Instance>("the clone", [b = inner_, src, s, spec] { return b->clone(src, s, spec); });
  }
  BackendResult<void> remove(const std::string& n) override {
    return run<void>("the delete", [b = inner_, n] { return b->remove(n); });
  }
  BackendResult<ExecOutput> exec(const std::string& n, const ExecRequest& req) override {
    // The command has its own time limit, so the wait follows that one and not `limit_`: a request
    // of 60 seconds is given 75, which leaves the backend 15 to report its own result first.
    const auto own = std::chrono::seconds(req.timeoutSecs + 15);
    // The empty text picks the "did not answer" sentence in `run`.
    return run<ExecOutput>("", [b = inner_, n, req] { return b->exec(n, req); }, own);
  }
  BackendResult<std::string> console(const std::string& n, std::uint32_t lines) override {
    return run<std::string>("a read", [b = inner_, n, lines] { return b->console(n, lines); });
  }
  BackendResult<void> set_limits(const std::string& n, const Limits& l) override {
    return run<void>("the edit", [b = inner_, n, l] { return b->set_limits(n, l); });
  }
  BackendResult<void> set_network(const std::string& n, const NetworkPolicy& p) override {
    return run<void>("the edit", [b = inner_, n, p] { return b->set_network(n, p); });
  }
  std::optional<std::string> socket(const std::string& n) override { return inner_->socket(n); }

 private:
  // The call on the blocking pool; its result, or the timeout once `within`
  // (the limit unless given) has passed.
  template <class T, class F>
  BackendResult<T> run(std::string_view what, F call, std::optional<std::chrono::milliseconds> within = std::nullopt) {
    // Shared between this frame and the pool task, because either may finish first. After a
    // timeout the task's copy keeps the promise alive, and a late result is stored where nobody
    // reads it. A future got from a promise does not block when destroyed, so returning early
    // really returns.
    auto done = std::make_shared<std::promise<BackendResult<T>>>();
    auto got = done->get_future();
    runtime::spawn_blocking([done, call = std::move(call)] {
      try {
        done->set_value(call());
      } catch (const std::exception& e) {
        // Without this an exception would leave the promise unset and the caller would wait out
        // the whole limit. It becomes an ordinary Failed error with the exception's text.
        done->set_value(std::unexpected(BackendError{BackendErrorKind::Failed, e.what()}));
      }
    });
    const auto limit = within.value_or(limit_);
    // This blocks the calling thread, and time the call spends before a pool thread takes it up
    // counts toward the limit.
    if (got.wait_for(limit) == std::future_status::ready) return got.get();
    const std::string sentence = what.empty()
                                     ? "the backend did not answer within " + whole_seconds(limit) + " s"
                                     : "the backend did not finish " + std::string(what) + " within " +
                                           whole_seconds(limit) + " s";
    // Timeout says that no result came in time, not that nothing happened: a start or a delete
    // reported this way may still complete later.
    return std::unexpected(BackendError{BackendErrorKind::Timeout, sentence});
  }

  std::shared_ptr<MachineBackend> inner_;
  std::chrono::milliseconds limit_;
};

}  // namespace

// The wrapper shares ownership of `inner`, and so does each call under way, so the inner backend
// lives until the last late call has ended.
std::shared_ptr<MachineBackend> timed_backend(std::shared_ptr<MachineBackend> inner, std::chrono::milliseconds limit) {
  return std::make_shared<Timed>(std::move(inner), limit);
}

}  // namespace rez::machines
