/*
 * Stands in for the view between an editor and one parameter, so that the editor can be driven
 * without the model. A test fills the public fields, lets the editor work on the object, and then
 * checks the fields and the list of writes. The setters that keep a value log it first and then
 * store it in value, floatValue, bytes or text. The byte setter picks the form of the write from
 * dataType and displayFormat, so a test sets these before the editor writes. Stepping uses choices
 * first, then typical, then the range from min to max.
 */
#pragma once

// A parameter view for the editor tests: its value, limits, choices, texts and access are plain
// fields, and every write is logged ("int 82", "float 1.5", "bytes 192.168.1.10", "text ABC")
// and taken over as the new value, as the model shows it once the controller has echoed it.

#include "panelui/ParameterData.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// The setters check nothing against min, max or choices, so a test sees exactly what the editor
// sent, even when it lies outside the limits.
class FakeParameter : public ParameterData {
public:
    int type = 1;
    std::uint32_t dataType = 0;
    std::uint32_t displayFormat = 6;
    std::uint32_t dateFormat = 0;
    std::uint32_t timeFormat = 0;
    long value = 0;
    float floatValue = 0;
    unsigned char bytes[ParamDB::kValueBytes] = {};
    unsigned char minBytes[ParamDB::kValueBytes] = {};
    unsigned char maxBytes[ParamDB::kValueBytes] = {};
    long min = 0;
    long max = 100;
    int scale = 0;
    std::vector<long> choices;              // the choice list, in order
    std::map<long, std::string> choiceText; // text per choice
    std::vector<long> typical;              // typical values, ascending
    std::string text;                       // getValueAsString
    std::string unit;
    std::string textAtMin;
    std::string textAtMax;
    int writeable = 0;
    bool changeNeeded = true;
    bool onlyResetFlag = false;
    int indices = 1;
    // Indices that isLegalIndex refuses. The count of legal indices is indices minus the size of
    // this set, so entries have to lie within the counted range.
    std::set<int> illegal;
    int index = 0;
    // Bytes copied and formatted for an octet value. It must not exceed ParamDB::kValueBytes,
    // because the copy into bytes is not bounded otherwise.
    int octetCount = 4;
    int number = 101;
    std::vector<std::string> writes;

