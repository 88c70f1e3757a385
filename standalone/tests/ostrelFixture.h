// Shared test set-up: libOstrel loaded as an IOC loads it, and a small
// database of one sub record bound to a waveform with two ai sum records.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "epicsMutex.h"
#include "standinIoc.h"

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
