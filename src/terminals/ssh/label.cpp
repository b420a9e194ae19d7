/*
 * Joins the parts in order, so a user alone keeps its @ and port 0 still prints :0.
 */
#include "terminals/ssh/label.hpp"

namespace rez::ssh {

std::string connection_label(const Connection& c) {
  std::string out;
  if (!c.user.empty()) out = c.user + "@";
  if (!c.host.empty()) out += c.host;
  else if (c.alias) out += *c.alias;
  if (c.port && *c.port != 22) out += ":" + std::to_string(*c.port);
  return out;
}

}  // namespace rez::ssh
