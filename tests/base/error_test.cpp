#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zib {
namespace {

// A full disk must stay recognisable however many layers add what they were doing.
TEST(Error, KindAndErrnoSurviveAddedContext) {
  const Error full = Error::from_errno(ENOSPC, "take.caf");
  EXPECT_EQ(full.kind, ErrorKind::storage_full);
  const Error outer = full.within("master").within("take");
  EXPECT_EQ(outer.kind, ErrorKind::storage_full);
  EXPECT_EQ(outer.code, ENOSPC);
  EXPECT_EQ(outer.text, "take: master: " + full.text);
  EXPECT_EQ(Error::from_errno(ENOENT).kind, ErrorKind::not_found);
  EXPECT_EQ(Error::invalid("x").within("y").kind, ErrorKind::invalid_data);
}

}  // namespace
}  // namespace zib
