#include "platform/fatal_signals.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/files.h"

namespace zib::platform {

namespace {

FatalSignalHandler g_handler = nullptr;
std::uintptr_t g_own_base = 0;  // set before the handler is installed
thread_local std::string t_thread_name;

FatalSignal classify(int sig, int code) {
  switch (sig) {
    case SIGSEGV:
      return FatalSignal::access_violation;
    case SIGBUS:
      return FatalSignal::bus_error;
    case SIGILL:
      return FatalSignal::illegal_instruction;
    case SIGFPE:
      return code == FPE_INTDIV ? FatalSignal::divide_by_zero : FatalSignal::arithmetic;
    case SIGTRAP:
      return FatalSignal::breakpoint;
    case SIGABRT:
      return FatalSignal::abort;
    default:
      return FatalSignal::other;
  }
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  int saved = errno;
  std::uintptr_t address = 0;
#if defined(__x86_64__)
  if (context != nullptr) {
    address =
        static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
  }
#else
  (void)context;
#endif
  if (g_handler != nullptr) g_handler(classify(sig, info ? info->si_code : 0), address);
  errno = saved;
  // SA_RESETHAND restored the default action; a fault re-raises by returning
  // to the instruction, a raised signal needs raising again.
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

int first_image(dl_phdr_info* info, size_t, void* out) {
  *static_cast<std::uintptr_t*>(out) = info->dlpi_addr;
  return 1;  // the first entry is the executable
}

constexpr std::size_t kHandlerStackBytes = 64 * 1024;

// A thread's own handler stack, switched off before it is freed.
struct ThreadHandlerStack {
  std::unique_ptr<char[]> memory;
  ~ThreadHandlerStack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
  }
};
thread_local ThreadHandlerStack t_handler_stack;

void use_handler_stack(char* memory) {
  stack_t ss{};
  ss.ss_sp = memory;
  ss.ss_size = kHandlerStackBytes;
  ::sigaltstack(&ss, nullptr);
}

// Parses a hexadecimal number at `at`, moving past it.
std::uintptr_t parse_hex(const char*& at, const char* end) {
  std::uintptr_t v = 0;
  for (; at < end; ++at) {
    char c = *at;
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) break;
    v = v * 16 + static_cast<std::uintptr_t>(d);
  }
  return v;
}

const char* skip_field(const char* at, const char* end) {
  while (at < end && *at != ' ') ++at;
  while (at < end && *at == ' ') ++at;
  return at;
}

// Walks /proc/self/maps one line at a time, placing each frame in the file
// mapped at its address. A module's base is the start of its mapping at file
// offset 0, which is what the dynamic loader calls its load address.
class MapsPlacer {
 public:
  MapsPlacer(SignalSafeFrame* frames, int count) : frames_(frames), count_(count) {}

  void line(const char* at, const char* end) {
    std::uintptr_t start = parse_hex(at, end);
    if (at >= end || *at != '-') return;
    ++at;
    std::uintptr_t stop = parse_hex(at, end);
    // "start-stop perms offset device inode path"
    at = skip_field(at, end);  // to the permissions
    at = skip_field(at, end);  // to the offset
    const char* offset_at = at;
    std::uintptr_t offset = parse_hex(offset_at, end);
    for (int field = 0; field < 3; ++field) at = skip_field(at, end);  // to the path
    // Anonymous memory, the stack and the vdso name no file.
    if (at >= end || *at != '/') return;
    std::string_view path(at, static_cast<std::size_t>(end - at));
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
    if (offset == 0 || path != std::string_view(base_path_, base_path_size_)) {
      base_ = start - offset;
      base_path_size_ = path.size() < sizeof base_path_ ? path.size() : sizeof base_path_;
      std::memcpy(base_path_, path.data(), base_path_size_);
    }
    for (int i = 0; i < count_; ++i) {
      SignalSafeFrame& f = frames_[i];
      if (f.in_module || f.address < start || f.address >= stop) continue;
      f.in_module = true;
      f.module_base = base_;
      f.own_image = base_ == g_own_base;
      std::string_view name = path.substr(path.rfind('/') + 1);
      if (name.empty()) name = "?";
      std::size_t n = name.size() < sizeof f.module - 1 ? name.size() : sizeof f.module - 1;
      std::memcpy(f.module, name.data(), n);
      f.module[n] = '\0';
    }
  }

