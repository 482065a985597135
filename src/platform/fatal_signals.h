// Hooks for a process that fails hard: a handler for the fatal signals that
// runs on its own stack, a signal-safe whole-file write for it, the base
// address of the program's own image and the call stack of the current thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zib::platform {

enum class FatalSignal {
  access_violation,
  bus_error,
  illegal_instruction,
  divide_by_zero,
  arithmetic,
  breakpoint,
  abort,
  other
};

// Called on the failing thread, on an alternate stack, with what failed and the
// instruction address. It may only do async-signal-safe work. When it returns,
// the signal's default action ends the process.
using FatalSignalHandler = void (*)(FatalSignal what, std::uintptr_t address);

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP and SIGABRT.
void install_fatal_signal_handler(FatalSignalHandler handler);

// Gives the calling thread its own stack for the handler (the handler's stack
// is per thread); threads the program starts call it first. Freed when the
// thread ends.
void prepare_thread_for_fatal_signals();

// Creates or truncates the file and writes the bytes with plain system calls;
// safe inside a signal handler. False on any failure.
bool write_file_signal_safe(const char* path, const char* bytes, std::size_t size);

// The load address of the program's own executable image.
std::uintptr_t own_image_base();

// One return address of a captured call stack, with the module that holds it.
struct StackFrame {
  std::uintptr_t address = 0;
  bool in_module = false;
  bool own_image = false;
  std::string module;  // file name of the module
  std::uintptr_t module_base = 0;
};

// The current thread's call stack, skipping `skip` frames above the caller and
// keeping at most `max_frames`.
std::vector<StackFrame> capture_stack(int skip, int max_frames);

// A frame as the signal handler can describe it: fixed storage, no allocation.
struct SignalSafeFrame {
  std::uintptr_t address = 0;
  bool in_module = false;
  bool own_image = false;
  char module[64] = {};  // file name of the module, cut to fit
  std::uintptr_t module_base = 0;
};

// Inside the fatal-signal handler: the failing thread's call stack from the
// faulting instruction at `fault_address` on (frame 0 is that address, then
// the callers), at most `max_frames`, each placed in its module by reading the
// process's memory map. Only async-signal-safe calls; returns the count.
int capture_stack_in_signal_handler(std::uintptr_t fault_address, SignalSafeFrame* out,
                                    int max_frames);

// The name this thread was given (the full name, beyond the kernel's 15 bytes),
// "main" on the main thread, "?" for an unnamed one.
std::string current_thread_name();
// Names the calling thread, for the kernel (first 15 bytes) and for crash reports.
void set_current_thread_name(const std::string& name);

// What every thread the program starts does first: its own stack for the fatal
// signal handler, and its name (left as it was when `name` is empty).
void begin_thread(const std::string& name);

}  // namespace zib::platform
