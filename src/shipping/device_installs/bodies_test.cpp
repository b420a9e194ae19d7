// The install bodies from their object and array forms (the cases are in
// testdata/bodies.txt).
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "shipping/device_installs/device_installs.hpp"

namespace rez::device_installs {
namespace {

TEST(DeviceInstallBodies, ObjectAndArrayForms) {
  testing::RecordCases cases;
  cases.add<InstallBody>("InstallBody").add<BuildInstallBody>("BuildInstallBody");
  EXPECT_GE(cases.run("src/shipping/device_installs/testdata/bodies.txt"), 6);
}

}  // namespace
}  // namespace rez::device_installs
