#pragma once

#include <ostream>
#include <sstream>

// A 4-20 mA loop-current output channel. Its hardware access is not built: the operations
// that would reach the output chip return fixed answers, and the control register reads back
// the chip's power-on bytes 0xE8 0xA0. It keeps its range limits and decodes the chip's
// control and fault registers into text. No program creates one.
class DACOutput {
public:
    // The bool argument is not used.
    DACOutput(int channel, bool unused);
    DACOutput(const DACOutput&) = delete;
    DACOutput& operator=(const DACOutput&) = delete;
    ~DACOutput();

    void InitDAC() {}
    void forceAlarm() {}
    void setDAC(unsigned short) {}
    bool CheckLoopPower() { return true; }
    bool CheckSettings() { return true; }
    int getFault() { return 0; }
    int getOffset() { return 0; }
    int getGain() { return 0; }
    int initADCmeasure() { return 0; }
    int setOffset(unsigned short) { return 0; }
    int setGain(unsigned short) { return 0; }
    int getValue(int n) { return n; }

    // Stores v; returns 0.
    int setValue(float v);

    float getUpperLimit() const { return upperLimit; }
    float getLowerLimit() const { return lowerLimit; }
    // Store x only when it is above 0; both print "Setting range :" on standard output.
    void setUpperLimit(float x);
    void setLowerLimit(float x);

    // Sets the control bytes to 0xE8 0xA0 (no device is read); returns -1.
    int readControlReg();

    // Reads the control register and appends its decoded text and the decoded fault register,
    // between border lines.
    void dumpControlReg(std::stringstream& ss);

    // Decoders of the chip's registers; each appends lines to the stream.
    static void parseControlByte1(unsigned char b, std::stringstream& ss);
    static void parseControlByte2(unsigned char b, std::stringstream& ss);
    // Leaves the stream in hexadecimal mode.
    static void parseFault(unsigned short f, std::stringstream& ss);

private:
    int fd = -1;
    int channel;
    float upperLimit = 0.0f;
    float lowerLimit = 0.0f;
    unsigned char controlReg[2] = {0, 0};
    float value = 0.0f;
};

// Prints nothing.
std::ostream& operator<<(std::ostream& os, DACOutput& dac);