    void getName(unsigned short* buf, unsigned n) override { put(buf, n, "name"); }
    void getHelp(unsigned short* buf, unsigned n) override { put(buf, n, ""); }
    std::uint32_t getParameterDataType() override { return dataType; }
    void getUnit(unsigned short* buf, unsigned n) override {
        // Appends to the text already in the buffer, as the real view does.
        unsigned len = 0;
        // The buffer must hold a text on entry, if only an empty one. When no NUL is found within
        // n units, len ends at n and nothing is written.
        while (len < n && buf[len] != 0)
            ++len;
        for (size_t i = 0; i < unit.size() && len + 1 < n; ++i)
            buf[len++] = static_cast<unsigned char>(unit[i]);
        if (len < n)
            buf[len] = 0;
    }
    long getMinValue() override { return min; }
    long getMaxValue() override { return max; }
    long getFirstValue() override { return choices.empty() ? min : choices.front(); }
    // Steps up with wrap-around. With choices 1, 4, 9 a 4 gives 9, while 9 and the unlisted 5 both
    // give 1. With typical values 10 and 50, a 20 gives 50 and 50 gives 10. With neither list, max
    // gives min.
    long getNextValue(long v) override {
        if (!choices.empty()) {
            auto it = std::find(choices.begin(), choices.end(), v);
            // The order of the two tests matters: the iterator is advanced only when the value was
            // found, as end() must not be advanced.
            if (it == choices.end() || ++it == choices.end())
                return choices.front();
            return *it;
        }
        if (!typical.empty()) {
            for (long t : typical)
                if (t > v)
                    return t;
            return typical.front();
        }
        return v >= max ? min : v + 1;
    }
    // The mirror of getNextValue: with choices 1, 4, 9 both 1 and the unlisted 5 give 9, and with
    // typical values 10 and 50 a 20 gives 10.
    long getPreviousValue(long v) override {
        if (!choices.empty()) {
            auto it = std::find(choices.begin(), choices.end(), v);
            if (it == choices.end() || it == choices.begin())
                return choices.back();
            return *--it;
        }
        if (!typical.empty()) {
            for (auto it = typical.rbegin(); it != typical.rend(); ++it)
                if (*it < v)
                    return *it;
            return typical.back();
        }
        return v <= min ? max : v - 1;
    }
    long getValue() override { return value; }
    long getValue(int) override { return value; }
    // Copies the whole array whatever octetCount says, so the caller's buffer needs
    // ParamDB::kValueBytes bytes.
    void getValue(unsigned char* buf) override { std::memcpy(buf, bytes, sizeof bytes); }
    void getValue(float* out) override { *out = floatValue; }
    void getValue(unsigned char* buf, int) override { getValue(buf); }
    void setValue(const unsigned char*, int) override {}
    // Data type 8 is taken as octets unless the display format is 8, data types 2 and 3 as a
    // 64-bit date, and the rest as NUL-ended text.
    void setValue(const unsigned char* buf) override {
        if (dataType == 8 && displayFormat != 8) {
            std::string s;
            for (int i = 0; i < octetCount; ++i)
                s += (i ? "." : "") + std::to_string(buf[i]);
            writes.push_back("bytes " + s);
            std::memcpy(bytes, buf, octetCount);
        } else if (dataType == 2 || dataType == 3) {
            int64_t t;
            std::memcpy(&t, buf, sizeof t);
            writes.push_back("date " + std::to_string(t));
            std::memcpy(bytes, buf, 8);
        } else {
            const std::string s(reinterpret_cast<const char*>(buf));
            writes.push_back("text " + s);
            text = s;
        }
    }
    void getMinValue(unsigned char* buf) override { std::memcpy(buf, minBytes, sizeof minBytes); }
    void getMaxValue(unsigned char* buf) override { std::memcpy(buf, maxBytes, sizeof maxBytes); }
    int getScale() override { return scale; }
    void setValue(int v) override {
        writes.push_back("int " + std::to_string(v));
        value = v;
    }
    void setValue(float v) override {
        char s[32];
        // %g keeps six significant digits and drops trailing zeros, so 1234.567 is logged as
        // "float 1234.57".
        std::snprintf(s, sizeof s, "float %g", v);
        writes.push_back(s);
        floatValue = v;
    }
    void setValue(int v, int) override { setValue(v); }
    void setReadOutParamId(int, int) override {}
    void getValueAsString(unsigned short* buf, unsigned n) override { put(buf, n, text.c_str()); }
    int getParameterNumber() override { return number; }
    int getType() override { return type; }
    bool isComposite() override { return false; }
    void formatSpecificValueAsText(int v, unsigned short* buf, unsigned n, bool) override {
        auto it = choiceText.find(v);
        put(buf, n, it != choiceText.end() ? it->second.c_str() : std::to_string(v).c_str());
    }
    // Pads each octet to three places and adds brackets when writeable is set: 192, 168, 1, 10
    // becomes "[192.168.  1. 10]".
    void formatSpecificValueAsText(const unsigned char* b, unsigned short* buf, unsigned n,
                                   bool) override {
        std::string s = writeable ? "[" : "";
        for (int i = 0; i < octetCount; ++i) {
            char o[8];
            std::snprintf(o, sizeof o, "%3d", b[i]);
            s += (i ? "." : "") + std::string(o);
        }
        s += writeable ? "]" : "";
        put(buf, n, s.c_str());
    }
    int getCurrentIndex() override { return index; }
    void setCurrentIndex(int i) override { index = i; }
    bool isChangeNeeded() override { return changeNeeded; }
    int getNumberOfIndices() override { return indices; }
    bool isLegalIndex(int i, unsigned short*, unsigned) override { return !illegal.count(i); }
    int getNumberOfLegalIndices() override { return indices - static_cast<int>(illegal.size()); }
    int isWriteable() override { return writeable; }
    bool hasTypicalValues() override { return !typical.empty(); }
    bool getChangeOnline() override { return true; }
    bool isHidden() override { return false; }
    bool onlyReset() override { return onlyResetFlag; }
    int sizeOfSingleValue() override { return octetCount; }
    bool getParameterTextAtMin(unsigned short* buf, unsigned n) override {
        put(buf, n, textAtMin.c_str());
        return true;
    }
    bool getParameterTextAtMax(unsigned short* buf, unsigned n) override {
        put(buf, n, textAtMax.c_str());
        return true;
    }
    std::uint32_t getDisplayFormat() override { return displayFormat; }
    std::uint32_t getDateFormat() override { return dateFormat; }
    std::uint32_t getTimeFormat() override { return timeFormat; }
    unsigned short getOctetSeparator() override { return '.'; }
    bool validateParamHandle() override { return true; }
    void getDateAsText(char* buf, unsigned n) override {
        if (n > 0)
            buf[0] = 0;
    }
    ParamHandle getParamHandle() override { return ParamHandle(); }
    // Logged as "long", so a test can tell this overload from the int one.
    void setValue(long v) override {
        writes.push_back("long " + std::to_string(v));
        value = v;
    }
    void setReadOutSetup(int) override {}

    // Sets the start value in the layout the date write uses, without an entry in writes.
    void setDate(int64_t seconds) { std::memcpy(bytes, &seconds, sizeof seconds); }

protected:
    ParamHandle resolve() override { return ParamHandle(); }

private:
    // Writes at most n - 1 characters and a NUL. The cast through unsigned char keeps a byte such
    // as 0x80 at 0x0080 where char is signed.
    static void put(unsigned short* buf, unsigned n, const char* s) {
        if (buf == nullptr || n == 0)
            return;
        unsigned i = 0;
        for (; i + 1 < n && s[i] != 0; ++i)
            buf[i] = static_cast<unsigned char>(s[i]);
        buf[i] = 0;
    }
};

} // namespace
