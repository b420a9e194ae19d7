#pragma once
// The machine's container engine, reached through its command-line program:
// `docker` on PATH, else `podman`, used by its resolved path.
#include <optional>
#include <string>

#include "base/result/result.hpp"

namespace rez::containers {

// The resolved path of docker, else podman, on PATH; none without either.
std::optional<std::string> find_runtime();

// The Docker network the database studio reaches its databases through.
inline constexpr const char* kStudioNetwork = "rez-net";
// Makes the network when it is missing.
Status ensure_network(const std::string& program, const std::string& network);
// Connects the container to the network under the alias (already connected
// counts as done).
Status connect_network(const std::string& program, const std::string& network, const std::string& container,
                       const std::string& alias);

}  // namespace rez::containers
