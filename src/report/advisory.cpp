#include "report/advisory.h"

#include <string>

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
  const std::string where = scale.pad ? "the package pad at (" + std::to_string(scale.i) + "," + std::to_string(scale.j) + ")"
                                     : std::string(1, scale.xBranch ? 'x' : 'y') + "-branch (" + std::to_string(scale.i) +
                                           "," + std::to_string(scale.j) + ")";
  std::fprintf(err,
               "meshvolt: warning: %s: dt %s ps is coarse for the mesh's fastest natural time scale, %s = %s ps at "
               "%s: expect errors of about %s %% of the droop; dt <= %s ps keeps them under 1 %%\n",
               gridFile.c_str(), humanReal(dt / timeUnit, 3).c_str(),
               scale.oscillatory ? "sqrt(L*C)" : scale.resistive ? "R*C" : "its damped R-L-C time",
               humanReal(scale.seconds / timeUnit, 3).c_str(), where.c_str(),
               humanReal(expected * 100, 2).c_str(),
               humanReal(roundedDown(dtForErrorFraction(scale.seconds, accuracyTarget) / timeUnit), 6).c_str());
}
