/*
 * Plays the part of an IOC in one process, so that the library can be loaded, bound and driven.
 * loadOstrel opens the library and runs its registrars, which fill the registry; Database builds
 * records and links, and initialise and process call the registered functions on them. Link writes
 * come back into writeLink, which picks the database or the channel-access path, and both end in
 * put. Reports, mutexes and counts gather in one process-wide HostState that outlives each
 * Database. Load the library before initialising, and add records before linking to them, since a
 * link resolves its target at once.
 */
#include "standinIoc.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>

#include "alarm.h"
#include "devSup.h"
#include "epicsExport.h"
#include "epicsMutex.h"
#include "recGbl.h"
#include "recSup.h"
#include "registryFunction.h"

// True where a database link's pvt is a dbChannel rather than a bare DBADDR; linkDatabase, which
// stores it, and resolvedAddress, which reads it, must agree.
#define STANDIN_CHANNELS (EPICS_VERSION > 3 || EPICS_REVISION >= 16)
#if STANDIN_CHANNELS
#include "dbChannel.h"
#endif
#if EPICS_VERSION > 3 || EPICS_REVISION >= 15
#include "dbLink.h"
#endif

struct epicsMutexParm {
    std::mutex mutex;
    std::atomic<unsigned long> lockCalls{0};
    std::atomic<unsigned long> unlockCalls{0};
};

