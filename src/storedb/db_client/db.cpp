/*
 * Answers the pool-presence check with a constant false, consulting no connection state.
 */
#include "storedb/db_client/db.hpp"

namespace rez::db {

bool pool_present() { return false; }

}  // namespace rez::db
