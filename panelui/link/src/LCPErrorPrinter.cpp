/*
 * Puts assertion, halt and debug messages on the panel as lines of text. LCPErrorPrinterProxy is
 * the way in: before each message initPrinter() checks the input buffer, and the message is
 * dropped unless a frame start byte is there. GLCPErrorPrinter then splits the message into lines,
 * stores them through LCPLinePrinter and flushes the screen at once. Assertion and halt messages
 * also lock the line printer, so that later text does not replace them.
 */
#include "panelui/LCPErrorPrinter.h"

#include "panelui/LCPLinePrinter.h"
#include "panelui/LCPProtocol.h"
#include "panelui/TransportLayer.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int kFileNameChars = 25;
constexpr int kDebugLineChars = 24;
// Allows 24 characters and a newline for each line; text beyond this is ignored.
constexpr int kDebugTextChars = LCPLinePrinter::kLines * 25;
constexpr int kPanelKindWithClear = 2;

void printNumber(int line, long value) {
    // A 64-bit long takes at most 21 bytes, including its sign and the ending 0.
    char text[24];
    std::snprintf(text, sizeof text, "%ld", value);
    LCPLinePrinter::drawString(line, text);
}

} // namespace

GLCPErrorPrinter* GLCPErrorPrinter::getInstance() {
    // Created on first use and never deleted, so it stays usable while the program shuts down.
    static GLCPErrorPrinter* instance = new GLCPErrorPrinter();
    return instance;
}

void GLCPErrorPrinter::printAssertionFailure(const void* text, const char* file, int line) {
    LCPLinePrinter::start();
    LCPLinePrinter::drawString(0, "Assertion failed");
    LCPLinePrinter::drawString(1, text != nullptr ? static_cast<const char*>(text) : "");
    const char* name = file != nullptr ? file : "";
    const size_t length = std::strlen(name);
    // The end of a path says most about the file: of 30 characters, the first 5 are skipped.
    LCPLinePrinter::drawString(2, length > kFileNameChars ? name + length - kFileNameChars : name);
    printNumber(3, line);
    // This has to follow the last drawString(), which ignores text while isLocked is set.
    LCPLinePrinter::lockLinePrinter();
    LCPLinePrinter::flushScreen();
}

void GLCPErrorPrinter::printHaltMessage(unsigned short code) {
    LCPLinePrinter::start();
    LCPLinePrinter::drawString(0, "Internal error");
    LCPLinePrinter::drawString(1, "Please contact your");
    LCPLinePrinter::drawString(2, "supplier.");
    LCPLinePrinter::drawString(3, "error code:");
    printNumber(4, code);
    LCPLinePrinter::lockLinePrinter();
    LCPLinePrinter::flushScreen();
}

// Unlike the assertion and halt messages, this one does not lock the line printer, so later text
// can replace it. Lines the text does not reach keep their old content, and a null text changes no
// line but still flushes.
void GLCPErrorPrinter::printDebugMessage(const char* text) {
    const size_t total = text != nullptr ? strnlen(text, kDebugTextChars) : 0;
    size_t at = 0;
    for (int line = 0; line < LCPLinePrinter::kLines && at < total; ++line) {
        // The longest piece up to a newline or 24 characters, broken after its last space.
        size_t end = at;
        while (end < total && end - at < kDebugLineChars && text[end] != '\n')
            ++end;
        size_t next = end;
        // A newline directly after 24 characters is consumed here too, so it does not add an empty
        // line.
        if (end < total && text[end] == '\n') {
            next = end + 1;
        } else if (end < total && end - at == kDebugLineChars) {
            // With 20 letters, a space and an 8-letter word, end goes back from 24 to 21: the
            // space stays on this line and the word starts the next. Without a space the piece is
            // cut at 24. As s stays above at, each break moves forward by at least one character.
            for (size_t s = end; s > at; --s)
                if (text[s - 1] == ' ') {
                    end = s;
                    next = s;
                    break;
                }
        }
        // The zero fill supplies the ending 0 even for a full 24 characters.
        char piece[kDebugLineChars + 1] = {};
        std::memcpy(piece, text + at, end - at);
        LCPLinePrinter::drawString(line, piece);
        at = next;
    }
    LCPLinePrinter::flushScreen();
}

void GLCPErrorPrinter::printException(int* data, int n) {
    (void)data;
    (void)n;
}

// Joins up to three labels with uppercase hex values: "A=", 255, "B=", 16 gives "A=FFB=10". A null
// text2 or text3 skips its pair, but a null text1 still prints value1.
void GLCPErrorPrinter::printLine(int line, const char* text1, unsigned value1, const char* text2,
                                 unsigned value2, const char* text3, unsigned value3) {
    char out[LCPLinePrinter::kLineLength + 1] = {};
    int n = std::snprintf(out, sizeof out, "%s%X", text1 != nullptr ? text1 : "", value1);
    // snprintf returns the full length even when it cuts the text, so an n at or above the buffer
    // size means no room is left and out + n would lie outside.
    if (text2 != nullptr && n >= 0 && n < static_cast<int>(sizeof out))
        n += std::snprintf(out + n, sizeof out - static_cast<size_t>(n), "%s%X", text2, value2);
    if (text3 != nullptr && n >= 0 && n < static_cast<int>(sizeof out))
        std::snprintf(out + n, sizeof out - static_cast<size_t>(n), "%s%X", text3, value3);
    LCPLinePrinter::drawString(line, out);
}

LCPErrorPrinter* LCPErrorPrinterProxy::printer = nullptr;

LCPErrorPrinterProxy* LCPErrorPrinterProxy::getInstance() {
    static LCPErrorPrinterProxy* instance = new LCPErrorPrinterProxy();
    return instance;
}

// Runs before each message and again from LCPLinePrinter::start(), so printer follows the current
// state of the input buffer. When a start byte is found, sending stays allowed after the return,
// which the message's own flush relies on.
void LCPErrorPrinterProxy::initPrinter() {
    if (LCPVersion::getLCPType() == kPanelKindWithClear) {
        LCPProtocol::halfDuplex_allowedToSend = true;
        LCPProtocol::sendClearDisplayPackage(0);
    }
    const unsigned char first = TransportLayer::Instance().getInputBuffer()[0];
    if (first == TransportLayer::kStartByte) {
        LCPProtocol::halfDuplex_allowedToSend = true;
        printer = GLCPErrorPrinter::getInstance();
    } else {
        printer = nullptr;
    }
}

void LCPErrorPrinterProxy::printAssertionFailure(const void* text, const char* file, int line) {
    initPrinter();
    if (printer != nullptr)
        printer->printAssertionFailure(text, file, line);
}

void LCPErrorPrinterProxy::printHaltMessage(unsigned short code) {
    initPrinter();
    if (printer != nullptr)
        printer->printHaltMessage(code);
}

void LCPErrorPrinterProxy::printDebugMessage(const char* text) {
    initPrinter();
    if (printer != nullptr)
        printer->printDebugMessage(text);
}

void LCPErrorPrinterProxy::printException(int* data, int n) {
    initPrinter();
    if (printer != nullptr)
        printer->printException(data, n);
}
