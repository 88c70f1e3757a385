/* What the library does to a reading, as the tests' oracle: the floor
 * value, the rounding of a mass to an element, its edge cases, and the
 * two sums of a sweep in the library's order of addition.
 *
 * Plain C, C++98 and later; no EPICS header. Used by the real-IOC tests
 * (test/), the in-IOC benchmarks (bench/) and the stand-alone tests and
 * fuzzer (standalone/). */
#ifndef INC_ostrelReference_H
#define INC_ostrelReference_H

#include <math.h>
#include <stddef.h>

#if defined(__cplusplus) ||                                                    \
    (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define OSTREL_REFERENCE_INLINE static inline
#else
#define OSTREL_REFERENCE_INLINE static __inline__
#endif

/* InitArrayOut fills every element with this pressure. */
#define OSTREL_FLOOR_PRESSURE 1e-14

/* A reading at this mass ends a sweep: ArrayOut then writes the sums. */
#define OSTREL_SWEEP_MASS 1
/* The total sums elements 1 to NELM-1, the high-mass sum 45 to NELM-1. */
#define OSTREL_FIRST_TOTAL_MASS 1
#define OSTREL_FIRST_HIGH_MASS 45

/* The mass number of NaN and of every A outside the 32-bit range. */
#define OSTREL_MASS_OUT_OF_RANGE (-2147483647L - 1L)

/* A + 0.5 truncated toward zero, as a 32-bit integer; NaN and values
 * outside the 32-bit range give OSTREL_MASS_OUT_OF_RANGE. This is the
 * mass ArrayOut prints in its trace. */
OSTREL_REFERENCE_INLINE long ostrelMassNumber(double a)
{
    const double shifted = a + 0.5;
    if (!(shifted > -2147483649.0 && shifted < 2147483648.0))
        return OSTREL_MASS_OUT_OF_RANGE;
    return (long)shifted;
}

/* The element a reading at mass a is stored in, or -1 when it is stored
 * nowhere (mass number below 0 or not below nelm). */
OSTREL_REFERENCE_INLINE long ostrelMassElement(double a, unsigned long nelm)
{
    const long number = ostrelMassNumber(a);
    return number >= 0 && (unsigned long)number < nelm ? number : -1;
}

/* Edge cases of the rounding: A and its mass number. The element follows
 * from ostrelMassElement for the NELM at hand; rows near 101 are the
 * edges of the default NELM. */
struct ostrelMassCase {
    double mass;
    long number;
};

/* The table and its length (into *count). */
OSTREL_REFERENCE_INLINE const struct ostrelMassCase *
ostrelMassCases(size_t *count)
{
    static const struct ostrelMassCase cases[] = {
        {0.4, 0},
        {0.5, 1},
        {-0.6, 0},
        {-1.5, -1},
        {1.0, 1},
        {1.49, 1},
        {4.9e-324, 0},
        {17.5, 18},
        {45.0, 45},
        {100.49, 100},
        {100.5, 101},
        {1e12, OSTREL_MASS_OUT_OF_RANGE},
        {-1e12, OSTREL_MASS_OUT_OF_RANGE},
        {2147483646.5, 2147483647L},
        {2147483647.0, 2147483647L},
        {2147483647.5, OSTREL_MASS_OUT_OF_RANGE},
        {4294967297.5, OSTREL_MASS_OUT_OF_RANGE},
        {-2147483647.5, -2147483647L},
        {-2147483647.6, -2147483647L},
        /* Shifted to exactly -2^31: in range, and the same number. */
        {-2147483648.5, -2147483647L - 1L},
        {-2147483649.5, OSTREL_MASS_OUT_OF_RANGE},
        {NAN, OSTREL_MASS_OUT_OF_RANGE},
        {INFINITY, OSTREL_MASS_OUT_OF_RANGE},
        {-INFINITY, OSTREL_MASS_OUT_OF_RANGE},
    };
    *count = sizeof cases / sizeof cases[0];
    return cases;
}

/* values[first] + ... + values[nelm-1], added in increasing index order
 * as ArrayOut adds them, so that the result is bit for bit the same. */
OSTREL_REFERENCE_INLINE double
ostrelSumFrom(const double *values, unsigned long first, unsigned long nelm)
{
    double sum = 0.0;
    unsigned long index;
    for (index = first; index < nelm; index++)
        sum += values[index];
    return sum;
}

/* The sums a sweep writes through INPD and INPE. */
OSTREL_REFERENCE_INLINE double ostrelTotalPressure(const double *spectrum,
                                                   unsigned long nelm)
{
    return ostrelSumFrom(spectrum, OSTREL_FIRST_TOTAL_MASS, nelm);
}

OSTREL_REFERENCE_INLINE double ostrelHighMassPressure(const double *spectrum,
                                                      unsigned long nelm)
{
    return ostrelSumFrom(spectrum, OSTREL_FIRST_HIGH_MASS, nelm);
}

#endif /* INC_ostrelReference_H */
