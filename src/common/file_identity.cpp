#include "common/file_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "common/input_error.h"

namespace {

// The absolute path a name will have once created: its directory resolved,
// its last component kept. Empty when the directory does not exist.
std::string plannedPath(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : name.substr(0, slash));
  const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  char resolved[PATH_MAX];
  if (realpath(directory.c_str(), resolved) == nullptr) return {};
  std::string path = resolved;
  if (path.back() != '/') path += '/';
  return path + leaf;
}

// The kernel gives up after 40 links in a name; so does this.
constexpr int maxLinks = 40;

// The end of the chain of links from `path`; false for a loop. A link to
// something that exists ends where realpath says (or at `path` itself for
// what has no path, such as /dev/stdout on a pipe); only a dangling chain is
// followed by hand, to the name that writing through it creates.
bool linkChainEnd(const std::string& path, std::string& end) {
  struct stat status {};
  end = path;
  if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return true;
  if (stat(path.c_str(), &status) == 0) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) end = resolved;
    return true;
  }
  if (errno == ELOOP) return false;
  std::string current = path;
  for (int hop = 0; hop <= maxLinks; ++hop) {
    if (lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      end = current;
      return true;
    }
    std::vector<char> text(static_cast<size_t>(status.st_size > 0 ? status.st_size : PATH_MAX) + 1);
    const ssize_t length = readlink(current.c_str(), text.data(), text.size());
    if (length <= 0 || static_cast<size_t>(length) >= text.size()) {
      end = current;
      return true;
    }
    std::string next(text.data(), static_cast<size_t>(length));
    const size_t slash = current.find_last_of('/');
    if (next[0] != '/' && slash != std::string::npos) next = current.substr(0, slash + 1) + next;
    current = next;
  }
  return false;
}

}  // namespace

std::string followLinks(const std::string& path) {
  std::string end;
  if (linkChainEnd(path, end)) return end;
  throw InputError(path + ": cannot write output: its symbolic links form a loop (or a chain of more than " +
                   std::to_string(maxLinks) + ")");
}

bool sameFile(const std::string& a0, const std::string& b0) {
  // A dangling link names the file it will create.
  std::string a = a0;
  std::string b = b0;
  if (!linkChainEnd(a0, a)) a = a0;
  if (!linkChainEnd(b0, b)) b = b0;
  struct stat sa {};
  struct stat sb {};
  const bool aExists = stat(a.c_str(), &sa) == 0;
  const bool bExists = stat(b.c_str(), &sb) == 0;
  if ((aExists && !S_ISREG(sa.st_mode)) || (bExists && !S_ISREG(sb.st_mode))) return false;
  if (aExists && bExists) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  // At least one is still to be created: compare where they would be.
  const std::string pa = plannedPath(a);
  return !pa.empty() && pa == plannedPath(b);
}

void checkOutputsDistinct(const std::vector<FileRole>& inputs, const std::vector<FileRole>& outputs) {
  for (size_t k = 0; k < outputs.size(); ++k) {
    const FileRole& out = outputs[k];
    for (const FileRole& in : inputs)
      if (sameFile(out.path, in.path))
        throw InputError(out.path + ": the " + out.role + " would overwrite the " + in.role + " (" + in.path +
                         "); choose another name");
    for (size_t m = 0; m < k; ++m)
      if (sameFile(out.path, outputs[m].path))
        throw InputError(out.path + ": the " + out.role + " and the " + outputs[m].role +
                         " name the same file; choose another name");
  }
}
