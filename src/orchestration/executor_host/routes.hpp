#pragma once
// The executor host's routes: the node-complete report and the workflow
// routes relayed to the hosted builder.
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::api {
class Routes;
}
namespace rez::http {
struct Response;
}

namespace rez::executor_host {

void router(api::Routes& routes);

// A workflow command's type: the string at "/command/type" when that
// member exists (a non-string there is no type), else the body's string
// "type"; empty when none.
std::string command_type(const json::Value& body);
// Every command but "pause", "cancel" and "block" makes the calling agent
// the workflow's owner.
bool command_notes_owner(const json::Value& body);
// A path segment for the builder: ASCII letters, digits, "-", ".", "_" and
// "~" kept, every other byte "%" and two upper-case hexadecimal digits.
std::string encode_segment(std::string_view s);

struct BuilderAnswer;
// The builder's answer relayed: a transport failure is 502 {"error": its
// text}; an upstream status outside 100 to 999 becomes 502; the upstream
// body is passed on unchanged.
http::Response proxy_answer(const Result<BuilderAnswer>& r);

}  // namespace rez::executor_host
