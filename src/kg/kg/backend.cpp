#include "kg/kg/backend.hpp"

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

namespace rez::kg {

namespace {

struct Backend {
  std::shared_mutex slot_mu;
  std::shared_ptr<zavava::ZavavaClient> client;
  std::function<void()> follow_up;
  bool loops_own = false;
  std::mutex start_mu;
  std::condition_variable started;
  bool starting = false;
};

Backend& backend() {
  static Backend b;
  return b;
}

}  // namespace

std::shared_ptr<zavava::ZavavaClient> zavava_client() {
  auto& b = backend();
  std::shared_lock lock(b.slot_mu);
  return b.client;
}

bool install_zavava(std::shared_ptr<zavava::ZavavaClient> client) {
  auto& b = backend();
  std::unique_lock lock(b.slot_mu);
  if (b.client || !client) return false;
  b.client = std::move(client);
  if (b.follow_up) b.follow_up();
  return true;
}

void on_zavava_installed(std::function<void()> follow_up) {
  auto& b = backend();
  std::unique_lock lock(b.slot_mu);
  b.follow_up = std::move(follow_up);
}

void set_loops_own_switch() {
  auto& b = backend();
  std::unique_lock lock(b.slot_mu);
  b.loops_own = true;
}

bool loops_own_switch() {
  auto& b = backend();
  std::shared_lock lock(b.slot_mu);
  return b.loops_own;
}

void arm_decision() {
  auto& b = backend();
  std::lock_guard lock(b.start_mu);
  b.starting = true;
}

void mark_decided() {
  auto& b = backend();
  {
    std::lock_guard lock(b.start_mu);
    b.starting = false;
  }
  b.started.notify_all();
}

Status wait_started(std::chrono::milliseconds limit) {
  auto& b = backend();
  std::unique_lock lock(b.start_mu);
  if (b.started.wait_for(lock, limit, [&] { return !b.starting; })) return {};
  return fail("the graph daemon is not running: it is starting; ask again in a few seconds");
}

void reset_backend_for_tests() {
  auto& b = backend();
  {
    std::unique_lock lock(b.slot_mu);
    b.client.reset();
    b.loops_own = false;
  }
  mark_decided();
}

}  // namespace rez::kg
