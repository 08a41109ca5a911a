/*
 * Holds the settings of one analog output and prints a readable account of the output chip's
 * state. dumpControlReg has readControlReg fill in the two power-on bytes, passes each to its
 * decoder and then adds the fault word. The decoders work only on their arguments and append text
 * to the stream, so they can be called with other bytes as well.
 */
#include "periph/DACOutput.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {
// Power-on bytes of the output chip's control register.
constexpr unsigned char CONTROL_BYTE1_DEFAULT = 0xE8;
constexpr unsigned char CONTROL_BYTE2_DEFAULT = 0xA0;
} // namespace

// The stored channel is one higher than the argument, so 0 becomes 1. The flag has no effect.
DACOutput::DACOutput(int ch, bool) : channel(ch + 1) {}

DACOutput::~DACOutput() {
    if (fd >= 0)
        ::close(fd);
}

int DACOutput::setValue(float v) {
    value = v;
    return 0;
}

void DACOutput::setUpperLimit(float x) {
    // Zero, negative and NaN arguments leave the previous limit in place.
    if (x > 0)
        upperLimit = x;
    printf("Setting range :\n");
}

void DACOutput::setLowerLimit(float x) {
    if (x > 0)
        lowerLimit = x;
    printf("Setting range :\n");
}

int DACOutput::readControlReg() {
    controlReg[0] = CONTROL_BYTE1_DEFAULT;
    controlReg[1] = CONTROL_BYTE2_DEFAULT;
    return -1;
}

void DACOutput::dumpControlReg(std::stringstream& ss) {
    readControlReg();
    ss << "+" << std::string(67, '-') << std::endl;
    parseControlByte1(controlReg[0], ss);
    parseControlByte2(controlReg[1], ss);
    parseFault(static_cast<unsigned short>(getFault()), ss);
    ss << std::string(68, '-') << std::endl;
}

void DACOutput::parseControlByte1(unsigned char b, std::stringstream& ss) {
    ss << ((b & 0x10) ? "| WD DISABLED :" : "| WD ENABLED  :");
    static const char* const TIMEOUTS[8] = {" 50 msec ", " 100 msec ", " 500 msec ", " 1 sec ",
                                            " 2 sec ",   " 3 sec ",    " 4 sec ",    " 5 sec "};
    // The top three bits select the text, so the index stays within 0 to 7. The default 0xE8 gives
    // 0xE0 >> 5 = 7, which prints 5 sec.
    ss << TIMEOUTS[(b & 0xE0) >> 5] << std::endl;
    ss << ((b & 0x08) ? "| NO AutoFault Readback " : "| AutoFault Readback    ");
    ss << ((b & 0x04) ? " NO Spi fault ALARM " : " Spi fault ALARM    ") << std::endl;
    ss << ((b & 0x02) ? "| Min Loop current is set " : "| No min loop current     ");
    ss << ((b & 0x01) ? "ADC inp is die!" : "ADC inp is voltage ") << std::endl;
}

void DACOutput::parseControlByte2(unsigned char b, std::stringstream& ss) {
    ss << ((b & 0x80) ? "| Onchip ADC enabled" : "| Onchip ADC disabled");
    ss << " Int Ref is up         " << std::endl;
    ss << ((b & 0x20) ? "| Vloop fault alert" : "| Vloop no fault alert") << std::endl;
}

void DACOutput::parseFault(unsigned short f, std::stringstream& ss) {
    struct FaultName {
        unsigned short bit;
        const char* name;
    };
    static const FaultName FAULTS[] = {{0x8000, "SPI "},   {0x4000, "PEC "},  {0x2000, "ILOOP "},
                                       {0x0800, "T140 "},  {0x0400, "T100 "}, {0x0200, "VL>6V "},
                                       {0x0100, "VL>12V "}};
    ss << "| FAULTS : ";
    for (const FaultName& fault : FAULTS) {
        // Several bits may be set at once: 0x8400 prints SPI and T100. A bit without a table entry
        // adds no name.
        if (f & fault.bit)
            ss << fault.name;
    }
    ss << std::endl;
    ss << "| VL/Temp " << std::hex << (f & 0xFF) << std::endl;
}

std::ostream& operator<<(std::ostream& os, DACOutput&) {
    return os;
}
