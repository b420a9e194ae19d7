/*
 * Tries run-time loading against the real math library, and against a library name and a function
 * name expected to be absent. A fill function pairs exported names with a table's slots, open
 * writes the resolved addresses through them, and Lazy keeps the resulting table or error for
 * later callers. The last test counts fills in a process-wide atomic, so the counting fill must
 * serve a single Lazy object.
 */
#include "service/dynlib/dynlib.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace rez::dynlib {
namespace {

struct DynlibMath {
  double (*cos)(double) = nullptr;
  double (*sqrt)(double) = nullptr;
};

// The entries point into m itself, so m has to stay alive and in place until open has written
// through them.
std::vector<Entry> dynlib_fill_math(DynlibMath& m) { return {dynlib::entry("cos", m.cos), dynlib::entry("sqrt", m.sqrt)}; }

std::atomic<int> dynlib_fills{0};
std::vector<Entry> dynlib_counted_math(DynlibMath& m) {
  ++dynlib_fills;
  return dynlib_fill_math(m);
}

TEST(Dynlib, OpensAPresentLibraryAndCallsItsFunctions) {
  Lazy<DynlibMath> math("libm.so.6", &dynlib_fill_math);
  auto api = math.get();
  ASSERT_TRUE(api.has_value()) << api.error().message;
  EXPECT_DOUBLE_EQ((*api)->cos(0.0), 1.0);
  EXPECT_DOUBLE_EQ((*api)->sqrt(81.0), 9.0);
}

TEST(Dynlib, AMissingLibraryOrNameIsAnErrorNamingIt) {
  struct Case {
    const char* soname;
    const char* name;
    const char* says;
  };
  const Case cases[] = {
      {"librez-dynlib-absent.so.0", "cos", "librez-dynlib-absent.so.0 could not be loaded: "},
      {"libm.so.6", "rez_dynlib_absent_function",
       "libm.so.6 could not be loaded: it has no rez_dynlib_absent_function"},
  };
  for (const auto& c : cases) {
    // Starts null, so the check after the failed open shows that the slot was not written.
    double (*fn)(double) = nullptr;
    const Entry e = dynlib::entry(c.name, fn);
    Status st = open(c.soname, std::span<const Entry>(&e, 1));
    ASSERT_FALSE(st.has_value()) << c.soname;
    EXPECT_TRUE(st.error().message.starts_with(c.says)) << st.error().message;
    EXPECT_EQ(fn, nullptr) << c.soname;
  }
}

TEST(Dynlib, ALazyTableOpensOnceAndKeepsItsFailure) {
  Lazy<DynlibMath> math("libm.so.6", &dynlib_counted_math);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Sized before the threads start, and each thread writes its own index, so the vector needs no
  // lock.
  std::vector<const DynlibMath*> seen(8, nullptr);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto api = math.get();
      if (api) {
        seen[i] = *api;
        if ((*api)->cos(0.0) == 1.0) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
  EXPECT_EQ(dynlib_fills.load(), 1);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);

  Lazy<DynlibMath> absent("librez-dynlib-absent.so.0", &dynlib_fill_math);
  auto first = absent.get();
  auto again = absent.get();
  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(first.error(), again.error());
}

}  // namespace
}  // namespace rez::dynlib
