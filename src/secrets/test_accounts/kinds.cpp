/*
 * Gives the group and the way of making an account their JSON spellings, one table for each enum.
 * The JSON code picks a table by overload on the enum type, so the unnamed parameter's value is
 * not used.
 */
#include "secrets/test_accounts/kinds.hpp"

#include "base/json/record.hpp"

namespace rez::test_accounts {

const json::Words<TestAccountGroup>& json_words(TestAccountGroup) {
  // A function-local static is built once, on first use, so the returned reference stays valid for
  // later callers.
  static const json::Words<TestAccountGroup> w{{"generated", TestAccountGroup::Generated},
                                               {"seed", TestAccountGroup::Seed}};
  return w;
}

const json::Words<TestAccountHow>& json_words(TestAccountHow) {
  static const json::Words<TestAccountHow> w{{"os", TestAccountHow::Os},
                                             {"generate", TestAccountHow::Generate},
                                             {"mirror", TestAccountHow::Mirror},
                                             {"identity", TestAccountHow::Identity},
                                             {"paste", TestAccountHow::Paste},
                                             {"people", TestAccountHow::People}};
  return w;
}

}  // namespace rez::test_accounts
