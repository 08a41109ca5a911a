#pragma once

// Printers that format assertion failures, halt messages and debug messages onto the line
// printer. Lazily created singletons, never freed; panel thread only.
class LCPErrorPrinter {
public:
    virtual ~LCPErrorPrinter() = default;
    virtual void printAssertionFailure(const void* text, const char* file, int line) = 0;
    virtual void printHaltMessage(unsigned short code) = 0;
    virtual void printDebugMessage(const char* text) = 0;
    virtual void printException(int* data, int n) = 0;
};

// Draws onto the line printer of the panel display.
class GLCPErrorPrinter : public LCPErrorPrinter {
public:
    static GLCPErrorPrinter* getInstance();

    void printAssertionFailure(const void* text, const char* file, int line) override;
    void printHaltMessage(unsigned short code) override;
    void printDebugMessage(const char* text) override;
    void printException(int* data, int n) override;

    // Texts followed by their values in upper-case hexadecimal; the second and third pairs are
    // left out when their text is null.
    static void printLine(int line, const char* text1, unsigned value1, const char* text2 = nullptr,
                          unsigned value2 = 0, const char* text3 = nullptr, unsigned value3 = 0);
};

// Prepares the printer before each print and forwards to the one selected (none when the
// panel is not talking frames).
class LCPErrorPrinterProxy : public LCPErrorPrinter {
public:
    static LCPErrorPrinterProxy* getInstance();
    // Selects the graphical printer when the last byte read from the panel started a frame.
    static void initPrinter();

    void printAssertionFailure(const void* text, const char* file, int line) override;
    void printHaltMessage(unsigned short code) override;
    void printDebugMessage(const char* text) override;
    void printException(int* data, int n) override;

private:
    static LCPErrorPrinter* printer;
};
