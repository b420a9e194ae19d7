#pragma once
// One piece of work on a thread of its own with a 64 MiB stack, joined at
// once: for the walks that recurse once per nesting level of a document.
#include <cstddef>
#include <functional>

namespace rez::mdx_convert {

inline constexpr std::size_t kBigStack = 67108864;

// Runs `work` on the thread and waits for it; false when the thread cannot
// start or the work throws.
bool run_on_big_stack(const std::function<void()>& work);

}  // namespace rez::mdx_convert
