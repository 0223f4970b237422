// datastore/internal/ holds what only the store library (and its own tests and benchmarks)
// uses: its SQLite wrapper (internal/sqlite/), operations on a raw connection, the worker and
// its link. Other libraries build on the public headers of datastore/; this guard turns an
// include from elsewhere into an error.
#pragma once

#ifndef QX_DATASTORE_INTERNAL
#error "datastore/internal/ is private to the store library; include the datastore/ headers"
#endif
