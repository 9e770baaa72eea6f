// main() of the GoogleTest programs run under wine. A case that wine keeps
// from running says so with GTEST_SKIP() and its reason; when every case
// that ran passed and some were skipped, the program exits with 77, which
// ctest reports as skipped (SKIP_RETURN_CODE), so skips show in the summary
// instead of hiding among passes. A failure still fails the program.
#include <gtest/gtest.h>

#include <iostream>

int main(int _argc, char **_argv)
{
  ::testing::InitGoogleTest(&_argc, _argv);
  const int rc = RUN_ALL_TESTS();
  const ::testing::UnitTest &unit = *::testing::UnitTest::GetInstance();
  if (rc == 0 && unit.skipped_test_count() > 0)
  {
    std::cout << unit.skipped_test_count() << " of "
              << unit.test_to_run_count()
              << " tests skipped (the reasons are above); the others passed"
              << std::endl;
    return 77;
  }
  return rc;
}
