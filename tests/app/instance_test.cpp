// The single-instance channel over real sockets (no display needed).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/instance_server.h"
#include "entry/entry.h"
#include "platform/instance_channel.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

// A listener on a fresh abstract address, served on a thread; collects messages.
class Server {
 public:
  // The leading NUL byte makes the address abstract, so no socket file is left to remove. The
  // process id and a serial number keep servers of parallel runs and of later tests apart.
  explicit Server(std::chrono::milliseconds timeout = 2000ms) {
    static std::atomic<int> serial{0};
    address = std::string(1, '\0') + "zib-test-" + std::to_string(::getpid()) + "-" +
              std::to_string(serial++);
    auto listener = platform::InstanceListener::listen(address);
    // An EXPECT is used because the ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(listener.has_value());
    // The listener is moved into the thread's lambda, which then owns it; serving it changes it,
    // hence the mutable.
    thread = std::thread([this, l = std::move(*listener), timeout]() mutable {
      l.serve(
          [this](std::string bytes) {
            // The callback runs on the server thread while the test thread reads the list, so both
            // sides take the mutex.
            std::lock_guard lock(mutex);
            messages.push_back(std::move(bytes));
            changed.notify_all();
          },
          timeout);
    });
    thread.detach();
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // The predicate is checked before waiting too, so messages that came before the call count.
    // The result is false if the limit passes with fewer than count messages.
    return changed.wait_for(lock, limit, [&] { return messages.size() >= count; });
  }
  // Returns a copy made under the lock, so the caller can look through it while more messages
  // arrive.
  std::vector<std::string> received() {
    std::lock_guard lock(mutex);
    return messages;
  }

  std::string address;

 private:
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> messages;
};

// Connects without sending anything, for clients that misbehave in ways send_instance_message()
// does not. The caller closes the descriptor.
int raw_connect(const std::string& address) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The length is given explicitly because the address starts with a NUL, where a string copy
  // would stop at once.
  std::memcpy(sa.sun_path, address.data(), address.size());
  // In an abstract address every byte counted by the length belongs to the name, so the unused
  // zeros of sun_path must be left out or the connection would go to another name.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
  return fd;
}

TEST(InstanceChannel, MessagesArriveAsTheClientWroteThem) {
  Server server;
  EXPECT_EQ(platform::send_instance_message(server.address, "quit"),
            platform::ConnectOutcome::delivered);
  EXPECT_EQ(platform::send_instance_message(server.address, " open \r\n"),
            platform::ConnectOutcome::delivered);
  // A delivered message may not have reached the callback yet, so the test waits for both before
  // reading them.
  ASSERT_TRUE(server.wait_for(2, 2s));
  auto got = server.received();
  EXPECT_EQ(got[0], "quit");
  // The channel hands over the bytes untouched; spaces and line ends are taken off by
  // instance_message_text().
  EXPECT_EQ(instance_message_text(got[1]), "open");
}

TEST(InstanceChannel, ALongMessageIsCutAfterTheChunkThatPassesTheLimit) {
  Server server;
  std::string big(20000, 'x');
  platform::send_instance_message(server.address, big);
  ASSERT_TRUE(server.wait_for(1, 2s));
  // Reading stops after a whole chunk and not at an exact byte, so 12288 of the 20000 bytes
  // arrive. The rest is dropped and the message still counts.
  EXPECT_EQ(server.received()[0].size(), 12288u);
}

