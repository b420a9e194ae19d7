/*
 * Sends blocking jobs to an installed post function, or to the runtime's blocking pool while none
 * is set.
 */
#include "service/paths/spawn.hpp"

#include <mutex>

#include "service/runtime/blocking.hpp"

namespace rez::paths {
namespace {
std::mutex g_mu;
BlockingPost g_post;
}  // namespace

void set_blocking_pool(BlockingPost post) {
  std::lock_guard lk(g_mu);
  g_post = std::move(post);
}

void post_blocking(std::function<void()> job) {
  BlockingPost post;
  {
    std::lock_guard lk(g_mu);
    // Copied so that the call below runs without the lock.
    post = g_post;
  }
  if (post) {
    post(std::move(job));
    return;
  }
  runtime::spawn_blocking(std::move(job));
}

}  // namespace rez::paths
