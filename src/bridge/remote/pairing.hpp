#pragma once
// Pairing with another host: its public hello asked first, with no
// credential, and the host stored only when the answer is from the host
// the code names.
#include <string>
#include <string_view>
#include <variant>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "bridge/remote/bodies.hpp"
#include "bridge/remote/settings.hpp"

namespace rez::remote {

// The hello object, NoHost (JSON, but no text hostId), or a failure sentence.
struct NoHost {};
using Hello = std::variant<json::Value, NoHost, std::string>;
Hello probe_hello(std::string_view url);

// The host a body names, stored; the failure's sentence (every one a 400).
Result<KnownHost> pair_host(const HostBody& body);

}  // namespace rez::remote
