#include "service/dynlib/dynlib.hpp"

#include <dlfcn.h>

#include <string>

namespace rez::dynlib {

Status open(const char* soname, std::span<const Entry> entries) {
  const std::string what = std::string(soname) + " could not be loaded: ";
  // Local binding: the library's names do not join the program's, so a
  // second copy another library brought along stays apart.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail(what + (why ? why : "not found"));
  }
  std::vector<void*> found(entries.size(), nullptr);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ::dlerror();
    found[i] = ::dlsym(handle, entries[i].name);
    if (!found[i]) {
      ::dlclose(handle);
      return fail(what + "it has no " + entries[i].name);
    }
  }
  for (std::size_t i = 0; i < entries.size(); ++i) *entries[i].slot = found[i];
  return {};
}

}  // namespace rez::dynlib
