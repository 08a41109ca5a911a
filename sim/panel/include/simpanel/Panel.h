#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim::panel {

// The simulated local control panel on its RS-485 line, as the panel library sees it.
//
// What it imitates: a pseudo-terminal published at <root>/dev/ttymxc1 (raw from the start, its
// other side held open for the panel's whole life); the power line GPIO 51 read from
// <root>/sys/class/gpio/gpio51/value ("1" off: silent; switched to "0": a power-up package
// after a boot delay, with the chosen version, display type and product); the half-duplex
// watchdog cycle (a watchdog package, then the host's answer up to its acknowledge, then the
// next watchdog after the period; a missing answer is followed by another watchdog after the
// answer time-out); the 128 x 80 one-bit display (band and clear packages applied), the 14
// LED states with their blink times and the contrast level; key words sent as keyboard
// packages just before the next watchdog package.
// What it leaves out: the panel's own screen timing and flash memory (flash packages are only
// recorded), the power-up animation, any colour display.
//
// Threads: one serving thread from construction to destruction; every member may be used from
// any thread.
class Panel {
public:
    struct Identity {
        uint8_t version = 13;
        uint8_t displayType = 1;
        uint8_t product = 1;
    };
    struct Options {
        int bootDelayMs = 20;
        int watchdogPeriodMs = 50;
        int answerTimeoutMs = 1000;
        Identity identity;
    };
    static constexpr int kWidth = 128;
    static constexpr int kHeight = 80;
    static constexpr int kLeds = 14;
    static constexpr int kPowerGpio = 51;
    using Screen = std::array<uint8_t, kWidth / 8 * kHeight>; // rows of 16 bytes, MSB leftmost

    // Publishes the line and the power line below root (a sysroot directory).
    Panel(const std::string& root, Options options);
    explicit Panel(const std::string& root) : Panel(root, Options()) {}
    ~Panel();
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    bool ok() const { return !slavePath.empty(); }
    const std::string& devicePath() const { return slavePath; }

    // Keys: the word goes out in a keyboard package before the next watchdog package.
    void press(uint16_t word);
    void release() { press(0); }
    // Presses the word and releases it after the given number of watchdog answers.
    void hold(uint16_t word, int answers);

    // Fault injection. Raw bytes go out at once, as they stand (garbage, wrong lengths). A
    // silent panel sends nothing (and so answers nothing) while powered. A new identity is
    // used from the next power-up; powerUpNow() sends a power-up package at once.
    bool sendRaw(const std::vector<uint8_t>& bytes);
    void setSilent(bool silent);
    void setIdentity(Identity identity);
    void powerUpNow();

    // What the panel shows and has seen.
    bool powered() const;
    Screen screen() const;
    bool pixel(int x, int y) const;
    std::array<uint8_t, kLeds> leds() const;
    std::array<uint8_t, kLeds> ledBlinkTimes() const;
    // One LED as the last LED package since the power-up set it.
    struct Led {
        uint8_t state = 0;
        uint8_t blinkTime = 0;
        bool set = false; // false: no LED package for it since the power-up
    };
    std::array<Led, kLeds> ledStates() const;
    // One line per LED, "led 8 alarm: lit (1)": off (0), lit (1), blinking (2, the panel's
    // alternate lit state), "state N" for any other byte, "not set" before its first package;
    // the bus LEDs 11-13 give their colour byte and blink time.
    static std::string describeLeds(const std::array<Led, kLeds>& leds);
    static const char* ledName(int id);
    int contrast() const; // -1 until a contrast package arrived
    size_t powerUps() const;
    size_t answers() const;       // acknowledges received after a watchdog or power-up
    size_t badHostFrames() const; // host frames the panel could not take
    size_t watchdogsSent() const;
    // Every frame from the host, as received, since the last clearHostFrames().
    std::vector<std::vector<uint8_t>> hostFrames() const;
    void clearHostFrames();
    // The last power-up response package (E7 08 00 04 04 ...), empty when none arrived.
    std::vector<uint8_t> powerUpResponse() const;

    bool waitForAnswers(size_t n, int timeoutMs) const;
    bool waitForPowerUps(size_t n, int timeoutMs) const;
    // Until the power line is switched on (or off) as asked.
    bool waitForPowered(bool on, int timeoutMs) const;
    // Until at least n host frames arrived since the last clearHostFrames().
    bool waitForHostFrames(size_t n, int timeoutMs) const;

    // 80 lines of 128 characters, '#' lit and '.' dark.
    std::string screenText() const;
    // For a terminal: 40 lines of 128 block characters (UTF-8), two pixel rows a line: the
    // upper half block, the lower half block, the full block or a space.
    std::string screenBlocks() const;
    // The screen as a grey-scale PNG, each pixel scale x scale; false when it cannot be written.
    bool savePng(const std::string& path, int scale = 4) const;

    // The key word of a name of keyNames() (a key or a combination the panel library acts
    // on, such as status+alarm), of names joined by '+' (held together), or of a number
    // (0x1000); false for anything else.
    static bool keyWord(const std::string& name, uint16_t& word);
    // Every name, space-separated: the keys, then the combinations.
    static const char* keyNames();
    // One line per name: the name, its key word and what paneld does with it.
    static std::string keyTable();

    static std::vector<uint8_t> watchdogFrame();
    static std::vector<uint8_t> keyboardFrame(uint16_t word);
    static std::vector<uint8_t> powerUpFrame(const Identity& identity);

private:
    enum class Phase { Off, Booting, Idle, Answering };
    using Clock = std::chrono::steady_clock;

    void serveLoop();
    void checkPower();                                    // lock held
    void handleHostBytes(const uint8_t* bytes, size_t n); // lock held
    void handleHostFrame(const std::vector<uint8_t>& f);  // lock held
    void runTimers(Clock::time_point now);                // lock held
    bool writeLocked(const std::vector<uint8_t>& bytes);
    int pollTimeoutMs(Clock::time_point now) const; // lock held

    std::string root;
    std::string valuePath;
    Options options;
    int master = -1;
    int slaveSide = -1;
    int wake[2] = {-1, -1};
    int inotifyFd = -1;
    std::string slavePath;

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    Phase phase = Phase::Off;
    bool isPowered = false;
    bool silent = false;
    Clock::time_point due{};
    Screen pixels{};
    std::array<uint8_t, kLeds> ledState{};
    std::array<uint8_t, kLeds> ledBlink{};
    std::array<bool, kLeds> ledSet{};
    int contrastLevel = -1;
    size_t powerUpCount = 0;
    size_t answerCount = 0;
    size_t badFrames = 0;
    size_t watchdogCount = 0;
    std::deque<uint16_t> pendingKeys;
    // A hold: the word, the answers still to wait once it went out, whether it went out.
    uint16_t heldWord = 0;
    int holdAnswers = 0;
    bool holdArmed = false;
    std::vector<std::vector<uint8_t>> received;
    std::vector<uint8_t> lastPowerUpResponse;
    std::vector<uint8_t> partial;

    std::thread thread;
};

} // namespace sim::panel
