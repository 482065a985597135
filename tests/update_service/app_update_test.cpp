// The application's update path end to end against the local HTTPS server:
// the UI-thread handlers over fakes for the loop, the windows and the thread
// spawner (whose bodies run here), the real HTTPS client, the real installer.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/fakes.h"
#include "app/updates.h"
#include "update/test_keys.h"
#include "update_harness.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The app is optional because it can be built only in SetUp, once the HTTPS client exists. It is
// declared after the fakes and the loop it is built on, so it is destroyed before them.
struct AppUpdate : test::UpdateServer {
  test::TestKeys keys;
  test::FakePorts fakes;
  test::FakeLoop loop;
  std::optional<AppState> app;
  fs::path marker;
  std::string installer;

  void SetUp() override {
    UpdateServer::SetUp();
    // A skip in the base SetUp returns only from that function. Without this check the rest would
    // go on with a null client.
    if (IsSkipped()) return;
    fakes.https = client;
    app.emplace(new_app(loop.proxy(), fakes.ports()));
    app->usage_endpoint.clear();
    // The test's own key, handed to this in-process state only; the program
    // itself always verifies with its built-in key.
    app->updates.installer_key = keys.public_base64();
    app->updates.installer_folder = env.root() / "update";
    marker = env.root() / "marker.txt";
    // The script writes its arguments to the marker, so the marker shows both that it ran and how
    // it was called. The padding stands behind a # and means nothing to the shell; it only makes
    // the download larger.
    installer = "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\n# " +
                std::string(100 * 1024, 'z') + "\n";
  }

  // Body and signature are separate so that a test can serve one body with the signature of
  // another. The length in the feed is that of the served body, so only the signature can tell the
  // two apart. The installer and the notes are served first because the feed holds their
  // addresses.
  std::string feed_for(const std::string& body, const std::string& signature) {
    std::string setup = serve("setup.sh", body);
    std::string notes = serve("notes.html",
                              "<body><p class=\"lead\">Faster takes.</p><div class=\"sec\">"
                              "<p class=\"lbl\">New</p><ul><li>One</li></ul></div></body>");
    return serve("appcast.xml",
                 R"(<rss xmlns:sparkle="x"><channel><item><pubDate>4 Mar 2025</pubDate>)"
                 "<sparkle:releaseNotesLink>" +
                     url(notes) +
                     "</sparkle:releaseNotesLink>"
                     R"(<enclosure url=")" +
                     url(setup) +
                     R"(" sparkle:version="31" )"
                     R"(sparkle:shortVersionString="1.6.0" sparkle:os="linux" length=")" +
                     std::to_string(body.size()) + R"(" sparkle:edSignature=")" + signature +
                     R"(" /></item></channel></rss>)");
  }

  // Runs the threads the app asked for, then hands it what they posted.
  void run_threads_and_deliver() {
    while (!fakes.spawner->bodies.empty()) {
      // The body is moved out and erased before it runs, so the list may grow meanwhile. Its
      // events are handled before the next body starts, and bodies added by a handler are run in
      // the same call.
      auto body = std::move(fakes.spawner->bodies.front());
      fakes.spawner->bodies.erase(fakes.spawner->bodies.begin());
      body();
      while (auto event = loop.queue().pop()) {
        if (auto* e = dynamic_cast<AppEvent*>(event.get())) {
          handle_app_event(*app, loop, std::move(*e));
        }
      }
    }
  }

  void click_main_button() {
    // Finds the button through the regions the view recorded and clicks its centre: a region from
    // 100 to 200 is hit at 150. The function returns right after the release, so it doesn't walk
    // on through regions the click may have replaced.
    for (const HitRegion& r : app->updates.view->regions) {
      if (r.element.kind != UiKind::UpdateButton) continue;
      platform::WindowEvent e;
      e.window = app->updates.window->id();
      e.button = 1;
      e.x = (r.x0 + r.x1) / 2;
      e.y = (r.y0 + r.y1) / 2;
      e.kind = platform::WindowEvent::Kind::button_pressed;
      route_window_event(*app, loop, e);
      e.kind = platform::WindowEvent::Kind::button_released;
      route_window_event(*app, loop, e);
      return;
    }
    ADD_FAILURE() << "no main button";
  }
};

