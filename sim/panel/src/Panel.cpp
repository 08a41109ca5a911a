/*
 * Plays the panel's end of a serial line over a pseudo-terminal linked below the root. One thread,
 * serveLoop, waits for host bytes, power-file changes, wake-ups or a deadline; checkPower then
 * follows the power file, handleHostBytes cuts the stream into frames for handleHostFrame, and
 * runTimers sends what is due. After power-on a power-up package goes out, then watchdog packages,
 * each sent after an acknowledge or a timeout. Callers on other threads share the state under one
 * mutex, and the wait functions sleep on a condition variable that the thread signals.
 */
#include "simpanel/Panel.h"

#include "simcommon/Files.h"
#include "simcommon/Pty.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace sim::panel {

namespace {

// A frame is this byte, the length of the whole frame, a zero, the type, then any payload. The
// type constants below are the values of byte 3.
constexpr uint8_t kStart = 0xE7;
constexpr uint8_t kTypePowerUp = 0;
constexpr uint8_t kTypeKeyboard = 1;
constexpr uint8_t kTypeWatchdog = 2;
constexpr uint8_t kTypeLed = 3;
constexpr uint8_t kTypeDisplay = 4;
constexpr uint8_t kTypeAck = 5;
constexpr uint8_t kTypeFlash = 6;
// Display packages carry one of these in byte 4.
constexpr uint8_t kSubBand = 0;
constexpr uint8_t kSubClear = 2;
constexpr uint8_t kSubContrast = 3;
constexpr uint8_t kSubPowerUpResponse = 4;
// The four common bytes, the subtype, first column, band and column count; the pixel data follows.
constexpr size_t kBandHeader = 8;
// A band is four rows high, so 20 bands cover rows 0 to 79.
constexpr int kBands = 20;
constexpr int kRowBytes = Panel::kWidth / 8;
// The loop acts on the quit byte alone. The change byte has no handler: its arrival ends the poll,
// and the loop then works out its deadline afresh.
constexpr char kWakeQuit = 'q';
constexpr char kWakeChange = 'c';

} // namespace

// Every failure returns before slavePath is set and the thread is started, which leaves an object
// that the destructor can still take down.
Panel::Panel(const std::string& rootDir, Options opts) : root(rootDir), options(opts) {
    const std::string gpioDir = root + "/sys/class/gpio";
    const std::string lineDir = gpioDir + "/gpio" + std::to_string(kPowerGpio);
    makeDirs(lineDir);
    makeDirs(root + "/dev");
    // The sysfs attributes the product writes: plain files the panel reads back. The line
    // starts off (the panel held in reset) until the product switches it on.
    for (const char* leaf : {"/export", "/unexport"}) {
        FILE* f = fopen((gpioDir + leaf).c_str(), "w");
        if (f != nullptr)
            fclose(f);
    }
    // The line is active low: checkPower takes a leading 0 as on, so the initial 1 means off.
    valuePath = lineDir + "/value";
    for (const auto& [file, text] :
         {std::pair<std::string, const char*>{lineDir + "/direction", "in"}, {valuePath, "1"}}) {
        FILE* f = fopen(file.c_str(), "w");
        if (f != nullptr) {
            fputs(text, f);
            fclose(f);
        }
    }

    const std::string name = openRawPty("Panel", master, slaveSide);
    if (name.empty())
        return;
    // Non-blocking, so a caller that wakes the thread cannot hang on a full pipe.
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        perror("Panel: pipe");
        return;
    }
    // The watch is on the directory rather than the value file, so it also reports a file that is
    // created anew or renamed into place.
    inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0 ||
        inotify_add_watch(inotifyFd, lineDir.c_str(),
                          IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0) {
        perror("Panel: inotify");
        return;
    }
    // The link is made after the power file and its watch, so a host that waits for the link
    // cannot switch the power unnoticed.
    if (!replaceSymlink(name, root + "/dev/ttymxc1"))
        return;
    slavePath = name;
    // Started last because the loop uses the descriptors and paths set above without further
    // checks.
    thread = std::thread([this] { serveLoop(); });
}

Panel::~Panel() {
    // Not joinable when the constructor gave up early.
    if (thread.joinable()) {
        (void)!write(wake[1], &kWakeQuit, 1);
        // The thread polls the descriptors closed below, so it has to end first.
        thread.join();
    }
    for (int fd : {master, slaveSide, wake[0], wake[1], inotifyFd})
        if (fd >= 0)
            close(fd);
}

