#pragma once
// Starters of named background work that need no Asio: one-shot jobs on the
// blocking pool, and the runner's back-off rule. Loops and tasks, whose
// bodies are coroutines, start through supervise.hpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "service/loops/registry.hpp"

namespace rez::loops {

inline constexpr std::int64_t kWindowMs = 600'000;
inline constexpr std::size_t kGiveUpAfter = 5;  // more than 5 panics in the window

// The wait after the n-th panic in the window: 2^min(n-1, 6) s, at most 60 s.
std::chrono::milliseconds backoff(std::size_t n);

// Registers name as a running one-shot job and runs job on the blocking pool.
void spawn_once(std::string name, std::function<void()> job);

}  // namespace rez::loops
