/*
 * Checks a run's demands against the machine before it commits to them: the state's estimated
 * memory against what the system can give, file loads' storage beside that state, the grid body's
 * least possible length against the bytes left in the file, and an output's size against the free
 * disk space. Each check throws InputError with the sizes it compared, and the memory and loads
 * checks return their estimates so that a caller can add them up.
 */
#include "run/limits.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/human_text.h"
#include "common/file_identity.h"
#include "common/input_error.h"
#include "model/state.h"
#include "sources/file_loads.h"

namespace {

// Decimal gigabytes with three significant digits: 2.5e9 bytes gives "2.5 GB".
std::string gigabytes(double bytes) {
  std::ostringstream text;
  text.precision(3);
  text << bytes / 1e9 << " GB";
  return text.str();
}

}  // namespace

double availableMemoryBytes() {
  // Starts at infinity, so with no MemAvailable, no page count and no address-space limit the
  // memory checks cannot refuse.
  double available = std::numeric_limits<double>::infinity();
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  double kilobytes = 0;
  std::string unit;
  bool found = false;
  // Each line is read as key, kilobytes and unit; the loop stops at MemAvailable or when the
  // stream fails.
  while (!found && meminfo >> key >> kilobytes >> unit)
    if (key == "MemAvailable:") {
      available = kilobytes * 1024.0;
      found = true;
    }
  // Without MemAvailable, the physical memory (pages times page size) is used; if sysconf fails,
  // infinity remains.
  if (!found) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && pageSize > 0) available = static_cast<double>(pages) * static_cast<double>(pageSize);
  }
  // A finite address-space limit caps the result, whichever source it came from.
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    available = std::min(available, static_cast<double>(limit.rlim_cur));
  return available;
}

double checkMemory(const std::string& fileName, const char* block, int nx, int ny, int probeCount,
                   const Schedule& schedule, double dt, double budgetBytes, StateKind kind) {
  const double needed =
      estimateStateBytes(nx, ny, schedule.totalSteps, schedule.stepsPerPeriod, probeCount, dt, kind);
  if (needed > budgetBytes)
    throw InputError(fileName + ": " + block + ": a " + std::to_string(nx) + " x " + std::to_string(ny) +
                     " mesh with " + countOf(probeCount, "probe") + " over " +
                     std::to_string(schedule.totalSteps) + " steps needs about " + gigabytes(needed) +
                     " of memory, more than the " + gigabytes(budgetBytes) + " available");
  return needed;
}

double checkLoadsMemory(const std::string& fileName, const LoadSet& loads, int nx, int ny, double stateBytes,
                        double budgetBytes) {
  const LoadCoverageSize size = measureLoadCoverage(loads, nx, ny);
  const double needed = loadCoverageBytes(size);
  // The loads' storage must fit beside the state already counted, so stateBytes is added before
  // the test.
  if (stateBytes + needed > budgetBytes)
    throw InputError(fileName + ": " + countOf(static_cast<long long>(size.sources), "load source") + " on " +
                     countOf(static_cast<long long>(size.loadedNodes), "node") + ", in " +
                     countOf(static_cast<long long>(size.entries), "distinct overlap") + ", need about " +
                     gigabytes(needed) + " of memory; with the mesh's " + gigabytes(stateBytes) + ", more than the " +
                     gigabytes(budgetBytes) + " available");
  return needed;
}

// Every value of the body takes at least one character and one separator.
// Small meshes go straight to the body, whose reader says where the file
// ended.
void checkBodyFits(const TokenReader& reader, const GridHeader& header, const Schedule& schedule) {
  // Below 64 MiB of estimated state the check is skipped and the body reader reports a short file
  // itself.
  constexpr double largeState = 64.0 * 1024 * 1024;
  const int nx = header.nx;
  const int ny = header.ny;
  if (estimateStateBytes(nx, ny, schedule.totalSteps, schedule.stepsPerPeriod, header.probeCount, header.dt) <
      largeState)
    return;
  const long long left = bytesLeft(reader);
  // A negative count from bytesLeft skips the check.
  if (left < 0) return;
  const long long nodes = static_cast<long long>(nx) * ny;
  // Branches in x and y of an nx by ny grid: for 3 x 2, 2 * 2 + 3 * 1 = 7.
  const long long branches = (static_cast<long long>(nx) - 1) * ny + static_cast<long long>(nx) * (ny - 1);
  const long long values = 2LL * header.probeCount + 2 * branches + nodes;
  // n values need at least n characters and n - 1 separators: a 3 x 2 mesh with no probes has 14 +
  // 6 = 20 values and needs 39 bytes.
  const long long needed = 2 * values - 1;
  if (left < needed)
    throw InputError(reader.fileName + ": header: announces " + countOf(header.probeCount, "probe") + " and a " +
                     std::to_string(nx) + " x " + std::to_string(ny) + " mesh, " + std::to_string(values) +
                     " values that need at least " + std::to_string(needed) + " bytes, but only " +
                     std::to_string(left) + " bytes follow the header");
}

double availableDiskBytes(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // The directory part of the path: "out/a.csv" gives "out", "/a.csv" gives "/", and a bare name
  // gives ".".
  const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct statvfs status {};
  // A failing statvfs gives infinity, so the disk check then passes.
  if (statvfs(directory.c_str(), &status) != 0) return std::numeric_limits<double>::infinity();
  return static_cast<double>(status.f_bavail) * static_cast<double>(status.f_frsize);
}

void checkDiskSpace(const std::string& fileName, const char* what, double bytes) {
  // Links are followed first, so the check looks at the file system that holds the real target.
  const std::string target = followLinks(fileName);
  struct stat existing {};
  // A target that does not exist yet is still checked, against its directory.
  if (stat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) return;  // a device or a pipe
  const double available = availableDiskBytes(target);
  if (bytes > available)
    throw InputError(fileName + ": the " + what + " will take about " + humanBytes(bytes) + ", more than the " +
                     humanBytes(available) + " free on its file system");
}
