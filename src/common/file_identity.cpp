#include "common/file_identity.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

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

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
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
