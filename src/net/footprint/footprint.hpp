#pragma once
// Gives the memory of a burst of connections back to the system. The
// allocator keeps what a burst freed for reuse and returns little of it on
// its own (the I/O threads' arenas stay mapped). A transport counts what
// its connections hold; once that has fallen to half its peak or less,
// the allocator is asked to return its free pages: a second later, when
// the rest of the burst has ended too, on a thread of its own (that takes
// tens of milliseconds after a large burst), one at a time.
#include <atomic>
#include <cstddef>

namespace rez::footprint {

class Footprint {
 public:
  // now: what the counted connections hold at this moment.
  using Measure = std::size_t (*)();
  explicit Footprint(Measure now) : now_(now) {}
  Footprint(const Footprint&) = delete;
  Footprint& operator=(const Footprint&) = delete;

  void grew();
  void shrank();

  // A peak below this is not worth a trim.
  static constexpr std::size_t kWorthIt = 16 * 1024 * 1024;

 private:
  Measure now_;
  std::atomic<std::size_t> peak_{0};
  std::atomic<bool> busy_{false};
};

// Keeps a process-wide byte count in step with one buffer's size, telling
// the footprint when it grew.
void recount(std::atomic<std::size_t>& total, std::size_t& counted, std::size_t now, Footprint& footprint);

}  // namespace rez::footprint
