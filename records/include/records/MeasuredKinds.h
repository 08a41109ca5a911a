#pragma once

// Kind codes of measured values (u32): the high 16 bits name the quantity (1 pressure,
// 2 temperature, 3 voltage, 4 concentration), the low 16 bits the item. The codes travel inside
// every measured-value record and must never be renumbered. The signal processor's own
// names below take the same numbers.

namespace Signal {

namespace MeasuredType {
enum Kind_t : unsigned int {
    PRESSURE_SP1 = 0x10003,
    PRESSURE_SP2 = 0x10004,
    PRESSURE_SP3 = 0x10005,
    PRESSURE_SP4 = 0x10006,
    TEMPERATURE_BOARD = 0x20001, // board (system) temperature
    TEMPERATURE_SP1 = 0x20005,
    TEMPERATURE_SP2 = 0x20006,
    TEMPERATURE_SP3 = 0x20007,
    TEMPERATURE_SP4 = 0x20008,
    TEMPERATURE_HVR = 0x20009, // water temperature in the measuring cell
    CONC_SO2 = 0x40001,        // calibration-gas texts only
    CONC_NO2 = 0x40002,
    CONC_NH3 = 0x40003,
    CONC_NO = 0x40006,
    CONC_PAH = 0x4000b,     // PAH corrected for turbidity
    CONC_RAW_PAH = 0x4000c, // PAH before correction
    CONC_PH = 0x4000d,
    CONC_TURBIDITY = 0x4000e,
    CONC_PAH_PHE = 0x4000f, // PAH as phenanthrene equivalent
};
} // namespace MeasuredType

// The signal processor's own names for the kinds it publishes: the same type and numbers, so
// they are passed to setKind unchanged.
namespace PressureTypes {
using Kind_t = MeasuredType::Kind_t;
inline constexpr Kind_t PRESSURE_SP1 = MeasuredType::PRESSURE_SP1;
inline constexpr Kind_t PRESSURE_SP2 = MeasuredType::PRESSURE_SP2;
inline constexpr Kind_t PRESSURE_SP3 = MeasuredType::PRESSURE_SP3;
inline constexpr Kind_t PRESSURE_SP4 = MeasuredType::PRESSURE_SP4;
} // namespace PressureTypes

namespace TemperatureTypes {
using Kind_t = MeasuredType::Kind_t;
inline constexpr Kind_t TEMPERATURE_BOARD = MeasuredType::TEMPERATURE_BOARD;
inline constexpr Kind_t TEMPERATURE_SP1 = MeasuredType::TEMPERATURE_SP1;
inline constexpr Kind_t TEMPERATURE_SP2 = MeasuredType::TEMPERATURE_SP2;
inline constexpr Kind_t TEMPERATURE_SP3 = MeasuredType::TEMPERATURE_SP3;
inline constexpr Kind_t TEMPERATURE_SP4 = MeasuredType::TEMPERATURE_SP4;
inline constexpr Kind_t TEMPERATURE_HVR = MeasuredType::TEMPERATURE_HVR;
} // namespace TemperatureTypes

namespace ConcentrationTypes {
using Kind_t = MeasuredType::Kind_t;
inline constexpr Kind_t CONC_SO2 = MeasuredType::CONC_SO2;
inline constexpr Kind_t CONC_NO2 = MeasuredType::CONC_NO2;
inline constexpr Kind_t CONC_NH3 = MeasuredType::CONC_NH3;
inline constexpr Kind_t CONC_NO = MeasuredType::CONC_NO;
inline constexpr Kind_t CONC_PAH = MeasuredType::CONC_PAH;
inline constexpr Kind_t CONC_RAW_PAH = MeasuredType::CONC_RAW_PAH;
inline constexpr Kind_t CONC_PH = MeasuredType::CONC_PH;
inline constexpr Kind_t CONC_TURBIDITY = MeasuredType::CONC_TURBIDITY;
inline constexpr Kind_t CONC_PAH_PHE = MeasuredType::CONC_PAH_PHE;
} // namespace ConcentrationTypes

// Kinds of sensor values (DSPTiming); no item is named by the system.
namespace SensorType {
enum Kind_t : unsigned int {};
} // namespace SensorType

} // namespace Signal
