#include "bridge/remote/bodies.hpp"

#include "base/json/record.hpp"

namespace rez::remote {

const json::Record<GrantBody>& GrantBody::json_record() {
  static const auto r = json::record<GrantBody>("GrantBody", json::field("name", &GrantBody::name),
                                                json::field("urls", &GrantBody::urls));
  return r;
}

const json::Record<HostBody>& HostBody::json_record() {
  static const auto r = json::record<HostBody>("HostBody", json::field("code", &HostBody::code),
                                               json::field("url", &HostBody::url), json::field("name", &HostBody::name),
                                               json::field("auth", &HostBody::auth));
  return r;
}

const json::Record<HostPatch>& HostPatch::json_record() {
  static const auto r = json::record<HostPatch>("HostPatch", json::field("name", &HostPatch::name),
                                                json::field("url", &HostPatch::url));
  return r;
}

const json::Record<SignQuery>& SignQuery::json_record() {
  static const auto r = json::record<SignQuery>("SignQuery", json::field("path", &SignQuery::path),
                                                json::field("exp", &SignQuery::exp));
  return r;
}

}  // namespace rez::remote

REZ_JSON_RECORD(rez::remote::GrantBody);
REZ_JSON_RECORD(rez::remote::HostBody);
REZ_JSON_RECORD(rez::remote::HostPatch);
REZ_QUERY_RECORD(rez::remote::SignQuery);
