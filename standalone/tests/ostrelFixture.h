// Shared test set-up: libOstrel loaded as an IOC loads it, and a small
// database of one sub record bound to a waveform with two ai sum records.
// What the library does to a reading comes from the module's test support
// (test/support/ostrelReference.h).
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "epicsMutex.h"
#include "ostrelReference.h"
#include "standinIoc.h"

// The example database's NELM.
constexpr epicsUInt32 defaultNelm = 101;

inline std::vector<ostrelMassCase> massCases()
{
    size_t count = 0;
    const ostrelMassCase *cases = ostrelMassCases(&count);
    return {cases, cases + count};
}

inline void PrintTo(const ostrelMassCase &c, std::ostream *out)
{
    std::ostringstream text;
    text.precision(12);
    text << "A=" << c.mass;
    *out << text.str();
}

// The private state's layout, as the library documents it.
struct BindingView {
    epicsMutexId lock;
    double *preadings;
    epicsUInt32 *pnord;
    epicsUInt32 nelem;
};

inline const BindingView *binding(const subRecord &record)
{
    return static_cast<const BindingView *>(record.dpvt);
}

inline bool ostrelLoaded()
{
    static const bool loaded = [] {
        std::string error;
        const bool ok = standin::loadOstrel(OSTREL_LIBRARY, error);
        if (!ok)
            ADD_FAILURE() << error;
        return ok;
    }();
    return loaded;
}

struct Spectrum {
    explicit Spectrum(epicsUInt32 nelm, const std::string &prefix = "S:")
        : records(db.addSpectrum(prefix, nelm))
    {
    }

    long bind()
    {
        return db.initRecord(sub);
    }

    long read(double mass, double pressure, double trace = 0.0)
    {
        sub.a = mass;
        sub.b = pressure;
        sub.f = trace;
        return db.process(sub);
    }

    double *values() const
    {
        return standin::Database::values(waveform);
    }

    standin::Database db;
    standin::SpectrumRecords records; // after db, which makes them
    waveformRecord &waveform = records.waveform;
    subRecord &sub = records.sub;
    aiRecord &total = records.total;
    aiRecord &high = records.high;
};

class OstrelTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(ostrelLoaded());
        standin::clearErrorReports();
    }
};
