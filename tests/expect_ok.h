// ASSERT_OK / EXPECT_OK for util::Error and util::Result: on failure the
// message of the error is printed.
#pragma once

#include <gtest/gtest.h>

#include "util/error.h"
#include "util/result.h"

namespace quelba_testing {

inline const util::Error& ErrorOf(const util::Error& e) { return e; }
template <class T>
const util::Error& ErrorOf(const util::Result<T>& r) {
  return r.error();
}

template <class T>
::testing::AssertionResult IsOk(const T& v) {
  if (v.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ErrorOf(v).Message();
}

}  // namespace quelba_testing

#define ASSERT_OK(expr) ASSERT_TRUE(::quelba_testing::IsOk(expr))
#define EXPECT_OK(expr) EXPECT_TRUE(::quelba_testing::IsOk(expr))
