#pragma once

// The one-time import of the older JSON library, run by every open of the local database after the
// schema is in place.

#include "store/local_database.h"

namespace loomview::store {

// Returns at once once the import has run (the settings key migration.legacy_json).
void migrate_legacy_library(const LocalStore& store, sqlite::Database& db);

}  // namespace loomview::store