std::vector<uint8_t> Panel::watchdogFrame() {
    return {kStart, 4, 0, kTypeWatchdog};
}

// The word travels low byte first: 0x0A05 goes out as 05 0A. It holds all keys that are down, so 0
// means that none is.
std::vector<uint8_t> Panel::keyboardFrame(uint16_t word) {
    return {kStart,
            8,
            0,
            kTypeKeyboard,
            static_cast<uint8_t>(word & 0xFF),
            static_cast<uint8_t>(word >> 8),
            0,
            0};
}

std::vector<uint8_t> Panel::powerUpFrame(const Identity& id) {
    return {kStart, 11, 0, kTypePowerUp, id.version, 0, 0, 0, 0, id.displayType, id.product};
}

// Queues the word for the thread, which sends it just before its next watchdog package. Words
// queued while the power is off are dropped at power-on.
void Panel::press(uint16_t word) {
    std::lock_guard<std::mutex> guard(lock);
    pendingKeys.push_back(word);
}

// Counting starts once the word has gone out, not at this call. With 3, the word precedes a
// watchdog, the third acknowledge after it queues word 0, and that goes out before the fourth
// watchdog. A second hold replaces the count and word of the first.
void Panel::hold(uint16_t word, int answersHeld) {
    std::lock_guard<std::mutex> guard(lock);
    pendingKeys.push_back(word);
    heldWord = word;
    // At least 1, because the countdown tests for zero after it has decremented.
    holdAnswers = std::max(1, answersHeld);
    holdArmed = false;
}

// Bypasses the key queue, the phases, the silent flag and the power state. The lock keeps these
// bytes from mixing with a frame the thread is writing.
bool Panel::sendRaw(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> guard(lock);
    return writeLocked(bytes);
}

// Stops the timed packages; frames from the host are still read and applied.
void Panel::setSilent(bool s) {
    std::lock_guard<std::mutex> guard(lock);
    silent = s;
}

void Panel::setIdentity(Identity identity) {
    std::lock_guard<std::mutex> guard(lock);
    options.identity = identity;
}

void Panel::powerUpNow() {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!isPowered)
            return;
        // Borrows the boot phase, so runTimers sends and counts the package. Unlike a real
        // power-on, this leaves the screen, LEDs and queued keys alone. In silent mode the package
        // waits until talking resumes.
        phase = Phase::Booting;
        due = Clock::now();
    }
    (void)!write(wake[1], &kWakeChange, 1);
}

bool Panel::powered() const {
    std::lock_guard<std::mutex> guard(lock);
    return isPowered;
}

Panel::Screen Panel::screen() const {
    std::lock_guard<std::mutex> guard(lock);
    return pixels;
}

bool Panel::pixel(int x, int y) const {
    if (x < 0 || x >= kWidth || y < 0 || y >= kHeight)
        return false;
    std::lock_guard<std::mutex> guard(lock);
    // Rows are packed eight pixels to a byte, leftmost in the top bit: x = 10 is byte 1 of its
    // row, mask 0x20.
    return (pixels[static_cast<size_t>(y * kRowBytes + x / 8)] & (0x80U >> (x % 8))) != 0;
}

std::array<uint8_t, Panel::kLeds> Panel::leds() const {
    std::lock_guard<std::mutex> guard(lock);
    return ledState;
}

std::array<uint8_t, Panel::kLeds> Panel::ledBlinkTimes() const {
    std::lock_guard<std::mutex> guard(lock);
    return ledBlink;
}

// Reads the three arrays under one lock, so state, blink time and set flag of an LED belong
// together.
std::array<Panel::Led, Panel::kLeds> Panel::ledStates() const {
    std::lock_guard<std::mutex> guard(lock);
    std::array<Led, kLeds> out;
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = {ledState[i], ledBlink[i], ledSet[i]};
    return out;
}

const char* Panel::ledName(int id) {
    static const char* const kNames[kLeds] = {
        "unused-0", "unused-1", "mode",    "main-menu", "menu",  "quick-menu", "status",
        "power",    "alarm",    "warning", "user",      "bus-1", "bus-2",      "bus-3"};
    return id >= 0 && id < kLeds ? kNames[id] : "unknown";
}

