// The main of every test program: GoogleTest's, with an exit status that
// tells CTest what happened. GoogleTest's own main returns 0 when cases skip,
// so CTest would list a program that tested nothing as passed.
//   0                        every case that ran passed
//   QUILLET_TEST_SKIP_STATUS every case that ran skipped: CTest lists the test
//                            as skipped where quillet_add_test marked it
//                            SKIPPABLE (its SKIP_RETURN_CODE), and as failed
//                            where nothing said it may skip
//   1                        a case failed, no case matched the filter, or
//                            some cases skipped while others ran, which no
//                            one CTest result can tell
#include <gtest/gtest.h>

#include <iostream>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (status != 0 || GTEST_FLAG_GET(list_tests)) return status;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  const int ran = unit.test_to_run_count();
  const int skipped = unit.skipped_test_count();
  if (ran == 0) {
    std::cerr << "no test case matches --gtest_filter=" << GTEST_FLAG_GET(filter) << "\n";
    return 1;
  }
  if (skipped == 0) return 0;
  if (skipped == ran) {
    std::cerr << "every case skipped (" << skipped << " of " << ran << ")\n";
    return QUILLET_TEST_SKIP_STATUS;
  }
  std::cerr
      << skipped << " of " << ran
      << " cases skipped while the others ran: give each case that may skip a CTest test of "
         "its own (quillet_add_test's SKIPPABLE_CASES), so that a skip is not listed as a pass\n";
  return 1;
}
