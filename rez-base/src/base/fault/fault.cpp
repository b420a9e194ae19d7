/*
 * Counts failures per scope in one table shared by the whole process and passes each scope's first
 * one to a sink. caught() turns an exception into text through describe() and goes on to noted(),
 * which counts it in tally() and then decides whether to report. counted() stops after the tally.
 * One mutex guards the table and the sink pointer, but it is never held while the sink runs, since
 * a sink may itself catch a failure and come back here.
 */
#include "base/fault/fault.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace rez::fault {

namespace {

// Scopes are names written at catch sites; the table is bounded all the same.
constexpr std::size_t kMaxScopes = 4096;
constexpr std::string_view kOverflowScope = "other";

struct State {
  std::mutex mu;
  std::vector<Tally> tallies;
  Sink sink = nullptr;
};

State& state() {
  static State* s = new State();  // lives until the process ends: pool threads may still report
  return *s;
}

// Set while this thread is inside the sink. It is per thread, so a report under way on one thread
// does not silence the others.
thread_local bool t_in_sink = false;

void to_stderr(std::string_view scope, std::string_view message) {
  // A string_view need not end in a zero byte, so its length is passed as the precision.
  std::fprintf(stderr, "[rez] %.*s: %.*s\n", static_cast<int>(scope.size()), scope.data(),
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

}  // namespace

std::string describe(std::exception_ptr e) noexcept {
  if (!e) return "no failure";
  // An exception_ptr cannot be inspected directly; rethrowing it lets the handlers sort it by
  // type. A thrown int or bare text has no what() and lands in the last handler.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an unknown failure";
  }
}

// Call this only while an exception is being handled: elsewhere current_exception() is null, and
// "no failure" would still be counted.
std::string caught(std::string_view scope) noexcept { return caught(scope, std::current_exception()); }

std::string caught(std::string_view scope, std::exception_ptr e) noexcept { return noted(scope, describe(e)); }

namespace {
// Counts what under scope; true when it is the scope's first failure.
bool tally(std::string_view& scope, const std::string& what) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  Tally* t = nullptr;
  for (auto& x : s.tallies)
    if (x.scope == scope) t = &x;
  // With the table full, a new name is counted under "other", which may itself become entry 4097,
  // the last one added. scope is a reference, so the caller's report carries the changed name too.
  if (!t && s.tallies.size() >= kMaxScopes) {
    scope = kOverflowScope;
    for (auto& x : s.tallies)
      if (x.scope == scope) t = &x;
  }
  bool first = false;
  if (!t) {
    s.tallies.push_back(Tally{std::string(scope), 0, what});
    t = &s.tallies.back();
    first = true;
  }
  ++t->count;
  return first;
}
}  // namespace

void counted(std::string_view scope, std::string_view what) noexcept {
  try {
    (void)tally(scope, std::string(what));
  } catch (const std::bad_alloc&) {
    // Out of memory: this failure goes uncounted; the caller records it.
    return;
  }
}

std::string noted(std::string_view scope, std::string_view what_text) noexcept {
  std::string what(what_text);
  auto& s = state();
  bool first = false;
  Sink sink = nullptr;
  first = tally(scope, what);
  {
    // The pointer is copied under the lock and called after its release; a sink that reports a
    // failure would otherwise lock the same mutex twice.
    std::lock_guard lk(s.mu);
    sink = s.sink;
  }
  // A failure from within the sink has been counted by now but stops here, which prevents endless
  // recursion. It also used up its scope's first report.
  if (first && !t_in_sink) {
    t_in_sink = true;
    try {
      std::string message = "caught: " + what;
      if (sink)
        sink(scope, message);
      else
        to_stderr(scope, message);
    } catch (...) {
      caught("fault sink");  // counted only: the sink is what failed
    }
    // The handler above swallows whatever the sink throws, so this line is reached and later
    // reports are not blocked.
    t_in_sink = false;
  }
  return what;
}

std::vector<Tally> tallies() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return s.tallies;
}

std::uint64_t count(std::string_view scope) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  for (const auto& t : s.tallies)
    if (t.scope == scope) return t.count;
  return 0;
}

void set_sink(Sink sink) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.sink = sink;
}

void bug(const char* file, int line, const char* message) noexcept {
  try {
    noted("bug", std::string(file) + ":" + std::to_string(line) + ": " + message);
  } catch (...) {
    counted("bug", "a bug");  // out of memory for its text
  }
}

void assertion_failed(const char* condition, const char* file, int line, const char* message) noexcept {
  // Writes directly to standard error, past the tally and the sink, so the message needs neither
  // the mutex nor a working sink.
  std::fprintf(stderr, "[rez] assertion failed: %s (%s:%d): %s\n", condition, file, line, message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace rez::fault
