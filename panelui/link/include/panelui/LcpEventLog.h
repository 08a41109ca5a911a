#pragma once

// The panel's in-memory event log: the ten newest events, newest first, and the alarms and
// warnings active now. Written on the panel application's link thread, read on the panel
// thread; one mutex guards both lists and every read returns a copy.

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

class LcpEvent {
public:
    LcpEvent() = default;
    LcpEvent(int id, int type, long time);

    void setText(const std::string& t) { text = t; }
    void setShortText(const std::string& t) { shortText = t; }
    void setTypeString(const std::string& t) { typeText = t; }
    void reconfigure(int id, int type, const std::tm& time);

    int getId() const { return id; }
    int getType() const { return type; }
    const std::tm& getTime() const { return time; }

    // Copy the text widened to 16-bit characters into out, which holds n characters: at most
    // n - 1 characters and the terminating 0 (nothing when n is 0).
    void getText(unsigned short* out, std::size_t n) const;
    void getShortText(unsigned short* out, std::size_t n) const;
    void getTypeString(unsigned short* out, std::size_t n) const;
    std::size_t getTextLen() const { return text.size(); }
    std::size_t getShortTextLen() const { return shortText.size(); }
    // "year-month-day hour:minute:second", numbers without leading zeros.
    void getTimeStampString(unsigned short* out, std::size_t n) const;

    // Makes this the placeholder of the empty log.
    void initialize();

private:
    std::tm time{};
    int id = 0;
    int type = 0;
    std::string typeText;
    std::string text;
    std::string shortText;
};

class LcpEventLog {
public:
    static constexpr std::size_t kMaxEntries = 10;

    static void initialize();
    static void insertEvent(int position, const LcpEvent& event);
    static void addLogEntry(const LcpEvent& event);
    static void addActiveEvent(const LcpEvent& event);
    static void removeActiveEvent(int id);
    // Every active event whose type (its list, 162 or 163) is `type`.
    static void removeActiveEventsOfType(int type);
    static int getLogCount();
    static LcpEvent getLogEntry(unsigned short index);
    static LcpEvent getActiveEventById(int id);
    static void clear();
};
