// Readers of the two files that describe a design beyond its mesh.
//
// Pads file (--pads): one supply connection per line,
//   i j          an ideal connection of node (i,j) to the supply;
//   i j R L      a connection through the package's R (ohm) and L (henry).
// Loads file (--loads): one source per line,
//   node I J  T1 A1  T2 A2 ...          a piecewise-linear current drawn from
//                                       node (I,J): times in ps, ascending
//                                       (an equal time makes a step), amperes;
//                                       zero before T1 and after the last point;
//   rect I0 J0 I1 J1  T1 A1 ...         the same for the nodes I0..I1, J0..J1,
//                                       the waveform being their total current,
//                                       shared evenly;
//   period P                            (once) every waveform repeats every P ps.
// In both, '#' starts a comment to the end of the line and blank lines are
// skipped. Every line must end with a newline: a file that stops in the
// middle of a line was cut short. Any fault throws InputError with one line:
// the file, the line and what is wrong.
#pragma once

#include <string>

#include "model/design.h"

PadSet readPadsFile(const std::string& fileName, int nx, int ny);
LoadSet readLoadsFile(const std::string& fileName, int nx, int ny);

// The same on text in memory, read as though it were the file `fileName`.
PadSet readPadsText(const std::string& fileName, const std::string& text, int nx, int ny);
LoadSet readLoadsText(const std::string& fileName, const std::string& text, int nx, int ny);
