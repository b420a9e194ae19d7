#pragma once
// The short name of an SSH connection wherever the person sees one: its
// live state, and the title of a terminal opened on it ("ssh " and the
// label). [user@]host[:port], the host falling back to the configuration
// alias, port 22 left out.
#include <cstdint>
#include <optional>
#include <string>

namespace rez::ssh {

// The members of a connection the label reads.
struct Connection {
  std::string host;                  // may be empty
  std::optional<std::string> alias;  // a Host alias of the user's ssh configuration
  std::string user;                  // may be empty
  std::optional<std::uint16_t> port;
};

std::string connection_label(const Connection& c);

}  // namespace rez::ssh
