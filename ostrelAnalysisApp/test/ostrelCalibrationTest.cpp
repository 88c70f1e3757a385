/* Calibration on the analyser through a real IOC, over Channel Access: the
 * example IOC's simulated analyser is an instrument that differs from the
 * default library the IOC starts with (every fragment 10-30 % off, seeded,
 * sensitivities off, a transmission falling with mass, a baseline and a
 * chamber's residual gas under everything). Each phase is one start of the IOC
 * with the gas admitted at that time, so that what the calibration keeps is
 * read back after a restart every time: the background with the inlet closed,
 * then each gas of a chamber's mixture alone with its pressure as reference,
 * then the mixture, tallied in the IOC once per sweep against what was
 * mixed. Refusals (a mixture, a weak signal, INVALID and unstable sweeps,
 * an unknown gas) leave both files as they were, byte for byte. A library
 * loaded by ostrelGasLibraryLoad after iocInit is taken at the next
 * sweep, and a bad one is refused with the running one kept. */

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <alarm.h>
#include <epicsMath.h>
#include <epicsUnitTest.h>
#include <testMain.h>

#include "ostrelExampleIoc.h"
#include "ostrelGasLibrary.h"
#include "ostrelTallyRecords.h"

namespace
{

/* The chamber with the inlet closed, under every phase. */
const char residual[] = "H2=3e-11 H2O=8e-11 CO=1e-11";
/* A wet chamber with an air leak, the gases of at least 1 % checked. */
const char mixture[] = "H2O=6e-9 H2=1e-9 N2=1.56e-9 O2=4.2e-10 Ar=1.86e-11 "
                       "CO2=2e-10 CO=2e-10";
const char *const mixedGases[] = {"H2O", "H2", "N2", "O2", "Ar", "CO2", "CO"};
const size_t mixedCount = sizeof mixedGases / sizeof mixedGases[0];
/* Each gas alone is admitted at this pressure, the reference. */
const double pureGas = 1e-9;
const int tallySkipped = 3;
const int tallyWanted = 1000;

/* The file's bytes; "" when it does not exist. */
std::string readFile(const std::string &path)
{
    std::ifstream file(path.c_str(), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

/* The chamber's gauge, which a calibration may read its reference from. */
const std::string gauge = "record(ao, \"$(P)testGauge\") {\n"
                          "    field(VAL, \"1e-9\")\n"
                          "    field(PINI, \"YES\")\n}\n";

/* The instrument: each fragment but the base peak 10 to 30 % off (sign and
 * size from a seeded xorshift), each sensitivity 10 to 20 % off, and a
 * transmission 1 - 0.001 * mass on every peak. */
std::string instrument(const OstrelGasLibrary &library)
{
    unsigned long state = 20270102;
    struct Draw {
        unsigned long *state;
        double operator()()
        {
            *state ^= (*state << 13) & 0xffffffffUL;
            *state ^= *state >> 17;
            *state ^= (*state << 5) & 0xffffffffUL;
            return (*state & 0xffffff) / double(0x1000000);
        }
    } draw = {&state};
    std::ostringstream text;
    text.precision(10);
    for (int g = 0; g < library.gasCount; g++) {
        const OstrelGas &gas = library.gases[g];
        double sign = draw() < 0.5 ? -1 : 1;
        text << "gas " << gas.name << " sensitivity "
             << gas.sensitivity * (1 + sign * (0.1 + 0.1 * draw())) << " peaks";
        for (int p = 0; p < gas.peakCount; p++) {
            double h = gas.peaks[p].height;
            if (h < 1) {
                sign = draw() < 0.5 ? -1 : 1;
                h *= 1 + sign * (0.1 + 0.2 * draw());
            }
            h *= 1 - 0.001 * gas.peaks[p].mass;
            text << " " << gas.peaks[p].mass << ":" << 100 * h;
        }
        text << "\n";
    }
    return text.str();
}

/* Tallies once per fitted sweep after the first ones: sweeps, status OK,
 * each mixed gas's relative error, each absent gas's largest fraction. */
std::string tallyDatabase(const OstrelGasLibrary &library,
                          const OstrelMixture &mix)
{
    std::string db = gauge + "record(fanout, \"$(P)fitGasesDone\") {\n"
                             "    field(FLNK, \"$(P)tallyGate\")\n}\n";
    char gate[64];
    snprintf(gate, sizeof gate, "A>=%d&&B<3", tallySkipped);
    db += calc("tallyGate",
               input('A', "$(P)sweepCount") + input('B', "$(P)fitStatus"), gate,
               "tallySweeps");
    db += calc("tallySweeps",
               input('A', "$(P)tallySweeps") + input('B', "$(P)tallyGate"),
               "B?A+1:A", "tallyOk");
    std::string next =
        library.gasCount ? "tally" + recordOf(library.gases[0].name) : "";
    db += calc("tallyOk",
               input('A', "$(P)tallyOk") + input('B', "$(P)tallyGate") +
                   input('C', "$(P)fitStatus"),
               "B?A+(C=0):A", next);
    for (int g = 0; g < library.gasCount; g++) {
        std::string gas = recordOf(library.gases[g].name);
        std::string name = "tally" + gas;
        std::string inputs =
            input('A', "$(P)" + name) + input('B', "$(P)tallyGate");
        char expression[96];
        double p = mix.pressure[g];
        if (p > 0) {
            inputs += input('C', "$(P)" + gas);
            snprintf(expression, sizeof expression, "B?A+ABS(C-%.6g)/%.6g:A", p,
                     p);
        } else {
            inputs += input('C', "$(P)" + gas + "Fraction");
            snprintf(expression, sizeof expression, "B?MAX(A,C):A");
        }
        next = g + 1 < library.gasCount
                   ? "tally" + recordOf(library.gases[g + 1].name)
                   : "";
        db += calc(name, inputs, expression, next);
    }
    return db;
}

void caPutString(chid channel, const char *value)
{
    if (ca_put(DBR_STRING, channel, value) != ECA_NORMAL ||
        ca_pend_io(5.0) != ECA_NORMAL)
        testAbort("ca_put %s failed", ca_name(channel));
}

bool logHas(const ExampleIoc &ioc, const std::string &text)
{
    return ioc.log().find(text) != std::string::npos;
}

/* One start of the IOC, the simulated analyser reading gases. */
class Phase
{
  public:
    Phase(ExampleIoc &ioc, const std::string &gases) : ioc(ioc)
    {
        setenv("OSTREL_TEST_MIXTURE", gases.c_str(), 1);
        ioc.start(exampleTop() + "/ostrelAnalysisApp/test",
                  "ostrelCalibrationTest.cmd");
        client = new CaClient;
        state = client->channel("RGA:calState");
        count = client->channel("RGA:sweepCount");
    }
    ~Phase()
    {
        delete client;
        int status = ioc.stop();
        if (status != 0)
            testDiag("the IOC exited with %d", status);
    }

    chid channel(const std::string &name)
    {
        return client->channel(name);
    }

    /* Until n sweeps more have been summed. */
    void sweeps(int n)
    {
        double until = caGet(count).value() + n;
        for (int i = 0; i < 600 && caGet(count).value() < until; i++)
            caSettle(0.05);
    }

    /* Starts a calibration (1 background, 2 gas) and waits for its end:
     * the state it ends in. */
    std::string calibrate(int what, const char *gas = "", double reference = 0,
                          int sweepsToAverage = 50)
    {
        sweeps(tallySkipped);
        caPutString(channel("RGA:calGas"), gas);
        if (reference >= 0) /* else read through its link */
            caPut(channel("RGA:calReference"), reference);
        caPut(channel("RGA:calSweeps"), sweepsToAverage);
        caPut(channel("RGA:calStart"), what);
        std::string now;
        for (int i = 0; i < 1200; i++) {
            now = caGetString(state);
            if (now == "Done" || now == "Refused" || now == "Aborted")
                break;
            caSettle(0.05);
        }
        /* The result and the reason post right after the state. */
        caSettle(0.2);
        return now;
    }

    std::string reason()
    {
        return caGetText(channel("RGA:calReason"));
    }
    std::string result()
    {
        return caGetText(channel("RGA:calResult"));
    }

    ExampleIoc &ioc;
    CaClient *client;
    chid state, count;
};

/* The residual gas with gases admitted on top of it ("GAS=p ..."). */
std::string withResidual(const std::string &gases)
{
    std::vector<std::string> names;
    std::vector<double> pressures;
    std::istringstream words(std::string(residual) + " " + gases);
    std::string word;
    while (words >> word) {
        size_t equals = word.find('=');
        std::string name = word.substr(0, equals);
        double p = atof(word.c_str() + equals + 1);
        size_t i = 0;
        while (i < names.size() && names[i] != name)
            i++;
        if (i == names.size()) {
            names.push_back(name);
            pressures.push_back(0);
        }
        pressures[i] += p;
    }
    std::ostringstream text;
    text.precision(10);
    for (size_t i = 0; i < names.size(); i++)
        text << (i ? " " : "") << names[i] << "=" << pressures[i];
    return text.str();
}

std::string pure(const char *gas, double pressure)
{
    std::ostringstream text;
    text.precision(10);
    text << gas << "=" << pressure;
    return withResidual(text.str());
}

void testCalibration(ExampleIoc &ioc, const OstrelGasLibrary &library,
                     const std::string &dir)
{
    const std::string libraryFile = dir + "/cal/gasLibrary.txt";
    const std::string backgroundFile = dir + "/cal/background.txt";

    testDiag("the background, inlet closed");
    {
        Phase phase(ioc, residual);
        testOk(caGetText(phase.channel("RGA:fitLibrary"))
                       .find("/db/ostrelGasLibrary.txt (") != std::string::npos,
               "fitLibrary: the default library and its date");
        testOk(caGetString(phase.channel("RGA:calBackgroundTime")) == "never",
               "calBackgroundTime: never");
        std::string end = phase.calibrate(1);
        testOk(end == "Done", "background: %s (%s)", end.c_str(),
               phase.result().c_str());
        testOk(readFile(backgroundFile).find("background 101 50 ") !=
                   std::string::npos,
               "the background file holds 50 sweeps");
    }

    testDiag("each gas alone, its pressure as reference (the last one's "
             "read from the gauge's PV)");
    writeFile(dir + "/ostrelCalibrationTally.db", gauge);
    for (size_t i = 0; i < mixedCount; i++) {
        const char *gas = mixedGases[i];
        const bool fromGauge = i + 1 == mixedCount;
        if (fromGauge) {
            setenv("OSTREL_TEST_REFERENCE", "RGA:testGauge NPP", 1);
            setenv("OSTREL_TEST_REFERENCE_MODE", "closed_loop", 1);
        }
        Phase phase(ioc, pure(gas, pureGas));
        std::string stamp = caGetString(phase.channel("RGA:calBackgroundTime"));
        if (i == 0)
            testOk(stamp.size() == 20 && stamp != "never",
                   "after a restart the background is kept: %s", stamp.c_str());
        std::string end = phase.calibrate(2, gas, fromGauge ? -1 : pureGas);
        testOk(end == "Done" && phase.result().find("(reference 1e-09 Torr)") !=
                                    std::string::npos,
               "%s: %s (%s%s)", gas, end.c_str(), phase.result().c_str(),
               phase.reason().c_str());
        if (fromGauge) {
            unsetenv("OSTREL_TEST_REFERENCE");
            unsetenv("OSTREL_TEST_REFERENCE_MODE");
        }
        std::string when =
            caGetString(phase.channel("RGA:" + recordOf(gas) + "Calibrated"));
        bool taken = false;
        for (int k = 0; k < 100 && !taken; k++) {
            caSettle(0.05);
            when = caGetString(
                phase.channel("RGA:" + recordOf(gas) + "Calibrated"));
            taken = when.size() == 20;
        }
        testOk(taken, "%sCalibrated %s, taken without a restart",
               recordOf(gas).c_str(), when.c_str());
    }

    testDiag("the mixture, after a restart with the calibrated library");
    OstrelMixture mix;
    char error[ostrelGasErrorSize];
    if (!ostrelMixtureParse(&library, mixture, "mixture", &mix, error,
                            sizeof error))
        testAbort("%s", error);
    writeFile(dir + "/ostrelCalibrationTally.db", tallyDatabase(library, mix));
    {
        Phase phase(ioc, withResidual(mixture));
        testOk(caGetText(phase.channel("RGA:fitLibrary")).find(libraryFile) ==
                   0,
               "fitLibrary: %s",
               caGetText(phase.channel("RGA:fitLibrary")).c_str());
        chid sweeps = phase.channel("RGA:tallySweeps");
        for (int i = 0; i < 2400 && caGet(sweeps).value() < tallyWanted; i++)
            caSettle(0.05);
        phase.ioc.command("ostrelSimulateStop RGA:");
        double n = caGet(sweeps).value(), last = -1;
        for (int i = 0; i < 100 && n != last; i++) {
            caSettle(0.3);
            last = n;
            n = caGet(sweeps).value();
        }
        testOk(n >= tallyWanted, "%.0f sweeps tallied", n);
        if (n < 1)
            return;
        double sum = 0;
        for (int g = 0; g < library.gasCount; g++)
            sum += mix.pressure[g];
        for (int g = 0; g < library.gasCount; g++) {
            std::string gas = library.gases[g].name;
            double tally =
                caGet(phase.channel("RGA:tally" + recordOf(gas))).value();
            double p = mix.pressure[g];
            if (p >= 0.01 * sum) {
                double limit = gas == "N2" || gas == "CO" ? 0.08 : 0.03;
                testOk(tally / n <= limit,
                       "%s at %.1f %% of the sum: mean error %.2f %% (at most "
                       "%.0f %%)",
                       gas.c_str(), 100 * p / sum, 100 * tally / n,
                       100 * limit);
            } else if (p == 0) {
                testOk(tally <= 0.005,
                       "%s absent: at most %.3f %% of the sum in any sweep",
                       gas.c_str(), 100 * tally);
            }
        }
        double ok = caGet(phase.channel("RGA:tallyOk")).value() / n;
        testOk(ok >= 0.99, "status OK in %.2f %% of sweeps", 100 * ok);
    }
}

struct Refusal {
    const char *what;
    int command; /* 1 background, 2 gas */
    const char *gas;
    double pressure;    /* of the gas admitted: 0 the mixture */
    double stability;   /* calStability */
    bool invalid;       /* a NaN reading while it takes sweeps */
    const char *reason; /* how the reason starts */
};

const Refusal refusals[] = {
    {"a mixture", 2, "N2", 0, 0.05, false, "not N2 alone: "},
    {"a weak signal", 2, "N2", 1e-12, 0.05, false, "signal too low: "},
    {"INVALID sweeps", 2, "N2", 1e-9, 0.05, true, "sweep "},
    {"INVALID sweeps", 1, "", 1e-9, 0.05, true, "sweep "},
    {"unstable sweeps", 2, "N2", 1e-9, 1e-5, false, "unstable: "},
    {"an unknown gas", 2, "Xe", 1e-9, 0.05, false, "no gas 'Xe' in "},
};

void testRefusals(ExampleIoc &ioc, const std::string &dir)
{
    const std::string libraryFile = dir + "/cal/gasLibrary.txt";
    const std::string backgroundFile = dir + "/cal/background.txt";
    const std::string libraryBefore = readFile(libraryFile);
    const std::string backgroundBefore = readFile(backgroundFile);
    for (size_t i = 0; i < sizeof refusals / sizeof refusals[0]; i++) {
        const Refusal &r = refusals[i];
        const char *kind = r.command == 1 ? "background" : r.gas;
        Phase phase(ioc, r.pressure > 0 ? pure("N2", r.pressure)
                                        : withResidual(mixture));
        caPut(phase.channel("RGA:calStability"), r.stability);
        std::string end;
        if (r.invalid) {
            /* Many sweeps to take, and a NaN reading among them. */
            phase.sweeps(tallySkipped);
            caPutString(phase.channel("RGA:calGas"), r.gas);
            caPut(phase.channel("RGA:calSweeps"), 5000);
            caPut(phase.channel("RGA:calStart"), r.command);
            phase.sweeps(5);
            caPut(phase.channel("RGA:mass"), 30);
            caPut(phase.channel("RGA:pressure"), epicsNAN);
            for (int k = 0; k < 200 && end != "Refused"; k++) {
                caSettle(0.05);
                end = caGetString(phase.state);
            }
            caSettle(0.2);
        } else {
            end = phase.calibrate(r.command, r.gas, 0, 20);
        }
        std::string reason = phase.reason();
        testOk(end == "Refused" && reason.find(r.reason) == 0 &&
                   phase.result() ==
                       std::string(r.command == 1 ? "Background" : r.gas) +
                           " refused; nothing changed",
               "%s on %s refused: %s", kind, r.what, reason.c_str());
        testOk(caGet(phase.state).severity == MINOR_ALARM,
               "calState Refused is MINOR");
    }
    {
        Phase phase(ioc, pure("N2", 1e-9));
        phase.sweeps(tallySkipped);
        caPutString(phase.channel("RGA:calGas"), "N2");
        caPut(phase.channel("RGA:calSweeps"), 5000);
        caPut(phase.channel("RGA:calStart"), 2);
        phase.sweeps(5);
        caPut(phase.channel("RGA:calStart"), 2);
        const std::string underWay = "a calibration is under way: abort it "
                                     "first";
        std::string busy = phase.reason();
        for (int k = 0; k < 100 && busy != underWay; k++) {
            caSettle(0.05);
            busy = phase.reason();
        }
        caPut(phase.channel("RGA:calStart"), 3);
        std::string end = caGetString(phase.state);
        for (int k = 0; k < 100 && end != "Aborted"; k++) {
            caSettle(0.05);
            end = caGetString(phase.state);
        }
        testOk(busy == underWay && end == "Aborted" &&
                   phase.result() == "Aborted; nothing changed",
               "a second start while one runs: %s; Abort: %s", busy.c_str(),
               end.c_str());
    }
    testOk(readFile(libraryFile) == libraryBefore &&
               readFile(backgroundFile) == backgroundBefore,
           "after the refusals and the abort both files are as they were");
}

/* Files spoilt between two starts: each refused in one line, the IOC runs
 * on the loaded library and without a background; put back, both are in
 * force again. */
void testBadFiles(ExampleIoc &ioc, const std::string &dir)
{
    const std::string libraryFile = dir + "/cal/gasLibrary.txt";
    const std::string backgroundFile = dir + "/cal/background.txt";
    const std::string library = readFile(libraryFile);
    const std::string background = readFile(backgroundFile);
    writeFile(libraryFile, "gas N2 sensitivity 1 peaks 28:100\n");
    writeFile(backgroundFile, "background 201 5 2027-01-02T21:30:05Z\n");
    {
        Phase phase(ioc, withResidual(mixture));
        const std::string libraryLine =
            "RGA: calibrated library refused, the loaded one kept: " +
            libraryFile + ": no gas 'H2' to fit in it";
        const std::string backgroundLine =
            "RGA: background refused, none subtracted: " + backgroundFile +
            ":1: a background of NELM 201, not 101";
        testOk(logHas(ioc, libraryLine), "%s", libraryLine.c_str());
        testOk(logHas(ioc, backgroundLine), "%s", backgroundLine.c_str());
        testOk(caGetText(phase.channel("RGA:fitLibrary"))
                           .find("/db/ostrelGasLibrary.txt (") !=
                       std::string::npos &&
                   caGetString(phase.channel("RGA:calBackgroundTime")) ==
                       "never",
               "the default library in force, no background");
    }
    writeFile(libraryFile, library);
    writeFile(backgroundFile, background);
}

void testRuntimeLoad(ExampleIoc &ioc, const std::string &dir)
{
    const std::string libraryFile = dir + "/cal/gasLibrary.txt";
    const std::string shipped = exampleTop() + "/db/ostrelGasLibrary.txt";
    Phase phase(ioc, withResidual(mixture));
    chid name = phase.channel("RGA:fitLibrary");
    chid n2 = phase.channel("RGA:fitN2Calibrated");
    testOk(caGetString(n2).size() == 20, "fitN2Calibrated: %s",
           caGetString(n2).c_str());

    testDiag("ostrelGasLibraryLoad after iocInit");
    ioc.command("ostrelGasLibraryLoad(\"RGA:\", \"" + shipped + "\", \"\")");
    bool taken = false;
    for (int i = 0; i < 200 && !taken; i++) {
        caSettle(0.05);
        taken = caGetText(name).find(shipped) == 0;
    }
    testOk(taken && caGetString(n2) == "never",
           "the shipped library in force from a sweep on, N2 never "
           "calibrated");
    testOk(caGetText(phase.channel("RGA:fitMessage")).find(shipped) == 0,
           "fitMessage names it");

    std::string bad = dir + "/bad.gases";
    writeFile(bad, "gas N2 sensitivity 1 peaks 28:100\n");
    ioc.command("ostrelGasLibraryLoad(\"RGA:\", \"" + bad + "\", \"\")");
    std::string line =
        "RGA: gas library refused, the running one kept: " + bad +
        ": no gas 'H2' to fit in it";
    for (int i = 0; i < 100 && !logHas(ioc, line); i++)
        caSettle(0.05);
    testOk(logHas(ioc, line), "%s", line.c_str());
    ioc.command("ostrelGasLibraryLoad(\"RGA:\", \"" + shipped + "\", \"N2\")");
    std::string gasesLine = "ostrelGasLibraryLoad RGA:: after iocInit the "
                            "gases fitted stay those chosen at start";
    for (int i = 0; i < 100 && !logHas(ioc, gasesLine); i++)
        caSettle(0.05);
    testOk(logHas(ioc, gasesLine), "a choice of gases after iocInit refused");

    testDiag("forty loads in a row while sweeps are fitted fast");
    chid count = phase.channel("RGA:sweepCount");
    double before = caGet(count).value();
    for (int i = 0; i < 40; i++)
        ioc.command("ostrelGasLibraryLoad(\"RGA:\", \"" +
                    (i % 2 ? shipped : libraryFile) + "\", \"\")");
    ioc.command("ostrelGasLibraryLoad(\"RGA:\", \"" + libraryFile +
                "\", \"\")");
    /* The shell has run every load once it shows this; until then an
     * earlier load of the calibrated library may be the one in force. */
    ioc.command("epicsEnvSet(\"OSTREL_TEST_LOADS\", \"done\")");
    ioc.command("epicsEnvShow(\"OSTREL_TEST_LOADS\")");
    for (int i = 0; i < 600 && !logHas(ioc, "OSTREL_TEST_LOADS=done"); i++)
        caSettle(0.05);
    taken = false;
    for (int i = 0; i < 200 && !taken; i++) {
        caSettle(0.05);
        taken = caGetText(name).find(libraryFile) == 0;
    }
    phase.sweeps(10);
    testOk(caGet(count).value() > before + 10,
           "the sweeps went on meanwhile (%.0f)",
           caGet(count).value() - before);
    testOk(taken && caGetString(n2).size() == 20 &&
               caGetString(phase.channel("RGA:fitStatus")) == "OK",
           "the calibrated library back in force, fitStatus %s",
           caGetString(phase.channel("RGA:fitStatus")).c_str());
}

} // namespace

/* Two analysers naming one file would overwrite each other's calibration:
 * in one IOC the second is refused at start, in one line, and its
 * calibrations with that reason; a second IOC naming a running one's
 * files is refused too (the lock it holds), and runs on its loaded
 * library; once the first has exited, the files are free again. */
void testSharedFiles(ExampleIoc &ioc, const std::string &dir)
{
    testDiag("two analysers naming one calibrated library");
    const std::string shipped = exampleTop() + "/db/ostrelGasLibrary.txt";
    ioc.start(exampleTop() + "/ostrelAnalysisApp/test",
              "ostrelCalibrationTestShared.cmd");
    {
        CaClient client;
        chid state = client.channel("RGB:calState");
        const std::string line = "RGB: calibration files refused at start: ";
        const std::string why = "/cal/gasLibrary.txt is RGA:'s calibrated "
                                "library too; each analyser needs files of "
                                "its own\n";
        const std::string log = ioc.log();
        const size_t at = log.find(line);
        testOk(at != std::string::npos &&
                   log.find(why, at) == log.find('\n', at) + 1 - why.size() &&
                   !logHas(ioc, "RGA: calibration files refused"),
               "in one IOC the second is refused, in one line naming the "
               "file and the first analyser");
        caPut(client.channel("RGB:calStart"), 1);
        for (int i = 0; i < 50 && caGetString(state) != "Refused"; i++)
            caSettle(0.05);
        caSettle(0.2);
        const std::string reason = caGetText(client.channel("RGB:calReason"));
        testOk(caGetString(state) == "Refused" &&
                   reason.find("calibration files refused at start: ") == 0 &&
                   caGetText(client.channel("RGB:fitLibrary")).find(shipped) ==
                       0,
               "RGB:'s background refused (%s), its loaded library in force",
               reason.c_str());
        testOk(access((dir + "/cal/backgroundB.txt").c_str(), F_OK) != 0,
               "RGB: wrote nothing");

        testDiag("a second IOC naming the running one's files");
        ExampleIoc second(OSTREL_PORT_CALIBRATION_SECOND_IOC);
        setenv("OSTREL_TEST_MIXTURE", "H2O=1e-9", 1);
        second.start(exampleTop() + "/ostrelAnalysisApp/test",
                     "ostrelCalibrationTest.cmd");
        const std::string inUse = "RGA: calibration files refused at start: ";
        bool said = false;
        for (int i = 0; i < 100 && !said; i++) {
            said = second.log().find("/cal/gasLibrary.txt is in use by "
                                     "another IOC (it holds ") !=
                   std::string::npos;
            caSettle(0.05);
        }
        const std::string secondLog = second.log();
        testOk(said && secondLog.find(inUse) != std::string::npos &&
                   secondLog.find(inUse) == secondLog.rfind(inUse) &&
                   secondLog.find("RGA: calibrated library") ==
                       std::string::npos,
               "refused, in one line, and its calibrated library not taken");
        testOk(second.stop() == 0, "the second IOC exits cleanly");
    }
    testOk(ioc.stop() == 0, "the first IOC exits cleanly");
    setenv("OSTREL_TEST_MIXTURE", "H2O=1e-9", 1);
    ioc.start(exampleTop() + "/ostrelAnalysisApp/test",
              "ostrelCalibrationTest.cmd");
    CaClient client;
    client.channel("RGA:calState");
    testOk(!logHas(ioc, "refused at start"),
           "once it has exited, the files are free for the next start");
    testOk(ioc.stop() == 0, "which exits cleanly");
}

MAIN(ostrelCalibrationTest)
{
    testPlan(0);
    /* Some twenty starts of the IOC and a thousand sweeps tallied. */
    setenv("OSTREL_TEST_TIMEOUT", "400", 0);
    exampleCaPrepare(OSTREL_PORT_CALIBRATION_REPEATER);
    OstrelGasLibrary library;
    char error[ostrelGasErrorSize];
    std::string shipped = exampleTop() + "/db/ostrelGasLibrary.txt";
    if (!ostrelGasLibraryRead(shipped.c_str(), &library, error, sizeof error))
        testAbort("%s", error);
    std::string dir = currentDirectory() + "/ostrelCalibrationTest.files";
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/cal").c_str(), 0755);
    std::string cmd = "rm -f '" + dir + "'/cal/*";
    if (system(cmd.c_str()) != 0)
        testAbort("cannot empty %s/cal", dir.c_str());
    writeFile(dir + "/instrument.gases", instrument(library));
    writeFile(dir + "/ostrelCalibrationTally.db", gauge);
    setenv("OSTREL_TEST_DIR", dir.c_str(), 1);
    {
        ExampleIoc ioc(OSTREL_PORT_CALIBRATION_IOC);
        testCalibration(ioc, library, dir);
        testRefusals(ioc, dir);
        testBadFiles(ioc, dir);
        testRuntimeLoad(ioc, dir);
        testSharedFiles(ioc, dir);
    }
    return testDone();
}
