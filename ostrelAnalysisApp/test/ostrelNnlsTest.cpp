/* ostrelNnls against an exhaustive search over active sets: for a handful
 * of unknowns, the least-squares solution on every subset of columns
 * (Householder QR on the weighted columns, never the normal equations) that
 * is non-negative, and the best of them, is the exact NNLS optimum. The
 * solver must reach the same objective; where the optimum is unique, the
 * same solution. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelNnls.h"

namespace
{

// maxCols bounds the exhaustive search, which doubles with each column: 8 columns give 255
// non-empty subsets. maxRows has to cover the tallest problem testRandom draws, 8 + 2 + 13 = 23
// rows.
enum { maxRows = 24, maxCols = 8 };

// Each row is already multiplied by the root of its weight, so a plain sum of squared residuals is
// the weighted one. With w = 4, a residual r is stored as 2r and contributes 4r². Only the leading
// rows by cols part is filled in.
struct Problem {
    int rows, cols;
    double A[maxRows][maxCols]; /* weighted: sqrt(w) a */
    double y[maxRows];          /* weighted: sqrt(w) y */
};

/* xorshift64*: the same numbers on every platform. */
unsigned long long state = 88172645463325252ULL;
// The result lies in [0, 1): the top 53 bits of the product are divided by 2^53, so 1 itself is
// never returned and a product with a row count is a valid index once truncated. The state is
// shared by all tests, so an added draw or a changed test order alters every later problem.
double uniform()
{
    // The state must never be 0, because these shifts would then leave it at 0 for good. From a
    // non-zero state they cannot reach it.
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return static_cast<double>((state * 2685821657736338717ULL) >> 11) /
           9007199254740992.0;
}

// Works from A and y rather than from G and b, so the solver's answer and the reference are
// measured by the same sum, free of the error made in forming the normal equations.
double objective(const Problem &p, const double *x)
{
    double f = 0;
    for (int i = 0; i < p.rows; i++) {
        double r = p.y[i];
        for (int j = 0; j < p.cols; j++)
            r -= p.A[i][j] * x[j];
        f += r * r;
    }
    return f;
}

// This is also the objective at x = 0, which makes it both the starting bound in reference() and
// the scale of the tolerance in agrees().
double dataNorm(const Problem &p)
{
    double f = 0;
    for (int i = 0; i < p.rows; i++)
        f += p.y[i] * p.y[i];
    return f;
}

/* Least squares on the columns in mask by Householder QR; false when they
 * are (numerically) dependent. */
bool subsetSolve(const Problem &p, unsigned mask, double *x)
{
    // cols maps the packed columns of R back to the problem's own numbering. Unknowns outside the
    // mask keep the 0 set here.
    int cols[maxCols], k = 0;
    for (int j = 0; j < p.cols; j++) {
        x[j] = 0;
        if (mask & (1u << j))
            cols[k++] = j;
    }
    double R[maxRows][maxCols], q[maxRows];
    for (int i = 0; i < p.rows; i++) {
        for (int c = 0; c < k; c++)
            R[i][c] = p.A[i][cols[c]];
        q[i] = p.y[i];
    }
    // More columns than rows are always dependent, and the elimination below would run past the
    // last row.
    if (k > p.rows)
        return false;
    for (int c = 0; c < k; c++) {
        // columnNorm is the length of the original column, norm what is left of it after the
        // earlier reflections. Their ratio tests dependence whatever the column's scale: for (1,
        // 1) and (2, 2) nothing but rounding remains of the second. A zero column is rejected here
        // too.
        double columnNorm = 0, norm = 0;
        for (int i = 0; i < p.rows; i++)
            columnNorm += p.A[i][cols[c]] * p.A[i][cols[c]];
        for (int i = c; i < p.rows; i++)
            norm += R[i][c] * R[i][c];
        norm = sqrt(norm);
        if (norm <= 1e-9 * sqrt(columnNorm) || norm == 0)
            return false;
        // The sign opposite to the diagonal's avoids cancellation in v[c]. For a column (3, 4) the
        // norm is 5, alpha is -5 and v is (8, 4); then s = 40, vv = 80, and subtracting v once
        // leaves (-5, 0).
        double alpha = R[c][c] > 0 ? -norm : norm;
        double v[maxRows];
        for (int i = c; i < p.rows; i++)
            v[i] = R[i][c];
        v[c] -= alpha;
        double vv = 0;
        for (int i = c; i < p.rows; i++)
            vv += v[i] * v[i];
        // Column c itself is overwritten in the first round, which is why v had to be copied out
        // of R beforehand.
        for (int cc = c; cc < k; cc++) {
            double s = 0;
            for (int i = c; i < p.rows; i++)
                s += v[i] * R[i][cc];
            for (int i = c; i < p.rows; i++)
                R[i][cc] -= 2 * s / vv * v[i];
        }
        // The data get the same reflections as the columns, so the triangular system solved below
        // has the same least-squares solution.
        double s = 0;
        for (int i = c; i < p.rows; i++)
            s += v[i] * q[i];
        for (int i = c; i < p.rows; i++)
            q[i] -= 2 * s / vv * v[i];
    }
    double z[maxCols];
    // Back substitution. The diagonal cannot be 0, since its magnitude is the norm that passed the
    // test above.
    for (int c = k - 1; c >= 0; c--) {
        double s = q[c];
        for (int cc = c + 1; cc < k; cc++)
            s -= R[c][cc] * z[cc];
        z[c] = s / R[c][c];
    }
    for (int c = 0; c < k; c++)
        x[cols[c]] = z[c];
    return true;
}

