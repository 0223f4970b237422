// Bucket operations on a store's connection and its bucket cache. Every bucket question is
// answered from the cache; the database is read only when the cache is (re)built. None of these
// begins or ends a transaction. Run on the store worker's thread.
#pragma once

#include <string_view>

#include "datastore/error.h"
#include "datastore/internal/access.h"
#include "datastore/internal/sqlite/connection.h"
#include "datastore/internal/store_instance.h"
#include "datastore/request.h"
#include "models/bucket.h"
#include "models/event.h"

namespace qx::datastore {

// The cached bucket, borrowed (valid until the cache changes), or nullptr.
const models::Bucket* find_bucket(const StoreInstance& instance, std::string_view bucket_id);
// A copy of the cached bucket, or NoSuchBucket.
StoreResult<models::Bucket> get_bucket(const StoreInstance& instance, std::string_view bucket_id);
// A copy of the whole cache.
BucketMap all_buckets(const StoreInstance& instance);

// Inserts the bucket row (created defaults to now), caches the bucket without its events, then
// stores the events it carries. BucketAlreadyExists when the id is taken.
StoreResult<void> create_bucket(StoreInstance& instance, sqlite::Connection& connection,
                                models::Bucket bucket);
// Deletes the bucket's events, then its row, then its cache entry. NoSuchBucket.
StoreResult<void> delete_bucket(StoreInstance& instance, sqlite::Connection& connection,
                                std::string_view bucket_id);

// Rebuilds the cache and the signature from the database; both unchanged on error.
StoreResult<void> get_stored_buckets(StoreInstance& instance, sqlite::Connection& connection);
StoreResult<BucketSignature> bucket_signature(sqlite::Connection& connection);

// Widens the cached bounds of `bucket_id` to cover `event` (strictly earlier start, strictly
// later end).
void update_bucket_bounds(StoreInstance& instance, std::string_view bucket_id,
                          const models::Event& event);

}  // namespace qx::datastore
