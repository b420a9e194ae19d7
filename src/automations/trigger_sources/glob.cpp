/*
 * Matches names and paths against glob patterns and paces watchers. A pattern is first cut into
 * tokens, and one row of flags is then updated token by token from the pattern's end, so there is
 * no backtracking. WakeSignal keeps a pending wake and its earliest time under one mutex, shared
 * by the waking and the waiting side. RateWindow keeps the times of its admissions and takes no
 * lock of its own.
 */
#include "automations/trigger_sources/glob.hpp"

#include <string>
#include <vector>

namespace rez::trigger_sources {

namespace glob {

namespace {

enum class Tok { Byte, One, Star, Folders, Any };
struct Token {
  Tok kind;
  char byte = 0;
};

std::vector<Token> tokens_of(std::string_view p) {
  std::vector<Token> out;
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == '?') {
      out.push_back({Tok::One});
      ++i;
    } else if (p[i] == '*') {
      std::size_t j = i;
      while (j < p.size() && p[j] == '*') ++j;
      if (j - i == 1) {
        out.push_back({Tok::Star});
      } else if (j < p.size() && p[j] == '/') {
        out.push_back({Tok::Folders});
        ++j;
      } else {
        out.push_back({Tok::Any});
      }
      i = j;
    } else {
      out.push_back({Tok::Byte, p[i]});
      ++i;
    }
  }
  return out;
}

}  // namespace

// Example: "a*" on "a/b" starts with only row[3] set. The star adds row[2] but cannot cross the
// '/', so row[1] stays 0, the byte 'a' finds nothing after it, and row[0] ends as 0.
bool matches(std::string_view pattern, std::string_view text) {
  if (pattern == "*") return true;
  const std::vector<Token> toks = tokens_of(pattern);
  const std::size_t n = text.size();
  // row[i]: the text from i matches the tokens after the current one.
  std::vector<char> row(n + 1, 0);
  row[n] = 1;
  for (auto t = toks.rbegin(); t != toks.rend(); ++t) {
    switch (t->kind) {
      case Tok::Byte:
      case Tok::One:
        // Goes upward so that row[i + 1] still holds the answer for the following tokens when
        // row[i] is overwritten.
        for (std::size_t i = 0; i <= n; ++i) {
          const bool ok = i < n && row[i + 1] &&
                          (t->kind == Tok::Byte ? text[i] == t->byte : text[i] != '/');
          row[i] = ok ? 1 : 0;
        }
        break;
      case Tok::Star:
        // Goes downward, so a flag just set at i + 1 carries on to i and the star grows byte by
        // byte. Flags already set stay: the star may be empty.
        for (std::size_t i = n; i-- > 0;)
          if (!row[i] && text[i] != '/' && row[i + 1]) row[i] = 1;
        break;
      case Tok::Any:
        for (std::size_t i = n; i-- > 0;)
          if (!row[i] && row[i + 1]) row[i] = 1;
        break;
      case Tok::Folders: {
        // From the end: does some '/' at k >= i have row[k+1] (before)?
        bool later = false;
        // The copy is needed because row[i + 1] has already been overwritten when i is reached.
        std::vector<char> before = row;
        for (std::size_t i = n + 1; i-- > 0;) {
          if (i < n && text[i] == '/' && before[i + 1]) later = true;
          row[i] = (before[i] || later) ? 1 : 0;
        }
        break;
      }
    }
  }
  return row[0] != 0;
}

bool matches_path(std::string_view pattern, std::string_view path) {
  while (pattern.starts_with("./")) pattern.remove_prefix(2);
  if (pattern.starts_with("/")) return matches(pattern.substr(1), path);
  if (pattern.find('/') != std::string_view::npos) return matches(pattern, path);
  const auto slash = path.rfind('/');
  return matches(pattern, slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace glob

void WakeSignal::wake(std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  wake_requested_ = true;
  // A wake without delay leaves an earlier not-before time in place; a later delay replaces it.
  if (delay.count() != 0) not_before_ = Clock::now() + delay;
  cv_.notify_all();
}

bool WakeSignal::wait(std::chrono::milliseconds most) {
  std::unique_lock lk(mu_);
  const auto until = Clock::now() + most;
  for (;;) {
    // Checked before the time limit, so a wake that is already due is reported even when `most` is
    // zero. The loop also absorbs spurious wakeups.
    if (wake_requested_ && (!not_before_ || Clock::now() >= *not_before_)) {
      wake_requested_ = false;
      not_before_.reset();
      return true;
    }
    auto next = until;
    if (wake_requested_ && not_before_ && *not_before_ < next) next = *not_before_;
    // A delayed wake that is not yet due stays pending for the next call.
    if (Clock::now() >= until) return false;
    cv_.wait_until(lk, next);
  }
}

// Times should not go backwards between calls, since only the front is checked for age. A front
// later than `now` counts as age zero and is kept. Refused attempts are not recorded, so they do
// not lengthen the wait.
bool RateWindow::try_admit(Clock::time_point now) {
  while (!admitted_.empty()) {
    const auto age = now > admitted_.front() ? now - admitted_.front() : Clock::duration::zero();
    if (age < window_) break;
    admitted_.pop_front();
  }
  if (admitted_.size() < max_) {
    admitted_.push_back(now);
    return true;
  }
  return false;
}

}  // namespace rez::trigger_sources
