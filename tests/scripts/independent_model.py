#!/usr/bin/python3
"""Independent executable model of a whole meshvolt run, for bit-for-bit checks.

    independent_model.py GRID SEED [--supply flat|ramp] [--digits N]

Reads a grid file, simulates it with SEED standing in for the calendar second
that seeds the load pulses, and prints the probe table that meshvolt writes to
its output file.  It is written from the model's equations alone, as plain
dense loops in the same operation order as the program, so that every double
comes out identical: Python floats are IEEE doubles and math.exp / math.floor
are the C library's.  Speed is of no concern; use it on tiny meshes only.

Standard library only.
"""

import math
import sys

# Fixed constants of the simulator.
timeUnit = 1e-12      # one picosecond
clockPeriod = 1e-9    # the loads switch on the half-period boundaries


# ---------------------------------------------------------------------------
# The shared random generator: a 32-bit linear congruential sequence.

class Random:
    def __init__(self):
        self.state = 1  # before any seeding

    def seed(self, s):
        self.state = s & 0xFFFFFFFF

    def next(self):
        self.state = (self.state * 214013 + 2531011) & 0xFFFFFFFF
        return (self.state >> 16) & 0x7FFF


# ---------------------------------------------------------------------------
# Number formatting: general notation, exponent with a sign and >= 3 digits.

def formatReal(x, digits):
    text = format(x, '.%dg' % digits)
    e = text.find('e')
    if e < 0:
        return text
    mantissa, exponent = text[:e], text[e + 1:]
    sign, expDigits = exponent[0], exponent[1:]
    while len(expDigits) < 3:
        expDigits = '0' + expDigits
    return mantissa + 'e' + sign + expDigits


# ---------------------------------------------------------------------------
# Grid file: whitespace separated tokens.

def readGrid(path):
    with open(path, 'r') as f:
        tokens = f.read().split()
    pos = [0]

    def take():
        t = tokens[pos[0]]
        pos[0] += 1
        return t

    g = {}
    nx = int(take())
    ny = int(take())
    dt = float(take())
    tEnd = float(take())
    probeCount = int(take())
    probeI = []
    probeJ = []
    for k in range(probeCount):
        probeI.append(int(take()))
        probeJ.append(int(take()))
    rX = [[0.0] * ny for _ in range(nx - 1)]
    lX = [[0.0] * ny for _ in range(nx - 1)]
    for j in range(ny):
        for i in range(nx - 1):
            rX[i][j] = float(take())
            lX[i][j] = float(take())
    rY = [[0.0] * (ny - 1) for _ in range(nx)]
    lY = [[0.0] * (ny - 1) for _ in range(nx)]
    for i in range(nx):
        for j in range(ny - 1):
            rY[i][j] = float(take())
            lY[i][j] = float(take())
    cNode = [[0.0] * ny for _ in range(nx)]
    for j in range(ny):
        for i in range(nx):
            cNode[i][j] = float(take())
    g.update(nx=nx, ny=ny, dt=dt, tEnd=tEnd, probeCount=probeCount,
             probeI=probeI, probeJ=probeJ, rX=rX, lX=lX, rY=rY, lY=lY,
             cNode=cNode)
    return g


# ---------------------------------------------------------------------------
# Tridiagonal systems: lists [upper, diag, lower].

def factorTri(sys_):
    upper, diag, lower = sys_
    n = len(diag)
    for r in range(1, n):
        m = (1.0 / diag[r - 1]) * lower[r]
        diag[r] = diag[r] - m * upper[r - 1]
        lower[r] = m
    for r in range(n):
        diag[r] = 1.0 / diag[r]


def solveTri(sys_, b):
    upper, diag, lower = sys_
    n = len(diag)
    x = [0.0] * n
    x[0] = b[0]
    for r in range(1, n):
        x[r] = b[r] - lower[r] * x[r - 1]
    x[n - 1] = x[n - 1] * diag[n - 1]
    for r in range(n - 2, -1, -1):
        x[r] = (x[r] - upper[r] * x[r + 1]) * diag[r]
    return x


# ---------------------------------------------------------------------------

