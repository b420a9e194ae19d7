#pragma once
// The item of a list of views, sections or widgets with the given id.
#include <string_view>
#include <vector>

namespace rez::layout {

template <class T>
T* find_id(std::vector<T>& items, std::string_view id) {
  for (T& t : items)
    if (t.id == id) return &t;
  return nullptr;
}
template <class T>
const T* find_id(const std::vector<T>& items, std::string_view id) {
  for (const T& t : items)
    if (t.id == id) return &t;
  return nullptr;
}

}  // namespace rez::layout
