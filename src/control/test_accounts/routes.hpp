#pragma once
// The routes of the Test accounts page: the overview, pasting, removal and
// generation of an account, the seed key and the bundle file.
#include <functional>
#include <string>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::api {
class Routes;
}

namespace rez::test_accounts {

void router(api::Routes& routes);

// What makes a generated account ({id, created, state} or a sentence): the
// database and the local services stand on higher floors, so the
// composition installs it. Until then the route answers 501.
using Generator = std::function<Result<json::Value>(const std::string& service, const std::string& name)>;
void set_generator(Generator generator);

}  // namespace rez::test_accounts
