/* Lawson and Hanson's NNLS on the normal equations. The columns are first
 * scaled to a unit diagonal, which makes the problem's size (Torr, weights)
 * drop out of every tolerance. */
#include "ostrelNnls.h"

#include <math.h>

namespace
{

/* A pivot below this (on the unit diagonal) means a column depends on the
 * chosen ones: an angle below about 3e-7 between a column and their span,
 * a condition number far above that of any gas library worth fitting. */
const double dependentPivot = 1e-13;

/* The Cholesky factor L (row-major, stride n) of G restricted to the first
 * count indices of set, given its rows before from (a row depends only on
 * those before it, so rows are appended or refactored from the first
 * index that changed); false when a pivot is at or below dependentPivot.
 * The diagonal holds the pivots' reciprocals, so that no step divides. */
bool factor(int n, const double *G, const int *set, int from, int count,
            double *L)
{
    for (int r = from; r < count; r++) {
        for (int c = 0; c <= r; c++) {
            double s = G[set[r] * n + set[c]];
            for (int k = 0; k < c; k++)
                s -= L[r * n + k] * L[c * n + k];
            if (c < r) {
                L[r * n + c] = s * L[c * n + c];
            } else {
                if (!(s > dependentPivot))
                    return false;
                L[r * n + r] = 1 / sqrt(s);
            }
        }
    }
    return true;
}

/* Solves L L' z = b[set] into z[set]; rhs is scratch of count doubles. */
void solve(int n, const double *L, const int *set, int count, const double *b,
           double *rhs, double *z)
{
    for (int r = 0; r < count; r++) {
        double s = b[set[r]];
        for (int k = 0; k < r; k++)
            s -= L[r * n + k] * rhs[k];
        rhs[r] = s * L[r * n + r];
    }
    for (int r = count - 1; r >= 0; r--) {
        double s = rhs[r];
        for (int k = r + 1; k < count; k++)
            s -= L[k * n + r] * rhs[k];
        rhs[r] = s * L[r * n + r];
    }
    for (int r = 0; r < count; r++)
        z[set[r]] = rhs[r];
}

/* x from the scaled solution; returns result. */
int finish(int n, const double *scale, const double *xs, double *x, int result)
{
    for (int j = 0; j < n; j++)
        x[j] = scale[j] > 0 && xs[j] > 0 ? xs[j] / scale[j] : 0;
    return result;
}

} // namespace

size_t ostrelNnlsWorkDoubles(int n)
{
    size_t m = n > 0 ? static_cast<size_t>(n) : 0;
    return 2 * m * m + 6 * m;
}

size_t ostrelNnlsWorkInts(int n)
{
    return n > 0 ? 3 * static_cast<size_t>(n) : 0;
}

