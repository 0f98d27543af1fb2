// Lines a user reads after a run: numbers as given and counts in the right
// number.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "report/advisory.h"
#include "report/summary.h"

namespace {

// --accuracy 99.999 was said back as "100 %", a value the option refuses.
TEST(Messages, TheAccuracyIsSaidAsItWasGiven) {
  for (const auto& [percent, shown] : {std::pair{99.999, "--accuracy 99.999 %"}, std::pair{0.5, "--accuracy 0.5 %"},
                                       std::pair{1e-05, "--accuracy 1e-05 %"}}) {
    StepChoice choice;
    choice.made = true;
    choice.percent = percent;
    choice.dt = 1e-12;
    choice.gridDt = 2e-12;
    EXPECT_NE(stepChoiceText(choice).find(shown), std::string::npos) << stepChoiceText(choice);
  }
}

TEST(Messages, SolverIterationsInTheRightNumber) {
  SolverFigures mesh;
  mesh.steps = 4;
  mesh.iterations = 4;
  mesh.mostIterations = 1;
  EXPECT_EQ(solverSummaryText(mesh), "trapezoidal rule, 1 conjugate-gradient iteration per step on average (at most 1)");
  mesh.iterations = 10;
  mesh.mostIterations = 3;
  EXPECT_EQ(solverSummaryText(mesh),
            "trapezoidal rule, 2.5 conjugate-gradient iterations per step on average (at most 3)");
}

}  // namespace
