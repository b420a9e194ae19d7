// rezdev keys [FILE]: loads the device key file (default: the service's
// place), making it when missing, and shows the names derived from it.
#include <cstdio>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "sync/bundle/signature.hpp"
#include "sync/device_key/device_key.hpp"

namespace {

namespace json = rez::json;
namespace keys = rez::keys;

int run_keys(const rezdev::Args& a) {
  if (a.size() > 1) return rezdev::fail("usage: rezdev keys [FILE]");
  const auto path = a.empty() ? rez::device_key::default_path() : std::filesystem::path(a[0]);
  auto key = rez::device_key::load_or_make_file(path);
  if (!key) return rezdev::fail(key.error().message);
  json::Object o;
  o.push_back("device", keys::device_id(key->public_key));
  o.push_back("public_key", keys::public_text(key->public_key));
  o.push_back("fingerprint", rez::bundle::key_fingerprint(key->public_key));
  std::printf("%s\n", json::write(json::Value(std::move(o))).c_str());
  return 0;
}

}  // namespace

static rezdev::Family keys_family("keys", "[FILE]", &run_keys);
