#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/file_identity.h"
#include "common/input_error.h"
#include "common/interrupt.h"

namespace {

[[noreturn]] void fail(const AtomicFile& out, const char* what, int error) {
  throw InputError(out.destination + ": " + what + ": " + std::strerror(error));
}

// "<target>.partial-XXXXXX", with the target's last component cut short when
// the whole would be longer than the directory allows a name to be: a legal
// name of 250 bytes must still get its temporary file.
std::vector<char> temporaryPattern(const std::string& target) {
  const char suffix[] = ".partial-XXXXXX";
  const size_t suffixLength = sizeof suffix - 1;
  const size_t slash = target.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string leaf = slash == std::string::npos ? target : target.substr(slash + 1);
  const long limit = pathconf(directory.c_str(), _PC_NAME_MAX);
  const size_t nameMax = limit > 0 ? static_cast<size_t>(limit) : 255;
  std::string name = target;
  if (leaf.size() + suffixLength > nameMax && nameMax > suffixLength) {
    leaf.resize(nameMax - suffixLength);
    name = (slash == std::string::npos ? std::string() : directory) + leaf;
  }
  std::vector<char> pattern(name.begin(), name.end());
  pattern.insert(pattern.end(), suffix, suffix + sizeof suffix);  // keeps the terminator
  return pattern;
}

// Phase one of a commit: everything written reaches the disk, or the error
// shows. The temporary file stays, closed, for the rename.
void finishAtomicFile(AtomicFile& out) {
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
}

// Phase two: the finished temporary file takes the destination's place.
// Returns 0 or the rename's errno. The caller holds the signals back.
int publishAtomicFile(AtomicFile& out) {
  if (out.temporary.empty()) return 0;
  if (std::rename(out.temporary.c_str(), out.target.c_str()) != 0) return errno;
  forgetCleanupPath(out.cleanupSlot);
  out.cleanupSlot = -1;
  out.temporary.clear();
  return 0;
}

std::string joinedNames(const std::vector<AtomicFile*>& files, size_t first, size_t last) {
  std::string text;
  for (size_t k = first; k < last; ++k) text += (text.empty() ? "" : ", ") + files[k]->destination;
  return text;
}

}  // namespace

AtomicFile::~AtomicFile() { discardAtomicFile(*this); }

void openAtomicFile(AtomicFile& out, const std::string& destination) {
  discardAtomicFile(out);
  out.destination = destination;
  out.bytesWritten = 0;
  out.target = followLinks(destination);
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

  std::vector<char> name = temporaryPattern(out.target);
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

void writeAtomicFile(AtomicFile& out, const std::string& text) { writeAtomicBytes(out, text.data(), text.size()); }

void writeAtomicBytes(AtomicFile& out, const void* data, std::size_t size) {
  if (out.file == nullptr) throw InputError(out.destination + ": output file is not open");
  if (std::fwrite(data, 1, size, out.file) != size) fail(out, "write failed", errno);
  out.bytesWritten += static_cast<double>(size);
}

void flushAtomicFile(AtomicFile& out) {
  if (out.file == nullptr) throw InputError(out.destination + ": output file is not open");
  if (std::fflush(out.file) != 0) fail(out, "write failed", errno);
}

const std::string& atomicFileReadPath(const AtomicFile& out) {
  return out.temporary.empty() ? out.target : out.temporary;
}

void commitAtomicFile(AtomicFile& out) { commitAtomicFiles({&out}); }

void commitAtomicFiles(const std::vector<AtomicFile*>& files) {
  try {
    for (AtomicFile* out : files) finishAtomicFile(*out);
  } catch (const InputError&) {
    for (AtomicFile* out : files) discardAtomicFile(*out);
    throw;
  }
  size_t renamed = 0;
  int error = 0;
  {
    // A signal now would leave some outputs new and some old, unsaid.
    InterruptBlock block;
    for (; renamed < files.size(); ++renamed)
      if ((error = publishAtomicFile(*files[renamed])) != 0) break;
  }
  if (error == 0) return;
  AtomicFile& failed = *files[renamed];
  for (AtomicFile* out : files) discardAtomicFile(*out);
  std::string message = failed.destination + ": cannot move the finished file into place: " + std::strerror(error);
  if (files.size() > 1) {
    message += "; ";
    message += renamed == 0 ? "no output was replaced" : "already replaced by this run: " + joinedNames(files, 0, renamed);
    message += "; left as they were: " + joinedNames(files, renamed, files.size());
  }
  throw InputError(message);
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
