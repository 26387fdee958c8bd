#include "store/legacy_import.h"

namespace loomview::store {

// Nothing to import yet, and no completion mark: a database made now must still import an older
// library once the importer exists.
void migrate_legacy_library(const LocalStore&, sqlite::Database&) {}

}  // namespace loomview::store
