// rezdev keychain get|set|delete SERVICE ACCOUNT: the system keychain as
// the service sees it. set reads the secret from standard input (one
// trailing line feed is dropped).
#include <cstdio>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "service/keychain/keychain.hpp"
#include "rezdev/rezdev.hpp"

namespace {

int run_keychain(const rezdev::Args& args) {
  if (args.size() != 3 || (args[0] != "get" && args[0] != "set" && args[0] != "delete"))
    return rezdev::fail("usage: rezdev keychain get|set|delete SERVICE ACCOUNT");
  const std::string& service = args[1];
  const std::string& account = args[2];
  rez::json::Object out;
  if (args[0] == "get") {
    auto r = rez::keychain::get(service, account);
    if (!r) return rezdev::fail(rez::keychain::error_text(r.error()));
    out.push_back("found", r->has_value());
    out.push_back("secret", r->has_value() ? rez::json::Value(**r) : rez::json::Value());
  } else if (args[0] == "set") {
    std::string secret = rezdev::read_stdin();
    if (!secret.empty() && secret.back() == '\n') secret.pop_back();
    auto r = rez::keychain::set(service, account, secret);
    if (!r) return rezdev::fail(rez::keychain::error_text(r.error()));
    out.push_back("stored", true);
  } else {
    auto r = rez::keychain::remove(service, account);
    if (!r) return rezdev::fail(rez::keychain::error_text(r.error()));
    out.push_back("deleted", true);
  }
  std::printf("%s\n", rez::json::write_pretty(rez::json::Value(std::move(out))).c_str());
  return 0;
}

const rezdev::Family family_keychain("keychain", "get|set|delete SERVICE ACCOUNT", &run_keychain);

}  // namespace
