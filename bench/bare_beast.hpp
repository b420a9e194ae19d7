// The benchmarks' bare Beast server: every request answered with the same
// body, keep-alive, each connection on a strand of its own without Nagle's
// delay. With Copy the body is copied into each answer (as a handler that
// hands over its text would), else written from where it lies.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace rez::bench {

template <bool Copy>
boost::asio::awaitable<void> bare_session(boost::asio::ip::tcp::socket s, std::shared_ptr<const std::string> body) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  using Body = std::conditional_t<Copy, bhttp::string_body, bhttp::span_body<const char>>;
  boost::beast::flat_buffer buf;
  boost::system::error_code ec;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    co_await bhttp::async_read(s, buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    bhttp::response<Body> res(bhttp::status::ok, req.version());
    res.set(bhttp::field::content_type, "application/json");
    if constexpr (Copy)
      res.body() = *body;
    else
      res.body() = {body->data(), body->size()};
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    co_await bhttp::async_write(s, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !req.keep_alive()) break;
  }
}

// Serves `body` on every connection the acceptor takes, until the
// io_context stops.
template <bool Copy>
void serve_bare(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor,
                std::shared_ptr<const std::string> body) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::co_spawn(
      io,
      [&io, &acceptor, body = std::move(body)]() -> asio::awaitable<void> {
        for (;;) {
          tcp::socket s(asio::make_strand(io));
          co_await acceptor.async_accept(s, asio::use_awaitable);
          s.set_option(tcp::no_delay(true));
          asio::co_spawn(s.get_executor(), bare_session<Copy>(std::move(s), body), asio::detached);
        }
      },
      asio::detached);
}

}  // namespace rez::bench