/* The exact optimum's objective and a solution attaining it. */
double reference(const Problem &p, double *best)
{
    // The empty active set, x = 0, is the starting candidate, so the loop can begin at mask 1 and
    // there is always a feasible answer.
    double bestF = dataNorm(p);
    for (int j = 0; j < p.cols; j++)
        best[j] = 0;
    double x[maxCols];
    for (unsigned mask = 1; mask < (1u << p.cols); mask++) {
        // Skipping dependent subsets loses nothing: an optimum that uses dependent columns can be
        // shifted along the dependency until one of them reaches 0, with the same objective.
        if (!subsetSolve(p, mask, x))
            continue;
        bool feasible = true;
        for (int j = 0; j < p.cols; j++)
            feasible = feasible && x[j] >= 0;
        double f = objective(p, x);
        if (feasible && f < bestF) {
            bestF = f;
            memcpy(best, x, sizeof x);
        }
    }
    return bestF;
}

/* Runs the solver on p's normal equations. */
int solve(const Problem &p, double *x)
{
    int n = p.cols;
    double G[maxCols * maxCols], b[maxCols];
    for (int j = 0; j < n; j++) {
        for (int k = 0; k < n; k++) {
            double s = 0;
            for (int i = 0; i < p.rows; i++)
                s += p.A[i][j] * p.A[i][k];
            // Packed by n, not by maxCols: with n = 3, element (1, 2) is at index 5.
            G[j * n + k] = s;
        }
        double s = 0;
        for (int i = 0; i < p.rows; i++)
            s += p.A[i][j] * p.y[i];
        b[j] = s;
    }
    double work[2 * maxCols * maxCols + 6 * maxCols];
    int iwork[3 * maxCols];
    // The arrays are sized for maxCols, 176 doubles and 24 ints. The solver's own figures are
    // compared with them before it may write there.
    if (ostrelNnlsWorkDoubles(n) > sizeof work / sizeof work[0] ||
        ostrelNnlsWorkInts(n) > sizeof iwork / sizeof iwork[0])
        testAbort("work space of %d unknowns larger than expected", n);
    return ostrelNnls(n, G, b, x, work, iwork);
}

/* Does the solver reach the reference's objective with x >= 0, and, if
 * compareSolution, its solution when the columns are independent (the
 * optimum is unique)? Says why not in why. */
bool agrees(const Problem &p, bool compareSolution, char *why, size_t size)
{
    double x[maxCols], ref[maxCols], all[maxCols];
    int iterations = solve(p, x);
    double fRef = reference(p, ref);
    // Only the return value matters, as it tells whether all columns together are independent; the
    // solution in all is not used.
    bool unique = compareSolution && subsetSolve(p, (1u << p.cols) - 1, all);
    if (iterations < 0) {
        snprintf(why, size, "did not converge");
        return false;
    }
    // Written as a negation so that a NaN fails as well.
    for (int j = 0; j < p.cols; j++)
        if (!(x[j] >= 0)) {
            snprintf(why, size, "x[%d] = %g", j, x[j]);
            return false;
        }
    double f = objective(p, x), scale = dataNorm(p);
    // The tolerance is relative to the data, not to fRef, which is near 0 for an exact fit. The
    // tiny constant keeps the bound above 0 when the data are all zero.
    if (fabs(f - fRef) > 1e-9 * scale + 1e-300) {
        snprintf(why, size, "objective %.12g, reference %.12g", f, fRef);
        return false;
    }
    if (unique) {
        double xNorm = 0;
        for (int j = 0; j < p.cols; j++)
            xNorm = fabs(ref[j]) > xNorm ? fabs(ref[j]) : xNorm;
        for (int j = 0; j < p.cols; j++)
            if (fabs(x[j] - ref[j]) > 1e-6 * xNorm + 1e-300) {
                snprintf(why, size, "x[%d] = %.12g, reference %.12g", j, x[j],
                         ref[j]);
                return false;
            }
    }
    why[0] = '\0';
    return true;
}

