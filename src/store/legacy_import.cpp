/*
 * Passes the store and the open database straight to import_legacy_library.
 */
#include "store/legacy_import.h"

#include "store/legacy_library.h"

namespace loomview::store {

void migrate_legacy_library(const LocalStore& store, sqlite::Database& db) { import_legacy_library(store, db); }

}  // namespace loomview::store
