#include "secrets/vault/vault.hpp"

namespace rez::vault {
void open_backend() {}
}  // namespace rez::vault