def simulate(g, seed, flatSupply):
    nx, ny, dt, tEnd = g['nx'], g['ny'], g['dt'], g['tEnd']
    probeCount, probeI, probeJ = g['probeCount'], g['probeI'], g['probeJ']
    rX, lX, rY, lY, cNode = g['rX'], g['lX'], g['rY'], g['lY'], g['cNode']

    vdd = 1.0
    rampTime = 50.0 * timeUnit

    # Schedule.
    halfPeriod = 0.5 * clockPeriod
    stepsPerPeriod = int(halfPeriod / dt) * 2
    halfPeriodCount = int(math.floor(tEnd / halfPeriod))
    totalSteps = (halfPeriodCount * stepsPerPeriod) // 2
    timeScale = dt / timeUnit
    rampSteps = int((rampTime + rampTime) / dt) + 1

    rng = Random()

    # State.
    v0 = vdd if flatSupply else 0.0
    v = [[v0] * ny for _ in range(nx)]
    vHalf = [[v0] * ny for _ in range(nx)]
    iX = [[0.0] * ny for _ in range(nx - 1)]
    iXHalf = [[0.0] * ny for _ in range(nx - 1)]
    iY = [[0.0] * (ny - 1) for _ in range(nx)]
    iYHalf = [[0.0] * (ny - 1) for _ in range(nx)]
    pulseTemplate = [[[0.0] * stepsPerPeriod for _ in range(ny)] for _ in range(nx)]
    sign = [[0] * ny for _ in range(nx)]
    active = [[0] * ny for _ in range(nx)]
    switchDelay = [[0] * ny for _ in range(nx)]
    probeTrace = [[v0] * (totalSteps + 1) for _ in range(probeCount)]

    # Initial polarities from the unseeded generator.
    for i in range(nx):
        for j in range(ny):
            r = rng.next()
            sign[i][j] = -1 if r < 16383 else 1

    # Supply waveform.
    supplyRamp = [0.0] * rampSteps
    q = dt / (2.0 * rampTime)
    if flatSupply:
        for s in range(rampSteps):
            supplyRamp[s] = vdd
    else:
        supplyRamp[0] = 0.0
        for s in range(1, rampSteps - 1):
            supplyRamp[s] = (vdd * q) * s
        supplyRamp[rampSteps - 1] = vdd

    # Load pulse templates.
    sigmaLo = float(int(0.1 * halfPeriod / timeUnit / 3.0))
    sigmaHi = float(int(0.2 * halfPeriod / timeUnit / 3.0))
    rng.seed(seed)
    amp = [[0.0] * ny for _ in range(nx)]
    sig = [[0.0] * ny for _ in range(nx)]
    for i in range(nx):
        for j in range(ny):
            r = rng.next()
            amp[i][j] = 0.0003 + (r * 1.0 / 32767.0) * (0.001 - 0.0003)
            r = rng.next()
            sig[i][j] = sigmaLo + (r * 1.0 / 32767.0) * (sigmaHi - sigmaLo)
    for i in range(nx):
        for j in range(ny):
            A = amp[i][j]
            sigma = sig[i][j]
            f = int(3.0 * sigma)
            tail = math.exp(-(f * f) / 2.0 / (sigma * sigma))
            l = int((2 * f) * 1e-12 / dt)
            assert 2 * l + 1 <= stepsPerPeriod
            t = pulseTemplate[i][j]
            for m in range(-l, 1):
                t[m + l] = math.exp(-((m * m * 1e24 * dt * dt) / 4.0) / 2.0
                                    / (sigma * sigma)) - tail
            for c in range(l):
                t[c] = t[c] / t[l] * A
            t[l] = A
            for c in range(l + 1, 2 * l + 1):
                t[c] = t[2 * l - c]

    # Coefficients of the line systems.
    dt2 = dt * dt

    def denX(i, j):
        return 4 * lX[i][j] + dt * rX[i][j]

    def denY(i, j):
        return 4 * lY[i][j] + dt * rY[i][j]

    def decayX(i, j):
        return (4 * lX[i][j] - dt * rX[i][j]) / denX(i, j)

    def decayY(i, j):
        return (4 * lY[i][j] - dt * rY[i][j]) / denY(i, j)

    # jLineSystems: one per line i, rows along j (line 0 leaves out the pad).
    jLine = []
    for i in range(nx):
        rows = list(range(1, ny)) if i == 0 else list(range(ny))
        n = len(rows)
        upper, diag, lower = [0.0] * n, [0.0] * n, [0.0] * n
        for r, j in enumerate(rows):
            if j <= ny - 2:
                upper[r] = -dt2 / (denY(i, j) * cNode[i][j])
            if j >= 1:
                lower[r] = -dt2 / (denY(i, j - 1) * cNode[i][j])
            diag[r] = (1 - upper[r]) - lower[r]
        jLine.append([upper, diag, lower])
    # iLineSystems: one per line j, rows along i.
    iLine = []
    for j in range(ny):
        rows = list(range(1, nx)) if j == 0 else list(range(nx))
        n = len(rows)
        upper, diag, lower = [0.0] * n, [0.0] * n, [0.0] * n
        for r, i in enumerate(rows):
            if i <= nx - 2:
                upper[r] = -dt2 / (denX(i, j) * cNode[i][j])
            if i >= 1:
                lower[r] = -dt2 / (denX(i - 1, j) * cNode[i][j])
            diag[r] = (1 - upper[r]) - lower[r]
        iLine.append([upper, diag, lower])
    for s in jLine:
        factorTri(s)
    for s in iLine:
        factorTri(s)

    def drawSwitching():
        delayMin = int(0.01 * halfPeriod / timeUnit)
        delaySpan = int(0.19 * halfPeriod / timeUnit)
        for i in range(nx):
            for j in range(ny):
                active[i][j] = 0
        N = nx * ny
        r = rng.next()
        count = int((r * 1.0 / 32767.0) * N)
        for _ in range(count):
            while True:
                r = rng.next()
                idx = r % N
                i = idx // ny
                j = idx % ny
                if active[i][j] == 0:
                    break
            active[i][j] = -sign[i][j]
            sign[i][j] = active[i][j]
            r = rng.next()
            d = delayMin + (r % delaySpan)
            switchDelay[i][j] = 2 * int(d * (1e-12 / dt))

    def firstHalfStep(k):
        for i in range(nx - 1):
            for j in range(ny):
                iXHalf[i][j] = ((4 * lX[i][j] - dt * rX[i][j]) * iX[i][j]
                                - 2 * dt * (v[i + 1][j] - v[i][j])) / denX(i, j)
        for i in range(nx):
            rows = list(range(1, ny)) if i == 0 else list(range(ny))
            b = []
            for j in rows:
                if i <= nx - 2 and i >= 1:
                    sx = iX[i][j] - iX[i - 1][j]
                elif i <= nx - 2:
                    sx = iX[i][j]
                else:
                    sx = -iX[i - 1][j]
                if j <= ny - 2 and j >= 1:
                    sy = decayY(i, j) * iY[i][j] - decayY(i, j - 1) * iY[i][j - 1]
                elif j <= ny - 2:
                    sy = decayY(i, j) * iY[i][j]
                else:
                    sy = -(decayY(i, j - 1) * iY[i][j - 1])
                if active[i][j] != 0:
                    p = (k + stepsPerPeriod - switchDelay[i][j]) % stepsPerPeriod
                    J = float(active[i][j]) * pulseTemplate[i][j][p]
                    rhs = v[i][j] - dt * (sx + sy - J) / (2 * cNode[i][j])
                else:
                    rhs = v[i][j] - dt * (sx + sy) / (2 * cNode[i][j])
                if i == 0 and j == 1:
                    rhs = rhs + dt2 * vHalf[0][0] / (denY(0, 0) * cNode[0][1])
                b.append(rhs)
            x = solveTri(jLine[i], b)
            for r, j in enumerate(rows):
                vHalf[i][j] = x[r]
        for i in range(nx):
            for j in range(ny - 1):
                iYHalf[i][j] = ((4 * lY[i][j] - dt * rY[i][j]) * iY[i][j]
                                - 2 * dt * (vHalf[i][j + 1] - vHalf[i][j])) / denY(i, j)

    def secondHalfStep(k):
        for i in range(nx):
            for j in range(ny - 1):
                iY[i][j] = ((4 * lY[i][j] - dt * rY[i][j]) * iYHalf[i][j]
                            - 2 * dt * (vHalf[i][j + 1] - vHalf[i][j])) / denY(i, j)
        for j in range(ny):
            rows = list(range(1, nx)) if j == 0 else list(range(nx))
            b = []
            for i in rows:
                if j <= ny - 2 and j >= 1:
                    sy = iYHalf[i][j] - iYHalf[i][j - 1]
                elif j <= ny - 2:
                    sy = iYHalf[i][j]
                else:
                    sy = -iYHalf[i][j - 1]
                if i <= nx - 2 and i >= 1:
                    sx = decayX(i, j) * iXHalf[i][j] - decayX(i - 1, j) * iXHalf[i - 1][j]
                elif i <= nx - 2:
                    sx = decayX(i, j) * iXHalf[i][j]
                else:
                    sx = -(decayX(i - 1, j) * iXHalf[i - 1][j])
                if active[i][j] != 0:
                    p = (k + stepsPerPeriod - switchDelay[i][j]) % stepsPerPeriod
                    J = float(active[i][j]) * pulseTemplate[i][j][p]
                    rhs = vHalf[i][j] - dt * (sy + sx - J) / (2 * cNode[i][j])
                else:
                    rhs = vHalf[i][j] - dt * (sy + sx) / (2 * cNode[i][j])
                if j == 0 and i == 1:
                    rhs = rhs + dt2 * vHalf[0][0] / (denX(0, 0) * cNode[1][0])
                b.append(rhs)
            x = solveTri(iLine[j], b)
            for r, i in enumerate(rows):
                v[i][j] = x[r]
        for i in range(nx - 1):
            for j in range(ny):
                iX[i][j] = ((4 * lX[i][j] - dt * rX[i][j]) * iXHalf[i][j]
                            - 2 * dt * (v[i + 1][j] - v[i][j])) / denX(i, j)

    # The time-stepping loop.
    v[0][0] = supplyRamp[0]
    vHalf[0][0] = supplyRamp[1] if rampSteps > 1 else vdd
    supplyIndex = [1]

    def advanceSupplyPad():
        supplyIndex[0] += 1
        v[0][0] = vHalf[0][0]
        vHalf[0][0] = supplyRamp[supplyIndex[0]] if supplyIndex[0] < rampSteps else vdd

    for h in range(halfPeriodCount):
        drawSwitching()
        k = 0
        for n in range(h * stepsPerPeriod // 2 + 1, (h + 1) * stepsPerPeriod // 2 + 1):
            firstHalfStep(k)
            advanceSupplyPad()
            k += 1
            secondHalfStep(k)
            for p in range(probeCount):
                probeTrace[p][n] = v[probeI[p]][probeJ[p]]
            k += 1
            advanceSupplyPad()

    return totalSteps, timeScale, probeTrace


def main(argv):
    args = argv[1:]
    supply = 'flat'
    digits = 6
    positional = []
    k = 0
    while k < len(args):
        a = args[k]
        if a == '--supply':
            supply = args[k + 1]
            k += 2
        elif a == '--digits':
            digits = int(args[k + 1])
            k += 2
        else:
            positional.append(a)
            k += 1
    if len(positional) != 2 or supply not in ('flat', 'ramp'):
        sys.stderr.write('usage: independent_model.py GRID SEED '
                         '[--supply flat|ramp] [--digits N]\n')
        return 2
    g = readGrid(positional[0])
    seed = int(positional[1])
    totalSteps, timeScale, probeTrace = simulate(g, seed, supply == 'flat')

    out = []
    header = 'time(ps)\t'
    for p in range(g['probeCount']):
        header += 'V[%d][%d]\t' % (g['probeI'][p], g['probeJ'][p])
    out.append(header + '\n')
    for n in range(totalSteps):
        row = formatReal(float(n) * timeScale, digits) + '\t'
        for p in range(g['probeCount']):
            row += formatReal(probeTrace[p][n], digits) + '\t'
        out.append(row + '\n')
    sys.stdout.write(''.join(out))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
