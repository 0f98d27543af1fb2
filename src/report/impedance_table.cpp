/*
 * Turns a computed impedance sweep into three outputs: a tab-separated table of magnitude and
 * phase, a JSON report with each port's largest |Z| and its resonances, and an AC netlist that a
 * circuit simulator can run to check the same sweep. impedanceTable and impedanceReport both read
 * the sweep through `sweep.at(f, p, q)`, where f indexes `sweep.frequencies` and p, q index
 * `ports`, so the port order given decides the column and entry order. impedanceReport calls
 * impedancePeaks once per port. impedanceNetlist stands apart: it works from the circuit itself,
 * not from the sweep.
 */
#include "report/impedance_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

#include "common/number_format.h"

namespace {

std::string nodeLabel(const Port& p) { return "[" + std::to_string(p.i) + "][" + std::to_string(p.j) + "]"; }

// std::arg returns an angle in (-pi, pi], so the result lies in (-180, 180].
double degrees(Complex z) { return std::arg(z) * 180.0 / std::numbers::pi; }

// The shortest text that reads back as the same double.
std::string number(double value) {
  char buffer[64];
  // Adding 0.0 turns -0.0 into +0.0, so a negative zero is never written as "-0". std::to_chars
  // with no format gives the shortest round-trip form, and 64 bytes is more than any double needs.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value + 0.0);
  return std::string(buffer, result.ptr);
}

// SPICE node name for mesh node (i, j), e.g. (3, 4) gives n_3_4; ground stays "0".
std::string spiceNode(int i, int j) { return "n_" + std::to_string(i) + '_' + std::to_string(j); }

}  // namespace

std::string impedanceTable(const ImpedanceSweep& sweep, const std::vector<Port>& ports, bool transfer, int digits) {
  const int count = static_cast<int>(ports.size());
  std::string out = "f(Hz)\t";
  // Self impedances come first, two columns per port, in the order of `ports`.
  for (const Port& p : ports) out += "|Z" + nodeLabel(p) + "|(ohm)\tphase" + nodeLabel(p) + "(deg)\t";
  // Transfer columns follow for each unordered pair p < q only. With 3 ports that adds (0,1),
  // (0,2) and (1,2), so six more columns; the data rows below walk the pairs in the same order.
  if (transfer)
    for (int p = 0; p < count; ++p)
      for (int q = p + 1; q < count; ++q) {
        const std::string pair = nodeLabel(ports[p]) + ">" + nodeLabel(ports[q]);
        out += "|Z" + pair + "|(ohm)\tphase" + pair + "(deg)\t";
      }
  out += '\n';
  for (std::size_t f = 0; f < sweep.frequencies.size(); ++f) {
    appendReal(out, sweep.frequencies[f], digits);
    out += '\t';
    // Captures `out` by reference, so each call appends the magnitude and the phase, each followed
    // by a tab, to the current row.
    auto cell = [&](Complex z) {
      appendReal(out, std::abs(z), digits);
      out += '\t';
      appendReal(out, degrees(z), digits);
      out += '\t';
    };
    for (int p = 0; p < count; ++p) cell(sweep.at(f, p, p));
    if (transfer)
      for (int p = 0; p < count; ++p)
        for (int q = p + 1; q < count; ++q) cell(sweep.at(f, p, q));
    out += '\n';
  }
  return out;
}

std::vector<ImpedancePeak> impedancePeaks(const ImpedanceSweep& sweep, int port) {
  std::vector<ImpedancePeak> peaks;
  const std::size_t n = sweep.frequencies.size();
  std::vector<double> m(n);
  // Only the self impedance of `port` is searched, reduced to its magnitude.
  for (std::size_t f = 0; f < n; ++f) m[f] = std::abs(sweep.at(f, port, port));
  // The first and last samples are never peaks, so a sweep of fewer than three frequencies yields
  // none.
  for (std::size_t f = 1; f + 1 < n; ++f) {
    // The test is strict on the left and loose on the right, so a flat top of two equal samples
    // counts once, at its first sample.
    if (!(m[f] > m[f - 1] && m[f] >= m[f + 1])) continue;
    ImpedancePeak peak{sweep.frequencies[f], m[f], 0.0};
    // The half-power points, interpolated in the logarithm of f.
    const double level = m[f] / std::sqrt(2.0);
    // Walks from the peak in direction `step` until |Z| reaches `level`. Going down, `k + step`
    // wraps past zero to a huge value that fails `< n`, which ends the walk at index 0 with no
    // crossing.
    auto crossing = [&](int step) -> double {
      for (std::size_t k = f; k < n && k + step < n; k += step) {
        const std::size_t next = k + step;
        if (m[next] <= level) {
          // m[k] is still above `level` and m[next] is at or below it, so t lies in (0, 1].
          // Example: m[k]=8, level=7.07, m[next]=6 gives t=0.465; between 100 and 200 MHz that
          // lands at 100*2^0.465, about 138 MHz.
          const double t = (m[k] - level) / (m[k] - m[next]);
          return std::exp(std::log(sweep.frequencies[k]) +
                          t * (std::log(sweep.frequencies[next]) - std::log(sweep.frequencies[k])));
        }
        if (m[next] > m[f]) return 0.0;  // a higher peak comes first
      }
      return 0.0;
    };
    const double above = crossing(1);
    const double below = crossing(-1);
    // Q is the peak frequency over the half-power bandwidth: a 100 MHz peak crossing at 95 and 105
    // MHz gives Q = 10. Without both crossings, q stays 0.
    if (above > 0 && below > 0) peak.q = peak.hz / (above - below);
    peaks.push_back(peak);
  }
  return peaks;
}

