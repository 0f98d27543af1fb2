// The size of a netlist, estimated before the run and checked against the
// free disk space (a 300 x 300 mesh over 20 ns writes tens of gigabytes).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/input_error.h"
#include "report/spice_netlist.h"
#include "run/limits.h"
#include "run/mesh_reading.h"
#include "run/run.h"

namespace {

// The size estimate said before a run (and checked against the free disk
// space) must be near what the run then writes, for either integrator: the
// trapezoidal netlist's pulses are curves whose points do not shrink with a
// longer dt.
TEST(SpiceNetlist, SizeEstimateIsNearTheNetlistWritten) {
  struct Case {
    const char* dt;
    bool trapezoidal;
  };
  for (const Case c : {Case{"5e-13", false}, Case{"5e-13", true}, Case{"5e-11", true}}) {
    SCOPED_TRACE(std::string("dt ") + c.dt + (c.trapezoidal ? ", trapezoidal" : ", adi"));
    char pattern[] = "/tmp/meshvolt-netlist-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string grid = dir + "/grid.txt";
    {
      std::ofstream g(grid);
      const int n = 12;
      g << n << ' ' << n << ' ' << c.dt << " 4e-9 2 0 0 11 11\n";
      for (int k = 0; k < 2 * (n - 1) * n; ++k) g << "0.05 1e-12\n";
      for (int k = 0; k < n * n; ++k) g << "1e-13\n";
    }
    RunOptions options;
    options.files = {grid, dir + "/out.tsv"};
    options.spiceFile = dir + "/m.cir";
    options.quiet = true;
    options.seed = 20261213;
    options.trapezoidal = c.trapezoidal;
    options.errorEstimate = false;
    RunContext context;
    context.clock = [] { return std::int64_t{0}; };
    runSimulation(options, context);
    const double written = static_cast<double>(std::filesystem::file_size(options.spiceFile));
    // The estimate, from the same mesh and pulse templates as the run drew.
    LoadedMesh mesh;
    TokenReader reader;
    openTokenReader(reader, grid);
    MeshReadSettings settings;
    settings.memoryBudget = 1e12;
    settings.loadSeed = [] { return std::uint32_t{20261213}; };
    RandomGenerator generator;
    readMesh(mesh, reader, settings, generator);
    closeTokenReader(reader);
    const double estimate = c.trapezoidal ? estimateContinuousNetlistBytes(mesh.state, mesh.schedule)
                                          : estimateNetlistBytes(mesh.state, mesh.schedule);
    EXPECT_GT(estimate, 0.6 * written) << "estimate " << estimate << ", written " << written;
    EXPECT_LT(estimate, 1.6 * written) << "estimate " << estimate << ", written " << written;
    std::filesystem::remove_all(dir);
  }
}

TEST(DiskSpace, AnOutputLargerThanTheFreeSpaceIsRefused) {
  try {
    checkDiskSpace("/tmp/meshvolt-huge.cir", "netlist", 1e30);
    ADD_FAILURE() << "1e30 bytes fit";
  } catch (const InputError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("/tmp/meshvolt-huge.cir: the netlist will take about 1e15 PB, more than the ", 0),
              0u)
        << e.what();
  }
  EXPECT_NO_THROW(checkDiskSpace("/tmp/meshvolt-small.cir", "netlist", 1000));
  EXPECT_NO_THROW(checkDiskSpace("/dev/null", "netlist", 1e30));  // a device holds what it is given
}

}  // namespace
