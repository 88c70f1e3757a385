/* A residual-gas spectrum for simulated analysers: an unbaked
 * stainless-steel system at about 2e-8 Torr. Water dominates, then hydrogen,
 * N2/CO and CO2, with pump-oil hydrocarbons above mass 45. Heights are
 * relative to water's 100. Shared by the example IOC's simulated analyser,
 * the emulator and ostrel-sim; plain C++98. */
#ifndef INC_residualGas_H
#define INC_residualGas_H

struct ResidualGasPeak {
    int mass;
    const char *name;
    double relativeHeight;
};

static const ResidualGasPeak residualGas[] = {
    {1, "H", 3.0},       {2, "H2", 22.0},     {12, "C", 1.2},
    {14, "N/CH2", 1.8},  {15, "CH3", 0.9},    {16, "O/CH4", 3.5},
    {17, "OH", 23.0},    {18, "H2O", 100.0},  {19, "H3O", 0.4},
    {20, "Ar++", 0.2},   {22, "CO2++", 0.15}, {27, "C2H3", 0.7},
    {28, "N2/CO", 16.0}, {29, "C2H5", 1.0},   {32, "O2", 1.1},
    {39, "C3H3", 0.5},   {40, "Ar", 0.6},     {41, "C3H5", 0.9},
    {43, "C3H7", 1.0},   {44, "CO2", 5.0},    {45, "CO2 (13C)", 0.06},
    {55, "C4H7", 0.45},  {57, "C4H9", 0.6},   {69, "C5H9", 0.25},
    {71, "C5H11", 0.2},  {83, "C6H11", 0.08}, {85, "C6H13", 0.07},
    {97, "C7H13", 0.04},
};

/* Torr at relative height 100. */
static const double residualGasWaterPressure = 1.0e-8;

/* The noise floor under the peaks: log-normal, this median (Torr) and this
 * standard deviation of its logarithm. */
static const double residualGasNoiseFloor = 3.0e-13;
static const double residualGasNoiseSpread = 0.6;

#endif /* INC_residualGas_H */
