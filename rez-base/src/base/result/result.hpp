#pragma once
// Errors are values: every fallible operation returns Result<T, E>.
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace rez {

// The plain error of operations that have no error type of their own:
// a sentence for the person, ready to be shown as it is.
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

// Another result's failure as an Error: a text becomes its message.
inline Error to_error(Error e) { return e; }
inline Error to_error(std::string text) { return Error{std::move(text)}; }

// A result must be looked at: dropping one drops its failure unseen, so the
// build refuses a call whose result is thrown away (cast to void to mean it).
template <class T, class E = Error>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  Result(const std::expected<T, E>& e) : std::expected<T, E>(e) {}
  Result(std::expected<T, E>&& e) : std::expected<T, E>(std::move(e)) {}
  // A failure of an error type this one is made from, as a text makes an
  // Error: `return std::unexpected(text);` from a function of Result<T>.
  // (The standard's constructor is explicit there, and only g++ took it.)
  template <class G>
    requires(!std::is_convertible_v<G, E> && std::is_constructible_v<E, G>)
  Result(std::unexpected<G>&& u) : std::expected<T, E>(std::unexpect, std::move(u.error())) {}
  template <class G>
    requires(!std::is_convertible_v<const G&, E> && std::is_constructible_v<E, const G&>)
  Result(const std::unexpected<G>& u) : std::expected<T, E>(std::unexpect, u.error()) {}

  // A failure with an equal error. (Through this derived type the
  // standard's own comparisons are ambiguous under clang.)
  friend bool operator==(const Result& r, const std::unexpected<E>& u) {
    return !r.has_value() && r.error() == u.error();
  }
};

// Result<void> for operations that only succeed or fail.
using Status = Result<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

template <class E>
std::unexpected<std::decay_t<E>> fail_with(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

}  // namespace rez