nlohmann::json impedanceReport(const ImpedanceSweep& sweep, const std::vector<Port>& ports,
                               const SplitBandResult& method, const std::string& gridFile, double seconds) {
  const ReducedModelResult& model = method.model;
  const PortWindowResult& windows = method.windows;
  nlohmann::json report;
  report["gridFile"] = gridFile;
  report["analysis"] = "impedance";
  const std::vector<double>& f = sweep.frequencies;
  report["frequencies"] = {{"minHz", f.front()}, {"maxHz", f.back()}, {"count", f.size()}, {"spacing", "log"}};
  nlohmann::json list = nlohmann::json::array();
  for (int p = 0; p < static_cast<int>(ports.size()); ++p) {
    // Strict '>' keeps the earliest frequency when several share the largest |Z|.
    std::size_t worst = 0;
    for (std::size_t k = 0; k < f.size(); ++k)
      if (std::abs(sweep.at(k, p, p)) > std::abs(sweep.at(worst, p, p))) worst = k;
    nlohmann::json peaks = nlohmann::json::array();
    for (const ImpedancePeak& peak : impedancePeaks(sweep, p)) {
      nlohmann::json entry{{"hz", peak.hz}, {"ohms", peak.ohms}};
      // q is omitted, not written as 0, when either half-power point was missing.
      if (peak.q > 0) entry["q"] = peak.q;
      peaks.push_back(entry);
    }
    list.push_back({{"i", ports[p].i},
                    {"j", ports[p].j},
                    {"zMaxOhms", std::abs(sweep.at(worst, p, p))},
                    {"zMaxHz", f[worst]},
                    {"resonances", peaks}});
  }
  report["ports"] = list;
  // A non-empty window sweep is what selects the split description and the extra "window" block
  // below.
  const bool windowed = !windows.sweep.frequencies.empty();
  report["method"] = {{"name", windowed ? "reduced-order model below windowFromHz (block Krylov at real expansion "
                                          "points, split congruence), ports' windows from it up"
                                        : "reduced-order model: block Krylov at real expansion points, split congruence"},
                      {"order", model.order},
                      {"expansionHz", model.expansionHz},
                      {"changePerPoint", model.changes},
                      {"lastChange", model.lastChange},
                      {"converged", method.converged},
                      {"shiftedSolves", model.solves},
                      {"iterationsPerSolve", model.solves > 0 ? static_cast<double>(model.iterations) / model.solves : 0.0},
                      {"mostIterations", model.mostIterations},
                      {"basisBytes", model.basisBytes}};
  if (windowed) {
    const auto [narrowest, widest] = std::minmax_element(windows.halfWidth.begin(), windows.halfWidth.end());
    report["method"]["windowFromHz"] = windows.sweep.frequencies.front();
    // True when the model's own sweep is empty; otherwise the model's convergence flag.
    report["method"]["modelConverged"] = method.model.sweep.frequencies.empty() || model.converged;
    report["method"]["window"] = {
        {"lastChange", windows.lastChange},
        {"converged", windows.converged},
        {"halfWidthMin", *narrowest},
        {"halfWidthMax", *widest},
        {"solves", windows.solves},
        {"iterationsPerSolve", windows.solves > 0 ? static_cast<double>(windows.iterations) / windows.solves : 0.0},
        {"mostIterations", windows.mostIterations},
        {"nodesPerSolve", windows.solves > 0 ? static_cast<double>(windows.windowNodes) / windows.solves : 0.0}};
  }
  report["seconds"] = seconds;
  return report;
}

