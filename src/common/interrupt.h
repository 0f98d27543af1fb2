// Ctrl-C, kill, a closed terminal and a reader that went away (SIGINT,
// SIGTERM, SIGHUP, SIGPIPE) during a run.
//
// A run may be stopped at any moment, and it must then leave every existing
// file as it was and no temporary file behind. Two modes:
//
// - Immediate (the default): the handler removes every registered temporary
//   file, writes one line on standard error and ends the process with status
//   128 + signal (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP, 141 for
//   SIGPIPE: an output written to a pipe whose reader has closed it, as in
//   `meshvolt GRID /dev/stdout | head -1`). The line goes to standard error,
//   where the terminal sees it even when standard output is the broken pipe.
// - Deferred (around the time loop): the handler only records the signal. The
//   loop finishes the time step in hand, sees `pendingInterrupt()` and the run
//   unwinds normally, discarding its temporary files on the way. A second
//   signal while deferred ends the run at once, as in immediate mode.
//
// A signal already ignored when the handling is installed (SIGHUP under
// nohup) stays ignored.
#pragma once

#include <csignal>

// Installs the handler once; later calls do nothing.
void installInterruptHandling();

// Registers a temporary file for removal by the immediate handler; returns its
// slot, or -1 when the path is too long or every slot is taken (the file is
// then still removed on a normal unwind, only not by the handler).
int registerCleanupPath(const char* path);
void forgetCleanupPath(int slot);

void setInterruptsDeferred(bool deferred);

// The signal recorded while deferred, or 0.
int pendingInterrupt();

// "SIGINT", "SIGTERM", "SIGHUP", "SIGPIPE", else "signal".
const char* interruptSignalName(int signal);

// Holds SIGINT, SIGTERM, SIGHUP and SIGPIPE back for its lifetime, so that a temporary
// file is never created or renamed without the cleanup registry knowing it.
struct InterruptBlock {
  sigset_t previous;
  InterruptBlock();
  ~InterruptBlock();
  InterruptBlock(const InterruptBlock&) = delete;
  InterruptBlock& operator=(const InterruptBlock&) = delete;
};

// Thrown by a run that stopped at a recorded signal after `stepsDone` of
// `totalSteps` time steps; the entry routine prints one line and exits with
// 128 + signal.
struct RunInterrupted {
  int signal = 0;
  long long stepsDone = 0;
  long long totalSteps = 0;
};
