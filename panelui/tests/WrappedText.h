#pragma once

// Checks on a text as a page shows it wrapped over lines: whether the lines hold the whole
// text, and the event texts of the event table as long as their data make them.

#include "records/EventMsg.h"
#include "records/GpsLocation.h"
#include "records/TimeStamp.h"

#include <cstddef>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace wrappedtext {

// True when the lines, in order, are the text: each line the next characters of the text, a
// "-" at its end either the text's own or the mark of a word broken there, the spaces and the
// newlines between two lines left out.
inline ::testing::AssertionResult holdsWholeText(const std::string& text,
                                                 const std::vector<std::string>& lines) {
    std::size_t at = 0;
    const auto skipBreak = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\n'))
            ++at;
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (i > 0 && !line.empty())
            skipBreak();
        if (text.compare(at, line.size(), line) == 0) {
            at += line.size();
            continue;
        }
        const std::size_t piece = line.empty() ? 0 : line.size() - 1;
        if (!line.empty() && line.back() == '-' && text.compare(at, piece, line, 0, piece) == 0 &&
            at + piece < text.size() && text[at + piece] != ' ') {
            at += piece;
            continue;
        }
        return ::testing::AssertionFailure()
               << "line " << i << " \"" << line << "\" is not the text at " << at << ": \""
               << text.substr(at) << "\"";
    }
    skipBreak();
    if (at != text.size())
        return ::testing::AssertionFailure() << "lost at the end: \"" << text.substr(at) << "\"";
    return ::testing::AssertionSuccess();
}

// Every event of the event table, its data set to values as wide as they get, so that each
// text is as long as it can be: what the panel shows of an event is its filled text.
inline std::vector<EventMsg> widestEvents() {
    std::vector<EventMsg> out;
    for (std::size_t row = 0; row < EventMsg::GetNumCodes(); ++row) {
        EventMsg m(TimeStamp(1700000000), GpsLocation(0, 0, 0, 0), EventMsg::GetCode(row));
        for (int i = 0; i < 2; ++i) {
            try {
                m.setInt32(i, -2147483647);
            } catch (const std::logic_error&) {
            }
            try {
                m.setZelStat(i, -99999.9f);
            } catch (const std::logic_error&) {
            }
        }
        try {
            m.setGasId(GAS_UNKNOWN); // "UNKNOWN GAS", the longest gas name
        } catch (const std::logic_error&) {
        }
        try {
            m.setProcId(EventMsg::PROC_MODBUS_SERVER); // "ModBusServer", the longest process
        } catch (const std::logic_error&) {
        }
        out.push_back(m);
    }
    return out;
}

} // namespace wrappedtext
