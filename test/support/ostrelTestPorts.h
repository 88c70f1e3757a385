/* Every port of the real-IOC tests and the in-IOC benchmarks, as an
 * offset from OSTREL_TEST_CA_PORT (default OSTREL_TEST_CA_PORT_DEFAULT).
 * Each offset is below OSTREL_TEST_PORT_SPAN, so runs side by side on one
 * machine need bases at least that far apart. Every program has ports of
 * its own, so that the programs of one run can run at the same time.
 *
 * One port per line, "#define OSTREL_PORT_<NAME> <offset>", so that
 * scripts read it with one sed (scripts/epics-bases.sh, test_port_fact).
 * CA is a server's TCP and UDP port, REPEATER the CA repeater's and the
 * beacons' UDP port, PVA a pvAccess server's port, PVA_SEARCH its UDP
 * search port.
 *
 * Ranges:   0-299  test/ (the module's real-IOC tests)
 *         300-339  ostrelAnalysisApp's real-IOC tests
 *         340-399  the analyser path's tests
 *         400-479  the core database's tests
 *         480-499  bench/ and the scripts that run it */
#ifndef INC_ostrelTestPorts_H
#define INC_ostrelTestPorts_H

#define OSTREL_TEST_CA_PORT_DEFAULT 21000
#define OSTREL_TEST_PORT_SPAN 500

/* In-process IOCs (C): on 3.14 only, whose iocInit always starts a CA
 * server; ostrelSweepTest's CA links need them on 3.15 too. */
#define OSTREL_PORT_BINDING_CA 0
#define OSTREL_PORT_BINDING_REPEATER 1
#define OSTREL_PORT_READING_CA 2
#define OSTREL_PORT_READING_REPEATER 3
#define OSTREL_PORT_SWEEP_CA 4
#define OSTREL_PORT_SWEEP_REPEATER 5
#define OSTREL_PORT_EMPTY_WAVEFORM_CA 6
#define OSTREL_PORT_EMPTY_WAVEFORM_REPEATER 7
#define OSTREL_PORT_NO_MEMORY_CA 8
#define OSTREL_PORT_NO_MEMORY_REPEATER 9
#define OSTREL_PORT_PVA_LOAD_CA 10
#define OSTREL_PORT_PVA_LOAD_REPEATER 11
/* ostrelPerReadingTest (3.14 only) */
#define OSTREL_PORT_PER_READING_CA 470
#define OSTREL_PORT_PER_READING_REPEATER 471

/* ostrelDatabaseTest: the example IOC from st.cmd, with faults, st-two. */
#define OSTREL_PORT_DATABASE_REPEATER 20
#define OSTREL_PORT_DATABASE_SHIPPED 21
#define OSTREL_PORT_DATABASE_FAULTS 22
#define OSTREL_PORT_DATABASE_TWO 23

/* ostrelSimIocTest */
#define OSTREL_PORT_SIM_IOC_REPEATER 24
#define OSTREL_PORT_SIM_IOC_SHIPPED 25
#define OSTREL_PORT_SIM_IOC_COMMANDS 26
#define OSTREL_PORT_SIM_IOC_REQUIRE 435

/* pvaSweepTest: an in-process IOC serving CA and pvAccess (7.0). */
#define OSTREL_PORT_PVA_SWEEP_CA 40
#define OSTREL_PORT_PVA_SWEEP_REPEATER 41
#define OSTREL_PORT_PVA_SWEEP_PVA 42
#define OSTREL_PORT_PVA_SWEEP_PVA_SEARCH 43

/* ostrelAlarmTest, ostrelAlarmRulesTest */
#define OSTREL_PORT_ALARM_REPEATER 50
#define OSTREL_PORT_ALARM_FAULTS 51
#define OSTREL_PORT_ALARM_FEED_ONLY 52
#define OSTREL_PORT_ALARM_TUNE_ONLY 53
#define OSTREL_PORT_ALARM_SIM 54
#define OSTREL_PORT_ALARM_RULES_REPEATER 55

