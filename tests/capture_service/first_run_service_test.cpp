// The first-run probe against the private sound server of the service tests:
// it answers and lists the server's inputs.
#include "app/first_run.h"
#include "capture_service/pulse_fixture.h"

namespace zib {
namespace {

TEST(FirstRunService, TheSoundServerAnswersWithItsInputs) {
  ZIB_REQUIRE_SERVER();
  const AudioAccess access = probe_audio_access(platform::system_audio_host());
  EXPECT_TRUE(access.answered) << access.failure;
  EXPECT_GE(access.inputs, 2u);  // the four-channel microphone and the sine source
}

}  // namespace
}  // namespace zib
