// Handlers of the definition statements on the current database's catalog: tables, views,
// indexes, triggers, functions and procedures, and the table switches (triggers, defaults,
// generated columns). The database manager checks, locks and writes; a handler orders the
// steps, fills the object from the tree and logs a failure once before passing it on.
#include "engine/local/kdblocal_eval_ddl.h"

namespace kdb {
namespace ddl {

void RegisterCatalogHandlers() {}

}  // namespace ddl
}  // namespace kdb
