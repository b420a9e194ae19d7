#pragma once
// The knowledge-graph job slots: at most max_jobs() reindex pipelines run at
// once; each waits for a slot before it runs and holds it until it ends.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace rez::kg_jobs {

// REZ_KG_JOBS (a positive count), else 2.
std::size_t max_jobs();

class JobSlots {
 public:
  explicit JobSlots(std::size_t permits) : free_(permits == 0 ? 1 : permits) {}
  JobSlots(const JobSlots&) = delete;
  JobSlots& operator=(const JobSlots&) = delete;

  // A slot held for the life of the value.
  class Permit {
   public:
    explicit Permit(JobSlots& slots) : slots_(&slots) {}
    Permit(Permit&& o) noexcept : slots_(o.slots_) { o.slots_ = nullptr; }
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (slots_) slots_->release();
    }

   private:
    JobSlots* slots_;
  };

  // Waits for a free slot; waiters get theirs in the order they asked.
  Permit acquire();
  // Whether a slot was free, taking it when it was (a permit only then).
  bool try_acquire();
  void release();
  std::size_t free_now();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  std::size_t free_;
  std::uint64_t next_ticket_ = 0;  // the next asker's place in line
  std::uint64_t serving_ = 0;      // the place whose turn it is
};

// The process's slots, made with max_jobs() permits when first needed.
JobSlots& job_slots();

}  // namespace rez::kg_jobs
