/*
 * Turns the step-size error models of solver/time_scale.h into text for the user. adviseOnAccuracy
 * and adviseOnTrapezoidalAccuracy each work out an expected error fraction at the run's dt and
 * print one warning on `err` only when it is above accuracyTarget; the warning also suggests a dt
 * that the same model says meets the target, cut by roundedDown. stepChoiceText and
 * integratorChoiceText read a StepChoice filled in by the step search and build one summary line
 * each, with the wording picked from its flags.
 */
#include "report/advisory.h"

#include <charconv>
#include <string>

#include <cmath>

#include "common/human_text.h"
#include "model/settings.h"

double roundedDown(double value) {
  // The unit is one tenth of the power of ten of the leading digit. For value 3.47: log10 is 0.54,
  // its floor is 0, so unit = 0.1 and the result is floor(34.7) * 0.1 = 3.4. The value must be
  // positive, because log10 of zero or of a negative number gives no usable unit.
  const double unit = std::pow(10.0, std::floor(std::log10(value)) - 1);
  return std::floor(value / unit) * unit;
}

void adviseOnAccuracy(std::FILE* err, const std::string& gridFile, double dt, const NaturalTimeScale& scale) {
  // A time scale that is NaN, zero or negative fails the first test, and an infinite one fails
  // isfinite, so no warning is printed in either case.
  if (!(scale.seconds > 0) || !std::isfinite(scale.seconds)) return;
  const double expected = expectedErrorFraction(dt, scale.seconds);
  // Written as a negated comparison so that a NaN expected error also stays silent.
  if (!(expected > accuracyTarget)) return;
  // Names either the pad's node or the branch's orientation and indices, so the user can find the
  // element that sets the time scale.
  const std::string where = scale.pad ? "the package pad at (" + std::to_string(scale.i) + "," + std::to_string(scale.j) + ")"
                                     : std::string(1, scale.xBranch ? 'x' : 'y') + "-branch (" + std::to_string(scale.i) +
                                           "," + std::to_string(scale.j) + ")";
  // The suggested dt is the model's step for accuracyTarget, converted to ps and rounded down, so
  // it never exceeds the step the model allows.
  std::fprintf(err,
               "meshvolt: warning: %s: dt %s ps is coarse for the mesh's fastest natural time scale, %s = %s ps at "
               "%s: expect errors of about %s %% of the droop; dt <= %s ps keeps them under 1 %%\n",
               gridFile.c_str(), humanReal(dt / timeUnit, 3).c_str(),
               scale.oscillatory ? "sqrt(L*C)" : scale.resistive ? "R*C" : "its damped R-L-C time",
               humanReal(scale.seconds / timeUnit, 3).c_str(), where.c_str(),
               humanReal(expected * 100, 2).c_str(),
               humanReal(roundedDown(dtForErrorFraction(scale.seconds, accuracyTarget) / timeUnit), 6).c_str());
}

namespace {

// " fed through package connections (resonance period P ps, Q q)", or nothing.
std::string packageWords(const PackageResonance& resonance) {
  if (!resonance.present) return std::string();
  // Period = 2π / ω, with acos(-1) giving π.
  const double period = 2.0 * std::acos(-1.0) / resonance.omega;
  return " fed through package connections (their resonance with the mesh's capacitance: period " +
         humanReal(period / timeUnit, 3) + " ps, Q " +
         (std::isfinite(resonance.q) ? humanReal(resonance.q, 2) : std::string("unbounded")) + ")";
}

}  // namespace

void adviseOnTrapezoidalAccuracy(std::FILE* err, const std::string& gridFile, double dt, int nx, int ny,
                                 const PackageResonance& resonance) {
  // This model takes the mesh size and the package resonance, not a natural time scale, so there
  // is no guard on a time scale here.
  const double expected = trapezoidalDesignErrorFraction(dt, nx, ny, resonance);
  if (!(expected > accuracyTarget)) return;
  std::fprintf(err,
               "meshvolt: warning: %s: dt %s ps is coarse for the trapezoidal rule on a %d x %d mesh%s: expect errors "
               "of about %s %% of the droop; dt <= %s ps keeps them under 1 %%\n",
               gridFile.c_str(), humanReal(dt / timeUnit, 3).c_str(), nx, ny, packageWords(resonance).c_str(),
               humanReal(expected * 100, 2).c_str(),
               humanReal(roundedDown(trapezoidalDesignDtForErrorFraction(nx, ny, resonance, accuracyTarget) / timeUnit))
                   .c_str());
}

// The percentage as the user gave it: rounded to a few digits, 99.999
// would read "100", a value the option refuses.
namespace {

std::string percentAsGiven(double percent) {
  char text[32];
  // Without a precision argument, to_chars writes the shortest text that reads back as the same
  // double, so 99.999 stays 99.999.
  const auto result = std::to_chars(text, text + sizeof text, percent);
  return std::string(text, result.ptr);
}

}  // namespace

