#include <gtest/gtest.h>

#include <optional>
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

// A status without a value reads the same way: ok() is success, the error of
// a success is refused, and the database's keeps its error number.
TEST(DbResult, StatusesReadAsSuccessOrTheirError) {
  sql::DbStatus done;
  EXPECT_TRUE(done.ok());
  EXPECT_THROW((void)done.error(), std::bad_optional_access);

  sql::DbStatus refused = sql::DbError{1213, "Deadlock found when trying to get lock", false};
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 1213u);

  Status plain = Error{"listen: Address already in use"};
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().text, "listen: Address already in use");
}
