#include "common/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/input_error.h"

namespace {

// Temporary files still open, for the interrupt handler. Plain character
// buffers and flags, since a signal handler may touch nothing else.
constexpr int maxPending = 16;
constexpr size_t maxPathBytes = 4096;
char pendingPath[maxPending][maxPathBytes];
volatile std::sig_atomic_t pendingInUse[maxPending];

extern "C" void removePendingAndDie(int signal) {
  for (int k = 0; k < maxPending; ++k)
    if (pendingInUse[k] != 0) unlink(pendingPath[k]);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void installInterruptCleanup() {
  static const bool installed = [] {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction previous {};
      sigaction(signal, nullptr, &previous);
      if (previous.sa_handler == SIG_IGN) continue;  // e.g. SIGHUP under nohup: stay ignored
      struct sigaction action {};
      action.sa_handler = removePendingAndDie;
      sigemptyset(&action.sa_mask);
      sigaction(signal, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
}

int rememberPending(const std::string& path) {
  installInterruptCleanup();
  if (path.size() >= maxPathBytes) return -1;
  for (int k = 0; k < maxPending; ++k) {
    if (pendingInUse[k] != 0) continue;
    std::memcpy(pendingPath[k], path.c_str(), path.size() + 1);
    pendingInUse[k] = 1;
    return k;
  }
  return -1;
}

void forgetPending(AtomicFile& out) {
  if (out.cleanupSlot >= 0) pendingInUse[out.cleanupSlot] = 0;
  out.cleanupSlot = -1;
}

[[noreturn]] void fail(const AtomicFile& out, const char* what, int error) {
  throw InputError(out.destination + ": " + what + ": " + std::strerror(error));
}

}  // namespace

AtomicFile::~AtomicFile() { discardAtomicFile(*this); }

void openAtomicFile(AtomicFile& out, const std::string& destination) {
  discardAtomicFile(out);
  out.destination = destination;
  struct stat existing {};
  if (stat(destination.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))
    throw InputError(destination + ": cannot write output: it is a directory");
  std::vector<char> name(destination.begin(), destination.end());
  const char suffix[] = ".partial-XXXXXX";
  name.insert(name.end(), suffix, suffix + sizeof suffix);  // keeps the terminator
  const int descriptor = mkstemp(name.data());
  if (descriptor < 0) fail(out, "cannot create output file", errno);
  out.temporary = name.data();
  out.cleanupSlot = rememberPending(out.temporary);
  // mkstemp makes the file private; give it the mode an ordinary create would.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(descriptor, 0666 & ~mask);
  out.file = fdopen(descriptor, "wb");
  if (out.file == nullptr) {
    const int error = errno;
    close(descriptor);
    discardAtomicFile(out);
    fail(out, "cannot create output file", error);
  }
}

void writeAtomicFile(AtomicFile& out, const std::string& text) {
  if (out.file == nullptr) throw InputError(out.destination + ": output file is not open");
  if (std::fwrite(text.data(), 1, text.size(), out.file) != text.size()) fail(out, "write failed", errno);
}

void commitAtomicFile(AtomicFile& out) {
  if (out.file == nullptr) throw InputError(out.destination + ": output file is not open");
  std::FILE* file = out.file;
  out.file = nullptr;
  const bool flushed = std::fflush(file) == 0 && fsync(fileno(file)) == 0;
  const int flushError = errno;
  const bool closed = std::fclose(file) == 0;
  if (!flushed || !closed) {
    const int error = flushed ? errno : flushError;
    discardAtomicFile(out);
    fail(out, "write failed", error);
  }
  if (std::rename(out.temporary.c_str(), out.destination.c_str()) != 0) {
    const int error = errno;
    discardAtomicFile(out);
    fail(out, "cannot move the finished file into place", error);
  }
  forgetPending(out);
  out.temporary.clear();
}

void discardAtomicFile(AtomicFile& out) {
  if (out.file != nullptr) std::fclose(out.file);
  out.file = nullptr;
  if (!out.temporary.empty()) std::remove(out.temporary.c_str());
  forgetPending(out);
  out.temporary.clear();
}
