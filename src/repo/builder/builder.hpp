#pragma once
// The hosted builder as the signed-in person: its base address and one
// request (method, path under the base, JSON body) with the person's JWT as
// the bearer, its envelope {success, data, error {message}} unwrapped.
// Blocks the calling thread: run it on the blocking pool. The JWT is never
// logged; plain http is refused unless the builder is on this machine.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::builder {

inline constexpr std::string_view kBuiltinBuilderUrl = "https://builder.mossgate.dev";

// Who is signed in to the cloud here: a fresh JWT, none when nobody is, or
// the sign-in's own failure. The machine's sign-in (terminals/cloud_auth)
// gives it: filled by app/control_plane. Unset, nobody is signed in.
using IdentitySource = Result<std::optional<std::string>> (*)();
void set_identity_source(IdentitySource source);

// Whether someone is signed in to the cloud here (the identity source gives
// a JWT); false without a source or when it fails.
bool signed_in();
// The identity source's answer: a fresh JWT, none when nobody is signed in
// (or there is no source), or the sign-in's own failure.
Result<std::optional<std::string>> identity();

// REZ_BUILDER_URL (trailing "/" removed) when set, else the built-in address.
std::string base_url();

struct Answer {
  long status = 0;
  json::Value body;
};

// The hosted service's envelope: a body that is an object with a boolean
// `success` becomes `data` (null when absent) on 2xx, {"error": message}
// from "/error/message" otherwise; every other body is unchanged.
json::Value unwrap_envelope(long status, json::Value body);

// The error text of a request made while nobody is signed in.
inline constexpr std::string_view kSignedOut = "nobody is signed in to the cloud";
// The start of the error text of a builder that could not be reached.
inline constexpr std::string_view kUnreachable = "could not reach the builder";

// The whole time a request may take unless its caller says otherwise.
inline constexpr std::chrono::seconds kRequestLimit{60};

// One request; the error text: "bad HTTP method '<m>'", the sign-in's own
// text, "nobody is signed in to the cloud", or "could not reach the
// builder: <why>".
Result<Answer> request(std::string_view method, std::string_view path,
                                    const std::optional<json::Value>& body,
                                    std::chrono::seconds limit = kRequestLimit);

// The same with a JWT the caller already holds (as `who`).
Result<Answer> request_as(std::string_view who, std::string_view method, std::string_view path,
                          const std::optional<json::Value>& body, std::chrono::seconds limit = kRequestLimit);

// The string at a JSON pointer ("/a/b"), else none.
const json::Value* at_pointer(const json::Value& v, std::string_view pointer);

}  // namespace rez::builder