TEST_F(AppUpdate, ANewerBuildIsShownDownloadedVerifiedAndStarted) {
  if (!app->text) GTEST_SKIP() << "no text engine";
  app->updates.feed_url = url(feed_for(installer, keys.sign_base64(installer)));
  check_for_updates_now(*app);
  run_threads_and_deliver();
  ASSERT_TRUE(app->updates.view);
  EXPECT_EQ(app->updates.view->phase, UpdatePhase::available);
  EXPECT_EQ(app->updates.view->version, "1.6.0");
  EXPECT_EQ(app->updates.view->pub_date, "March 4, 2025");
  ASSERT_TRUE(app->updates.view->notes);
  EXPECT_EQ(app->updates.view->notes->lead, "Faster takes.");
  ASSERT_TRUE(app->updates.window);
  EXPECT_TRUE(app->updates.window->visible());

  click_main_button();  // "Install update"
  run_threads_and_deliver();
  EXPECT_EQ(app->updates.view->phase, UpdatePhase::installer_started);
  // The shell creates the marker before echo writes to it, so existence alone could let the next
  // line read an empty file.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }));
  EXPECT_EQ(platform::read_file(marker).value_or(""), "/S /relaunch\n");
}

TEST_F(AppUpdate, OneFlippedByteShowsTheFailureAndRunsNothing) {
  if (!app->text) GTEST_SKIP() << "no text engine";
  std::string flipped = installer;
  // Byte 12 is the h of echo, and flipping its lowest bit makes it an i. The length stays the
  // same, so the size check passes and only the signature can refuse the file.
  flipped[12] ^= 1;
  app->updates.feed_url = url(feed_for(flipped, keys.sign_base64(installer)));
  check_for_updates_now(*app);
  run_threads_and_deliver();
  ASSERT_EQ(app->updates.view->phase, UpdatePhase::available);
  click_main_button();
  run_threads_and_deliver();
  EXPECT_EQ(app->updates.view->phase, UpdatePhase::error);
  EXPECT_EQ(app->updates.view->error_text, std::string(update_install_failed_text));
  // That something doesn't happen can't be polled for, so a script started by mistake gets time to
  // write its marker.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(app->updates.installer_folder / "ZIB Audio Recorder 1.6.0 Setup.exe"));
  // A second press has nothing left to install; "Done" closes the window.
  click_main_button();
  EXPECT_TRUE(fakes.spawner->bodies.empty());
  EXPECT_FALSE(app->updates.window);
}

TEST_F(AppUpdate, PlainHttpIsNeverFetched) {
  std::string feed = feed_for(installer, keys.sign_base64(installer));
  // The first address is plain http itself; the second is https and leads to http only through a
  // redirect.
  for (std::string address : {"http://127.0.0.1:1" + feed, url("/redirect/http" + feed)}) {
    // Both passes use the same app. Without the reset, the second could meet its expectations with
    // the view left by the first.
    app->updates.view.reset();
    app->updates.check_pending = false;
    app->updates.feed_url = address;
    check_for_updates_now(*app);
    run_threads_and_deliver();
    ASSERT_TRUE(app->updates.view) << address;
    EXPECT_EQ(app->updates.view->phase, UpdatePhase::error) << address;
    EXPECT_EQ(app->updates.view->error_text, std::string(update_check_failed_text));
    EXPECT_FALSE(app->updates.found->holds());
  }
  // The server must have seen no request for the feed's own path, which shows that the redirect
  // was answered but not followed.
  EXPECT_TRUE(test::requests_for(*server, feed).empty());
  EXPECT_NE(log_text().find("[update] the feed: only https"), std::string::npos);
}

}  // namespace
}  // namespace zib
