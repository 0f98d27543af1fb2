/*
 * Handles SIGINT, SIGTERM, SIGHUP and SIGPIPE so that a stopped run leaves no temporary file
 * behind. Temporary paths sit in a fixed table that the handler can read without allocating;
 * registerCleanupPath fills a free slot and forgetCleanupPath frees it. While deferral is on, the
 * first signal is only recorded for pendingInterrupt; otherwise the handler unlinks every
 * registered path, writes one line and exits. InterruptBlock masks the four signals on the calling
 * thread around steps that must not be split.
 */
#include "common/interrupt.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

namespace {

// Everything the handler touches: fixed buffers and flags, since a signal
// handler may call nothing but async-signal-safe functions.
constexpr int maxPending = 32;
constexpr size_t maxPathBytes = 4096;
char pendingPath[maxPending][maxPathBytes];
volatile std::sig_atomic_t pendingInUse[maxPending];
volatile std::sig_atomic_t deferred = 0;
volatile std::sig_atomic_t recorded = 0;

void writeText(const char* text) {
  ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

extern "C" void onInterrupt(int signal) {
  // Only the first signal under deferral is recorded; once recorded is nonzero, a second one falls
  // through to removal and exit.
  if (deferred != 0 && recorded == 0) {
    recorded = signal;
    return;
  }
  for (int k = 0; k < maxPending; ++k)
    if (pendingInUse[k] != 0) unlink(pendingPath[k]);
  writeText("meshvolt: interrupted by ");
  writeText(interruptSignalName(signal));
  writeText("; unfinished output files were removed\n");
  // The handler calls _exit, which skips atexit handlers and stream flushing, neither of which a
  // signal handler may run.
  _exit(128 + signal);
}

sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

void installInterruptHandling() {
  static const bool installed = [] {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
      struct sigaction previous {};
      sigaction(signal, nullptr, &previous);
      if (previous.sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_handler = onInterrupt;
      action.sa_mask = interruptSignals();  // one handler at a time
      sigaction(signal, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
}

int registerCleanupPath(const char* path) {
  installInterruptHandling();
  const size_t length = std::strlen(path);
  if (length >= maxPathBytes) return -1;
  for (int k = 0; k < maxPending; ++k) {
    if (pendingInUse[k] != 0) continue;
    // The first free slot is taken, so a slot freed by forgetCleanupPath serves the next path.
    std::memcpy(pendingPath[k], path, length + 1);
    pendingInUse[k] = 1;
    return k;
  }
  return -1;
}

void forgetCleanupPath(int slot) {
  if (slot >= 0 && slot < maxPending) pendingInUse[slot] = 0;
}

void setInterruptsDeferred(bool value) {
  installInterruptHandling();
  deferred = value ? 1 : 0;
}

int pendingInterrupt() { return recorded; }

const char* interruptSignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGPIPE:
      return "SIGPIPE";
    default:
      return "signal";
  }
}

InterruptBlock::InterruptBlock() {
  const sigset_t set = interruptSignals();
  // The caller's mask is kept in previous, so the destructor restores it exactly, even when blocks
  // nest.
  pthread_sigmask(SIG_BLOCK, &set, &previous);
}

InterruptBlock::~InterruptBlock() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