TEST(InstanceChannel, ASilentClientNeitherBlocksNorPostsAndAnEmptyOneIsIgnored) {
  // With the default timeout of 2000 ms the silent client alone could use up the 2 s allowed
  // below; 300 ms leaves a clear margin.
  Server server(300ms);
  int silent = raw_connect(server.address);  // connects and never writes
  int empty = raw_connect(server.address);
  ::close(empty);
  auto start = std::chrono::steady_clock::now();
  platform::send_instance_message(server.address, "open");
  ASSERT_TRUE(server.wait_for(1, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The list holds "open" alone, so neither the silent nor the empty connection was passed on as
  // an empty message.
  EXPECT_EQ(server.received(), std::vector<std::string>{"open"});
  ::close(silent);
}

TEST(InstanceChannel, AnotherUserIsNotHeard) {
  if (::getuid() != 0) GTEST_SKIP() << "needs to switch users";
  Server server;
  pid_t child = ::fork();
  if (child == 0) {
    // The group is changed first, because a process that has given up root may no longer change
    // it. Exit code 3 tells a failed switch from a message that was sent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    platform::send_instance_message(server.address, "quit");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The second message is the marker: it is sent after the child has ended, so once it has arrived
  // alone, the "quit" from the other user was turned away.
  platform::send_instance_message(server.address, "open");
  ASSERT_TRUE(server.wait_for(1, 2s));
  EXPECT_EQ(server.received(), std::vector<std::string>{"open"});
}

TEST(InstanceChannel, EachDataFolderHasItsOwnAddressAndAStaleSocketFileIsReplaced) {
  auto dir = std::filesystem::temp_directory_path() / ("zib-run-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied because setenv() may invalidate the pointer from getenv(). After that the
  // pointer only tells whether the variable was set at all.
  std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  std::string a = platform::instance_socket_address("/home/a/ZIB Audio Recorder");
  std::string b = platform::instance_socket_address("/home/b/ZIB Audio Recorder");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with(dir.string() + "/audio.brimble.zib-")) << a;
  {
    auto first = platform::InstanceListener::listen(a);  // closed again: its file stays
    ASSERT_TRUE(first);
  }
  EXPECT_TRUE(std::filesystem::exists(a));
  // The file left behind has no listener, so connecting fails and counts as no instance, not as a
  // busy one.
  EXPECT_EQ(platform::send_instance_message(a, "open"), platform::ConnectOutcome::no_instance);
  // Binding to a path that exists fails, so listening again works only if the stale file is
  // removed first.
  auto second = platform::InstanceListener::listen(a);
  EXPECT_TRUE(second) << (second ? "" : second.error().text);
  EXPECT_EQ(std::filesystem::status(a).permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);
  if (old) {
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  std::filesystem::remove_all(dir);
}

TEST(InstanceChannel, NobodyListeningMeansNoInstance) {
  EXPECT_EQ(platform::send_instance_message(std::string(1, '\0') + "zib-test-nobody", "open"),
            platform::ConnectOutcome::no_instance);
}

TEST(InstanceChannel, TheLockMakesOneInstance) {
  auto path =
      std::filesystem::temp_directory_path() / ("zib-lock-test-" + std::to_string(::getpid()));
  auto first = platform::InstanceLock::try_acquire(path);
  // There are two levels: the outer value says whether the attempt worked, the inner one whether
  // the lock was obtained. A lock held elsewhere is an empty inner value, not an error.
  ASSERT_TRUE(first && first->has_value());
  pid_t child = ::fork();
  if (child == 0) {
    // The attempt comes from another process, as a second start of the program would. The child
    // exits with 0 only if the attempt worked and gave no lock.
    auto second = platform::InstanceLock::try_acquire(path);
    ::_exit(second && !second->has_value() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::filesystem::remove(path);
}

TEST(InstanceMessageText, DecodesAndTrims) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"quit", "quit"},
      {"  quit\r\n", "quit"},
      {"\t \n", ""},
      {"\xC3(", "\xEF\xBF\xBD("},
      {"\xC2\xA0open\xE3\x80\x80", "open"},  // no-break and ideographic spaces
      {"Quit", "Quit"},
  };
  // A broken UTF-8 sequence becomes U+FFFD and the byte after it is kept, blanks alone give an
  // empty text, and the case of the letters is left as it is.
  for (const Case& c : cases) EXPECT_EQ(instance_message_text(c.bytes), c.text) << c.bytes;
}

TEST(EntryRules, HelperModesOnlyFromTheFirstArgument) {
  using A = std::vector<std::string_view>;
  // The helper flags count only right after the program name, while "--quit" is found at any later
  // place. All are matched exactly, so "--LIVE" and "--quit=1" are not recognised.
  EXPECT_EQ(program_mode(A{"zib", "--live"}), ProgramMode::live_helper);
  EXPECT_EQ(program_mode(A{"zib", "--analyze", "x"}), ProgramMode::analysis_helper);
  EXPECT_EQ(program_mode(A{"zib", "x", "--live"}), ProgramMode::application);
  EXPECT_EQ(program_mode(A{"zib", "--LIVE"}), ProgramMode::application);
  EXPECT_EQ(program_mode(A{"zib"}), ProgramMode::application);
  EXPECT_EQ(instance_message(A{"zib"}), "open");
  EXPECT_EQ(instance_message(A{"zib", "a", "--quit"}), "quit");
  EXPECT_EQ(instance_message(A{"zib", "--QUIT"}), "open");
  EXPECT_EQ(instance_message(A{"zib", "--quit=1"}), "open");
}

TEST(EntryRules, ABusyInstanceIsTriedThreeTimes150msApart) {
  int attempts = 0;
  std::vector<std::chrono::milliseconds> sleeps;
  auto busy = [&](std::string_view) {
    ++attempts;
    return platform::ConnectOutcome::busy;
  };
  // The wait is a fake that only notes the time asked for, so the test takes no real 450 ms.
  auto sleep = [&](std::chrono::milliseconds d) { sleeps.push_back(d); };
  EXPECT_EQ(hand_off("open", busy, sleep), HandOff::busy);
  EXPECT_EQ(attempts, 3);
  // Three waits for three attempts: the last busy answer is followed by a wait as well, before the
  // caller is told.
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(3, 150ms));

  attempts = 0;
  sleeps.clear();
  auto second_try = [&](std::string_view m) {
    EXPECT_EQ(m, "quit");
    // The count goes up before it is compared: the first call answers busy and the second
    // delivered, with a single wait between them.
    return ++attempts == 2 ? platform::ConnectOutcome::delivered : platform::ConnectOutcome::busy;
  };
  EXPECT_EQ(hand_off("quit", second_try, sleep), HandOff::delivered);
  EXPECT_EQ(sleeps.size(), 1u);

  auto none = [](std::string_view) { return platform::ConnectOutcome::no_instance; };
  EXPECT_EQ(hand_off("open", none, sleep), HandOff::no_instance);
}

}  // namespace
}  // namespace zib