std::string Panel::describeLeds(const std::array<Led, kLeds>& all) {
    // From this id on the state is printed as a colour: state 2 gives "colour 2" for LED 11 but
    // "blinking (2)" for LED 8.
    constexpr int kFirstBusLed = 11;
    std::string out;
    for (int id = 0; id < kLeds; ++id) {
        const Led& led = all[static_cast<size_t>(id)];
        out += "led " + std::to_string(id) + " " + ledName(id) + ": ";
        const std::string state = std::to_string(led.state);
        // Tells an LED the host has not addressed since power-on from one it switched off; both
        // have state 0.
        if (!led.set)
            out += "not set";
        else if (id >= kFirstBusLed)
            out += "colour " + state + ", blink time " + std::to_string(led.blinkTime);
        else if (led.state == 0)
            out += "off (0)";
        else if (led.state == 1)
            out += "lit (1)";
        else if (led.state == 2)
            out += "blinking (2)";
        else
            out += "state " + state;
        out += "\n";
    }
    return out;
}

int Panel::contrast() const {
    std::lock_guard<std::mutex> guard(lock);
    return contrastLevel;
}

size_t Panel::powerUps() const {
    std::lock_guard<std::mutex> guard(lock);
    return powerUpCount;
}

size_t Panel::answers() const {
    std::lock_guard<std::mutex> guard(lock);
    return answerCount;
}

size_t Panel::badHostFrames() const {
    std::lock_guard<std::mutex> guard(lock);
    return badFrames;
}

size_t Panel::watchdogsSent() const {
    std::lock_guard<std::mutex> guard(lock);
    return watchdogCount;
}

// The record keeps growing, across power cycles too, until clearHostFrames() empties it.
std::vector<std::vector<uint8_t>> Panel::hostFrames() const {
    std::lock_guard<std::mutex> guard(lock);
    return received;
}

void Panel::clearHostFrames() {
    std::lock_guard<std::mutex> guard(lock);
    received.clear();
}

std::vector<uint8_t> Panel::powerUpResponse() const {
    std::lock_guard<std::mutex> guard(lock);
    return lastPowerUpResponse;
}

// n is a total, not a number of new answers: to wait for the next one, pass answers() + 1. The
// lock is released while waiting, and a timeout returns false. The other wait functions work the
// same way.
bool Panel::waitForAnswers(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [&] { return answerCount >= n; });
}

bool Panel::waitForPowerUps(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [&] { return powerUpCount >= n; });
}

bool Panel::waitForPowered(bool on, int timeoutMs) const {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [&] { return isPowered == on; });
}

// Counts from the last clearHostFrames(), and includes complete frames that were then rejected for
// their content.
bool Panel::waitForHostFrames(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [&] { return received.size() >= n; });
}

// Works on a copy, so the thread is not held up while the text is built.
std::string Panel::screenText() const {
    const Screen s = screen();
    std::string out;
    out.reserve(static_cast<size_t>((kWidth + 1) * kHeight));
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x)
            out += (s[static_cast<size_t>(y * kRowBytes + x / 8)] & (0x80U >> (x % 8))) ? '#' : '.';
        out += '\n';
    }
    return out;
}

namespace {

// Names must not contain spaces, because keyNames() separates them with spaces.
struct NamedKey {
    const char* name;
    uint16_t word;
    const char* does; // what paneld does when the word is released
};
// Every key word the panel library acts on: the keys alone, then the combinations it knows
// (held together, released together).
constexpr NamedKey kKeys[] = {
    {"status", 0x0001, "the status screen"},
    {"quick", 0x0002, "the quick menu"},
    {"extended", 0x0004, "the main menu; held: as quick+extended"},
    {"extended2", 0x0008, "the main menu (its second key)"},
    {"back", 0x0010, "back"},
    {"info", 0x0020, "help"},
    {"ok", 0x0040, "OK"},
    {"cancel", 0x0080, "cancel"},
    {"up", 0x0100, "up"},
    {"down", 0x0200, "down"},
    {"left", 0x0400, "left"},
    {"right", 0x0800, "right"},
    {"hand", 0x1000, "hand on: start or stop measuring on the status screen"},
    {"off", 0x2000, "off"},
    {"auto", 0x4000, "auto on (only the form takes it)"},
    {"reset", 0x8000, "reset (no effect)"},
    {"quick+extended", 0x0006, "no effect"},
    {"status+alarm", 0x0009, "the password form (status with the second main-menu key)"},
    {"status+back", 0x0011, "toggles the user LED"},
    {"status+up", 0x0101, "contrast up"},
    {"status+down", 0x0201, "contrast down"},
    {"unlock", 0x0A05, "every access level unlocked (status+extended+down+right)"},
};

const NamedKey* namedKey(const std::string& name) {
    for (const NamedKey& key : kKeys)
        if (name == key.name)
            return &key;
    return nullptr;
}

} // namespace

