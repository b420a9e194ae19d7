#pragma once
// Who is asking, as the agent daemon is told (`caller`), and the argument
// object an acting route starts from. The daemon decides every right from
// `caller` alone and never sees the request's credentials or headers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/gate/gate.hpp"
#include "net/http/http.hpp"

namespace rez::orchestrations {

// prefix ":" and the identifier reduced to its ASCII letters, digits, '.',
// '-' and '_', cut to 60 characters ("x" when nothing is left).
std::string caller_tag(std::string_view prefix, std::string_view identifier);

// The caller description, by the credential the gate verified:
//  - an agent grant: {"kind":"agent","name":<its agent>,"verified":true,
//    "projects": "*" or the stored grant's ids ([] when it is gone)};
//  - a remote grant or a signed-in account: "grant:"/"account:" tags,
//    verified, no projects;
//  - the machine token: the `x-rez-agent` form ({"kind":"agent","name":
//    <trimmed header>,"verified":false}) when the header names an agent,
//    else {"kind":"owner"};
//  - the terminal credential (and no recorded seat): the `x-rez-agent`
//    form, else {"kind":"agent","name":caller_tag("terminal",
//    x-rez-terminal),"verified":false}: never the owner.
json::Value caller_json(const std::optional<gate::Seat>& seat, const http::Headers& headers);

// The request body read leniently: absent, not declared as JSON, or not
// JSON at all is none.
std::optional<json::Value> optional_body(const http::Request& req);

// The argument object: none or null gives {}, an object stays as it is,
// any other JSON value is the 400 answer "the body must be a JSON object";
// then `caller` is set (appended, or in place of the client's own).
Result<json::Object, http::Response> with_caller(std::optional<json::Value> body, const std::optional<gate::Seat>& seat,
                                                 const http::Headers& headers);

// A create or import without a `budgetMode` (or with null) gets the
// workspace's ("quality" or "economy"); nothing when the workspace cannot
// be loaded.
void default_budget_mode(const std::filesystem::path& root, json::Object& args);

}  // namespace rez::orchestrations
