#pragma once
// The string filter in front of the emulator: the body of one
// escape-sequence string (DCS, SOS, OSC, PM, APC) reaches the emulator only
// up to 65,536 bytes. Its state carries over from one chunk to the next.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rez::grid {

inline constexpr std::size_t kStringBodyMax = 65536;

// Returns the filtered bytes, or nullopt when nothing was removed (the input
// then goes on unchanged, without a copy).
std::optional<std::string> filter_strings(std::string_view bytes, std::uint64_t& body_len, bool& in_string,
                                          bool& after_escape);

}  // namespace rez::grid