// The whole name is looked up first, so "status+alarm" works although "alarm" is no key by itself.
// Joined names come next, then numbers. word is written on success alone.
bool Panel::keyWord(const std::string& name, uint16_t& word) {
    if (const NamedKey* key = namedKey(name)) {
        word = key->word;
        return true;
    }
    // Names joined by '+' are held together: their words in one.
    if (name.find('+') != std::string::npos) {
        // Gathers the bits apart from word until every part is known: "status+extended2" gives
        // 0x0001 | 0x0008 = 0x0009.
        uint16_t all = 0;
        size_t from = 0;
        for (;;) {
            const size_t plus = name.find('+', from);
            // For the last part plus is npos, and substr cuts the oversized length at the end of
            // the string. A trailing + leaves an empty name, which is not in the table and fails.
            const NamedKey* key = namedKey(name.substr(from, plus - from));
            if (key == nullptr)
                return false;
            all = static_cast<uint16_t>(all | key->word);
            if (plus == std::string::npos)
                break;
            from = plus + 1;
        }
        word = all;
        return true;
    }
    char* end = nullptr;
    const unsigned long v = std::strtoul(name.c_str(), &end, 0);
    // The minus sign needs its own test because strtoul accepts it and wraps the value round.
    if (name.empty() || name[0] == '-' || *end != '\0' || v > 0xFFFF)
        return false;
    word = static_cast<uint16_t>(v);
    return true;
}

const char* Panel::keyNames() {
    // Built on the first call and kept, so the returned pointer stays valid.
    static const std::string names = [] {
        std::string out;
        for (const NamedKey& key : kKeys)
            out += (out.empty() ? "" : " ") + std::string(key.name);
        return out;
    }();
    return names.c_str();
}

std::string Panel::keyTable() {
    std::string out;
    for (const NamedKey& key : kKeys) {
        char line[128];
        std::snprintf(line, sizeof line, "  %-15s 0x%04X  %s\n", key.name,
                      static_cast<unsigned>(key.word), key.does);
        out += line;
    }
    return out;
}

std::string Panel::screenBlocks() const {
    const Screen s = screen();
    const auto lit = [&](int x, int y) {
        return (s[static_cast<size_t>(y * kRowBytes + x / 8)] & (0x80U >> (x % 8))) != 0;
    };
    static const char* const kGlyphs[4] = {" ", "\u2580", "\u2584", "\u2588"};
    std::string out;
    for (int y = 0; y < kHeight; y += 2) {
        // One character shows two rows: bit 0 of the index is the upper pixel and bit 1 the lower,
        // so 1 is the upper half block, 2 the lower and 3 the full one.
        for (int x = 0; x < kWidth; ++x)
            out += kGlyphs[(lit(x, y) ? 1 : 0) | (y + 1 < kHeight && lit(x, y + 1) ? 2 : 0)];
        out += '\n';
    }
    return out;
}

bool Panel::savePng(const std::string& path, int scale) const {
    scale = std::clamp(scale, 1, 16);
    const Screen s = screen();
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // libpng reports an error in the later calls by jumping back to this setjmp with a nonzero
    // value, so those errors also end in this branch.
    if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
        fclose(f);
        return false;
    }
    const int w = kWidth * scale;
    const int h = kHeight * scale;
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
        // Each pixel becomes a square of scale by scale: at scale 3, output columns 3 to 5 all
        // show pixel 1.
        const int py = y / scale;
        for (int x = 0; x < w; ++x) {
            const int px = x / scale;
            const bool lit = s[static_cast<size_t>(py * kRowBytes + px / 8)] & (0x80U >> (px % 8));
            row[static_cast<size_t>(x)] = lit ? 0x10 : 0xE8; // dark pixels on a light panel
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Closing flushes the last buffered bytes, so a full disk may show up only here.
    return fclose(f) == 0;
}

// The caller must hold the lock, as for all the functions below except serveLoop, which takes it
// itself.
bool Panel::writeLocked(const std::vector<uint8_t>& bytes) {
    return writeToMaster(master, bytes.data(), bytes.size());
}