std::string impedanceNetlist(const AcCircuit& c, const std::vector<Port>& ports, const std::vector<double>& frequencies,
                             const std::string& title, const std::string& dataFile) {
  std::string out = "* " + title + '\n';
  out += "* Written by meshvolt --impedance --export-spice: branches R + L, node capacitances to ground, ideal\n"
         "* supply connections held at 0 V, package connections R + L to ground, loads open; one 1 A AC source\n"
         "* per port, driven one at a time. Run it with: ngspice -b THIS-FILE; it appends, port by port and\n"
         "* frequency by frequency, the frequency and the real and imaginary voltage of every port to\n"
         "* " + dataFile + '\n';
  // Writes one branch. With no inductance it is a plain resistor. Otherwise the resistor and
  // inductor sit in series through an inner node 'm'+name, e.g. Rx_3_4 n_3_4 mx_3_4 and Lx_3_4
  // mx_3_4 n_4_4. With zero resistance only the inductor is written, straight from a.
  auto branch = [&](const std::string& name, const std::string& a, const std::string& b, double r, double l) {
    if (l == 0.0) {
      out += 'R' + name + ' ' + a + ' ' + b + ' ' + number(r) + '\n';
      return;
    }
    std::string from = a;
    if (r != 0.0) {
      from = 'm' + name;
      out += 'R' + name + ' ' + a + ' ' + from + ' ' + number(r) + '\n';
    }
    out += 'L' + name + ' ' + from + ' ' + b + ' ' + number(l) + '\n';
  };
  // Horizontal branches join (i, j) to (i+1, j); the vertical ones below join (i, j) to (i, j+1).
  for (int j = 0; j < c.ny; ++j)
    for (int i = 0; i + 1 < c.nx; ++i)
      branch("x_" + std::to_string(i) + '_' + std::to_string(j), spiceNode(i, j), spiceNode(i + 1, j), c.rX(i, j),
             c.lX(i, j));
  for (int i = 0; i < c.nx; ++i)
    for (int j = 0; j + 1 < c.ny; ++j)
      branch("y_" + std::to_string(i) + '_' + std::to_string(j), spiceNode(i, j), spiceNode(i, j + 1), c.rY(i, j),
             c.lY(i, j));
  // Capacitors of zero value are skipped, so a node without capacitance gets no card.
  for (int j = 0; j < c.ny; ++j)
    for (int i = 0; i < c.nx; ++i)
      if (c.cNode(i, j) != 0.0) out += "C_" + std::to_string(i) + '_' + std::to_string(j) + ' ' + spiceNode(i, j) + " 0 " + number(c.cNode(i, j)) + '\n';
  out += "* supply connections at AC ground\n";
  for (int i = 0; i < c.nx; ++i)
    for (int j = 0; j < c.ny; ++j)
      if (c.held[static_cast<std::size_t>(i) * c.ny + j])
        out += "Vpad_" + std::to_string(i) + '_' + std::to_string(j) + ' ' + spiceNode(i, j) + " 0 DC 0\n";
  for (std::size_t p = 0; p < c.packageNode.size(); ++p) {
    const int i = c.packageNode[p] / c.ny;
    const int j = c.packageNode[p] % c.ny;
    branch("pad_" + std::to_string(i) + '_' + std::to_string(j), spiceNode(i, j), "0", c.packageR[p], c.packageL[p]);
  }
  out += "* ports: 1 A injected into the node\n";
  for (std::size_t p = 0; p < ports.size(); ++p)
    out += "Iport" + std::to_string(p + 1) + " 0 " + spiceNode(ports[p].i, ports[p].j) + " DC 0 AC " +
           (p == 0 ? "1" : "0") + '\n';
  out += ".control\nset wr_singlescale\nset wr_vecnames\noption numdgt=12\n";
  std::string saved;
  for (const Port& p : ports) saved += " v(" + spiceNode(p.i, p.j) + ')';
  for (std::size_t p = 0; p < ports.size(); ++p) {
    for (std::size_t q = 0; q < ports.size(); ++q)
      out += "alter @Iport" + std::to_string(q + 1) + "[acmag] = " + (q == p ? "1" : "0") + '\n';
    for (double f : frequencies) {
      // A one-point linear sweep from f to f analyses the single frequency f.
      out += "ac lin 1 " + number(f) + ' ' + number(f) + '\n';
      out += "wrdata " + dataFile + saved + '\n';
      // Set after the first wrdata, so the run's first write starts the file and every later write
      // appends to it.
      out += "set appendwrite\n";
    }
  }
  out += "quit 0\n.endc\n.end\n";  // ngspice -b would otherwise end with status 1: no analysis line outside the block
  return out;
}
