// rezdev assets list | get KEY | serve PATH [--dist DIR] | pack DIR: the
// embedded user-interface set, or one packed now from DIR.
#include <cstdio>
#include <memory>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "lib/assets/assets.hpp"
#include "lib/assets/embedded.hpp"
#include "lib/assets/pack.hpp"
#include "lib/desktop/config.hpp"
#include "rezdev/rezdev.hpp"
#include "store/digest/digest.hpp"

namespace {

namespace json = rez::json;
namespace assets = rez::assets;

// Returns 0 so that a command can print and succeed in one return.
int print_assets(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  return 0;
}

// Decodes each entry in turn, so files that share a stream decode it again. A stream that fails to
// decode, or has no readable window size, shows null and does not stop the listing.
json::Value listing(const assets::Set& set) {
  json::Array out;
  for (const auto& e : set.entries) {
    const auto s = assets::stream(set, e);
    const auto decoded = assets::decode(s);
    json::Object o{{"key", e.key}, {"stored", static_cast<std::uint64_t>(e.length)}};
    o.push_back("decoded", decoded ? json::Value(static_cast<std::uint64_t>(decoded->size())) : json::Value());
    o.push_back("stream", static_cast<std::uint64_t>(e.stream));
    const auto bits = assets::window_bits(s);
    o.push_back("windowBits", bits ? json::Value(*bits) : json::Value());
    out.push_back(std::move(o));
  }
  return out;
}

// Sorts out the arguments, picks the set to work on, then runs the one command that matches both
// name and argument count. Anything else ends at the usage text.
int run_assets(const rezdev::Args& all) {
  const char* usage = "usage: rezdev assets list | get KEY | serve PATH [--dist DIR] | pack DIR";
  rezdev::Args a;
  std::string dist;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // --dist may stand anywhere. With no value after it, it stays an ordinary argument, so "list
    // --dist" has two arguments and ends at the usage text.
    if (all[i] == "--dist" && i + 1 < all.size())
      dist = all[++i];
    else
      a.push_back(all[i]);
  }
  if (a.empty()) return rezdev::fail(usage);
  // pack takes its folder through dist, so it shares the packing step below with the --dist
  // option.
  if (a[0] == "pack" && a.size() == 2 && dist.empty()) dist = a[1];

  std::unique_ptr<assets::PackedSet> packed;
  if (!dist.empty()) {
    auto p = assets::pack(dist);
    if (!p) return rezdev::fail(p.error());
    packed = std::move(*p);
  }
  // set refers into packed, which therefore has to live until the command is done.
  const assets::Set& set = packed ? packed->set() : assets::embedded();

  if (a[0] == "list" && a.size() == 1) return print_assets(listing(set));
  if (a[0] == "get" && a.size() == 2) {
    auto content = assets::lookup(set, a[1]);
    if (!content) return rezdev::fail("asset not found: " + a[1]);
    // Written by length, so binary content with zero bytes comes out whole.
    std::fwrite(content->data(), 1, content->size(), stdout);
    return 0;
  }
  if (a[0] == "serve" && a.size() == 2) {
    auto served = assets::serve(set, a[1], rez::desktop::content_security_policy());
    if (!served) {
      // The JSON goes out first for scripts to read; its 0 is ignored, and the exit status comes
      // from fail.
      print_assets(json::Object{{"status", 404}, {"error", served.error()}});
      return rezdev::fail(served.error());
    }
    json::Object o{{"status", 200}, {"contentType", served->content_type}};
    if (served->csp) o.push_back("csp", *served->csp);
    o.push_back("size", static_cast<std::uint64_t>(served->content.size()));
    o.push_back("sha256", rez::store::digest::sha256_hex(served->content));
    return print_assets(o);
  }
  if (a[0] == "pack" && a.size() == 2) {
    // Sums over files, so content shared by two files counts twice here but once in "stored". With
    // two equal 100-byte files, decoded is 200 and streams is 1.
    std::uint64_t decoded = 0;
    for (const auto& f : packed->files) decoded += f.decoded;
    json::Array scripts, pages;
    for (const auto& s : packed->scripts) scripts.push_back(s);
    for (const auto& p : packed->pages) {
      json::Array hashes;
      for (const auto& h : p.hashes) hashes.push_back(h);
      pages.push_back(json::Object{{"key", p.key}, {"hashes", std::move(hashes)}});
    }
    return print_assets(json::Object{{"entries", static_cast<std::uint64_t>(packed->files.size())},
                              {"streams", static_cast<std::uint64_t>(packed->streams)},
                              {"stored", static_cast<std::uint64_t>(packed->blob.size())},
                              {"decoded", decoded},
                              {"scripts", std::move(scripts)},
                              {"pages", std::move(pages)}});
  }
  return rezdev::fail(usage);
}

}  // namespace

static rezdev::Family assets_family("assets", "list | get KEY | serve PATH [--dist DIR] | pack DIR", &run_assets);
