#include "project/project_store/cloud.hpp"

#include <atomic>

#include "base/text/percent.hpp"

namespace rez::project_store {

namespace {
std::atomic<CloudIdentitySource> g_cloud_identity{nullptr};

// One path segment: percent-encoded, and the two dot segments, which a
// client or proxy would fold away, written with their dots encoded.
std::string cloud_segment(std::string_view s) {
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  return text::percent_encode(s);
}
}  // namespace

void set_cloud_identity_source(CloudIdentitySource source) {
  g_cloud_identity.store(source, std::memory_order_release);
}

Result<std::string> cloud_identity() {
  const auto source = g_cloud_identity.load(std::memory_order_acquire);
  auto who = source ? source() : Result<std::optional<std::string>>(std::nullopt);
  if (!who) return std::unexpected(std::move(who.error()));
  if (!*who) return std::unexpected(Error{std::string(kSignInToSync)});
  return std::move(**who);
}

std::string cloud_doc_url(std::string_view base, std::string_view project, std::string_view kind,
                          std::string_view id) {
  std::string url(base);
  url += "/api/zevireru/projects/";
  url += cloud_segment(project);
  url += "/docs/";
  url += cloud_segment(kind);
  url += "/";
  url += id.empty() ? std::string("_") : cloud_segment(id);
  return url;
}

}  // namespace rez::project_store