/* A random problem shaped like a gas library: sparse non-negative
 * patterns, weights spanning decades, data from a non-negative mixture with
 * noise, or arbitrary data (negative too) to bind the constraints. */
void randomProblem(Problem *p, int rows, int cols, bool arbitraryData)
{
    p->rows = rows;
    p->cols = cols;
    for (int i = 0; i < rows; i++)
        for (int j = 0; j < cols; j++)
            p->A[i][j] = uniform() < 0.35 ? uniform() : 0;
    // Gives each column at least one entry, so that none is zero throughout.
    for (int j = 0; j < cols; j++)
        p->A[static_cast<int>(uniform() * rows)][j] = 1;
    double x[maxCols];
    for (int j = 0; j < cols; j++)
        x[j] = uniform() < 0.3 ? 0 : pow(10.0, -3 * uniform());
    for (int i = 0; i < rows; i++) {
        double y = 0;
        for (int j = 0; j < cols; j++)
            y += p->A[i][j] * x[j];
        y = arbitraryData ? uniform() - 0.4
                          : y * (1 + 0.05 * (uniform() - 0.5));
        // sqrtW runs from 1 to 100, so the weights span four decades. Pattern and data of a row
        // are scaled alike.
        double sqrtW = pow(10.0, 2 * uniform());
        for (int j = 0; j < cols; j++)
            p->A[i][j] *= sqrtW;
        p->y[i] = y * sqrtW;
    }
}

void testRandom()
{
    const int perSize = 60;
    for (int cols = 1; cols <= maxCols; cols++) {
        for (int arbitrary = 0; arbitrary < 2; arbitrary++) {
            int failures = 0;
            char first[200] = "";
            for (int t = 0; t < perSize; t++) {
                Problem p;
                // At least two rows more than unknowns, and at most 23 rows in all.
                int rows = cols + 2 + static_cast<int>(uniform() * 14);
                randomProblem(&p, rows, cols, arbitrary != 0);
                char why[160];
                if (!agrees(p, true, why, sizeof why)) {
                    // Counts every failure but keeps the text of the first one only.
                    if (!failures++)
                        snprintf(first, sizeof first, "problem %d: %s", t, why);
                }
            }
            testOk(failures == 0,
                   "%d random problems of %d unknowns, %s data: optimum "
                   "reached (%d failed%s%s)",
                   perSize, cols, arbitrary ? "arbitrary" : "mixture", failures,
                   failures ? "; " : "", first);
        }
    }
}

/* Nearly collinear patterns: the optimum's objective is reached though the
 * solution is ill-determined. */
void testIllConditioned()
{
    int failures = 0;
    char first[200] = "";
    for (int t = 0; t < 40; t++) {
        Problem p;
        randomProblem(&p, 12, 4, t % 2 == 1);
        // eps lies between 1e-5 and 1e-2, and column 1 differs from column 0 by at most half of
        // it, relative to each entry. The normal equations square this closeness, so the split
        // between the two is poorly determined and only the objective is compared.
        double eps = pow(10.0, -2 - 3 * uniform());
        for (int i = 0; i < p.rows; i++)
            p.A[i][1] = p.A[i][0] * (1 + eps * (uniform() - 0.5));
        char why[160];
        if (!agrees(p, false, why, sizeof why) && !failures++)
            snprintf(first, sizeof first, "problem %d: %s", t, why);
    }
    testOk(failures == 0,
           "40 nearly collinear problems: optimum reached (%d failed%s%s)",
           failures, failures ? "; " : "", first);
}

struct Degenerate {
    const char *what;
    int rows, cols;
    double A[6][4];
    double y[6];
};