 private:
  SignalSafeFrame* frames_;
  int count_;
  std::uintptr_t base_ = 0;
  char base_path_[512] = {};
  std::size_t base_path_size_ = 0;
};

void place_in_modules(SignalSafeFrame* frames, int count) {
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  MapsPlacer placer(frames, count);
  char line[1024];
  std::size_t used = 0;
  bool overlong = false;  // the rest of a line too long to keep is skipped
  char chunk[1024];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        if (!overlong) placer.line(line, line + used);
        used = 0;
        overlong = false;
      } else if (used < sizeof line) {
        line[used++] = chunk[i];
      } else {
        overlong = true;
      }
    }
  }
  ::close(fd);
}

}  // namespace

int capture_stack_in_signal_handler(std::uintptr_t fault_address, SignalSafeFrame* out,
                                    int max_frames) {
  if (max_frames <= 0) return 0;
  // The handler's own frames and the signal trampoline come first; the
  // interrupted code continues the stack from the faulting address on.
  void* raw[128];
  int n = ::backtrace(raw, 128);
  int count = 0;
  out[count++] = SignalSafeFrame{fault_address};
  int first = -1;
  for (int i = 0; i < n && first < 0; ++i) {
    if (reinterpret_cast<std::uintptr_t>(raw[i]) == fault_address) first = i;
  }
  for (int i = first + 1; first >= 0 && i < n && count < max_frames; ++i) {
    out[count++] = SignalSafeFrame{reinterpret_cast<std::uintptr_t>(raw[i])};
  }
  place_in_modules(out, count);
  return count;
}

void prepare_thread_for_fatal_signals() {
  if (t_handler_stack.memory) return;
  t_handler_stack.memory = std::make_unique<char[]>(kHandlerStackBytes);
  use_handler_stack(t_handler_stack.memory.get());
}

void install_fatal_signal_handler(FatalSignalHandler handler) {
  g_handler = handler;
  g_own_base = own_image_base();
  // The handler must run even when the stack overflowed, so it gets its own.
  static char main_stack[kHandlerStackBytes];
  use_handler_stack(main_stack);
  // Load the unwinder now: the first backtrace() call allocates.
  void* warm[2];
  ::backtrace(warm, 2);
  struct sigaction sa {};
  sa.sa_sigaction = &on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT})
    ::sigaction(sig, &sa, nullptr);
}

bool write_file_signal_safe(const char* path, const char* bytes, std::size_t size) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == size;
}

std::uintptr_t own_image_base() {
  static const std::uintptr_t base = [] {
    std::uintptr_t b = 0;
    ::dl_iterate_phdr(&first_image, &b);
    return b;
  }();
  return base;
}

std::vector<StackFrame> capture_stack(int skip, int max_frames) {
  std::vector<void*> raw(static_cast<std::size_t>(skip + max_frames + 1));
  int n = ::backtrace(raw.data(), static_cast<int>(raw.size()));
  std::vector<StackFrame> frames;
  // One more than asked: this function's own frame.
  for (int i = skip + 1; i < n && static_cast<int>(frames.size()) < max_frames; ++i) {
    StackFrame f;
    f.address = reinterpret_cast<std::uintptr_t>(raw[static_cast<std::size_t>(i)]);
    Dl_info info{};
    if (::dladdr(raw[static_cast<std::size_t>(i)], &info) != 0 && info.dli_fbase != nullptr) {
      f.in_module = true;
      f.module_base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
      f.own_image = f.module_base == own_image_base();
      if (info.dli_fname != nullptr) {
        f.module = std::filesystem::path(info.dli_fname).filename().string();
      }
      if (f.module.empty()) f.module.push_back('?');
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

std::string current_thread_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
  // A thread named by other code keeps its name in the kernel only; a thread
  // nobody named carries the name it inherited from the process.
  char own[16] = {}, process[16] = {};
  if (::pthread_getname_np(::pthread_self(), own, sizeof own) == 0) {
    std::string comm = read_file("/proc/self/comm").value_or("");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::snprintf(process, sizeof process, "%s", comm.c_str());
    if (own[0] != '\0' && std::strcmp(own, process) != 0) return own;
  }
  return "?";
}

void set_current_thread_name(const std::string& name) {
  t_thread_name = name;
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

void begin_thread(const std::string& name) {
  prepare_thread_for_fatal_signals();
  if (!name.empty()) set_current_thread_name(name);
}

}  // namespace zib::platform