/* pvaAlarmTest (7.0) */
#define OSTREL_PORT_PVA_ALARM_REPEATER 56
#define OSTREL_PORT_PVA_ALARM_FAULTS 57
#define OSTREL_PORT_PVA_ALARM_FAULTS_PVA 58
#define OSTREL_PORT_PVA_ALARM_FAULTS_PVA_SEARCH 59
#define OSTREL_PORT_PVA_ALARM_RULES 60
#define OSTREL_PORT_PVA_ALARM_RULES_PVA 61
#define OSTREL_PORT_PVA_ALARM_RULES_PVA_SEARCH 62

/* The operator's kit: ostrelAutosaveTest, ostrelGasTest,
 * ostrelDisplayTest. */
#define OSTREL_PORT_AUTOSAVE_REPEATER 65
#define OSTREL_PORT_AUTOSAVE_IOC 66
#define OSTREL_PORT_GAS_REPEATER 67
#define OSTREL_PORT_GAS_IOC 68
#define OSTREL_PORT_DISPLAY_REPEATER 69
#define OSTREL_PORT_DISPLAY_SHIPPED 70
#define OSTREL_PORT_DISPLAY_NEON 71
#define OSTREL_PORT_DISPLAY_ANALYSIS 72

/* The core database's tests: ostrelFreshnessTest, ostrelTuningTest. */
#define OSTREL_PORT_FRESHNESS_REPEATER 400
#define OSTREL_PORT_FRESHNESS_IOC 401
/* ostrelTuningTest */
#define OSTREL_PORT_TUNING_REPEATER 410
#define OSTREL_PORT_TUNING_IOC 411

/* ostrelAnalysisApp/test: ostrelAnalysisIocTest, and
 * ostrelAnalysisAccuracyTest's IOCs, one per mixture. */
#define OSTREL_PORT_ANALYSIS_IOC_REPEATER 300
#define OSTREL_PORT_ANALYSIS_IOC 301
#define OSTREL_PORT_ANALYSIS_ACCURACY_REPEATER 302
#define OSTREL_PORT_ANALYSIS_ACCURACY_AIR 303
#define OSTREL_PORT_ANALYSIS_ACCURACY_WATER 304
#define OSTREL_PORT_ANALYSIS_ACCURACY_EVERY 305
#define OSTREL_PORT_ANALYSIS_ACCURACY_ACETONE 306
#define OSTREL_PORT_ANALYSIS_ACCURACY_TRACE 307
#define OSTREL_PORT_ANALYSIS_ACCURACY_AIR5 308
#define OSTREL_PORT_ANALYSIS_ACCURACY_BAKED 311
#define OSTREL_PORT_ANALYSIS_ACCURACY_PURGE 312
#define OSTREL_PORT_ANALYSIS_ACCURACY_HELIUM 313
#define OSTREL_PORT_ANALYSIS_ACCURACY_ACETONE_MATCHED 314
/* ostrelInstrumentTest: its IOC's CA, and the emulator's TCP port */
#define OSTREL_PORT_ANALYSIS_INSTRUMENT_REPEATER 315
#define OSTREL_PORT_ANALYSIS_INSTRUMENT_IOC 316
#define OSTREL_PORT_ANALYSIS_INSTRUMENT_ANALYSER 317
/* scripts/bench-analysis's pvAccess server (its CA ports are below) */
#define OSTREL_PORT_ANALYSIS_BENCH_PVA 309
#define OSTREL_PORT_ANALYSIS_BENCH_PVA_SEARCH 310
/* ostrelCalibrationTest */
#define OSTREL_PORT_CALIBRATION_REPEATER 320
#define OSTREL_PORT_CALIBRATION_IOC 321
#define OSTREL_PORT_CALIBRATION_SECOND_IOC 322
/* ostrelWalkThroughTest: its IOC's CA, and the emulator's TCP port */
#define OSTREL_PORT_WALK_THROUGH_REPEATER 323
#define OSTREL_PORT_WALK_THROUGH_IOC 324
#define OSTREL_PORT_WALK_THROUGH_ANALYSER 325

/* ostrelHarnessTest: the IOC of the test program it watches, that
 * program's repeater, and the save folder it repairs. */