// Compares the file with isPowered and acts on a change alone, so it can run on every turn of the
// loop.
void Panel::checkPower() {
    std::string value;
    if (!readWholeFile(valuePath, value) || value.empty())
        return; // between the truncation and the write of an update
    const bool on = value[0] == '0';
    if (on && !isPowered) {
        isPowered = true;
        phase = Phase::Booting;
        due = Clock::now() + std::chrono::milliseconds(options.bootDelayMs);
        // A power-on starts from a blank panel, but the counters run on, so totals used with the
        // wait functions stay valid.
        pixels.fill(0);
        ledState.fill(0);
        ledBlink.fill(0);
        ledSet.fill(false);
        contrastLevel = -1;
        // Half a frame from before the power cycle must not be joined to new bytes.
        partial.clear();
        pendingKeys.clear();
        changed.notify_all();
    } else if (!on && isPowered) {
        isPowered = false;
        phase = Phase::Off;
        partial.clear();
        changed.notify_all();
    }
}

void Panel::runTimers(Clock::time_point now) {
    if (phase == Phase::Off || now < due)
        return;
    switch (phase) {
    case Phase::Booting:
        if (silent) {
            // Moves the deadline on; left in the past, it would make every poll return at once and
            // the loop spin.
            due = now + std::chrono::milliseconds(options.watchdogPeriodMs);
            return;
        }
        writeLocked(powerUpFrame(options.identity));
        ++powerUpCount;
        // The power-up package awaits an acknowledge like a watchdog does, so its acknowledge
        // counts in answers() too.
        phase = Phase::Answering;
        due = now + std::chrono::milliseconds(options.answerTimeoutMs);
        changed.notify_all();
        return;
    case Phase::Idle:
        if (silent) {
            due = now + std::chrono::milliseconds(options.watchdogPeriodMs);
            return;
        }
        // Sends all queued words in order before one watchdog, so a press and its release can
        // leave in the same turn.
        while (!pendingKeys.empty()) {
            const uint16_t word = pendingKeys.front();
            pendingKeys.pop_front();
            writeLocked(keyboardFrame(word));
            // heldWord is 0 when no hold is pending, hence the test that a release is not taken
            // for the held key.
            if (word != 0 && word == heldWord && holdAnswers > 0)
                holdArmed = true;
        }
        writeLocked(watchdogFrame());
        ++watchdogCount;
        phase = Phase::Answering;
        due = now + std::chrono::milliseconds(options.answerTimeoutMs);
        return;
    case Phase::Answering:
        // No acknowledge in time: the panel sends its next watchdog package at once.
        phase = Phase::Idle;
        // The next poll gets a timeout of 0, and the Idle case sends on the following turn.
        due = now;
        return;
    case Phase::Off:
        return;
    }
}

void Panel::handleHostBytes(const uint8_t* bytes, size_t n) {
    if (!isPowered)
        return;
    partial.insert(partial.end(), bytes, bytes + n);
    while (!partial.empty()) {
        // Finds the next frame by dropping one byte at a time, each counted as bad: 00 E7 04 00 05
        // costs one, then yields an acknowledge. The minimum of 4 lets handleHostFrame read bytes
        // 2 and 3 unchecked.
        if (partial[0] != kStart || (partial.size() >= 2 && partial[1] < 4)) {
            ++badFrames;
            partial.erase(partial.begin());
            continue;
        }
        // The frame is incomplete; its bytes stay in partial until more arrive.
        if (partial.size() < 2 || partial.size() < partial[1])
            return;
        const std::vector<uint8_t> f(partial.begin(), partial.begin() + partial[1]);
        partial.erase(partial.begin(), partial.begin() + partial[1]);
        handleHostFrame(f);
    }
}

