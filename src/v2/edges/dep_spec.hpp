#pragma once
// The short notation of a dependency's type and lag: "SS+2d", "FF-1d", "SF";
// finish-to-start with no lag is the empty text.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::dep_spec {

struct Spec {
  std::string type = "FS";  // FS, SS, FF or SF
  std::int64_t lag = 0;     // whole days
  bool operator==(const Spec&) const = default;
};

std::string render(std::string_view type, std::int64_t lag);
// Letters of the type in any case; a sign, spaces and a final `d` of the
// lag are optional. The sentence names the whole trimmed input.
Result<Spec, std::string> parse(std::string_view text);

}  // namespace rez::dep_spec
