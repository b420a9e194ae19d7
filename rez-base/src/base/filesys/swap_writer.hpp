#pragma once
// A file replaced whole many times a second by a caller who waits for each
// write: the staging file of the next write is made ahead of it, and the
// file each write swaps out is removed after it, both by `tidy`, which the
// owner runs off the waiting path (a job of its own). A write then costs
// the bytes and the swap. Readers see the old content or the new, as with
// commit_swapped; staging files carry the writer's process id
// (staging_sibling), so a killed writer's are swept on a later start.
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/filesys/replace.hpp"

namespace rez::filesys {

class SwapWriter {
 public:
  // Files created with exactly this mode.
  explicit SwapWriter(unsigned mode);
  ~SwapWriter();
  SwapWriter(const SwapWriter&) = delete;
  SwapWriter& operator=(const SwapWriter&) = delete;

  // Stages the bytes (in the file made ahead for this target when there
  // is one, else in a new one) and swaps them in for target, as
  // commit_swapped does; what was swapped out waits for tidy. On failure
  // the target is as it was.
  Result<void, ReplaceError> write(const std::filesystem::path& target, std::string_view bytes);
  // Removes the files earlier writes swapped out, then, unless closed,
  // makes the staging file of the next write of the last target written.
  void tidy();
  // Removes every file of its own; later writes remove what they swap out
  // themselves and tidy does nothing.
  void close();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace rez::filesys
