#pragma once
// The slots of a route whose work is heavy (the MDX check, the conversion):
// a process-wide count of permits. A request waits for a free one for as
// long as it takes, but not past the service's shutdown: once the process
// is stopping (or the slots are closed) every waiter, and every later
// request, is refused, so no request waits on a service that is going away.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

namespace rez::mdx_check {

class Slots {
 public:
  // stopped: whether the process is stopping (looked at while waiting);
  // none: the runtime's stop signal.
  explicit Slots(std::size_t permits, std::function<bool()> stopped = {});
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // One permit, given back when it goes.
  class Slot {
   public:
    Slot(Slot&& o) noexcept : of_(o.of_) { o.of_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class Slots;
    explicit Slot(Slots* of) : of_(of) {}
    Slots* of_;
  };

  // Waits for a free permit; none once the process is stopping or the
  // slots are closed.
  std::optional<Slot> take();
  // Refuses every waiter and every later take().
  void close();
  std::size_t in_use() const;

 private:
  void give_back();
  bool stopping() const;

  std::size_t permits_;
  std::size_t used_ = 0;
  bool closed_ = false;
  std::function<bool()> stopped_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
};

// How often a waiter looks at the process's stop signal.
inline constexpr std::chrono::milliseconds kSlotStopLook{50};

// The check route's two slots ("the check is not available" when none can
// be had), and the conversion route's own two ("the converter is not
// available").
Slots& check_slots();
Slots& convert_slots();

}  // namespace rez::mdx_check
