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

int ostrelNnls(int n, const double *G, const double *b, double *x, double *work,
               int *iwork)
{
    if (n < 0 || n > 1000)
        return -1;
    double *Gs = work;
    double *L = Gs + n * n;
    double *scale = L + n * n;
    double *bs = scale + n;
    double *xs = bs + n;
    double *z = xs + n;
    double *gradient = z + n;
    double *rhs = gradient + n;
    int *set = iwork; /* the passive set, its first count entries */
    int *passive = set + n;
    int *excluded = passive + n;

    bool finite = true;
    for (int j = 0; j < n; j++) {
        x[j] = 0;
        double d = G[j * n + j];
        finite = finite && isfinite(b[j]) && isfinite(d);
        scale[j] = d > 0 && isfinite(d) ? sqrt(d) : 0;
        passive[j] = 0;
        excluded[j] = scale[j] == 0;
        xs[j] = 0;
    }
    double largest = 0;
    for (int j = 0; j < n; j++) {
        for (int k = 0; k < n; k++) {
            double g = G[j * n + k];
            finite = finite && isfinite(g);
            Gs[j * n + k] =
                scale[j] > 0 && scale[k] > 0 ? g / (scale[j] * scale[k]) : 0;
        }
        bs[j] = scale[j] > 0 ? b[j] / scale[j] : 0;
        if (!excluded[j] && fabs(bs[j]) > largest)
            largest = fabs(bs[j]);
    }
    if (!finite)
        return -1;
    /* A gradient component below this is zero (rounding). */
    const double tolerance = 1e-11 * largest;

    int count = 0;
    int iterations = 0;
    const int maxIterations = 3 * n + 10;
    for (;;) {
        for (int j = 0; j < n; j++) {
            double s = bs[j];
            for (int k = 0; k < count; k++)
                s -= Gs[j * n + set[k]] * xs[set[k]];
            gradient[j] = s;
        }
        int best = -1;
        for (int j = 0; j < n; j++)
            if (!passive[j] && !excluded[j] && gradient[j] > tolerance &&
                (best < 0 || gradient[j] > gradient[best]))
                best = j;
        if (best < 0)
            return finish(n, scale, xs, x, iterations);
        if (++iterations > maxIterations)
            return finish(n, scale, xs, x, -1);
        set[count] = best;
        if (!factor(n, Gs, set, count, count + 1, L)) {
            excluded[best] = 1;
            continue;
        }
        passive[best] = 1;
        count++;
        /* Solve on the passive set; step back towards the last feasible
         * point until every passive unknown is positive. */
        for (bool first = true;; first = false) {
            solve(n, L, set, count, bs, rhs, z);
            bool feasible = true;
            for (int k = 0; k < count; k++)
                feasible = feasible && z[set[k]] > 0;
            if (feasible) {
                for (int k = 0; k < count; k++)
                    xs[set[k]] = z[set[k]];
                for (int j = 0; j < n; j++)
                    excluded[j] = scale[j] == 0;
                break;
            }
            if (first && z[best] <= 0) {
                /* The column just taken in does not lower the objective;
                 * its positive gradient was rounding. The rows before its
                 * own stay the factor of the others. */
                passive[best] = 0;
                excluded[best] = 1;
                count--;
                break;
            }
            double alpha = 1;
            int leaving = -1;
            for (int k = 0; k < count; k++) {
                int j = set[k];
                if (z[j] <= 0) {
                    double a = xs[j] / (xs[j] - z[j]);
                    if (leaving < 0 || a < alpha) {
                        alpha = a;
                        leaving = j;
                    }
                }
            }
            int kept = 0, changed = -1;
            for (int k = 0; k < count; k++) {
                int j = set[k];
                xs[j] += alpha * (z[j] - xs[j]);
                if (j != leaving && xs[j] > 0) {
                    set[kept++] = j;
                } else {
                    xs[j] = 0;
                    passive[j] = 0;
                    if (changed < 0)
                        changed = kept;
                }
            }
            count = kept;
            if (count == 0)
                break;
            if (changed >= 0 && !factor(n, Gs, set, changed, count, L))
                return finish(n, scale, xs, x, -1);
        }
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
