#include <gtest/gtest.h>

#include <variant>

#include "sql/pool.h"

// A database result carries the error number beside the text, and asking a
// failed result for its value is refused instead of reading garbage.
TEST(DbResult, CarriesTheErrorNumberAndChecksAccess) {
  sql::DbResult<int> failed = sql::DbError{1406, "Data too long for column 'Age' at row 1", false};
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, 1406u);
  EXPECT_EQ(failed.error().text, "Data too long for column 'Age' at row 1");
  EXPECT_FALSE(failed.error().noConnection);
  EXPECT_THROW(failed.value(), std::bad_variant_access);

  sql::DbResult<int> done = 1;
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done.value(), 1);
  EXPECT_THROW(done.error(), std::bad_variant_access);
}
