#pragma once
// The two small steps every cloud read and write of a project takes before
// it sends anything: the signed-in person (nobody signed in is refused with
// its own sentence), and the address of one document on the hosted
// platform.
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::project_store {

// Who is signed in to the cloud here: a fresh JWT, none when nobody is, or
// the sign-in's own failure. The machine's sign-in (terminals/cloud_auth)
// gives it: filled by app/control_plane. Unset, nobody is signed in.
using CloudIdentitySource = Result<std::optional<std::string>> (*)();
void set_cloud_identity_source(CloudIdentitySource source);

inline constexpr std::string_view kSignInToSync = "sign in to sync this project to the cloud";

// The signed-in identity; the sign-in's failure unchanged; nobody signed
// in is kSignInToSync.
Result<std::string> cloud_identity();

// base + "/api/zevireru/projects/" + project + "/docs/" + kind + "/" + id,
// an empty id written "_" (the kind's single document). The base is used
// as given (a trailing "/" doubles); the project, kind and id are each
// percent-encoded as one path segment, so no text from outside ("..", "/",
// "?", "#") can move the address to another document or route.
std::string cloud_doc_url(std::string_view base, std::string_view project, std::string_view kind,
                          std::string_view id);

}  // namespace rez::project_store
