// libFuzzer target: arbitrary bytes drive binds, readings and rebind
// attempts on a few records in the stand-in host. After every step the
// waveform buffers must equal a shadow model (so nothing was written where
// it should not be), their guard bytes must be intact, NORD must be 0 or
// NELM, and the sums received must equal an independent sum. The model's
// rounding, floor and sums are the tests' oracle (ostrelReference.h).
//
// Input: a sequence of operations, each an operation byte
//   bits 0-1 operation (0 bind, 1 reading, 2 rebind, 3 no record)
//   bits 2-3 record slot (0-2)
//   bits 4-7 reading: 0 takes A from the payload, else E: A is edge value
//            (E - 1 + the payload's A as a raw integer) modulo their count
// followed by its payload: bind "<HB" (NELM, link kinds), reading "<ddd"
// (A, B, F as raw bits).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ostrelReference.h"
#include "standinIoc.h"

namespace
{

standin::Subroutine initArrayOut;
standin::Subroutine arrayOut;

constexpr int slots = 3;
// Records of replaced binds stay in the Database until the input ends, so this bounds its memory;
// the seventh bind ends the input.
constexpr int maxBindsPerInput = 6;
// Put where the library must not write: the gauge's VAL and the waveform's HOPR. check() compares
// it bit for bit.
constexpr double sentinel = 4.5;

[[noreturn]] void broken(const char *what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

void require(bool holds, const char *what)
{
    if (!holds)
        broken(what);
}

// By bits, a NaN equals the same NaN and 0.0 differs from -0.0; with == both would come out the
// other way.
bool sameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    template <typename T> bool take(T &value)
    {
        // at never passes size, so the subtraction cannot wrap. On a short input nothing is
        // consumed and value keeps what it had.
        if (size - at < sizeof value)
            return false;
        std::memcpy(&value, data + at, sizeof value);
        at += sizeof value;
        return true;
    }
};

// bind() casts kinds % 5 to this, so the order is part of the input format and a new kind changes
// the meaning of saved inputs.
enum class Inpc { constant, waveformValue, channelAccess, aiValue, hopr };
enum class Output { constant, database, channelAccess };

// The pointers refer to records owned by the Database; a null sub marks a slot with no bind yet.
struct Slot {
    subRecord *sub = nullptr;
    waveformRecord *waveform = nullptr;
    aiRecord *total = nullptr;
    aiRecord *high = nullptr;
    aiRecord *gauge = nullptr;
    long bindStatus = 0;
    bool bound = false;
    std::vector<unsigned char> shadow; // expected buffer bytes
    double expectedTotal = 0.0;
    double expectedHigh = 0.0;
};

void linkOutput(standin::Database &db, DBLINK &link, Output kind,
                const std::string &target)
{
    switch (kind) {
    case Output::constant:
        db.linkConstant(link);
        break;
    case Output::database:
        db.linkDatabase(link, target);
        break;
    case Output::channelAccess:
        db.linkChannelAccess(link, target);
        break;
    }
}

// Builds fresh records, links them, binds and checks the outcome. Records come before links
// because a link resolves its target by name at once. For kinds 0x51: 81 % 5 = 1 links INPC to the
// waveform's VAL, bit 3 clear makes it doubles, 5 % 3 = 2 makes INPD a channel-access link and 1 %
// 3 = 1 makes INPE a database link.
void bind(standin::Database &db, Slot &slot, int serial, uint16_t rawNelm,
          uint8_t kinds)
{
    // Gives 0 to 4096, so an empty waveform is among the cases: 4097 wraps to 0.
    const epicsUInt32 nelm = rawNelm % 4097;
    const Inpc inpc = static_cast<Inpc>(kinds % 5);
    const bool longs = (kinds >> 3) & 1;
    const std::string p = "F" + std::to_string(serial) + ":";
    slot = Slot();
    slot.waveform =
        &db.addWaveform(p + "spectrum", nelm, longs ? DBF_LONG : DBF_DOUBLE);
    slot.sub = &db.addSub(p + "scan");
    slot.total = &db.addAi(p + "total");
    slot.high = &db.addAi(p + "high");
    slot.gauge = &db.addAi(p + "gauge");
    slot.gauge->val = sentinel;
    slot.waveform->hopr = sentinel;
    switch (inpc) {
    case Inpc::constant:
        db.linkConstant(slot.sub->inpc);
        break;
    case Inpc::waveformValue:
        db.linkDatabase(slot.sub->inpc, p + "spectrum");
        break;
    case Inpc::channelAccess:
        db.linkChannelAccess(slot.sub->inpc, p + "spectrum");
        break;
    case Inpc::aiValue:
        db.linkDatabase(slot.sub->inpc, p + "gauge");
        break;
    case Inpc::hopr:
        db.linkDatabase(slot.sub->inpc, p + "spectrum.HOPR");
        break;
    }
    linkOutput(db, slot.sub->inpd, static_cast<Output>((kinds >> 4) % 3),
               p + "total");
    linkOutput(db, slot.sub->inpe, static_cast<Output>((kinds >> 6) % 3),
               p + "high");

    // Copied before the bind, so that a refused bind is held to leaving the buffer as it was.
    const unsigned char *buffer =
        static_cast<const unsigned char *>(slot.waveform->bptr);
    const size_t bytes = size_t(nelm) * (longs ? 4 : 8);
    slot.shadow.assign(buffer, buffer + bytes);

    slot.bindStatus = initArrayOut(slot.sub);
    // INPC alone decides: it must be a database link to the VAL of a waveform of doubles. The
    // kinds of INPD and INPE play no part.
    slot.bound = inpc == Inpc::waveformValue && !longs;
    require(slot.bindStatus == (slot.bound ? 0 : -1), "bind status");
    require((slot.sub->dpvt != nullptr) == slot.bound, "DPVT after bind");
    const double floorPressure = OSTREL_FLOOR_PRESSURE;
    if (slot.bound)
        for (epicsUInt32 i = 0; i < nelm; i++)
            std::memcpy(&slot.shadow[i * 8], &floorPressure, 8);
}

// The edges of this NELM, then the rounding's edge cases.
double edgeValue(int edge, double payload, epicsUInt32 nelm)
{
    size_t count = 0;
    const ostrelMassCase *cases = ostrelMassCases(&count);
    uint64_t raw;
    std::memcpy(&raw, &payload, sizeof raw);
    // Unsigned wrap is harmless before the modulo. With payload 0.0 and NELM 101, edge 1 gives row
    // 0 and mass 100.5, edge 2 gives 100.49 and edge 3 the first shared case.
    const size_t row = (raw + uint64_t(edge - 1)) % (count + 2);
    if (row < 2)
        return row == 0 ? nelm - 0.5 : nelm - 0.51;
    return cases[row - 2].mass;
}

// Feeds one reading and updates the model; check() compares the buffer with it afterwards. F is
// passed on, but no expectation depends on it.
void read(Slot &slot, double a, double b, double f)
{
    const double totalBefore = slot.total->val;
    const double highBefore = slot.high->val;
    slot.sub->a = a;
    slot.sub->b = b;
    slot.sub->f = f;
    const long status = arrayOut(slot.sub);
    if (!slot.bound) {
        require(status == -1, "unbound reading status");
        return;
    }
    require(status == 0, "reading status");
    const epicsUInt32 nelm = slot.waveform->nelm;
    const long element = ostrelMassElement(a, nelm);
    if (element < 0) {
        require(sameBits(slot.total->val, totalBefore), "total written");
        require(sameBits(slot.high->val, highBefore), "high written");
        return;
    }
    // b goes in before the sums are taken, so a sweep's sums include the reading that triggered
    // them.
    std::memcpy(&slot.shadow[size_t(element) * 8], &b, 8);
    require(slot.waveform->nord == nelm, "NORD after an accepted reading");
    if (element != OSTREL_SWEEP_MASS) {
        require(sameBits(slot.total->val, totalBefore), "total written");
        require(sameBits(slot.high->val, highBefore), "high written");
        return;
    }
    // Summed from the shadow and not from the record's buffer, so a wrong write cannot vouch for
    // itself.
    std::vector<double> spectrum(nelm);
    std::memcpy(spectrum.data(), slot.shadow.data(), size_t(nelm) * 8);
    const double total = ostrelTotalPressure(spectrum.data(), nelm);
    const double high = ostrelHighMassPressure(spectrum.data(), nelm);
    // Database and channel-access links alike name existing records.
    const bool totalLinked = slot.sub->inpd.type != CONSTANT;
    const bool highLinked = slot.sub->inpe.type != CONSTANT;
    // A constant link receives nothing, so its ai must still hold the old value.
    require(sameBits(slot.total->val, totalLinked ? total : totalBefore),
            "total received");
    require(sameBits(slot.high->val, highLinked ? high : highBefore),
            "high-mass sum received");
}

// Runs on every slot after each step, so a write that strays into another slot's records shows up
// too.
void check(const standin::Database &db, const Slot &slot)
{
    if (!slot.sub)
        return;
    require(db.guardsIntact(*slot.waveform), "guard bytes");
    require(slot.shadow.empty() ||
                std::memcmp(slot.waveform->bptr, slot.shadow.data(),
                            slot.shadow.size()) == 0,
            "waveform buffer differs from the model");
    const epicsUInt32 nord = slot.waveform->nord;
    // A refused bind leaves NORD at 0; a bound one reaches NELM at the first accepted reading and
    // stays there.
    require(nord == 0 || (slot.bound && nord == slot.waveform->nelm), "NORD");
    require(sameBits(slot.gauge->val, sentinel), "refused ai target written");
    require(sameBits(slot.waveform->hopr, sentinel), "HOPR written");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::string error;
    if (!standin::loadOstrel(OSTREL_LIBRARY, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    initArrayOut = standin::findSubroutine("InitArrayOut");
    arrayOut = standin::findSubroutine("ArrayOut");
    // Trace lines and error reports are expected output, not findings.
    if (!std::freopen("/dev/null", "w", stdout))
        std::exit(1);
    standin::echoErrorReports(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    standin::Database db;
    Slot slot[slots];
    Reader input{data, size};
    int binds = 0;
    for (uint8_t op; input.take(op);) {
        Slot &target = slot[((op >> 2) & 3) % slots];
        switch (op & 3) {
        case 0: {
            uint16_t nelm;
            uint8_t kinds;
            if (!input.take(nelm) || !input.take(kinds) ||
                binds++ == maxBindsPerInput)
                goto done;
            // The slot is about to drop its record, so its state is freed here. DPVT must become
            // null as well, or ~Database would keep the freed pointer.
            if (target.sub && target.bound) {
                std::free(target.sub->dpvt);
                target.sub->dpvt = nullptr;
            }
            bind(db, target, binds, nelm, kinds);
            break;
        }
        case 1: {
            double a, b, f;
            if (!input.take(a) || !input.take(b) || !input.take(f))
                goto done;
            // Tested after the payload is taken, so that the next operation byte is found in the
            // same place either way.
            if (!target.sub)
                break;
            if (op >> 4)
                a = edgeValue(op >> 4, a, target.waveform->nelm);
            read(target, a, b, f);
            break;
        }
        case 2:
            if (!target.sub)
                break;
            if (target.bound) {
                void *state = target.sub->dpvt;
                require(initArrayOut(target.sub) == -1, "rebind status");
                require(target.sub->dpvt == state, "rebind changed DPVT");
            } else {
                require(initArrayOut(target.sub) == target.bindStatus,
                        "repeated refusal");
                require(target.sub->dpvt == nullptr, "refusal set DPVT");
            }
            break;
        case 3:
            require(arrayOut(nullptr) == 0, "no record");
            require(standin::findSubroutine("killAllZeroes")(target.sub) == 0,
                    "killAllZeroes");
            break;
        }
        for (const Slot &each : slot)
            check(db, each);
    }
done:
    // Freed for each input; otherwise ~Database would retain the state and a long run would keep
    // growing.
    for (Slot &each : slot)
        if (each.sub && each.bound) {
            std::free(each.sub->dpvt);
            each.sub->dpvt = nullptr;
        }
    // Reports are kept process-wide and recorded even with echo off, so they would pile up over
    // the inputs.
    standin::clearErrorReports();
    return 0;
}