std::string stepChoiceText(const StepChoice& c) {
  std::string text = "dt " + humanReal(c.dt / timeUnit, 3) + " ps (grid file: " + humanReal(c.gridDt / timeUnit, 3) +
                     " ps), chosen for --accuracy " + percentAsGiven(c.percent) + " %: ";
  // The cases are tried in this order and the first match wins: no step reaches the target, the
  // ADI step checked against the continuous circuit, the trapezoidal step checked at half its
  // size, any other measured pair, and then the two unmeasured models.
  if (c.measured && c.floorReached)
    return text + "no reasonable step meets it: against the trapezoidal rule at " +
           humanReal(c.referenceDt / timeUnit, 3) + " ps (the continuous circuit) the ADI scheme's error stays near " +
           humanReal(c.floorError * 100, 3) + " % of the droop (" + humanReal(c.pilotDt / timeUnit, 3) +
           " ps), as its loads fire on whole steps; the trapezoidal rule meets it (leave out --integrator adi)";
  if (c.measured && c.againstContinuous)
    return text + "pilot runs measured an error of " + humanReal(c.pilotError * 100, 3) + " % of the droop at " +
           humanReal(c.pilotDt / timeUnit, 3) + " ps against the trapezoidal rule at " +
           humanReal(c.referenceDt / timeUnit, 3) + " ps (the continuous circuit), about " +
           humanReal(c.expected * 100, 2) + " % at dt (the ADI model's first guess was " +
           humanReal(c.guessDt / timeUnit, 3) + " ps)";
  if (c.measured && c.measuredAtStep && c.trapezoidal)
    return text + "a pilot run at dt measured an error of " + humanReal(c.stepError * 100, 3) +
           " % of the droop against one at half the step (" + humanReal(c.stepPartnerDt / timeUnit, 3) +
           " ps) (the trapezoidal model's first guess was " + humanReal(c.guessDt / timeUnit, 3) + " ps)";
  // This wording assumes the measuring pair ran at pilotDt and at twice pilotDt.
  if (c.measured)
    return text + "pilot runs of the whole span at " + humanReal(c.pilotDt / timeUnit, 3) + " ps and twice that " +
           "measured an error of " + humanReal(c.pilotError * 100, 3) + " % of the droop at " +
           humanReal(c.pilotDt / timeUnit, 3) + " ps, about " + humanReal(c.expected * 100, 2) +
           " % at dt (the " + (c.trapezoidal ? "trapezoidal" : "ADI") + " model's first guess was " +
           humanReal(c.guessDt / timeUnit, 3) + " ps)";
  if (c.trapezoidal)
    return text + "the trapezoidal rule's expected error on a " + std::to_string(c.nx) + " x " +
           std::to_string(c.ny) + " mesh" + packageWords(c.package) + " is " + humanReal(c.expected * 100, 2) +
           " % of the droop";
  return text + "the ADI scheme's expected error for the mesh's fastest natural time scale, " +
         (c.scale.oscillatory ? "sqrt(L*C) = " : "its damped R-L-C time, ") +
         humanReal(c.scale.seconds / timeUnit, 3) + " ps, is " + humanReal(c.expected * 100, 2) + " % of the droop";
}

namespace {

const char* integratorName(bool trapezoidal) { return trapezoidal ? "the trapezoidal rule" : "the ADI scheme"; }

std::string prospectWords(const IntegratorProspect& p) {
  if (!p.available) return std::string(integratorName(p.trapezoidal)) + ", which " + p.why;
  // An integrator whose search stopped early reports its best-case step, so its time is only a
  // lower bound.
  if (!p.searched)
    return std::string(integratorName(p.trapezoidal)) + "'s at least " + humanReal(p.predictedSeconds, 2) +
           " s (its best case, " + humanReal(p.dt / timeUnit, 3) + " ps, from its first pilot pair)";
  return std::string(integratorName(p.trapezoidal)) + "'s " + humanReal(p.predictedSeconds, 2) + " s at " +
         humanReal(p.dt / timeUnit, 3) + " ps";
}

}  // namespace

std::string integratorChoiceText(const StepChoice& c) {
  std::string text = std::string(integratorName(c.trapezoidal)) + " chosen for --accuracy " +
                     percentAsGiven(c.percent) + " %: its pilots' step and cost per step predict";
  std::string others;
  // The prospect of the chosen integrator adds to the main sentence. Every other prospect is
  // collected into a comma-separated list that goes after "against".
  for (const IntegratorProspect& p : c.prospects) {
    if (p.trapezoidal == c.trapezoidal)
      text += " " + humanReal(p.predictedSeconds, 2) + " s of stepping at " + humanReal(p.dt / timeUnit, 3) + " ps";
    else
      others += (others.empty() ? "" : ", ") + prospectWords(p);
  }
  // With no other prospect the line ends after the chosen integrator's own figures.
  return others.empty() ? text : text + ", against " + others;
}
