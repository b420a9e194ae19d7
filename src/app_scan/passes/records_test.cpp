// The answer records of the scan passes, case by case.
#include <gtest/gtest.h>

#include "app_scan/passes/business.hpp"
#include "app_scan/passes/model_passes.hpp"
#include "base/testing/record_cases.hpp"

namespace {

TEST(ScanAnswerRecords, Cases) {
  rez::testing::RecordCases cases;
  cases.add<rez::passes::LayersAnswer>("LayersAnswer").add<rez::passes::FeatureSet>("FeatureSet").add<rez::passes::TourAnswer>("TourAnswer").add<rez::passes::Business>("Business").add<rez::passes::Layer>("Layer");
  EXPECT_GE(cases.run("src/app_scan/passes/testdata/records.txt"), 27);
}

}  // namespace
