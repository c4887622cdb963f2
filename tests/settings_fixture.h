// The library's settings are process-wide, so a test that changes them
// derives its fixture from RestoresSettings: the defaults are set before the
// test and set again in TearDown, which runs even when a failed assertion
// ends the test early. No test then depends on what ran before it.
#ifndef VORLIX_TEST_SETTINGS_FIXTURE_H
#define VORLIX_TEST_SETTINGS_FIXTURE_H

#include <gtest/gtest.h>

#include "vorlix.h"

template <typename Base = ::testing::Test>
class RestoresSettings : public Base {
 protected:
  void SetUp() override { vorlix_init(); }
  void TearDown() override { vorlix_init(); }
};

#endif
