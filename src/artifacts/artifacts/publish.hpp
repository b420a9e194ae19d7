#pragma once
// Publishing an artifact's page to the artifacts host: PUT the page at
// <publish URL>/<project>/<publicId> with the write token, DELETE it to take
// it down. A token the host refuses, or any other failure, is a sentence;
// no answer ever carries the token.
#include <optional>
#include <string>

#include "base/result/result.hpp"
#include "control/errors/errors.hpp"

namespace rez::artifacts {

struct PublishError {
  enum class Kind : std::uint8_t { NotConfigured, TokenRejected, HostFailure };
  Kind kind = Kind::HostFailure;
  std::string sentence;
};
// 412 {"error":"not configured","hint"}; 502 "artifacts token rejected";
// 502 with the sentence.
api::Failure publish_error(const PublishError& e);

struct PublishConfig {
  std::optional<std::string> token;
  std::string url;
};
PublishConfig publish_config(const std::filesystem::path& root);

struct Uploaded {
  std::string url;
  std::int64_t version = 1;
};
Result<Uploaded, PublishError> host_publish(const PublishConfig& c, std::string_view project,
                                            std::string_view public_id, std::string_view title, std::string_view page);
Result<void, PublishError> host_unpublish(const PublishConfig& c, std::string_view project, std::string_view public_id);

}  // namespace rez::artifacts
