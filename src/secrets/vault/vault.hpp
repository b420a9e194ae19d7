#pragma once
// The secrets vault. Only its start-up step exists yet.
namespace rez::vault {
// Opens the vault back end once (nothing to open yet).
void open_backend();
}  // namespace rez::vault
