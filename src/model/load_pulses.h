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
  std::vector<std::vector<double>> risingShape;  // each shape's entries 0..l: e[c] / e[l]; entry l is 1
};

// Entry k (0 <= k < stepsPerPeriod) of node (i,j)'s template, bit for bit the
// value of the full table: risingShape[min(k, 2l-k)] * A for k <= 2l, else 0.
inline double pulseSample(const PulseTemplates& templates, int node, int k) {
  const std::int32_t shape = templates.shapeOf[node];
  const int l = templates.halfWidth[shape];
  if (k > 2 * l) return 0.0;
  const int c = k <= l ? k : 2 * l - k;
  return templates.risingShape[shape][c] * templates.amplitude[node];
}