const Degenerate degenerates[] = {
    {"two identical patterns",
     6,
     3,
     {{1, 1, 0},
      {0.5, 0.5, 0},
      {0, 0, 1},
      {0.2, 0.2, 0.3},
      {0, 0, 0},
      {0, 0, 0}},
     {2, 1, 0.5, 0.55, 0, 0}},
    {"a pattern twice the other",
     4,
     2,
     {{1, 2}, {0.3, 0.6}, {0, 0}, {0.1, 0.2}},
     {1, 0.3, 0.1, 0.1}},
    {"a zero column",
     4,
     3,
     {{1, 0, 0}, {0, 0, 1}, {0.5, 0, 0.5}, {0, 0, 0}},
     {1, 2, 1.5, 0.1}},
    {"all-zero data",
     4,
     3,
     {{1, 0, 0.2}, {0, 1, 0.3}, {0.5, 0.5, 1}, {0, 0, 0}},
     {0, 0, 0, 0}},
    {"all-negative data",
     4,
     2,
     {{1, 0}, {0, 1}, {0.5, 0.5}, {0.1, 0}},
     {-1, -2, -0.5, -0.1}},
    {"a gas with one peak",
     5,
     3,
     {{1, 0, 0}, {0, 1, 0.4}, {0, 0.2, 1}, {0, 0, 0}, {0, 0, 0}},
     {3, 1, 0.7, 0.01, -0.01}},
    {"more gases than masses",
     2,
     4,
     {{1, 0, 0.5, 0.3}, {0, 1, 0.5, 0.7}},
     {1, 1}},
    {"one peak shared by every gas", 1, 3, {{1, 1, 1}}, {2}},
    /* Columns 0 and 1 mirror each other: both enter, and both leave the
     * passive set in the same step. */
    {"two unknowns leave in one step",
     5,
     4,
     {{0, 0, 2, 3}, {1, 0, 3, 1}, {1, 1, 3, 1}, {0, 1, 3, 1}, {0, 0, 2, 3}},
     {4, 3, 2, 3, 4}},
    /* Column 2 is columns 0 and 1 but for 1.8e-9 in row 1: dependent while
     * both are passive, the best column once they have left. */
    {"a column excluded early is taken in later",
     6,
     4,
     {{0, 3, 3, 3},
      {0, 3, 3.0000000017691861, 3},
      {3, 0, 3, 0},
      {0, 0, 0, 0},
      {0, 0, 0, 0},
      {2, 1, 3, 0}},
     {4, 0, 2, 2, -2, 2}},
};

void testDegenerate()
{
    for (size_t c = 0; c < sizeof degenerates / sizeof degenerates[0]; c++) {
        const Degenerate &d = degenerates[c];
        Problem p;
        p.rows = d.rows;
        p.cols = d.cols;
        for (int i = 0; i < d.rows; i++) {
            for (int j = 0; j < d.cols; j++)
                p.A[i][j] = d.A[i][j];
            p.y[i] = d.y[i];
        }
        char why[160];
        bool ok = agrees(p, true, why, sizeof why);
        testOk(ok, "%s%s%s", d.what, ok ? "" : ": ", why);
    }

    /* No unknowns, and inputs that are not finite. */
    double x[2] = {1, 1}, work[32];
    int iwork[8];
    // G and b are null here, so the solver must return before reading them.
    testOk(ostrelNnls(0, 0, 0, x, work, iwork) == 0, "no unknowns");
    double G[4] = {1, 0, 0, 1}, b[2] = {1, HUGE_VAL};
    // x enters as 1, 1, so finding zeros shows that the solver cleared it before refusing.
    testOk(ostrelNnls(2, G, b, x, work, iwork) == -1 && x[0] == 0 && x[1] == 0,
           "an infinite right-hand side is refused, x left at 0");
    double nan = strtod("NAN", 0);
    double Gn[4] = {1, nan, nan, 1}, bn[2] = {1, 1};
    testOk(ostrelNnls(2, Gn, bn, x, work, iwork) == -1,
           "a NaN in G is refused");
    testOk(ostrelNnls(-1, G, b, x, work, iwork) == -1,
           "a negative size is refused");
}

/* The variances: the inverse's diagonal on the positive unknowns, 1 /
 * G[j][j] for one at 0, infinite where the positive ones are dependent. */
void testVariance()
{
    double work[32], variance[2];
    int iwork[8];
    const double G[4] = {4, 2, 2, 3};
    const double both[2] = {1, 1}, first[2] = {1, 0};
    ostrelNnlsVariance(2, G, both, variance, work, iwork);
    testOk(fabs(variance[0] - 0.375) < 1e-12 && fabs(variance[1] - 0.5) < 1e-12,
           "both positive: the inverse's diagonal (%g, %g)", variance[0],
           variance[1]);
    ostrelNnlsVariance(2, G, first, variance, work, iwork);
    testOk(
        fabs(variance[0] - 0.25) < 1e-12 && fabs(variance[1] - 1.0 / 3) < 1e-12,
        "the second at 0: 1 / G[j][j] each (%g, %g)", variance[0], variance[1]);
    const double same[4] = {1, 1, 1, 1};
    ostrelNnlsVariance(2, same, both, variance, work, iwork);
    testOk(isinf(variance[0]) && isinf(variance[1]),
           "two identical columns, both positive: infinite");
}

} // namespace

MAIN(ostrelNnlsTest)
{
    testPlan(0);
    testRandom();
    testIllConditioned();
    testDegenerate();
    testVariance();
    return testDone();
}
