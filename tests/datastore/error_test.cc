/*
 * Checks the debug text of DatastoreError by building one error per table row and comparing
 * debug() with the exact string expected.
 */
#include "datastore/error.h"

#include <gtest/gtest.h>

namespace qx::datastore {
namespace {

TEST(DatastoreErrorTest, DebugFormsQuoteAndEscapeTexts) {
  struct Case {
    DatastoreError error;
    const char* debug;
  };
  const Case cases[] = {
      {DatastoreError::no_such_event("b", 17), R"(NoSuchEvent("b", 17))"},
      {DatastoreError::mpsc_error(), "MpscError"},
      {DatastoreError::no_such_bucket("x"), R"(NoSuchBucket("x"))"},
      {DatastoreError::bucket_already_exists("a\"b\\c"), R"(BucketAlreadyExists("a\"b\\c"))"},
      {DatastoreError::no_such_key("k\t\r\n"), R"(NoSuchKey("k\t\r\n"))"},
      {DatastoreError::internal(std::string("a\x01z", 3)), R"(InternalError("a\u{1}z"))"},
      {DatastoreError::commit_failure("full"), R"(InternalError("full"))"},
      {DatastoreError::corrupt_event("é"), "CorruptEvent(\"é\")"},
      {DatastoreError::uninitialized("u"), R"(Uninitialized("u"))"},
      {DatastoreError::old_db_version("o"), R"(OldDbVersion("o"))"},
  };
  for (const Case& k : cases) EXPECT_EQ(k.error.debug(), k.debug);
}

}  // namespace
}  // namespace qx::datastore
