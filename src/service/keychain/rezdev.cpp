// rezdev keychain get|set|delete SERVICE ACCOUNT: the system keychain as
// the service sees it. set reads the secret from standard input (one
// trailing line feed is dropped).
#include <cstdio>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "service/keychain/request.hpp"
#include "rezdev/rezdev.hpp"

namespace {

int run_keychain(const rezdev::Args& args) {
  if (args.size() != 3 || (args[0] != "get" && args[0] != "set" && args[0] != "delete"))
    return rezdev::fail("usage: rezdev keychain get|set|delete SERVICE ACCOUNT");
  const rez::keychain::EntryKey key{args[1], args[2]};
  rez::keychain::Request request = rez::keychain::RemoveRequest{key};
  if (args[0] == "get") {
    request = rez::keychain::GetRequest{key};
  } else if (args[0] == "set") {
    std::string secret = rezdev::read_stdin();
    if (!secret.empty() && secret.back() == '\n') secret.pop_back();
    request = rez::keychain::SetRequest{key, std::move(secret)};
  }
  auto r = rez::keychain::run(request);
  if (!r) return rezdev::fail(rez::keychain::error_text(r.error()));
  rez::json::Object out;
  if (args[0] == "get") {
    out.push_back("found", r->has_value());
    out.push_back("secret", r->has_value() ? rez::json::Value(**r) : rez::json::Value());
  } else {
    out.push_back(args[0] == "set" ? "stored" : "deleted", true);
  }
  std::printf("%s\n", rez::json::write_pretty(rez::json::Value(std::move(out))).c_str());
  return 0;
}

const rezdev::Family family_keychain("keychain", "get|set|delete SERVICE ACCOUNT", &run_keychain);

}  // namespace
