// The usage upload as the application runs it: the idle tick starts the
// sender through the spawner, the sender's result comes back as an event, and
// the idle turn after it applies the result.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/fakes.h"
#include "platform/files.h"
#include "support/temp_env.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

class FakeHttps final : public platform::HttpsClient {
 public:
  platform::HttpsResult send(const platform::HttpsRequest& r) override {
    requests.push_back(r);
    return reply;
  }
  std::vector<platform::HttpsRequest> requests;
  platform::HttpsResult reply = platform::HttpsResponse{204, {}};
};

struct UploadTick : ::testing::Test {
  test::TempEnv env;
  test::FakePorts fakes;
  test::FakeLoop loop;
  std::shared_ptr<FakeHttps> https = std::make_shared<FakeHttps>();
  AppState app = [&] {
    fakes.https = https;
    return new_app(loop.proxy(), fakes.ports());
  }();

  void deliver_posted() {
    while (auto e = loop.queue().pop())
      handle_app_event(app, loop, std::move(*static_cast<AppEvent*>(e.get())));
  }
};

TEST_F(UploadTick, TheOpeningEventLeavesTwoSecondsAfterStartOnAThreadOfItsOwn) {
  ASSERT_EQ(app.usage.queue.size(), 1u);  // app_opened
  EXPECT_EQ(app.usage_endpoint.substr(0, 8), "https://");
  EXPECT_EQ(idle_tick(app), app.started_at + 2s);
  EXPECT_TRUE(fakes.spawner->bodies.empty());

  fakes.clock->advance(2s);
  idle_tick(app);
  ASSERT_EQ(fakes.spawner->bodies.size(), 1u);
  EXPECT_EQ(fakes.spawner->names[0], "");
  EXPECT_TRUE(https->requests.empty());     // nothing is sent on the UI thread
  EXPECT_EQ(idle_tick(app), std::nullopt);  // waits for the sender's word

  fakes.spawner->bodies[0]();
  ASSERT_EQ(https->requests.size(), 1u);
  EXPECT_EQ(https->requests[0].url, app.usage_endpoint);
  EXPECT_NE(https->requests[0].body.find(R"("e":"app_opened")"), std::string::npos);
  EXPECT_EQ(app.usage.queue.size(), 1u);  // applied only on the UI thread
  deliver_posted();
  idle_tick(app);
  EXPECT_TRUE(app.usage.queue.empty());
  EXPECT_FALSE(app.next_upload_at);
  EXPECT_TRUE(parse_usage_state(*platform::read_file(app.usage.path))->queue.empty());
}

TEST_F(UploadTick, ASenderThatCannotStartWaitsAnInterval) {
  fakes.spawner->allow = false;
  fakes.clock->advance(2s);
  EXPECT_EQ(idle_tick(app), fakes.clock->now() + 60s);
  // The unstarted sender's "closed" is not taken for a later batch.
  fakes.spawner->bodies.clear();
  deliver_posted();
  EXPECT_FALSE(app.upload_in_flight);
  EXPECT_EQ(app.usage.queue.size(), 1u);
}

}  // namespace
}  // namespace zib
