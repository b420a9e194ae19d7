#pragma once
// The smoke probe of a release: one GET of the released app's public URL.
// A host that resolves to this machine or a private network is refused
// before any request, and the request connects to the very address the
// guard passed; no redirect is followed, 30 s at most.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result/result.hpp"
#include "net/net_guard/net_guard.hpp"

namespace rez::releases {

// The address check of host and port (net_guard::resolve_public unless a
// test hands its own).
using AddressGuard = std::function<Result<net_guard::Checked>(const std::string& host, std::uint16_t port)>;

// None: the app answered 2xx. Else the sentence why the release is not
// verified. Blocking.
std::optional<std::string> release_smoke(const std::string& url, const AddressGuard& guard = {});

}  // namespace rez::releases
