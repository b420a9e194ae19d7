#pragma once
// The fixed texts of every preview harness: the frame modules (the
// protocol, the story frame's runtime, the example frame's runtime), the two
// pages and the build configuration. Written byte for byte; the frame
// modules' bytes are inputs of the harness fingerprint.
#include <string_view>

namespace rez::component_harness {

std::string_view frame_protocol_ts();
std::string_view frame_runtime_tsx();
std::string_view example_runtime_tsx();
std::string_view index_html();
std::string_view example_html();
std::string_view vite_config_mjs();

}  // namespace rez::component_harness
