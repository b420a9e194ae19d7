#pragma once
// Pull requests of one GitHub repository: the authenticated request about
// the repository, a pull object read into the host-neutral record, and a
// failed answer read into the sentence that says what the person must do.
// The operations built on them (list, open, compare, read) pass the short
// description of what they were doing as the context of their errors.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "repo/hosting/pull.hpp"

namespace rez::pulls_github {

struct Client {
  std::string owner;
  std::string name;
  std::string token;
  std::string base;  // github::api_base() when made
};
Client client_new(std::string owner, std::string name, std::string token);

struct Answer {
  std::uint16_t status = 0;
  json::Value body;  // null when not JSON
};
// `path` begins with "/" and is relative to the repository ("/pulls",
// "/branches/<name>"); it is sent unchanged after the encoded owner and
// name. `body` null sends none. No status is judged here; a transport
// failure is HostUnavailable "could not reach GitHub: …".
Result<Answer, hosting::Fault> request(const Client& c, std::string_view method, std::string_view path,
                                          const json::Value* body = nullptr);
hosting::Pull parse_pull(const Client& c, const json::Value& pull);
// The failure for a status the calling operation does not accept.
hosting::Fault answer_error(const Client& c, std::uint16_t status, const json::Value& body,
                               std::string_view context);

}  // namespace rez::pulls_github