namespace
{

/* The solver's state in its work space. */
struct Solver {
    int n;
    double *Gs, *L, *scale, *bs, *xs, *z, *gradient, *rhs;
    int *set; /* the passive set, its first count entries */
    int *passive, *excluded;
    int count;
};

Solver layout(int n, double *work, int *iwork)
{
    Solver s;
    s.n = n;
    s.Gs = work;
    s.L = s.Gs + n * n;
    s.scale = s.L + n * n;
    s.bs = s.scale + n;
    s.xs = s.bs + n;
    s.z = s.xs + n;
    s.gradient = s.z + n;
    s.rhs = s.gradient + n;
    s.set = iwork;
    s.passive = s.set + n;
    s.excluded = s.passive + n;
    s.count = 0;
    return s;
}

/* The problem scaled to a unit diagonal into s, x set to 0; the largest
 * |b| scaled, or -1 when an input is not finite. */
double scaleProblem(Solver &s, const double *G, const double *b, double *x)
{
    const int n = s.n;
    bool finite = true;
    for (int j = 0; j < n; j++) {
        x[j] = 0;
        double d = G[j * n + j];
        finite = finite && isfinite(b[j]) && isfinite(d);
        s.scale[j] = d > 0 && isfinite(d) ? sqrt(d) : 0;
        s.passive[j] = 0;
        s.excluded[j] = s.scale[j] == 0;
        s.xs[j] = 0;
    }
    double largest = 0;
    for (int j = 0; j < n; j++) {
        for (int k = 0; k < n; k++) {
            double g = G[j * n + k];
            finite = finite && isfinite(g);
            s.Gs[j * n + k] = s.scale[j] > 0 && s.scale[k] > 0
                                  ? g / (s.scale[j] * s.scale[k])
                                  : 0;
        }
        s.bs[j] = s.scale[j] > 0 ? b[j] / s.scale[j] : 0;
        if (!s.excluded[j] && fabs(s.bs[j]) > largest)
            largest = fabs(s.bs[j]);
    }
    return finite ? largest : -1;
}

/* The column with the largest gradient above tolerance, or -1. */
int bestColumn(Solver &s, double tolerance)
{
    const int n = s.n;
    for (int j = 0; j < n; j++) {
        double g = s.bs[j];
        for (int k = 0; k < s.count; k++)
            g -= s.Gs[j * n + s.set[k]] * s.xs[s.set[k]];
        s.gradient[j] = g;
    }
    int best = -1;
    for (int j = 0; j < n; j++)
        if (!s.passive[j] && !s.excluded[j] && s.gradient[j] > tolerance &&
            (best < 0 || s.gradient[j] > s.gradient[best]))
            best = j;
    return best;
}

/* After column best was taken in: solves on the passive set and steps back
 * towards the last feasible point until every passive unknown is
 * positive. False when the factor of what remains fails. */
bool solvePassive(Solver &s, int best)
{
    const int n = s.n;
    for (bool first = true;; first = false) {
        solve(n, s.L, s.set, s.count, s.bs, s.rhs, s.z);
        bool feasible = true;
        for (int k = 0; k < s.count; k++)
            feasible = feasible && s.z[s.set[k]] > 0;
        if (feasible) {
            for (int k = 0; k < s.count; k++)
                s.xs[s.set[k]] = s.z[s.set[k]];
            for (int j = 0; j < n; j++)
                s.excluded[j] = s.scale[j] == 0;
            return true;
        }
        if (first && s.z[best] <= 0) {
            /* The column just taken in does not lower the objective; its
             * positive gradient was rounding. The rows before its own stay
             * the factor of the others. */
            s.passive[best] = 0;
            s.excluded[best] = 1;
            s.count--;
            return true;
        }
        double alpha = 1;
        int leaving = -1;
        for (int k = 0; k < s.count; k++) {
            int j = s.set[k];
            if (s.z[j] <= 0) {
                double a = s.xs[j] / (s.xs[j] - s.z[j]);
                if (leaving < 0 || a < alpha) {
                    alpha = a;
                    leaving = j;
                }
            }
        }
        int kept = 0, changed = -1;
        for (int k = 0; k < s.count; k++) {
            int j = s.set[k];
            s.xs[j] += alpha * (s.z[j] - s.xs[j]);
            if (j != leaving && s.xs[j] > 0) {
                s.set[kept++] = j;
            } else {
                s.xs[j] = 0;
                s.passive[j] = 0;
                if (changed < 0)
                    changed = kept;
            }
        }
        s.count = kept;
        if (s.count == 0)
            return true;
        if (changed >= 0 && !factor(n, s.Gs, s.set, changed, s.count, s.L))
            return false;
    }
}

} // namespace

int ostrelNnls(int n, const double *G, const double *b, double *x, double *work,
               int *iwork)
{
    if (n < 0 || n > 1000)
        return -1;
    Solver s = layout(n, work, iwork);
    const double largest = scaleProblem(s, G, b, x);
    if (largest < 0)
        return -1;
    /* A gradient component below this is zero (rounding). */
    const double tolerance = 1e-11 * largest;
    int iterations = 0;
    const int maxIterations = 3 * n + 10;
    for (;;) {
        const int best = bestColumn(s, tolerance);
        if (best < 0)
            return finish(n, s.scale, s.xs, x, iterations);
        if (++iterations > maxIterations)
            return finish(n, s.scale, s.xs, x, -1);
        s.set[s.count] = best;
        if (!factor(n, s.Gs, s.set, s.count, s.count + 1, s.L)) {
            s.excluded[best] = 1;
            continue;
        }
        s.passive[best] = 1;
        s.count++;
        if (!solvePassive(s, best))
            return finish(n, s.scale, s.xs, x, -1);
    }
}

void ostrelNnlsVariance(int n, const double *G, const double *x,
                        double *variance, double *work, int *iwork)
{
    const double infinite = HUGE_VAL;
    if (n <= 0 || n > 1000)
        return;
    double *Gs = work;
    double *L = Gs + n * n;
    double *scale = L + n * n;
    double *unit = scale + n;
    double *z = unit + n;
    double *rhs = z + n;
    int *set = iwork;
    int count = 0;
    for (int j = 0; j < n; j++) {
        double d = G[j * n + j];
        scale[j] = d > 0 && isfinite(d) ? sqrt(d) : 0;
        variance[j] = scale[j] > 0 ? 1 / d : infinite;
        if (x[j] > 0 && scale[j] > 0)
            set[count++] = j;
    }
    for (int j = 0; j < n; j++)
        for (int k = 0; k < n; k++)
            Gs[j * n + k] = scale[j] > 0 && scale[k] > 0
                                ? G[j * n + k] / (scale[j] * scale[k])
                                : 0;
    if (!factor(n, Gs, set, 0, count, L)) {
        for (int k = 0; k < count; k++)
            variance[set[k]] = infinite;
        return;
    }
    /* Column k of the inverse on the set, from L L' z = e_k. */
    for (int k = 0; k < count; k++) {
        for (int j = 0; j < n; j++)
            unit[j] = set[k] == j;
        solve(n, L, set, count, unit, rhs, z);
        int j = set[k];
        variance[j] = z[j] / (scale[j] * scale[j]);
    }
}
