// The test programs' main: the client library is set up once per process, as the
// uploader does it.
#include <gtest/gtest.h>

#include "uploader/oss/oss_client.h"

namespace {

class SdkEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { oss::InitializeSdk(); }
    void TearDown() override { oss::ShutdownSdk(); }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new SdkEnvironment);  // gtest takes ownership
    return RUN_ALL_TESTS();
}
