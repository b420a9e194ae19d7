#include "service/keychain/request.hpp"

namespace rez::keychain {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

using Answer = Result<std::optional<std::string>, KeychainError>;

// The calls of a keychain, whichever one runs them.
template <class K>
Answer run_on(K& k, const Request& r) {
  return std::visit(Overloaded{
                        [&](const GetRequest& g) -> Answer {
                          return g.fresh ? k.get_fresh(g.key.service, g.key.account)
                                         : k.get(g.key.service, g.key.account);
                        },
                        [&](const SetRequest& s) -> Answer {
                          if (auto done = k.set(s.key.service, s.key.account, s.secret); !done)
                            return std::unexpected(done.error());
                          return std::nullopt;
                        },
                        [&](const RemoveRequest& d) -> Answer {
                          if (auto done = k.remove(d.key.service, d.key.account); !done)
                            return std::unexpected(done.error());
                          return std::nullopt;
                        },
                        [&](const ProbeRequest&) -> Answer {
                          return std::optional<std::string>(k.is_answering() ? "yes" : "no");
                        },
                    },
                    r);
}

// The process-wide keychain's free functions, in the member form run_on calls.
struct Global {
  Answer get(std::string_view s, std::string_view a) { return keychain::get(s, a); }
  Answer get_fresh(std::string_view s, std::string_view a) { return keychain::get_fresh(s, a); }
  Result<void, KeychainError> set(std::string_view s, std::string_view a, std::string_view v) {
    return keychain::set(s, a, v);
  }
  Result<void, KeychainError> remove(std::string_view s, std::string_view a) { return keychain::remove(s, a); }
  bool is_answering() { return keychain::is_answering(); }
};

}  // namespace

std::optional<std::pair<std::string, std::string>> request_key(const Request& r) {
  return std::visit(Overloaded{
                        [](const ProbeRequest&) -> std::optional<std::pair<std::string, std::string>> {
                          return std::nullopt;
                        },
                        [](const auto& named) -> std::optional<std::pair<std::string, std::string>> {
                          return std::pair{named.key.service, named.key.account};
                        },
                    },
                    r);
}

Answer run(Keychain& keychain, const Request& r) { return run_on(keychain, r); }

Answer run(const Request& r) {
  Global g;
  return run_on(g, r);
}

}  // namespace rez::keychain
