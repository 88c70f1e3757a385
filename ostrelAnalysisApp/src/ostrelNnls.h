/* Non-negative least squares over the normal equations (Lawson and
 * Hanson's active-set method): minimise 1/2 x'Gx - b'x subject to x >= 0,
 * with G = A'WA symmetric positive semi-definite and b = A'Wy. Plain C++98,
 * no allocation: the caller hands in the work space.
 *
 * Columns with G[j][j] = 0 stay at 0. A column that would make the chosen
 * columns linearly dependent (an identical or proportional pattern) is not
 * taken in, so the solution is one of the equally good ones. */
#ifndef INC_ostrelNnls_H
#define INC_ostrelNnls_H

#include <stddef.h>

/* Doubles and ints of work space for n unknowns. */
size_t ostrelNnlsWorkDoubles(int n);
size_t ostrelNnlsWorkInts(int n);

/* G is n x n, row-major; neither G nor b is changed. Writes the solution
 * into x and returns the number of iterations (columns taken in), or -1
 * when it did not converge within 3n + 10 iterations (x then holds the
 * last feasible point), when an input is not finite, or when n is not in
 * [0, 1000]. */
int ostrelNnls(int n, const double *G, const double *b, double *x, double *work,
               int *iwork);

/* The variances of a solution x of ostrelNnls: for the unknowns above 0,
 * the diagonal of the inverse of G on them (their covariance when G is
 * A'WA with W the inverse variances of the data); for those at 0, 1 /
 * G[j][j] (how far that one alone could move), infinite when G[j][j] is 0
 * or the positive ones are dependent. work as for ostrelNnls. */
void ostrelNnlsVariance(int n, const double *G, const double *x,
                        double *variance, double *work, int *iwork);

#endif /* INC_ostrelNnls_H */
