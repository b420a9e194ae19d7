#pragma once
// Shared libraries opened at their first use rather than at exec: the
// service's first answer needs none of the HTTP client, database or
// credential-store libraries, and the loader's work for each (with the
// libraries they bring) came before main. A module that wraps such a
// library keeps a table of the functions it calls, filled here once for the
// process; a machine without the library answers an Error naming it, which
// the caller reports as its own failure.
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/result/result.hpp"

namespace rez::dynlib {

// One function of a library: its exported name and the table's slot for it.
struct Entry {
  const char* name;
  void** slot;
};

// The entry of a table's function pointer `slot`, resolved by `name`.
template <class F>
Entry entry(const char* name, F*& slot) {
  return Entry{name, reinterpret_cast<void**>(&slot)};
}

// Opens `soname` and fills every entry's slot (the handle stays open for the
// process). Fails with "<soname> could not be loaded: <why>" when the library
// or one of the names is missing; the slots are then left unfilled.
Status open(const char* soname, std::span<const Entry> entries);

// A table of a library's functions, opened at the first `get` (once, from
// any thread); every later `get` answers the same table or the same failure.
// `Api` is a struct of function pointers; `Fill` lists its entries.
template <class Api>
class Lazy {
 public:
  using Fill = std::vector<Entry> (*)(Api&);
  Lazy(const char* soname, Fill fill) : soname_(soname), fill_(fill) {}
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  Result<const Api*> get() {
    std::call_once(once_, [this] {
      Api table{};
      const std::vector<Entry> entries = fill_(table);
      if (Status opened = open(soname_, entries); !opened)
        error_ = opened.error();
      else
        api_ = table;
    });
    if (error_) return std::unexpected(*error_);
    return &api_;
  }

 private:
  const char* soname_;
  Fill fill_;
  std::once_flag once_;
  Api api_{};
  std::optional<Error> error_;
};

}  // namespace rez::dynlib
