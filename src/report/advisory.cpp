#include "report/advisory.h"

#include <cmath>

#include "common/human_text.h"
#include "model/settings.h"

double roundedDown(double value) {
  const double unit = std::pow(10.0, std::floor(std::log10(value)) - 1);
  return std::floor(value / unit) * unit;
}

void adviseOnAccuracy(std::FILE* err, const std::string& gridFile, double dt, const NaturalTimeScale& scale) {
  if (!(scale.seconds > 0) || !std::isfinite(scale.seconds)) return;
  const double expected = expectedErrorFraction(dt, scale.seconds);
  if (!(expected > accuracyTarget)) return;
  std::fprintf(err,
               "meshvolt: warning: %s: dt %s ps is coarse for the mesh's fastest natural time scale, %s = %s ps at "
               "%c-branch (%d,%d): expect errors of about %s %% of the droop; dt <= %s ps keeps them under 1 %%\n",
               gridFile.c_str(), humanReal(dt / timeUnit, 3).c_str(),
               scale.oscillatory ? "sqrt(L*C)" : scale.resistive ? "R*C" : "its damped R-L-C time",
               humanReal(scale.seconds / timeUnit, 3).c_str(), scale.xBranch ? 'x' : 'y', scale.i, scale.j,
               humanReal(expected * 100, 2).c_str(),
               humanReal(roundedDown(dtForErrorFraction(scale.seconds, accuracyTarget) / timeUnit), 6).c_str());
}

void adviseOnTrapezoidalAccuracy(std::FILE* err, const std::string& gridFile, double dt, int nx, int ny) {
  const double expected = trapezoidalErrorFraction(dt, nx, ny);
  if (!(expected > accuracyTarget)) return;
  std::fprintf(err,
               "meshvolt: warning: %s: dt %s ps is coarse for the trapezoidal rule on a %d x %d mesh: expect errors "
               "of about %s %% of the droop; dt <= %s ps keeps them under 1 %%\n",
               gridFile.c_str(), humanReal(dt / timeUnit, 3).c_str(), nx, ny, humanReal(expected * 100, 2).c_str(),
               humanReal(roundedDown(trapezoidalDtForErrorFraction(nx, ny, accuracyTarget) / timeUnit)).c_str());
}

std::string stepChoiceText(const StepChoice& c) {
  std::string text = "dt " + humanReal(c.dt / timeUnit, 3) + " ps (grid file: " + humanReal(c.gridDt / timeUnit, 3) +
                     " ps), chosen for --accuracy " + humanReal(c.percent, 3) + " %: ";
  if (c.trapezoidal)
    return text + "the trapezoidal rule's expected error on a " + std::to_string(c.nx) + " x " +
           std::to_string(c.ny) + " mesh is " + humanReal(c.expected * 100, 2) + " % of the droop";
  return text + "the ADI scheme's expected error for the mesh's fastest natural time scale, " +
         (c.scale.oscillatory ? "sqrt(L*C) = " : "its damped R-L-C time, ") +
         humanReal(c.scale.seconds / timeUnit, 3) + " ps, is " + humanReal(c.expected * 100, 2) + " % of the droop";
}
