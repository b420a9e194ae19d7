// A terminal's replay buffer: the newest raw output up to a bound (4 MiB),
// from a clean start, which a new subscriber of a terminal without a screen
// is replayed. Not thread-safe: the session guards it with its backlog lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace rez::pty {

class Backlog {
 public:
  explicit Backlog(std::uint64_t bound) : bound_(bound) {}

  // Where a trimmed start is cut to be clean: after its first line feed or
  // before its first ESC, whichever comes first in its first 4096 bytes,
  // else at its first character boundary.
  static std::size_t clean_cut(std::string_view bytes) {
    const auto window = bytes.substr(0, 4096);
    const auto lf = window.find('\n');
    const auto esc = window.find('\x1b');
    std::size_t cut = std::string_view::npos;
    if (lf != std::string_view::npos) cut = lf + 1;
    if (esc != std::string_view::npos && (cut == std::string_view::npos || esc < cut)) cut = esc;
    if (cut != std::string_view::npos) return cut;
    std::size_t i = 0;
    while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80) ++i;
    return i;
  }

  // Adds a chunk, moved in from `owned` when given and it wastes little
  // room (else copied from `chunk`), then trims the oldest output back to
  // the bound. Answers the chunk as kept: it stays valid until the next add
  // (a trim never drops the chunk just added).
  std::string_view add(std::string_view chunk, std::string* owned = nullptr) {
    if (owned && owned->size() <= bound_ / 4 && owned->capacity() <= owned->size() + owned->size() / 4)
      chunks_.push_back(std::move(*owned));
    else
      chunks_.emplace_back(chunk);
    const std::string_view kept = chunks_.back();
    total_ += kept.size();
    if (total_ > bound_) trim();
    return kept;
  }

  // The bytes kept, oldest first, in the chunks they came in.
  std::vector<std::string> replay() const {
    std::vector<std::string> out;
    out.reserve(chunks_.size());
    for (std::size_t i = 0; i < chunks_.size(); ++i)
      out.emplace_back(i == 0 ? std::string_view(chunks_[0]).substr(skip_) : std::string_view(chunks_[i]));
    return out;
  }

  std::uint64_t size() const { return total_; }
  // A new bound, in force from the next add.
  void set_bound(std::uint64_t bound) { bound_ = bound; }

 private:
  // Whole chunks go first; the first one left is then cut to a clean start.
  // The cut moves a skip offset rather than shifting the chunk down, so a
  // trim costs nothing per byte kept.
  void trim() {
    while (chunks_.size() > 1 && total_ > bound_) {
      total_ -= chunks_.front().size() - skip_;
      chunks_.pop_front();
      skip_ = 0;
    }
    const auto cut = clean_cut(std::string_view(chunks_.front()).substr(skip_));
    skip_ += cut;
    total_ -= cut;
    // A first chunk cut to nothing goes (it ended with its line); the last
    // one stays, empty, as the caller still reads it.
    if (skip_ == chunks_.front().size() && chunks_.size() > 1) {
      chunks_.pop_front();
      skip_ = 0;
    }
  }

  std::uint64_t bound_;
  std::deque<std::string> chunks_;
  // The bytes at the start of the first chunk that a trim cut off.
  std::size_t skip_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace rez::pty
