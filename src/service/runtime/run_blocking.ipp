#pragma once
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>

namespace rez::runtime {

namespace detail {
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
};
template <>
struct Outcome<void> {
  std::exception_ptr error;
};
}  // namespace detail

template <class F>
auto run_blocking(F f) -> boost::asio::awaitable<decltype(f())> {
  using T = decltype(f());
  auto ex = co_await boost::asio::this_coro::executor;
  auto out = std::make_shared<detail::Outcome<T>>();
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&](auto handler) {
        using H = decltype(handler);
        auto h = std::make_shared<std::optional<H>>(std::move(handler));
        global().pool().post([f = std::move(f), out, h, ex]() mutable {
          try {
            if constexpr (std::is_void_v<T>) {
              f();
            } else {
              out->value.emplace(f());
            }
          } catch (...) {
            out->error = std::current_exception();
          }
          boost::asio::post(ex, [h]() mutable { std::move (**h)(); });
        });
      },
      boost::asio::use_awaitable);
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*out->value);
}

}  // namespace rez::runtime
