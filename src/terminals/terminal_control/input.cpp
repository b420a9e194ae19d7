#include "terminals/terminal_control/input.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/clock/clock.hpp"
#include "terminals/terminal_control/actions.hpp"

namespace rez::terminal_input {

namespace {

struct Claim {
  std::string writer;
  std::int64_t at_ms = 0;  // monotonic
};

// The table is small (one entry per terminal typed into) and each lock is
// held for one lookup only.
struct Claims {
  std::shared_mutex mu;
  std::map<std::string, Claim, std::less<>> by_terminal;
};

void drop_claim(const std::string& canonical_id);

Claims& claims() {
  // Written from detached session threads too. A terminal that closes takes
  // its claim with it, so the table keeps only terminals that are open.
  static Claims* c = [] {
    auto* made = new Claims;
    pty::add_close_listener(&drop_claim);
    return made;
  }();
  return *c;
}

void drop_claim(const std::string& canonical_id) {
  auto& c = claims();
  std::unique_lock lk(c.mu);
  c.by_terminal.erase(canonical_id);
}

constexpr std::int64_t kClaimWindowMs = 2000;

// Time since a claim's write, 0 when the clock reads earlier.
std::int64_t elapsed_since(const Claim& c, std::int64_t now) { return now > c.at_ms ? now - c.at_ms : 0; }

}  // namespace

WriteOutcome write_as(std::string_view id, std::string_view writer, std::string_view bytes) {
  auto w = terminal_control::write_guarded(id, writer, bytes);
  if (!w) return {Wrote::Failed, std::move(w.error())};
  return {*w ? Wrote::Written : Wrote::Busy, {}};
}

void release_writer(std::string_view id, std::string_view writer) {
  const std::string key = pty::canonical_id(id);
  auto& c = claims();
  std::unique_lock lk(c.mu);
  if (auto it = c.by_terminal.find(key); it != c.by_terminal.end() && it->second.writer == writer) c.by_terminal.erase(it);
}

bool other_writer_within(std::string_view id, std::string_view writer, std::chrono::steady_clock::duration window) {
  const std::string key = pty::canonical_id(id);
  const auto window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
  auto& c = claims();
  std::shared_lock lk(c.mu);
  auto it = c.by_terminal.find(key);
  if (it == c.by_terminal.end() || it->second.writer == writer) return false;
  return elapsed_since(it->second, clock::monotonic_ms()) < window_ms;
}

void clear(std::string_view id) {
  const std::string key = pty::canonical_id(id);
  auto& c = claims();
  std::unique_lock lk(c.mu);
  c.by_terminal.erase(key);
}

}  // namespace rez::terminal_input

namespace rez::terminal_control {

Result<bool, std::string> write_guarded(std::string_view id, std::string_view writer, std::string_view bytes) {
  using terminal_input::Claim;
  const std::string key = pty::canonical_id(id);
  {
    auto& c = terminal_input::claims();
    std::unique_lock lk(c.mu);
    const auto now = clock::monotonic_ms();
    auto [it, fresh] = c.by_terminal.try_emplace(key, Claim{std::string(writer), now});
    if (!fresh) {
      // A claim stamped after this instant cannot be measured: it holds.
      if (it->second.writer != writer && (it->second.at_ms > now || now - it->second.at_ms < terminal_input::kClaimWindowMs))
        return false;
      it->second = Claim{std::string(writer), now};
    }
  }
  if (auto w = pty::write_input(id, bytes); !w) return std::unexpected(w.error());
  return true;
}

std::optional<api::Refusal> type_as_api(const pty::TerminalInfo& t, std::string_view bytes) {
  auto w = write_guarded(t.id, "api", bytes);
  if (!w) return refusal(404, w.error());
  if (*w) return std::nullopt;
  return api::error_with(409, "someone else is typing in this terminal right now; try again in a moment",
                         json::Value(json::Object{{"code", "busy"}}));
}

}  // namespace rez::terminal_control
