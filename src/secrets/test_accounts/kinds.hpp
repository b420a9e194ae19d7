#pragma once
// The two words of each listed test account: which group it is in and how
// its secret comes about. Written as JSON strings.
#include <cstdint>

#include "base/json/record_fwd.hpp"

namespace rez::test_accounts {

enum class TestAccountGroup : std::uint8_t { Generated, Seed };
enum class TestAccountHow : std::uint8_t { Os, Generate, Mirror, Identity, Paste, People };

const json::Words<TestAccountGroup>& json_words(TestAccountGroup);
const json::Words<TestAccountHow>& json_words(TestAccountHow);

}  // namespace rez::test_accounts
