#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/input_error.h"
#include "common/interrupt.h"

namespace {

[[noreturn]] void fail(const AtomicFile& out, const char* what, int error) {
  throw InputError(out.destination + ": " + what + ": " + std::strerror(error));
}

// The file a symbolic link finally names, or the path itself.
std::string resolveLinks(const std::string& path) {
  struct stat link {};
  if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;  // a dangling link: replaced like a file
}

}  // namespace

AtomicFile::~AtomicFile() { discardAtomicFile(*this); }

void openAtomicFile(AtomicFile& out, const std::string& destination) {
  discardAtomicFile(out);
  out.destination = destination;
  out.target = resolveLinks(destination);
  struct stat existing {};
  const bool exists = stat(out.target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode))
    throw InputError(destination + ": cannot write output: it is a directory");

  if (exists && !S_ISREG(existing.st_mode)) {
    // A stream or device: nothing to keep intact, and no file to rename over.
    out.file = std::fopen(out.target.c_str(), "wb");
    if (out.file == nullptr) fail(out, "cannot open output", errno);
    return;
  }

  std::vector<char> name(out.target.begin(), out.target.end());
  const char suffix[] = ".partial-XXXXXX";
  name.insert(name.end(), suffix, suffix + sizeof suffix);  // keeps the terminator
  int descriptor = -1;
  {
    // The file and its registration come into being together.
    InterruptBlock block;
    descriptor = mkstemp(name.data());
    if (descriptor >= 0) {
      out.temporary = name.data();
      out.cleanupSlot = registerCleanupPath(out.temporary.c_str());
    }
  }
  if (descriptor < 0) fail(out, "cannot create output file", errno);
  // mkstemp makes the file private; give it the mode of the file it replaces,
  // or the one an ordinary create would.
  mode_t mode = 0;
  if (exists) {
    mode = existing.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  fchmod(descriptor, mode);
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

void flushAtomicFile(AtomicFile& out) {
  if (out.file == nullptr) throw InputError(out.destination + ": output file is not open");
  if (std::fflush(out.file) != 0) fail(out, "write failed", errno);
}

const std::string& atomicFileReadPath(const AtomicFile& out) {
  return out.temporary.empty() ? out.target : out.temporary;
}

void commitAtomicFile(AtomicFile& out) {
  if (out.file == nullptr) throw InputError(out.destination + ": output file is not open");
  std::FILE* file = out.file;
  out.file = nullptr;
  const bool inPlace = out.temporary.empty();
  // fsync makes the rename publish the whole text; a stream has nothing to sync.
  const bool flushed = std::fflush(file) == 0 && (inPlace || fsync(fileno(file)) == 0);
  const int flushError = errno;
  const bool closed = std::fclose(file) == 0;
  if (!flushed || !closed) {
    const int error = flushed ? errno : flushError;
    discardAtomicFile(out);
    fail(out, "write failed", error);
  }
  if (inPlace) return;
  int renameError = 0;
  {
    InterruptBlock block;
    if (std::rename(out.temporary.c_str(), out.target.c_str()) != 0) {
      renameError = errno;
    } else {
      forgetCleanupPath(out.cleanupSlot);
      out.cleanupSlot = -1;
      out.temporary.clear();
    }
  }
  if (renameError != 0) {
    discardAtomicFile(out);
    fail(out, "cannot move the finished file into place", renameError);
  }
}

void discardAtomicFile(AtomicFile& out) {
  if (out.file != nullptr) std::fclose(out.file);
  out.file = nullptr;
  InterruptBlock block;
  if (!out.temporary.empty()) std::remove(out.temporary.c_str());
  forgetCleanupPath(out.cleanupSlot);
  out.cleanupSlot = -1;
  out.temporary.clear();
}