void Panel::handleHostFrame(const std::vector<uint8_t>& f) {
    // Recorded before any check, so rejected frames can be inspected as well.
    received.push_back(f);
    changed.notify_all();
    if (f[2] != 0) {
        ++badFrames;
        return;
    }
    switch (f[3]) {
    case kTypeLed:
        if (f.size() != 7 || f[4] >= kLeds) {
            ++badFrames;
            return;
        }
        ledState[f[4]] = f[5];
        ledBlink[f[4]] = f[6];
        ledSet[f[4]] = true;
        return;
    case kTypeDisplay:
        if (f.size() < 5) {
            ++badFrames;
            return;
        }
        if (f[4] == kSubBand) {
            const size_t count = f.size() >= kBandHeader ? f[7] : 0;
            const int first = f.size() >= kBandHeader ? f[5] : 0;
            const int band = f.size() >= kBandHeader ? f[6] : 0;
            // Two columns share a byte, rounded up: 5 columns need 3 bytes, a frame of 11. The
            // band and column limits keep the writes below inside pixels.
            if (f.size() < kBandHeader || f.size() != kBandHeader + (count + 1) / 2 ||
                band >= kBands || first + static_cast<int>(count) > kWidth) {
                ++badFrames;
                return;
            }
            for (size_t i = 0; i < count; ++i) {
                const int column = first + static_cast<int>(i);
                const uint8_t byte = f[kBandHeader + i / 2];
                // The low half of a byte is the left column, and bit 0 is the top row of the band.
                // 0x21 therefore lights the first row in one column and the second row in the
                // next.
                const uint8_t quartet = i % 2 == 0 ? (byte & 0x0F) : (byte >> 4);
                for (int r = 0; r < 4; ++r) {
                    uint8_t& cell =
                        pixels[static_cast<size_t>((band * 4 + r) * kRowBytes + column / 8)];
                    const uint8_t bit = static_cast<uint8_t>(0x80U >> (column % 8));
                    // Clears as well as sets, so a band replaces what was there.
                    cell = (quartet & (1U << r)) ? (cell | bit) : (cell & ~bit);
                }
            }
        } else if (f[4] == kSubClear && f.size() == 5) {
            pixels.fill(0);
        } else if (f[4] == kSubContrast && f.size() == 6) {
            contrastLevel = f[5];
        } else if (f[4] == kSubPowerUpResponse && f.size() == 8) {
            lastPowerUpResponse = f;
        } else {
            ++badFrames;
        }
        return;
    case kTypeAck:
        if (f.size() != 4) {
            ++badFrames;
            return;
        }
        // An acknowledge that nothing is waiting for is ignored and not counted.
        if (phase == Phase::Answering) {
            ++answerCount;
            phase = Phase::Idle;
            // The period runs from the acknowledge, not from the watchdog before it.
            due = Clock::now() + std::chrono::milliseconds(options.watchdogPeriodMs);
            if (holdArmed && --holdAnswers == 0) {
                holdArmed = false;
                heldWord = 0;
                pendingKeys.push_back(0);
            }
            changed.notify_all();
        }
        return;
    case kTypeFlash:
        return; // recorded only
    default:
        ++badFrames;
        return;
    }
}

int Panel::pollTimeoutMs(Clock::time_point now) const {
    if (phase == Phase::Off)
        return -1;
    if (due <= now)
        return 0;
    // The cast rounds down, so one is added: 2.7 ms left gives 3. Without it the loop would wake
    // early and spin through the last fraction.
    return static_cast<int>(
               std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()) +
           1;
}

void Panel::serveLoop() {
    {
        std::lock_guard<std::mutex> guard(lock);
        // The watch reports later changes alone, so the present state is read once at the start.
        checkPower();
    }
    for (;;) {
        int timeout;
        {
            std::lock_guard<std::mutex> guard(lock);
            // The lock is dropped before the poll, or callers would be blocked for as long as the
            // thread sleeps.
            timeout = pollTimeoutMs(Clock::now());
        }
        pollfd fds[3] = {{master, POLLIN, 0}, {wake[0], POLLIN, 0}, {inotifyFd, POLLIN, 0}};
        const int ready = poll(fds, 3, timeout);
        // An interrupted poll skips the descriptors, but the power check and timers below still
        // run.
        if (ready < 0 && errno != EINTR)
            return;
        std::lock_guard<std::mutex> guard(lock);
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            char c[16];
            const ssize_t n = read(wake[0], c, sizeof c);
            for (ssize_t i = 0; i < n; ++i)
                if (c[i] == kWakeQuit)
                    return;
        }
        if (ready > 0 && (fds[2].revents & POLLIN)) {
            char events[4096];
            // The events are thrown away, since checkPower reads the file itself; left unread,
            // they would end every poll at once.
            while (read(inotifyFd, events, sizeof events) > 0) {
            }
        }
        // Comes before the host bytes, because handleHostBytes discards what arrives while the
        // panel counts as off.
        checkPower();
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            uint8_t buf[512];
            ssize_t n;
            while ((n = read(master, buf, sizeof buf)) > 0)
                handleHostBytes(buf, static_cast<size_t>(n));
        }
        // Comes last, so an acknowledge just read is taken before its timeout is judged.
        runTimers(Clock::now());
    }
}

} // namespace sim::panel
