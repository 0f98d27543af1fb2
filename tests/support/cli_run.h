// meshvolt's command line run in-process, as the run tests drive it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "run/run.h"
#include "support/test_files.h"

struct CliOutcome {
  int status = 0;
  std::string err;  // standard error, whole
};

// The clock is fixed at one calendar second, so a run without --seed is
// reproducible; standard output is discarded.
inline CliOutcome runMeshvoltCli(std::vector<std::string> args) {
  args.insert(args.begin(), "meshvolt");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  RunContext context;
  context.clock = [] { return std::int64_t{1700000000}; };
  context.out = std::tmpfile();
  context.err = std::tmpfile();
  const int status = meshvoltMain(static_cast<int>(argv.size()), argv.data(), context);
  std::rewind(context.err);
  std::string err;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, context.err)) > 0) err.append(buffer, n);
  std::fclose(context.out);
  std::fclose(context.err);
  return {status, err};
}

// An output table read back: its rows of probe voltages in time order, the
// header and the time column left out.
inline std::vector<std::vector<double>> readProbeRows(const std::string& fileName) {
  std::istringstream in(readTextFile(fileName));
  std::string line;
  std::getline(in, line);
  std::vector<std::vector<double>> rows;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    double t = 0, v = 0;
    row >> t;
    rows.emplace_back();
    while (row >> v) rows.back().push_back(v);
  }
  return rows;
}
