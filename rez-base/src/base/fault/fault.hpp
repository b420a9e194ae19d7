#pragma once
// Failures caught at a boundary: where an exception must not travel further
// (a pool job, a handler, a loop body, a callback from a C library), the
// catch hands it here. Each scope's first failure is reported to the sink
// (the service log in kivd, standard error elsewhere); every failure is
// counted, and the counts can be read back.
//
//   try { job(); } catch (...) { fault::caught("blocking pool"); }
//
// REZ_ASSERT is for the program's own mistakes only (a broken invariant,
// a table that cannot be built); input of any kind is answered with a
// value, never asserted.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace rez::fault {

// What an exception says: its what() text, else "an unknown failure".
std::string describe(std::exception_ptr e) noexcept;

// Inside a catch block: counts the exception in flight under scope and, the
// first time the scope sees a failure, reports it. Returns describe() of it.
std::string caught(std::string_view scope) noexcept;
// The same for an exception carried as a value (a task's completion).
std::string caught(std::string_view scope, std::exception_ptr e) noexcept;
// The same for a failure that is not an exception (work that ended without
// its answer); returns what.
std::string noted(std::string_view scope, std::string_view what) noexcept;

// Counts a failure under scope without reporting it: for a caller that
// records every failure itself (a panic row of the service log).
void counted(std::string_view scope, std::string_view what) noexcept;

// A completion handler for tasks that nobody awaits: a failure the task
// ends with goes through caught(scope) instead of being dropped.
struct Report {
  std::string_view scope;  // a literal or otherwise lasting text
  template <class... Rest>
  void operator()(std::exception_ptr e, Rest&&...) const noexcept {
    if (e) caught(scope, e);
  }
};
inline Report report(std::string_view scope) { return Report{scope}; }

struct Tally {
  std::string scope;
  std::uint64_t count = 0;
  std::string first;  // describe() of the first failure
};
// Every scope that has caught a failure, in the order first seen.
std::vector<Tally> tallies();
std::uint64_t count(std::string_view scope);

// Where each scope's first failure goes. Set once by the service log; none:
// a line on standard error. A failure inside the sink is only counted.
using Sink = void (*)(std::string_view scope, std::string_view message);
void set_sink(Sink sink);

[[noreturn]] void assertion_failed(const char* condition, const char* file, int line, const char* message) noexcept;

// A mistake of the program that the process lives through (the caller
// answers the case anyway): counted under "bug", and the first one is
// reported as "<file>:<line>: <message>".
void bug(const char* file, int line, const char* message) noexcept;

}  // namespace rez::fault

// A broken invariant of the program: a message on standard error, then abort.
#define REZ_ASSERT(cond, message)                                                    \
  do {                                                                               \
    if (!(cond)) [[unlikely]]                                                        \
      ::rez::fault::assertion_failed(#cond, __FILE__, __LINE__, (message));          \
  } while (false)

// A mistake of the program the caller can go on after: a debug build stops
// as REZ_ASSERT does; a release build counts and reports it (fault::bug).
#ifdef NDEBUG
#define REZ_BUG(message) ::rez::fault::bug(__FILE__, __LINE__, (message))
#else
#define REZ_BUG(message) ::rez::fault::assertion_failed("a bug", __FILE__, __LINE__, (message))
#endif
