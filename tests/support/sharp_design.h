// A small design whose error a coarse step hides: four package bumps on a
// 24 x 24 mesh (their 50 pH rings with the whole mesh's capacitance) and
// block loads whose edges rise in 10 ps, beside the random switching.
#pragma once

#include <string>
#include <vector>

#include "support/test_files.h"

// Writes bumps.pads and blocks.loads in the current directory.
inline void writeSharpEdgedDesign() {
  writeTextFile("bumps.pads", "4 4 0.05 5e-11\n4 18 0.05 5e-11\n18 4 0.05 5e-11\n18 18 0.05 5e-11\n");
  writeTextFile("blocks.loads",
                "period 1000\n"
                "rect 1 1 5 5  0 0  10 0.02  120 0.015  130 0.002  1000 0\n"
                "rect 6 6 11 11  0 0  300 0  310 0.03  500 0.03  520 0  1000 0\n"
                "node 8 3  0 0  50 0.004  60 0  1000 0\n");
}

// The options that read them.
inline std::vector<std::string> sharpEdgedDesignOptions() {
  return {"--pads", "bumps.pads", "--loads", "blocks.loads"};
}