#define OSTREL_PORT_HARNESS_REPEATER 430
#define OSTREL_PORT_HARNESS_IOC 431
#define OSTREL_PORT_HARNESS_SAVE 432
/* ostrelMassBookTest: 3.14's CA server and repeater. */
#define OSTREL_PORT_MASS_BOOK_CA 433
#define OSTREL_PORT_MASS_BOOK_REPEATER 434

/* The analyser path: ostrelStreamTest, ostrelAnalyserRateTest,
 * ostrelAnalyserRestartTest, ostrelAnalyserLinkTest, ostrelAnalyserRaceTest;
 * each IOC's CA port, and the emulator's TCP port (ANALYSER). */
#define OSTREL_PORT_STREAM_REPEATER 340
#define OSTREL_PORT_STREAM_CONTROL_REPEATER 370
#define OSTREL_PORT_STREAM_IDENTITY 371
#define OSTREL_PORT_STREAM_ANALYSER_IDENTITY 372
#define OSTREL_PORT_STREAM_REPLAY 341
#define OSTREL_PORT_STREAM_SWEEP 342
#define OSTREL_PORT_STREAM_CONTROL 343
#define OSTREL_PORT_STREAM_STALL 344
#define OSTREL_PORT_STREAM_BAD_LINES 345 /* to 348 */
#define OSTREL_PORT_STREAM_SERIAL 349
#define OSTREL_PORT_STREAM_ANALYSER_REPLAY 360
#define OSTREL_PORT_STREAM_ANALYSER_SWEEP 361
#define OSTREL_PORT_STREAM_ANALYSER_CONTROL 362
#define OSTREL_PORT_STREAM_ANALYSER_STALL 363
#define OSTREL_PORT_STREAM_ANALYSER_BAD 364
#define OSTREL_PORT_STREAM_ANALYSER_ALONE 365
#define OSTREL_PORT_STREAM_ANALYSER_SERIAL 369
#define OSTREL_PORT_RATE_REPEATER 350
#define OSTREL_PORT_RATE_IOC 351
#define OSTREL_PORT_RATE_EXIT 352
#define OSTREL_PORT_RATE_ANALYSER 366
#define OSTREL_PORT_RATE_EXIT_ANALYSER 367
#define OSTREL_PORT_RESTART_REPEATER 355
#define OSTREL_PORT_RESTART_IOC 356
#define OSTREL_PORT_RESTART_ANALYSER 368
#define OSTREL_PORT_LINK_REPEATER 373
#define OSTREL_PORT_LINK_DROPS 374
#define OSTREL_PORT_LINK_DROPS_ANALYSER 375
#define OSTREL_PORT_LINK_SWEEP 376
#define OSTREL_PORT_LINK_SWEEP_ANALYSER 377
#define OSTREL_PORT_LINK_STANDIN 378
#define OSTREL_PORT_LINK_STANDIN_ANALYSER 379
#define OSTREL_PORT_RACE_REPEATER 380
#define OSTREL_PORT_RACE_IOC 381
#define OSTREL_PORT_RACE_ANALYSER 382

/* In-IOC benchmarks: ostrelBench (scripts/bench-ioc), bench/load.py
 * (scripts/load), scripts/bench-stream with its emulator,
 * scripts/bench-analysis (the example IOC with and without the analysis). */
#define OSTREL_PORT_BENCH_CA 480
#define OSTREL_PORT_BENCH_REPEATER 481
#define OSTREL_PORT_LOAD_CA 482
#define OSTREL_PORT_LOAD_REPEATER 483
#define OSTREL_PORT_LOAD_PVA 484
#define OSTREL_PORT_LOAD_PVA_SEARCH 485
#define OSTREL_PORT_BENCH_STREAM_CA 486
#define OSTREL_PORT_BENCH_STREAM_REPEATER 487
#define OSTREL_PORT_BENCH_STREAM_PVA 488
#define OSTREL_PORT_BENCH_STREAM_PVA_SEARCH 489
#define OSTREL_PORT_BENCH_STREAM_ANALYSER 490
#define OSTREL_PORT_BENCH_ANALYSIS_CA 491
#define OSTREL_PORT_BENCH_ANALYSIS_REPEATER 492

#endif /* INC_ostrelTestPorts_H */
