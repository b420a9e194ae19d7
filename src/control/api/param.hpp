#pragma once
// A path parameter as a handler's input, light enough for the headers that
// declare handlers:
//   http::Response get_tab(api::Context& cx, const api::Param<"tab">& tab);
// The adapter gives it the segment the router decoded (tab.value), or
// answers 400 "missing path parameter `tab`" when the call has none.
#include <cstddef>
#include <string>
#include <string_view>

namespace rez::api {

// The name of a path parameter as a template argument.
template <std::size_t N>
struct ParamName {
  char text[N]{};
  constexpr ParamName(const char (&name)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
};

template <ParamName Name>
struct Param {
  static constexpr std::string_view kParam{Name.text, sizeof(Name.text) - 1};
  std::string value;
};

}  // namespace rez::api
