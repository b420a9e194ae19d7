#pragma once
// What every cache of store data and every entity tag compares besides its
// own inputs: whether the store lives in the shared database (whose changes
// no file shows), and the store generation.
#include <cstdint>

namespace rez::change_tracker {

// Whether the project store lives in a shared database, whose changes the
// files cannot show. The database pool sets it as it is installed or
// removed.
void set_database_pool_configured(bool on);
bool database_pool_configured();

// The store generation: one process-wide count that store-wide changes (a
// database pool installed or removed, a whole store moved or migrated)
// advance, so everything cached from the store is read again. advance gives
// the new value.
std::uint64_t store_generation();
std::uint64_t advance_store_generation();

}  // namespace rez::change_tracker
