#pragma once

// The view of one panel parameter through which forms, read-outs and editors read and edit it.
// ParameterDataProxy is the only implementation; views are small objects built in storage the
// caller provides (the menu model's DMMemory) and are never destroyed through the base, so the
// base has no virtual destructor.
//
// Panel thread only. Every text is written NUL-ended within the n units the caller gives: a
// value too long for the buffer is clipped, never written past it.

#include <cstdint>

#include "panelui/ParamDB.h"

class ParameterData {
public:
    static constexpr int kTextUnits = 60;

    virtual void getName(unsigned short* buf, unsigned n);
    virtual void getHelp(unsigned short* buf, unsigned n);
    virtual std::uint32_t getParameterDataType();
    virtual void getUnit(unsigned short* buf, unsigned n) = 0;
    virtual long getMinValue() = 0;
    virtual long getMaxValue() = 0;
    virtual long getFirstValue() = 0;
    virtual long getNextValue(long v) = 0;
    virtual long getPreviousValue(long v) = 0;
    virtual long getValue() = 0;
    virtual long getValue(int index) = 0;
    // buf holds at least ParamDB::kValueBytes bytes.
    virtual void getValue(unsigned char* buf) = 0;
    virtual void getValue(float* out) = 0;
    virtual void getValue(unsigned char* buf, int index) = 0;
    virtual void setValue(const unsigned char* buf, int index) = 0;
    virtual void setValue(const unsigned char* buf) = 0;
    virtual void getMinValue(unsigned char* buf) = 0;
    virtual void getMaxValue(unsigned char* buf) = 0;
    virtual int getScale() = 0;
    virtual void setValue(int value) = 0;
    virtual void setValue(float value) = 0;
    virtual void setValue(int value, int setup) = 0;
    virtual void setReadOutParamId(int id, int line) = 0;
    virtual void getValueAsString(unsigned short* buf, unsigned n) = 0;
    virtual int getParameterNumber() = 0;
    virtual int getType() = 0;
    virtual bool isComposite() = 0;
    virtual void formatSpecificValueAsText(int value, unsigned short* buf = nullptr,
                                           unsigned n = kTextUnits, bool shortForm = false) = 0;
    virtual void formatSpecificValueAsText(const unsigned char* bytes, unsigned short* buf,
                                           unsigned n, bool shortForm) = 0;
    virtual int getCurrentIndex() = 0;
    virtual void setCurrentIndex(int index) = 0;
    virtual bool isChangeNeeded() = 0;
    virtual int getNumberOfIndices() = 0;
    virtual bool isLegalIndex(int index, unsigned short* buf, unsigned n) = 0;
    virtual int getNumberOfLegalIndices() = 0;
    virtual int isWriteable() = 0;
    virtual bool hasTypicalValues() = 0;
    virtual bool getChangeOnline() = 0;
    virtual bool isHidden() = 0;
    virtual bool onlyReset() = 0;
    virtual int sizeOfSingleValue() = 0;
    virtual bool getParameterTextAtMin(unsigned short* buf, unsigned n);
    virtual bool getParameterTextAtMax(unsigned short* buf, unsigned n);
    virtual std::uint32_t getDisplayFormat();
    virtual std::uint32_t getDateFormat();
    virtual std::uint32_t getTimeFormat();
    virtual unsigned short getOctetSeparator() = 0;
    virtual bool validateParamHandle() = 0;
    virtual void getDateAsText(char* buf, unsigned n) = 0;
    virtual ParamHandle getParamHandle() = 0;
    virtual void setValue(long value) = 0;
    virtual void setReadOutSetup(int setCode) = 0;

    static void disableEepromWrite() { writeInEeprom = true; }
    static bool doWriteInEeprom() { return writeInEeprom; }
    static std::uint16_t getArrayIndex(ParameterID id);

    static ParamDB* paramdb;
    static std::uint16_t arrayIndex[param::kTableSize];
    static unsigned short textBuffer[kTextUnits];
    static bool writeInEeprom;

protected:
    ParameterData();
    ~ParameterData() = default;
    ParameterData(const ParameterData&) = default;
    ParameterData& operator=(const ParameterData&) = default;

    // The handle of this view's parameter, looked up afresh; the lookup also makes its record
    // the model's lastParameter.
    virtual ParamHandle resolve() = 0;
};

class ParameterDataProxy : public ParameterData {
public:
    explicit ParameterDataProxy(ParameterID id);
    explicit ParameterDataProxy(int number);
    ParameterDataProxy(int number, bool);
    ParameterDataProxy(int number, int index);

    void getUnit(unsigned short* buf, unsigned n) override;
    long getMinValue() override;
    long getMaxValue() override;
    long getFirstValue() override;
    long getNextValue(long v) override;
    long getPreviousValue(long v) override;
    long getValue() override;
    long getValue(int index) override;
    void getValue(unsigned char* buf) override;
    void getValue(float* out) override;
    void getValue(unsigned char* buf, int index) override;
    void setValue(const unsigned char* buf, int index) override;
    void setValue(const unsigned char* buf) override;
    void getMinValue(unsigned char* buf) override;
    void getMaxValue(unsigned char* buf) override;
    int getScale() override;
    void setValue(int value) override;
    void setValue(float value) override;
    void setValue(int value, int setup) override;
    void setReadOutParamId(int id, int line) override;
    void getValueAsString(unsigned short* buf, unsigned n) override;
    int getParameterNumber() override;
    int getType() override;
    bool isComposite() override { return false; }
    void formatSpecificValueAsText(int value, unsigned short* buf = nullptr,
                                   unsigned n = kTextUnits, bool shortForm = false) override;
    void formatSpecificValueAsText(const unsigned char* bytes, unsigned short* buf, unsigned n,
                                   bool shortForm) override;
    int getCurrentIndex() override;
    void setCurrentIndex(int index) override;
    bool isChangeNeeded() override;
    int getNumberOfIndices() override;
    bool isLegalIndex(int index, unsigned short* buf, unsigned n) override;
    int getNumberOfLegalIndices() override;
    int isWriteable() override;
    bool hasTypicalValues() override;
    bool getChangeOnline() override;
    bool isHidden() override;
    bool onlyReset() override;
    int sizeOfSingleValue() override;
    unsigned short getOctetSeparator() override { return '.'; }
    bool validateParamHandle() override;
    void getDateAsText(char* buf, unsigned n) override;
    ParamHandle getParamHandle() override;
    void setValue(long value) override;
    void setReadOutSetup(int setCode) override;

protected:
    ParamHandle resolve() override;

private:
    // The id of the record this view stands for, read after a resolve; 0 for none.
    int currentId();
    // Writes value fields of the record under the model's mutex, then sends the change.
    template <typename F> void writeAndSend(F write, bool withValue, int value);

    ParamHandle m_handle;
    int number = 0;
    // The slot this view was built from, or -1 when it was built from a shown number. Several
    // records share the shown number 0 (the alarm and warning lists), so a view built from a slot
    // is resolved by that slot rather than by its number.
    int m_slot = -1;
};
