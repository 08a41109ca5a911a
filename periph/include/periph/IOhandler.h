#pragma once

#include "periph/Sensor.h"
#include "periph/SensorGroup.h"

#include <atomic>
#include <ctime>
#include <ostream>
#include <pthread.h>
#include <semaphore.h>
#include <stdexcept>
#include <string>

struct fd_dispatcher;

namespace Periph {

// Set-up failures of a converter node: "Could not open ADC" from the constructor, "ADC not
// opened" from a register access before the node is open.
class ADCexception : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Requests of the ADS1256 driver (type 0x6A). Write requests pass the byte (or the 4-byte
// zero of pause and resume) that the argument points to; read requests fetch one byte.
namespace AdcRequest {
inline constexpr unsigned long SET_SPI_MODE = 0x40016A01;
inline constexpr unsigned long ADD_INPUT = 0x40016A0B;
inline constexpr unsigned long SET_DATA_RATE = 0x40016A0F;
inline constexpr unsigned long SET_GPIO = 0x40016A10;
inline constexpr unsigned long PAUSE = 0x40046A0D;
inline constexpr unsigned long RESUME = 0x40046A0E;
inline constexpr unsigned long GET_GPIO = 0x80016A11;
inline constexpr unsigned long GET_PGA = 0x80016A13;
inline constexpr unsigned long GET_SDCS = 0x80016A14;
inline constexpr unsigned long GET_CLKOUT = 0x80016A16;
inline constexpr unsigned long GET_AUTOCALIB = 0x80016A19;
inline constexpr unsigned long GET_BUFFER = 0x80016A1A;
inline constexpr unsigned long GET_DATA_ORDER = 0x80016A1C;
inline constexpr unsigned long GET_DATA_RATE = 0x80016A1E;
} // namespace AdcRequest

// Tries of one request answered busy, the pause between them, and the number of requests in
// a row that may stay busy through all their tries before the process ends.
inline constexpr int ADC_IOCTL_TRIES = 20;
inline constexpr unsigned ADC_IOCTL_BUSY_PAUSE_US = 5000;
inline constexpr int ADC_IOCTL_MAX_FAILURES = 20;

// The user-space side of one ADS1256 converter node ("/dev/ads1256_0.48" or ".49", resolved
// through ZELSystemPath): a reader thread of its own opens the node, sets the SPI mode and
// applies every sample record to the node's sensor group.
//
// Threads: the reader thread applies samples under sampleMutex; addSensor, the register
// accessors and the dump run in the caller's thread. The sensors' values are read by other
// threads without the lock (see Sensor).
// Failure: a node that cannot be opened or configured makes the constructor throw; a driver
// error that cannot be retried ends the process with status -1 (see ioctl_ads1256).
class IOhandler {
public:
    // devicePath is not copied: the caller's text must live as long as the handler.
    explicit IOhandler(const char* devicePath);
    IOhandler(const IOhandler&) = delete;
    IOhandler& operator=(const IOhandler&) = delete;
    // Cancels and joins the reader thread, closes the node, destroys the group and so every
    // sensor registered with it.
    virtual ~IOhandler();

    // Registers the sensor for the channel (taken modulo 16) and asks the driver to convert
    // that input. Returns the multiplexer key, or -1 when the request failed (the sensor stays
    // registered). A key already present keeps its first sensor. The group takes ownership of
    // the sensor it stores.
    int addSensor(unsigned char channel, Periph::Sensor* sensor);

    // The board temperature in degrees Celsius from the hardware monitor, or 9999 when it
    // cannot be read. Touches no state of a handler.
    static float getBoardTemperatureC();

    // Seconds since the last sample was applied (monotonic clock); 0 when none has been
    // applied since the handler was made or the clock has not advanced.
    long getLastUpdate();

    void critEnter();
    void critExit();

    // Pause and resume conversions; a failed request ends the process.
    void doPause();
    void doResume();

    // Register access. Each throws ADCexception("ADC not opened") while the node is not open.
    // The getters return the byte read and end the process when the request fails; setIOregs
    // returns -1 on failure, setSampleRate ends the process.
    int setIOregs(unsigned char value, const char* tag);
    int setSampleRate(unsigned char rate);
    unsigned char getIOregs(const char* tag);
    unsigned char getPGA();
    unsigned char getSDCS();
    unsigned char getClkOut();
    unsigned char getAutoCalib();
    unsigned char getBuffer();
    unsigned char getDataOrder();
    unsigned char getSampleRate();

    // One driver request with the busy rule: up to ADC_IOCTL_TRIES tries, an EBUSY answer
    // retried after ADC_IOCTL_BUSY_PAUSE_US; any other error ends the process. A request that
    // stays busy through all its tries returns -1; when more than ADC_IOCTL_MAX_FAILURES
    // requests in a row did so, the process ends. Any accepted request restarts the count.
    // Called from the reader thread and from callers' threads (the count is atomic).
    int ioctl_ads1256(int fd, unsigned long request, void* arg);

    // Dispatcher callback of the reader thread: reads one record and applies it.
    static int IOcallback(int fd, fd_dispatcher* dispatcher, void* handler);

    friend std::ostream& operator<<(std::ostream& os, IOhandler& h);

private:
    static void* readerMain(void* self);
    void checkOpen() const;
    // A register read that ends the process when the request fails.
    unsigned char readRegister(unsigned long request, const char* failure);
    void applyRecord(const unsigned char* record);

    Periph::SensorGroup group;
    pthread_t thread{};
    pthread_mutex_t sampleMutex;
    fd_dispatcher* dispatcher = nullptr;
    std::atomic<int> ioctlFailures{0};
    int fd = -1;
    const char* devicePath;
    time_t lastSample = 0;
    sem_t* startSem = nullptr;
    // devicePath resolved through ZELSystemPath.
    std::string nodePath;
};

std::ostream& operator<<(std::ostream& os, IOhandler& h);

} // namespace Periph