namespace
{

// guard covers the containers; the two atomics are read and written without it.
struct HostState {
    std::mutex guard;
    std::map<std::string, REGISTRYFUNCTION> registry;
    std::vector<standin::ErrorReport> reports;
    std::vector<standin::MutexCreation> mutexCreations;
    // A deque, so that adding a mutex leaves the ids already handed out valid; a std::mutex cannot
    // be moved either.
    std::deque<epicsMutexParm> mutexes; // never destroyed, as in an IOC
    // DPVT pointers of destroyed Databases, held so that a leak checker still finds them
    // reachable.
    std::vector<void *> retainedPrivateState;
    std::atomic<unsigned long> linkWritesDelivered{0};
    std::atomic<bool> echoReports{true};
};

// Never destroyed: what the library keeps stays reachable until exit.
HostState &host()
{
    static HostState *state = new HostState;
    return *state;
}

// Null for a link that is not a database link or was never resolved; writeLink then reports
// failure.
DBADDR *resolvedAddress(const DBLINK *plink)
{
    if (plink->type != DB_LINK || !plink->value.pv_link.pvt)
        return nullptr;
#if STANDIN_CHANNELS
    return &static_cast<dbChannel *>(plink->value.pv_link.pvt)->addr;
#else
    return static_cast<DBADDR *>(plink->value.pv_link.pvt);
#endif
}

bool isWaveformValue(const DBADDR *pAddr)
{
    return pAddr->pfldDes && std::strcmp(pAddr->pfldDes->name, "VAL") == 0 &&
           std::strcmp(pAddr->pfldDes->pdbRecordType->name, "waveform") == 0;
}

// A channel-access link's private part is the IOC's own business: pvt points
// at a page nobody may read, and the stand-in keeps the link's state on the
// page after it.
struct ChannelAccessState {
    bool connected;
    DBADDR target;
};

size_t pageSize()
{
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// With pages of 4096 bytes the state lies at pvt + 4096, so the page at pvt itself is not read.
ChannelAccessState *channelAccessState(const DBLINK *plink)
{
    if (plink->type != CA_LINK || !plink->value.pv_link.pvt)
        return nullptr;
    return reinterpret_cast<ChannelAccessState *>(
        static_cast<char *>(plink->value.pv_link.pvt) + pageSize());
}

// recGblSetSevr: an alarm is kept when more severe than the one pending.
void raiseAlarm(dbCommon *precord, epicsEnum16 stat, epicsEnum16 sevr)
{
    // Strictly less, so of two alarms equally severe the first one stays.
    if (precord && precord->nsev < sevr) {
        precord->nsta = stat;
        precord->nsev = sevr;
    }
}

// dbPut of DBR_DOUBLE values into a DBF_DOUBLE field: an array takes
// min(nRequest, NELM) of them and a waveform's NORD becomes that count (its
// put_array_info); a scalar takes one. Before 3.16 a one-element field takes
// one value whatever the request count, and 3.14 leaves NORD alone then;
// from 3.16 on a scalar given none raises a LINK alarm on its record.
void put(DBADDR *pAddr, const double *source, long nRequest)
{
    const bool waveform = isWaveformValue(pAddr);
    const long nelm = pAddr->no_elements;
    long count = std::max(0L, std::min(nRequest, nelm));
#if EPICS_VERSION == 3
    // Even for a request of 0, so the caller's buffer must hold one value.
    if (nelm == 1)
        count = 1;
    const bool setNord = waveform && (EPICS_REVISION >= 15 || nelm > 1);
#else
    if (!waveform && count < 1) {
        raiseAlarm(pAddr->precord, LINK_ALARM, INVALID_ALARM);
        return;
    }
    const bool setNord = waveform;
#endif
    void *pfield = pAddr->pfield;
    if (waveform) {
        auto *pwf = reinterpret_cast<waveformRecord *>(pAddr->precord);
        // Taken from the record because from 3.15 on the address names the VAL member and not the
        // buffer.
        pfield = pwf->bptr;
        if (setNord)
            pwf->nord = static_cast<epicsUInt32>(count);
    }
    // No type check here: writeLink has already made sure that source and field are both doubles.
    std::copy_n(source, count, static_cast<double *>(pfield));
    // Counts writes and not values, so a write of no values counts as one.
    host().linkWritesDelivered++;
}

// dbCaPutLink: the far end of a connected link receives what the link
// copied from the caller's buffer. Before 7.0 it always receives NELM
// values, zeros after the min(nRequest, NELM) given; from 7.0 on it
// receives only those, and nothing for a request count of 0.
long putChannelAccess(DBADDR *pAddr, const double *source, long nRequest)
{
    const long nelm = pAddr->no_elements;
    if (nRequest == 1 && nelm == 1) {
        put(pAddr, source, 1);
        return 0;
    }
    const long given = std::max(0L, std::min(nRequest, nelm));
    // 3 values for NELM 5 make sent hold 3, which the resize below brings to 5 in version 3.
    std::vector<double> sent(source, source + given);
#if EPICS_VERSION == 3
    sent.resize(static_cast<size_t>(nelm), 0.0);
#endif
    // An empty list is no write at all: NORD and the write count stay as they are, yet the caller
    // gets 0.
    if (!sent.empty())
        put(pAddr, sent.data(), static_cast<long>(sent.size()));
    return 0;
}

// dbPutLink (dbPutLinkValue up to 3.14) of DBR_DOUBLE values into a
// DBF_DOUBLE field. A write that fails raises a LINK alarm on the link's
// record: from 3.15 on for every link, up to 3.14 for a channel-access one.
long writeLink(struct link *plink, short dbrType, const void *pbuffer,
               long nRequest)
{
    if (plink->type == CONSTANT)
        return 0;
    const double *source = static_cast<const double *>(pbuffer);
    // Stays -1 when the link is unresolved or disconnected, or when either side is not double.
    long status = -1;
    if (ChannelAccessState *state = channelAccessState(plink)) {
        if (state->connected && dbrType == DBR_DOUBLE &&
            state->target.field_type == DBF_DOUBLE)
            status = putChannelAccess(&state->target, source, nRequest);
    } else if (DBADDR *pAddr = resolvedAddress(plink)) {
        if (dbrType == DBR_DOUBLE && pAddr->field_type == DBF_DOUBLE) {
            put(pAddr, source, nRequest);
            status = 0;
        }
    }
    if (status != 0 &&
        (plink->type == CA_LINK || EPICS_VERSION > 3 || EPICS_REVISION >= 15))
        raiseAlarm(plink->value.pv_link.precord, LINK_ALARM, INVALID_ALARM);
    return status;
}

dbRecordType *recordType(const std::string &name)
{
    // A map keeps its entries in place as it grows, so the returned pointers stay good and records
    // of one type share one.
    static std::map<std::string, dbRecordType> types;
    // Owns the text behind each name. A deque, because a moved short string would take its
    // characters along.
    static std::deque<std::string> names;
    auto found = types.find(name);
    if (found != types.end())
        return &found->second;
    names.push_back(name);
    return &(types[name] = dbRecordType{names.back().data()});
}

short elementSize(dbfType type)
{
    switch (type) {
    case DBF_STRING:
        return 40;
    case DBF_CHAR:
    case DBF_UCHAR:
        return 1;
    case DBF_SHORT:
    case DBF_USHORT:
    case DBF_ENUM:
        return 2;
    case DBF_LONG:
    case DBF_ULONG:
    case DBF_FLOAT:
        return 4;
    // DBF_DOUBLE, and the 64-bit integers, which cannot be named as cases because they exist only
    // from 3.16 on.
    default:
        return 8;
    }
}

template <typename Record> Record *named(Record &record, const std::string &n)
{
    // Cuts the name to 60 characters, while byName_ keeps the full one.
    std::snprintf(record.name, sizeof record.name, "%s", n.c_str());
    return &record;
}

} // namespace

extern "C" {

int registryFunctionAdd(const char *name, REGISTRYFUNCTION func)
{
    std::lock_guard<std::mutex> lock(host().guard);
    // A name already taken keeps its first function and the call returns 0.
    return host().registry.emplace(name, func).second ? 1 : 0;
}

REGISTRYFUNCTION registryFunctionFind(const char *name)
{
    std::lock_guard<std::mutex> lock(host().guard);
    auto found = host().registry.find(name);
    return found == host().registry.end() ? nullptr : found->second;
}

// Prints outside the lock and records the report in any case, so reports can be read with echo
// off. Either pointer may be null.
void recGblRecordError(long status, void *precord, const char *pcaller_name)
{
    const char *recordName =
        precord ? static_cast<dbCommon *>(precord)->name : "";
    const char *context = pcaller_name ? pcaller_name : "";
    if (host().echoReports) {
        // The IOC's own formats; 7.0 has no text for two of the statuses.
        const unsigned long code = static_cast<unsigned long>(status);
        char text[64];
        // The fallback, split into module and number: (515 << 16) | 3 prints as (515,3).
        std::snprintf(text, sizeof text, "Error (%lu,%lu)", code >> 16,
                      code & 0xFFFF);
        if (status == S_db_badField)
            std::snprintf(text, sizeof text, "Illegal field value");
#if EPICS_VERSION == 3
        else if (status == S_dev_noDeviceFound)
            std::snprintf(text, sizeof text,
                          "No device found at specified address");
        else if (status == S_rec_outMem)
            std::snprintf(text, sizeof text, "Out of memory");
        std::fprintf(stderr, "%s PV: %s %s\n\n", text, recordName, context);
#else
        std::fprintf(stderr, "recGblRecordError: %s %s PV: %s\n", context, text,
                     recordName);
#endif
    }
    std::lock_guard<std::mutex> lock(host().guard);
    host().reports.push_back({status, recordName, context});
}

epicsMutexId epicsMutexOsiMustCreate(const char *pFileName, int lineno)
{
    std::lock_guard<std::mutex> lock(host().guard);
    host().mutexCreations.push_back({pFileName, lineno});
    // The address of the deque's element is the id; nothing removes it, so it lasts until exit.
    return &host().mutexes.emplace_back();
}

epicsMutexLockStatus epicsMutexLock(epicsMutexId id)
{
    id->lockCalls++;
    id->mutex.lock();
    return epicsMutexLockOK;
}

void epicsMutexUnlock(epicsMutexId id)
{
    id->unlockCalls++;
    id->mutex.unlock();
}

#if EPICS_VERSION == 3 && EPICS_REVISION <= 14
long dbPutLinkValue(struct link *plink, short dbrType, const void *pbuffer,
                    long nRequest)
{
    return writeLink(plink, dbrType, pbuffer, nRequest);
}
#else
long dbPutLink(struct link *plink, short dbrType, const void *pbuffer,
               long nRequest)
{
    return writeLink(plink, dbrType, pbuffer, nRequest);
}
#endif

} // extern "C"

namespace standin
{

std::vector<ErrorReport> errorReports()
{
    std::lock_guard<std::mutex> lock(host().guard);
    return host().reports;
}

void echoErrorReports(bool echo)
{
    host().echoReports = echo;
}

void clearErrorReports()
{
    std::lock_guard<std::mutex> lock(host().guard);
    host().reports.clear();
}

std::vector<MutexCreation> mutexCreations()
{
    std::lock_guard<std::mutex> lock(host().guard);
    return host().mutexCreations;
}

MutexUse mutexUse(epicsMutexId id)
{
    return {id->lockCalls, id->unlockCalls};
}

unsigned long linkWritesDelivered()
{
    return host().linkWritesDelivered;
}

std::vector<std::string> registeredNames()
{
    std::lock_guard<std::mutex> lock(host().guard);
    std::vector<std::string> names;
    for (const auto &entry : host().registry)
        names.push_back(entry.first);
    return names;
}

// Null for an unknown name. The cast undoes the one made at registration, so it holds only for
// functions that have the Subroutine signature.
Subroutine findSubroutine(const std::string &name)
{
    return reinterpret_cast<Subroutine>(registryFunctionFind(name.c_str()));
}

void *loadLibrary(const std::string &path, std::string &error)
{
    // RTLD_NOW makes an unresolved symbol fail here rather than at its first call. The handle is
    // never closed, since the registry points into the library.
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!library)
        error = dlerror();
    return library;
}

bool runRegistrar(void *library, const std::string &subroutine,
                  std::string &error)
{
    const std::string symbol = "pvar_func_register_func_" + subroutine;
    // The symbol is a variable holding a function pointer, so dlsym yields a pointer to that
    // pointer and both are tested.
    auto *registrar = static_cast<REGISTRAR *>(dlsym(library, symbol.c_str()));
    if (!registrar || !*registrar) {
        error = "no registrar " + symbol;
        return false;
    }
    (*registrar)();
    return true;
}

bool loadOstrel(const std::string &path, std::string &error)
{
    void *library = loadLibrary(path, error);
    if (!library)
        return false;
    for (const char *name : {"InitArrayOut", "ArrayOut", "killAllZeroes"})
        if (!runRegistrar(library, name, error))
            return false;
    return true;
}

Database::~Database()
{
    std::lock_guard<std::mutex> lock(host().guard);
    // The host cannot know how DPVT was allocated, so it keeps it instead of freeing it. Whoever
    // frees it earlier must set it to null.
    for (auto &record : subs_)
        if (record->dpvt)
            host().retainedPrivateState.push_back(record->dpvt);
    for (void *pages : channelAccessPages_)
        munmap(pages, 2 * pageSize());
}

char *Database::keep(const std::string &text)
{
    // The copy lives as long as the Database; links and field descriptions point into it.
    texts_.push_back(text);
    return texts_.back().data();
}

waveformRecord &Database::addWaveform(const std::string &name, epicsUInt32 nelm,
                                      dbfType ftvl)
{
    Waveform &waveform = waveforms_.emplace_back();
    waveform.record = std::make_unique<waveformRecord>();
    waveformRecord &record = *named(*waveform.record, name);
    record.rdes = recordType("waveform");
    record.nelm = nelm;
    record.ftvl = static_cast<epicsEnum16>(ftvl);
    const size_t bytes = size_t(nelm) * size_t(elementSize(ftvl));
    // Guard, elements, guard: 101 doubles put 808 zero bytes between the two runs of 0xA5.
    waveform.storage.assign(bytes + 2 * guardBytes, 0);
    std::fill_n(waveform.storage.begin(), guardBytes, 0xA5);
    std::fill_n(waveform.storage.end() - guardBytes, guardBytes, 0xA5);
    record.bptr = waveform.storage.data() + guardBytes;
    // A second record of the same name takes over the entry; links made earlier keep the first.
    byName_[name] = {"waveform", reinterpret_cast<dbCommon *>(&record)};
    return record;
}

subRecord &Database::addSub(const std::string &name, const std::string &inam,
                            const std::string &snam)
{
    // The parentheses zero the record: DPVT starts null and all twelve links start as CONSTANT,
    // which is 0.
    subRecord &record = *named(*subs_.emplace_back(new subRecord()), name);
    record.rdes = recordType("sub");
    std::snprintf(record.inam, sizeof record.inam, "%s", inam.c_str());
    std::snprintf(record.snam, sizeof record.snam, "%s", snam.c_str());
    byName_[name] = {"sub", reinterpret_cast<dbCommon *>(&record)};
    return record;
}

aiRecord &Database::addAi(const std::string &name)
{
    aiRecord &record = *named(*ais_.emplace_back(new aiRecord()), name);
    record.rdes = recordType("ai");
    byName_[name] = {"ai", reinterpret_cast<dbCommon *>(&record)};
    return record;
}

// For prefix "B:" this links INPC of B:scan to B:spectrum, INPD to B:totalPressure and INPE to
// B:highMassPressure. The records come first, as linkDatabase looks the names up at once.
SpectrumRecords Database::addSpectrum(const std::string &prefix,
                                      epicsUInt32 nelm)
{
    SpectrumRecords records{
        addWaveform(prefix + "spectrum", nelm), addSub(prefix + "scan"),
        addAi(prefix + "totalPressure"), addAi(prefix + "highMassPressure")};
    linkDatabase(records.sub.inpc, prefix + "spectrum");
    linkDatabase(records.sub.inpd, prefix + "totalPressure");
    linkDatabase(records.sub.inpe, prefix + "highMassPressure");
    return records;
}

void Database::linkConstant(DBLINK &link)
{
    link = DBLINK();
    link.type = CONSTANT;
    link.value.constantStr = keep("");
}

dbCommon *Database::ownerOf(const DBLINK &link) const
{
    // Finds the record whose bytes contain the link. std::less orders even unrelated pointers,
    // where a plain < promises nothing.
    auto within = [&link](const auto &record) {
        const auto *begin = reinterpret_cast<const char *>(&record);
        const auto *at = reinterpret_cast<const char *>(&link);
        return std::less_equal<>()(begin, at) &&
               std::less<>()(at, begin + sizeof record);
    };
    for (const auto &record : subs_)
        if (within(*record))
            return reinterpret_cast<dbCommon *>(record.get());
    for (const Waveform &waveform : waveforms_)
        if (within(*waveform.record))
            return reinterpret_cast<dbCommon *>(waveform.record.get());
    // An ai record has no links, so ais_ is not searched. raiseAlarm ignores a null owner.
    return nullptr;
}

void Database::linkChannelAccess(DBLINK &link, const std::string &target)
{
    link = DBLINK();
    link.type = CA_LINK;
    link.value.pv_link.precord = ownerOf(link);
    link.text = keep(target + " CA");
    link.value.pv_link.pvname = keep(target);
    void *pages = mmap(nullptr, 2 * pageSize(), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        std::perror("stand-in: mmap");
        std::abort();
    }
    channelAccessPages_.push_back(pages);
    // From here on a read through pvt faults; the state is on the second page, which stays
    // writable.
    mprotect(pages, pageSize(), PROT_NONE);
    link.value.pv_link.pvt = pages;
    ChannelAccessState *state = channelAccessState(&link);
    // Decided once: an unknown target leaves the link disconnected until it is linked again, and
    // writes to it fail.
    state->connected = resolve(target, state->target);
}

bool Database::resolve(const std::string &target, DBADDR &address)
{
    // F1:spectrum.HOPR splits into F1:spectrum and HOPR; without a dot the whole name is the
    // record and the field is VAL.
    const size_t dot = target.find('.');
    const std::string recordName = target.substr(0, dot);
    const std::string field =
        dot == std::string::npos ? "VAL" : target.substr(dot + 1);
    auto found = byName_.find(recordName);
    if (found == byName_.end())
        return false;
    const std::string &type = found->second.type;
    dbCommon *precord = found->second.record;

    // pfield starts null and is the mark of an unknown field: no branch below sets it then, and
    // resolve returns false.
    address = DBADDR();
    address.precord = precord;
    address.no_elements = 1;
    address.field_type = DBF_DOUBLE;
    if (type == "waveform") {
        auto *pwf = reinterpret_cast<waveformRecord *>(precord);
        if (field == "VAL") {
            address.field_type = static_cast<short>(pwf->ftvl);
            address.no_elements = pwf->nelm;
#if EPICS_VERSION > 3 || EPICS_REVISION >= 15
            // From 3.15 on the record points pfield at its buffer only when
            // the array is accessed; at resolution it is the VAL field.
            address.pfield = &pwf->val;
#else
            address.pfield = pwf->bptr;
#endif
        } else if (field == "HOPR") {
            address.pfield = &pwf->hopr;
        } else if (field == "LOPR") {
            address.pfield = &pwf->lopr;
        } else if (field == "NORD") {
            address.pfield = &pwf->nord;
            address.field_type = DBF_ULONG;
        }
    } else if (type == "ai" && field == "VAL") {
        address.pfield = &reinterpret_cast<aiRecord *>(precord)->val;
    } else if (type == "sub") {
        auto *psub = reinterpret_cast<subRecord *>(precord);
        // Letters count on from a, so E is a + 4; this needs the twelve values to lie side by
        // side.
        if (field == "VAL")
            address.pfield = &psub->val;
        else if (field.size() == 1 && field[0] >= 'A' && field[0] <= 'L')
            address.pfield = &psub->a + (field[0] - 'A');
    }
    if (!address.pfield)
        return false;
    address.field_size = elementSize(static_cast<dbfType>(address.field_type));
    address.dbr_field_type = address.field_type;
    address.pfldDes = &fieldDescriptions_.emplace_back(
        dbFldDes{keep(field), recordType(type)});

    return true;
}

bool Database::linkDatabase(DBLINK &link, const std::string &target)
{
    DBADDR address;
    // Resolved before the link is touched, so a failure leaves the old link as it was.
    if (!resolve(target, address))
        return false;
    link = DBLINK();
    link.type = DB_LINK;
    link.value.pv_link.precord = ownerOf(link);
    link.text = keep(target);
    link.value.pv_link.pvname = keep(target);
#if STANDIN_CHANNELS
    auto channel = std::make_shared<dbChannel>();
    channel->name = link.value.pv_link.pvname;
    channel->addr = address;
    link.value.pv_link.pvt = channel.get();
    // Keeps the target alive for the Database's life; the link itself holds only a plain pointer.
    resolvedLinks_.push_back(channel);
#else
    auto resolved = std::make_shared<DBADDR>(address);
    link.value.pv_link.pvt = resolved.get();
    resolvedLinks_.push_back(resolved);
#endif
    return true;
}

long Database::initRecord(subRecord &record)
{
    // Null when SNAM is not registered yet; process() then looks again.
    record.sadr = reinterpret_cast<void *>(findSubroutine(record.snam));
    // A record without INAM needs no initialisation and counts as successful.
    if (record.inam[0] == '\0')
        return 0;
    Subroutine init = findSubroutine(record.inam);
    if (!init) {
        std::fprintf(stderr, "%s: INAM %s is not registered\n", record.name,
                     record.inam);
        return -1;
    }
    return init(&record);
}

int Database::initialise()
{
    int failed = 0;
    // One failure does not stop the rest; the result is the number of failed records.
    for (auto &record : subs_)
        if (initRecord(*record) != 0)
            failed++;
    return failed;
}

long Database::process(subRecord &record)
{
    auto subroutine = reinterpret_cast<Subroutine>(record.sadr);
    if (!subroutine)
        subroutine = findSubroutine(record.snam);
    if (!subroutine)
        return -1;
    const long status = subroutine(&record);
    // recGblResetAlarms: the alarm raised while processing becomes the
    // record's.
    record.stat = record.nsta;
    record.sevr = record.nsev;
    // A clear start for the next run: a failed link write ends as STAT 14 and SEVR 3 here, and a
    // following run without an alarm brings both back to 0.
    record.nsta = 0;
    record.nsev = 0;
    return status;
}

bool Database::guardsIntact(const waveformRecord &record) const
{
    for (const Waveform &waveform : waveforms_) {
        if (waveform.record.get() != &record)
            continue;
        auto isGuard = [](unsigned char byte) { return byte == 0xA5; };
        const auto &bytes = waveform.storage;
        return std::all_of(bytes.begin(), bytes.begin() + guardBytes,
                           isGuard) &&
               std::all_of(bytes.end() - guardBytes, bytes.end(), isGuard);
    }
    // A record of another Database is not found and counts as not intact.
    return false;
}

} // namespace standin
