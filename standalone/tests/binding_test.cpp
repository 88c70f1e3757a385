/*
 * Checks what binding does to the sub record, its waveform and the error log, for INPC links that
 * are accepted and for ones that are refused. The binding tests build a fresh Spectrum, call bind,
 * which runs InitArrayOut through initRecord, and then inspect dpvt and the waveform's buffer.
 * Refusals come from a table: each entry relinks INPC before binding and gives the status that
 * must be reported. The error log is shared by the whole process, so the report counts rely on the
 * fixture clearing it before each test.
 */
#include <cstring>
#include <functional>
#include <vector>

#include "devSup.h"
#include "ostrelFixture.h"
#include "recSup.h"

namespace
{

using BindingTest = OstrelTest;

TEST_F(BindingTest, BindsToAWaveformOfDoublesAndFillsItWithTheFloor)
{
    Spectrum spectrum(defaultNelm);
    unsigned char before[sizeof(waveformRecord)];
    std::memcpy(before, &spectrum.waveform, sizeof before);

    ASSERT_EQ(spectrum.bind(), 0);

    for (epicsUInt32 i = 0; i < defaultNelm; i++)
        ASSERT_EQ(spectrum.values()[i], OSTREL_FLOOR_PRESSURE)
            << "element " << i;
    EXPECT_TRUE(spectrum.db.guardsIntact(spectrum.waveform));
    // The record itself is untouched, NORD included: only its buffer is
    // written (from 3.15 on the resolved pfield is not the buffer).
    EXPECT_EQ(std::memcmp(before, &spectrum.waveform, sizeof before), 0);
    const BindingView *state = binding(spectrum.sub);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->nelem, defaultNelm);
    // The state has to point at the waveform's own buffer and NORD, not at copies, so that later
    // readings show up in the record.
    EXPECT_EQ(state->preadings, spectrum.values());
    EXPECT_EQ(state->pnord, &spectrum.waveform.nord);
    EXPECT_NE(state->lock, nullptr);
    EXPECT_TRUE(standin::errorReports().empty());
    const auto created = standin::mutexCreations();
    // The fixture does not clear this list, so it may hold mutexes from earlier bindings; only the
    // newest entry is examined.
    ASSERT_FALSE(created.empty());
    ASSERT_NE(created.back().file, nullptr);
    EXPECT_NE(std::string(created.back().file).find("Ostrel_plot.cpp"),
              std::string::npos);
    EXPECT_GT(created.back().line, 0);
}

TEST_F(BindingTest, ZeroElementsBindsAndWritesNothing)
{
    Spectrum spectrum(0);
    ASSERT_EQ(spectrum.bind(), 0);
    ASSERT_NE(binding(spectrum.sub), nullptr);
    EXPECT_EQ(binding(spectrum.sub)->nelem, 0u);
    EXPECT_TRUE(spectrum.db.guardsIntact(spectrum.waveform));
}

TEST_F(BindingTest, ABoundRecordIsRefusedAndLeftAsItWas)
{
    Spectrum spectrum(defaultNelm);
    ASSERT_EQ(spectrum.bind(), 0);
    const void *state = spectrum.sub.dpvt;
    // A value other than the floor, so that a second fill of the buffer would show at element 5.
    spectrum.values()[5] = 3e-9;

    EXPECT_EQ(spectrum.bind(), -1);
    EXPECT_EQ(spectrum.sub.dpvt, state);
    EXPECT_EQ(spectrum.values()[5], 3e-9);
    EXPECT_TRUE(standin::errorReports().empty());
}

struct Refusal {
    // Also the suffix of the test's name, so only letters, digits and underscores will do.
    const char *what;
    // Runs once the records exist but before bind, and replaces the INPC link that addSpectrum
    // made.
    std::function<void(Spectrum &)> configureInpc;
    long reportedStatus; // 0: refused silently
};
void PrintTo(const Refusal &refusal, std::ostream *out)
{
    *out << refusal.what;
}

class RefusedBinding : public OstrelTest,
                       public ::testing::WithParamInterface<Refusal>
{
};

TEST_P(RefusedBinding, LeavesDpvtEmptyAndEveryTargetUnchanged)
{
    Spectrum spectrum(defaultNelm);
    waveformRecord &counts = spectrum.db.addWaveform("S:counts", 3, DBF_LONG);
    aiRecord &gauge = spectrum.db.addAi("S:gauge");
    // The AiValue and WaveformHopr cases aim INPC at these two fields; nonzero markers reveal a
    // binding that wrote through the link before refusing it.
    gauge.val = 4.5;
    spectrum.waveform.hopr = 7.0;
    GetParam().configureInpc(spectrum);

    EXPECT_EQ(spectrum.bind(), -1);
    EXPECT_EQ(spectrum.sub.dpvt, nullptr);
    EXPECT_EQ(spectrum.read(18, 2e-9), -1);
    EXPECT_EQ(gauge.val, 4.5);
    EXPECT_EQ(spectrum.waveform.hopr, 7.0);
    EXPECT_EQ(spectrum.waveform.nord, 0u);
    EXPECT_EQ(spectrum.values()[0], 0.0);
    EXPECT_EQ(static_cast<epicsInt32 *>(counts.bptr)[0], 0);

    const auto reports = standin::errorReports();
    // A silent refusal still returns -1 from bind; only the log entry is absent.
    if (GetParam().reportedStatus == 0) {
        EXPECT_TRUE(reports.empty());
        return;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, GetParam().reportedStatus);
    EXPECT_EQ(reports[0].recordName, "S:scan");
    EXPECT_EQ(reports[0].context, "sub: init_record");
}

INSTANTIATE_TEST_SUITE_P(
    Inpc, RefusedBinding,
    ::testing::Values(
        Refusal{"Constant", [](Spectrum &s) { s.db.linkConstant(s.sub.inpc); },
                S_dev_noDeviceFound},
        Refusal{"ChannelAccess",
                [](Spectrum &s) {
                    s.db.linkChannelAccess(s.sub.inpc, "S:spectrum");
                },
                0},
        Refusal{"WaveformOfLongs",
                [](Spectrum &s) { s.db.linkDatabase(s.sub.inpc, "S:counts"); },
                0},
        Refusal{"AiValue",
                [](Spectrum &s) { s.db.linkDatabase(s.sub.inpc, "S:gauge"); },
                S_db_badField},
        Refusal{"WaveformHopr",
                [](Spectrum &s) {
                    s.db.linkDatabase(s.sub.inpc, "S:spectrum.HOPR");
                },
                S_db_badField}),
    [](const auto &info) { return std::string(info.param.what); });

#if EPICS_VERSION == 3 && EPICS_REVISION == 14
TEST(StatusCodes, MatchTheNumbersOfRelease3_14)
{
    EXPECT_EQ(S_dev_noDeviceFound, 0x01F80017);
    EXPECT_EQ(S_rec_outMem, 0x01F90003);
    EXPECT_EQ(DBF_DOUBLE, 8);
}
#endif

} // namespace
