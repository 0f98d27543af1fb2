// Load current pulse templates: the shapes and amplitudes a run holds, and
// the lookup of one sample. They are built by sources/pulse_templates.h.
//
// Every node's load current, when it switches, follows a Gaussian pulse with
// the node's own peak amplitude A and width sigma, sampled every half-step of
// one half clock period:
//
//   template[c] = A * (g(c - l) - tail) / (1 - tail),  0 <= c <= 2l, else 0,
//
// computed exactly as (e[c] / e[l]) * A with e[c] = g(c - l) - tail, the peak
// entry l exactly A and the falling half the mirror of the rising half.
//
// The shape e[c] / e[l] depends only on the node's width draw, and a width is
// one of 32768 draws, so the templates are held as one shape per distinct
// width draw plus one amplitude per node. Memory is then independent of how
// many half-steps a period has, and every looked-up value is the same double
// the full per-node table would hold.
//
// The shapes lie one after the other in a single buffer, shapeData, whose
// entry 0 is a 0.0 that belongs to no shape: the fast half-steps read every
// switching node's shape once per block of half-steps, scattered over tens of
// megabytes, and one buffer keeps those reads within few (huge) pages.
#pragma once

#include <cstdint>
#include <vector>

struct PulseTemplates {
  int nx = 0;
  int ny = 0;
  int stepsPerPeriod = 0;              // entries per template (half-steps per half period)
  std::vector<double> amplitude;       // A of node i*ny+j, amperes
  std::vector<std::int32_t> shapeOf;   // shape index of node i*ny+j
  std::vector<std::int32_t> halfWidth; // l of each shape, in half-steps
  std::vector<std::int64_t> shapeStart;  // where each shape's entry 0 lies in shapeData
  std::vector<double> shapeData{0.0};  // 0.0, then each shape's entries 0..l: e[c] / e[l]; entry l is 1
};

// Entries 0..l of shape `shape`.
inline const double* pulseShape(const PulseTemplates& templates, int shape) {
  return templates.shapeData.data() + templates.shapeStart[static_cast<std::size_t>(shape)];
}

// Appends a shape whose entries 0..l are `rising` (l = rising.size() - 1) and
// returns its index. For templates put together by hand; the builder sizes
// the buffer once.
inline int addPulseShape(PulseTemplates& templates, const std::vector<double>& rising) {
  if (templates.shapeData.empty()) templates.shapeData.push_back(0.0);
  templates.halfWidth.push_back(static_cast<std::int32_t>(rising.size()) - 1);
  templates.shapeStart.push_back(static_cast<std::int64_t>(templates.shapeData.size()));
  templates.shapeData.insert(templates.shapeData.end(), rising.begin(), rising.end());
  return static_cast<int>(templates.halfWidth.size()) - 1;
}

// Entry k (0 <= k < stepsPerPeriod) of node (i,j)'s template, bit for bit the
// value of the full table: shape[min(k, 2l-k)] * A for k <= 2l, else 0.
inline double pulseSample(const PulseTemplates& templates, int node, int k) {
  const std::int32_t shape = templates.shapeOf[node];
  const int l = templates.halfWidth[shape];
  if (k > 2 * l) return 0.0;
  const int c = k <= l ? k : 2 * l - k;
  return pulseShape(templates, shape)[c] * templates.amplitude[node];
}
