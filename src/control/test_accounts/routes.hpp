#pragma once
// The routes of the Test accounts page: the overview, pasting, removal and
// generation of an account, the seed key and the bundle file.
namespace rez::api {
class Routes;
}

namespace rez::test_accounts {

void router(api::Routes& routes);

}  // namespace rez::test_accounts
