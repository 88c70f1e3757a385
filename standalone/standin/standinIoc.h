// The stand-in IOC: loads a support library as an IOC does and keeps a tiny
// in-memory database of sub, waveform and ai records whose links resolve the
// way the imitated EPICS release resolves them.
#ifndef OSTREL_STANDIN_BUILD
#error                                                                         \
    "a header of the stand-in IOC host: build against EPICS Base, or in standalone/ with CMake"
#endif
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aiRecord.h"
#include "dbAccess.h"
#include "epicsMutex.h"
#include "subRecord.h"
#include "waveformRecord.h"

namespace standin
{

using Subroutine = long (*)(subRecord *);

struct ErrorReport {
    long status;
    std::string recordName;
    std::string context;
};
std::vector<ErrorReport> errorReports();
void clearErrorReports();
// Whether recGblRecordError also prints each report on standard error.
void echoErrorReports(bool echo);

struct MutexCreation {
    const char *file; // as given: the caller's __FILE__
    int line;
};
std::vector<MutexCreation> mutexCreations();

// How often a mutex was locked (counted before blocking) and unlocked.
struct MutexUse {
    unsigned long lockCalls;
    unsigned long unlockCalls;
};
MutexUse mutexUse(epicsMutexId id);

// Link writes that reached a record, counted since the process started.
unsigned long linkWritesDelivered();

std::vector<std::string> registeredNames();
Subroutine findSubroutine(const std::string &name);

// dlopen()s the library; nothing is registered until its registrars run.
void *loadLibrary(const std::string &path, std::string &error);
// Calls the exported registrar pointer pvar_func_register_func_<subroutine>.
bool runRegistrar(void *library, const std::string &subroutine,
                  std::string &error);
// Loads the library and runs the registrars of InitArrayOut, ArrayOut and
// killAllZeroes.
bool loadOstrel(const std::string &path, std::string &error);

// A sub record whose INPC links to a waveform of doubles and whose INPD and
// INPE link to two ai records for the sums, named as in the example
// database: <prefix>spectrum, scan, totalPressure, highMassPressure.
struct SpectrumRecords {
    waveformRecord &waveform;
    subRecord &sub;
    aiRecord &total;
    aiRecord &high;
};

class Database
{
  public:
    Database() = default;
    // Records' private state outlives the database, as it outlives every
    // record in an IOC.
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    waveformRecord &addWaveform(const std::string &name, epicsUInt32 nelm,
                                dbfType ftvl = DBF_DOUBLE);
    subRecord &addSub(const std::string &name,
                      const std::string &inam = "InitArrayOut",
                      const std::string &snam = "ArrayOut");
    aiRecord &addAi(const std::string &name);
    // Not initialised yet: initRecord binds the sub record.
    SpectrumRecords addSpectrum(const std::string &prefix, epicsUInt32 nelm);

    void linkConstant(DBLINK &link);
    // Resolves "RECORD" or "RECORD.FIELD" as the IOC does at iocInit.
    bool linkDatabase(DBLINK &link, const std::string &target);
    // A channel-access link with an opaque private part: connected, and its
    // writes delivered, when the target names a field here.
    void linkChannelAccess(DBLINK &link, const std::string &target);

    // Looks INAM up in the registry and calls it, as sub init_record does.
    long initRecord(subRecord &record);
    // initRecord for every sub record in creation order; returns the number
    // that failed.
    int initialise();
    // Calls the SNAM subroutine, as sub process does, and then makes the
    // alarm raised meanwhile (nsta, nsev) the record's (stat, sevr).
    long process(subRecord &record);

    static double *values(const waveformRecord &record)
    {
        return static_cast<double *>(record.bptr);
    }
    // True while the bytes around the waveform's value buffer are untouched.
    bool guardsIntact(const waveformRecord &record) const;

    static constexpr size_t guardBytes = 64;

  private:
    struct Waveform {
        std::unique_ptr<waveformRecord> record;
        std::vector<unsigned char> storage;
    };
    struct Target {
        std::string type;
        dbCommon *record;
    };
    char *keep(const std::string &text);
    // The record a link belongs to: its pv_link.precord.
    dbCommon *ownerOf(const DBLINK &link) const;
    bool resolve(const std::string &target, DBADDR &address);

    std::deque<std::unique_ptr<subRecord>> subs_;
    std::deque<Waveform> waveforms_;
    std::deque<std::unique_ptr<aiRecord>> ais_;
    std::map<std::string, Target> byName_;
    std::deque<dbFldDes> fieldDescriptions_;
    std::deque<std::string> texts_;
    std::deque<std::shared_ptr<void>> resolvedLinks_;
    std::vector<void *> channelAccessPages_;
};

} // namespace standin
