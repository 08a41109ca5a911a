/*
 * Wraps a pointer to a parameter record in a small copyable handle and answers questions about
 * that record (type, limits, choices, texts, value) through a query class that takes the handle as
 * an argument. A caller first gets a handle, by ParameterID or by number, then passes it with each
 * query. Several reads and writes report through a ParameterError that the caller supplies. Some
 * queries give a fixed answer without looking at the handle. The query class keeps one handle of
 * its own in a static member, shared by all its users.
 */
#pragma once

// Handles and the query layer the panel screens use to reach the parameter records.

#include <cstdint>

#include "panelui/ParamData.h"

// The code starts at 0, and readToBuffer sets 1 for a short date; a fresh object per call keeps an
// earlier 1 from being taken for the new result.
struct ParameterError {
    int code = 0;
};

// Does not own the record: copying a handle copies two pointers, so a changed field shows through
// every copy.
class ParamHandle {
public:
    ParamHandle();
    ParamHandle(int, bool);
    ParamHandle(int, int);
    // The argument's type picks the lookup: ParameterID(5) selects this constructor, while a plain
    // 5 selects the one by number.
    explicit ParamHandle(ParameterID id);
    explicit ParamHandle(int number);

    std::uint32_t getParID() const;
    std::uint32_t getParNumber() const;
    bool isNull() const;
    static ParamHandle& getNullHandle();

    // Link threads write the records, so hold ParamData::mutex() while using several fields
    // through this pointer.
    Parameter* record() const { return m_record; }

    static ParamHandle paramNullHandle;
    static ParamHandle* ParamHandleInstance;

private:
    Parameter* m_record = nullptr;
    ParamData* m_model = nullptr;
};

class ParamDB {
public:
    static ParamDB& getInstance();

    ParamHandle& getHandle(int number, int);
    // Returns a copy, so a later change of _pHandle does not reach the caller, though both may
    // point to the same record.
    ParamHandle getParamHandle() const { return _pHandle; }
    void initiate() {}

    std::uint32_t attrParameterDataType(const ParamHandle& h) const;
    bool attrIsArray(const ParamHandle& h) const;
    int attrNumberOfArrayElements(const ParamHandle& h) const;
    bool attrIsComposite(const ParamHandle&) const { return false; }
    bool attrIsEnumerated(const ParamHandle& h) const;
    bool attrIsChangeNeeded(const ParamHandle& h) const;
    bool isWriteable(const ParamHandle& h, int, int, ParameterError& error) const;
    int attrAccessible(const ParamHandle&, int, int) const { return 0; }
    bool attrChangeOnline(const ParamHandle&) const { return true; }
    bool attrOnlyReset(const ParamHandle&) const { return false; }
    long attrDefaultValueAsLong(const ParamHandle& h, int, int) const;
    long attrMinAsLong(const ParamHandle& h, int, int) const;
    long attrMaxAsLong(const ParamHandle& h, int, int) const;
    long readAsLong(const ParamHandle& h, int, long* out, int, ParameterError& error) const;
    float readAsFloat(const ParamHandle& h, float* out) const;
    void writeAsLong(const ParamHandle& h, int, long value, int, int, ParameterError& error);
    bool validateValueAsLong(const ParamHandle&, int, int, long, ParameterError& error) const;
    int sizeOfSingleValue(const ParamHandle& h, ParameterError& error) const;
    long attrChoiceListFirst(const ParamHandle& h) const;
    long attrChoiceListLast(const ParamHandle& h) const;
    long attrChoiceListNext(const ParamHandle& h, long v) const;
    long attrChoiceListPrevious(const ParamHandle& h, long v) const;
    // Steps by one without looking at the parameter's limits or choices: 7 gives 8 whatever the
    // maximum is.
    long attrNextTypicalValue(const ParamHandle&, long v) const { return v + 1; }
    long attrPreviousTypicalValue(const ParamHandle&, long v) const { return v - 1; }
    int attrNumberOfTypicalValues(const ParamHandle&) const { return 1; }
    int attrDisplayResolution(const ParamHandle& h) const;
    std::uint32_t attrDisplayFormat(const ParamHandle& h) const;
    std::uint32_t attrDateFormat(const ParamHandle& h) const;
    std::uint32_t attrTimeFormat(const ParamHandle& h) const;

    // Texts. Every UTF-16 text is written NUL-ended within n units.
    bool attrLegalArrayIndex(const ParamHandle& h, int index, unsigned short* buf,
                             unsigned n) const;
    void attrMinValue(const ParamHandle& h, unsigned char* buf, unsigned size, int) const;
    void attrMaxValue(const ParamHandle& h, unsigned char* buf, unsigned size, int) const;
    bool attrParameterTextAtMin(const ParamHandle&, unsigned short*, unsigned) const {
        return true;
    }
    bool attrParameterTextAtMax(const ParamHandle&, unsigned short*, unsigned) const {
        return true;
    }
    int attrDisplayUnit(const ParamHandle& h, int, unsigned short* buf, unsigned n) const;
    void attrParameterName(const ParamHandle& h, unsigned short* buf, unsigned n) const;
    void attrValAsText(const ParamHandle& h, long v, unsigned short* buf, unsigned n,
                       ParameterError& error);
    // Fills 8-bit characters, unlike the 16-bit text queries around it.
    void attrDateAsText(const ParamHandle& h, char* buf, unsigned n) const;
    void asText(const ParamHandle& h, int, int, unsigned short* buf, unsigned n,
                ParameterError& error) const;
    // The value bytes an editor starts from; buf holds at least kValueBytes bytes. A date
    // parameter whose text is shorter than its 8 value bytes sets error.code 1 and leaves buf.
    static constexpr unsigned kValueBytes = 40;
    void readToBuffer(const ParamHandle& h, int, int, unsigned char* buf,
                      ParameterError& error) const;

    static ParamHandle _pHandle;
    static std::uint8_t dotCounter;
};

struct ParamInit {
    static int getInit() { return 1; }
};
