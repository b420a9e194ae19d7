#pragma once
// The machine's Postgres connection pool, as the project accessors ask for
// it. No pool is ever configured in this build: the accessors take the
// folder roads. The database statements come with the pool.
namespace rez::db {

// True when the process-wide Postgres pool is set.
bool pool_present();

}  // namespace rez::db
