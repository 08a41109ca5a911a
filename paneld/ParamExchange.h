#pragma once

// The conversion table between the controller's configuration parameters and the panel's
// parameter model: which panel record each mirrored parameter feeds, which pending panel edit
// blocks an incoming active value, what an echo of the edit set does, and which panel request
// codes refresh or set it. One row per configuration parameter; every other id is ignored.

#include <cstddef>

namespace paneld {

enum class Apply {
    Lan,             // setNetworkInfoLan(text, panelId)
    DhcpIp,          // setDHCPIp(text)
    DhcpGateway,     // setDHCPGateway(text)
    DhcpNetmask,     // setDHCPNetmask(text)
    AutoStart,       // setAutoStart(bool)
    LocalControl,    // setLocalControl(bool)
    TimeRequired,    // setTimeRequired(bool)
    SensorInfo,      // setSensorInfo(text, panelId)
    EventLog,        // setEventLogConf(bool)
    PahRange,        // setPahRange(convertTypeToPid(text))
    DisplayPah,      // active: setDisplayPAH(bool), setDisplayPah(bool); echo: setDisplayPah
    TpaEnabled,      // setTPAEnabled(point, bool)
    CalibrationLeaf, // access and choice of the calibration start leaf panelId
    TpaType,         // setTPAType(point, int)
    EndParam,        // the end of a parameter set
};

enum class Echo {
    Ignored,  // an edit-set value changes nothing
    Reports,  // applied; the setter's result becomes the edit-confirmed flag
    NoReport, // applied; the edit-confirmed flag stays
};

struct ParamRow {
    short configId;
    Apply apply;
    int panelId; // panel ParameterID fed (0: none)
    int point;   // sample point 0..3 of the TPA rows
    int guard;   // panel ParameterID whose pending edit drops an active value; -1 none
    Echo echo;
    int refreshCode; // request code that asks for the active value; -1 none
};

constexpr int NoGuard = -1;
constexpr int NoCode = -1;

// clang-format off
constexpr ParamRow ParamTable[] = {
    {110,   Apply::Lan,             148, 0, 148,     Echo::Reports,  148},
    {120,   Apply::Lan,             149, 0, 149,     Echo::Reports,  149},
    {130,   Apply::Lan,             150, 0, 150,     Echo::Reports,  150},
    {131,   Apply::Lan,             154, 0, 154,     Echo::Reports,  154},
    {135,   Apply::Lan,             152, 0, 152,     Echo::Reports,  152},
    {170,   Apply::Lan,             153, 0, 153,     Echo::Reports,  153},
    {136,   Apply::DhcpIp,          0,   0, NoGuard, Echo::Ignored,  NoCode},
    {137,   Apply::DhcpGateway,     0,   0, NoGuard, Echo::Ignored,  NoCode},
    {138,   Apply::DhcpNetmask,     0,   0, NoGuard, Echo::Ignored,  NoCode},
    {610,   Apply::AutoStart,       167, 0, 167,     Echo::Reports,  167},
    {611,   Apply::LocalControl,    29,  0, 29,      Echo::Reports,  29},
    {1120,  Apply::TimeRequired,    0,   0, NoGuard, Echo::Ignored,  NoCode},
    {1600,  Apply::SensorInfo,      24,  0, 24,      Echo::Ignored,  24},
    {1620,  Apply::SensorInfo,      25,  0, 25,      Echo::Ignored,  25},
    {1630,  Apply::SensorInfo,      26,  0, 26,      Echo::Ignored,  26},
    {1650,  Apply::SensorInfo,      27,  0, 27,      Echo::Ignored,  27},
    {1700,  Apply::EventLog,        155, 0, 155,     Echo::Reports,  155},
    {5000,  Apply::PahRange,        168, 0, 168,     Echo::Reports,  168},
    {5020,  Apply::DisplayPah,      169, 0, NoGuard, Echo::Reports,  169},
    {5200,  Apply::TpaEnabled,      0,   0, NoGuard, Echo::NoReport, NoCode},
    {5210,  Apply::TpaEnabled,      0,   1, NoGuard, Echo::NoReport, NoCode},
    {5220,  Apply::TpaEnabled,      0,   2, NoGuard, Echo::NoReport, NoCode},
    {5230,  Apply::TpaEnabled,      0,   3, NoGuard, Echo::NoReport, NoCode},
    {5340,  Apply::CalibrationLeaf, 39,  0, NoGuard, Echo::Ignored,  NoCode},
    {5350,  Apply::CalibrationLeaf, 38,  0, NoGuard, Echo::Ignored,  NoCode},
    {5360,  Apply::CalibrationLeaf, 37,  0, NoGuard, Echo::Ignored,  NoCode},
    {5361,  Apply::TpaType,         0,   0, NoGuard, Echo::NoReport, NoCode},
    {5362,  Apply::TpaType,         0,   1, NoGuard, Echo::NoReport, NoCode},
    {5363,  Apply::TpaType,         0,   2, NoGuard, Echo::NoReport, NoCode},
    {5364,  Apply::TpaType,         0,   3, NoGuard, Echo::NoReport, NoCode},
    {15000, Apply::EndParam,        0,   0, NoGuard, Echo::NoReport, NoCode},
};
// clang-format on
constexpr std::size_t ParamTableRows = sizeof ParamTable / sizeof ParamTable[0];

// The row of a configuration id, or null.
const ParamRow* findParamRow(short configId);
// The row whose refresh code is `code`, or null.
const ParamRow* findRefreshRow(int code);

} // namespace paneld
