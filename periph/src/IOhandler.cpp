/*
 * Connects an ADC device node to the sensors registered for its inputs. The constructor starts a
 * reader thread that opens the node and then runs the dispatcher; for each record IOcallback reads
 * the bytes and applyRecord hands the sample to the group. The other methods run on the caller's
 * thread and reach the driver through ioctl_ads1256, which retries while the node is busy.
 * sampleMutex guards the group and lastSample, which both sides use.
 */
#include "periph/IOhandler.h"

#include "periph/AdcNode.h"
#include "periph/AdcRecord.h"

#include "basis/Log.h"
#include "basis/SysPath.h"
#include "toolbox/FdDispatcher.h"
#include "toolbox/Utils.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace Periph {

namespace {

constexpr const char* BOARD_TEMPERATURE_FILE = "/sys/class/hwmon/hwmon0/temp1_input";
constexpr std::size_t BOARD_TEMPERATURE_MAX_CHARS = 8;
constexpr const char* DUMP_BORDER = "+---------------------------------------------------------+";

// Ends the process with status -1 after a driver error that cannot be retried. _exit rather
// than exit: the reader threads still run and would race the static destructors.
[[noreturn]] void endProcess() {
    fflush(stdout);
    fflush(stderr);
    _exit(-1);
}

// The monotonic clock keeps the age of a sample right when the wall clock is set forward or back.
time_t monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// Locks the handler's sample mutex for one scope.
class SampleLock {
public:
    explicit SampleLock(pthread_mutex_t& m) : mutex(m) { pthread_mutex_lock(&mutex); }
    ~SampleLock() { pthread_mutex_unlock(&mutex); }
    // A copy would unlock the same mutex a second time in its destructor.
    SampleLock(const SampleLock&) = delete;
    SampleLock& operator=(const SampleLock&) = delete;

private:
    pthread_mutex_t& mutex;
};

} // namespace

IOhandler::IOhandler(const char* path)
    : devicePath(path), nodePath(ZELSystemPath(path != nullptr ? path : "")) {
    // The mutex, dispatcher, semaphore and lastSample must be ready before pthread_create, because
    // the new thread may use them at once.
    pthread_mutex_init(&sampleMutex, nullptr);
    dispatcher = construct_dispatcher();
    startSem = new sem_t;
    sem_init(startSem, 0, 0);
    lastSample = monotonicSeconds();

    bool started = pthread_create(&thread, nullptr, &IOhandler::readerMain, this) == 0;
    if (started) {
        // A signal can end sem_wait early. Without the retry the constructor would test fd before
        // the reader thread has stored it.
        while (sem_wait(startSem) == -1 && errno == EINTR) {
        }
    } else {
        perror("IOhandler reader thread");
    }
    if (!started || fd < 0) {
        // A reader thread that could not open the node ends by itself once it has reported;
        // it no longer touches this handler, which is about to go away.
        if (started)
            pthread_join(thread, nullptr);
        // The destructor does not run for an object whose constructor throws, so everything set up
        // above is released here.
        destruct_dispatcher(dispatcher);
        sem_destroy(startSem);
        delete startSem;
        pthread_mutex_destroy(&sampleMutex);
        throw ADCexception("Could not open ADC");
    }
}

IOhandler::~IOhandler() {
    // The thread must be gone before the descriptor, the dispatcher and the mutex it uses are
    // released. A cancel that arrives while IOcallback applies a record waits until that record is
    // done.
    pthread_cancel(thread);
    pthread_join(thread, nullptr);
    if (fd >= 0)
        ::close(fd);
    destruct_dispatcher(dispatcher);
    sem_destroy(startSem);
    delete startSem;
    pthread_mutex_destroy(&sampleMutex);
}

// Reader thread: opens and configures the node, reports the outcome through startSem, then
// runs the dispatcher for the life of the handler (it is cancelled by the destructor).
void* IOhandler::readerMain(void* self) {
    auto* h = static_cast<IOhandler*>(self);
    int nodeFd = ::open(h->nodePath.c_str(), O_RDWR | O_CLOEXEC);
    int result = nodeFd;
    // Only a negative descriptor is a failure: 0 is valid in a process whose standard input
    // is closed.
    if (nodeFd < 0) {
        perror("Failed to open SPI bus");
        result = -1;
    } else {
        unsigned char spiMode = 1;
        // A -1 here means the node stayed busy through all tries; any other error ends the process
        // inside ioctl_ads1256.
        if (h->ioctl_ads1256(nodeFd, AdcRequest::SET_SPI_MODE, &spiMode) == -1) {
            perror("Failed to set SPI mode");
            ::close(nodeFd);
            result = -1;
        }
    }
    if (result < 0)
        fprintf(stderr, "Could not open ADC!\n");

    // Stored before the post, because the constructor tests fd as soon as it wakes. The dispatcher
    // pointer is copied first too, so that nothing below reads a member through h.
    h->fd = result;
    fd_dispatcher* d = h->dispatcher;
    sem_post(h->startSem);
    if (result < 0)
        return nullptr; // the constructor joins this thread and throws

    registerDispatch(d, result, &IOhandler::IOcallback, h);
    doDispatch(d);
}

int IOhandler::IOcallback(int fd, fd_dispatcher*, void* handler) {
    auto* h = static_cast<IOhandler*>(handler);
    unsigned char record[ADC_RECORD_SIZE];
    // Read while cancellation is still enabled, so the destructor can stop a thread that is
    // waiting for the rest of a record.
    readAdcRecord(fd, record);
    // No cancellation while the sample lock is held and a sensor is half updated.
    int oldState = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
    h->applyRecord(record);
    pthread_setcancelstate(oldState, nullptr);
    return 0;
}

// Bytes 18 7F FF FF become key 0x18 and count 8388607, which the group scales to about 5000 mV.
// lastSample also moves on for a key without a sensor or a value outside its window, so it tells
// that the node delivers, not that a reading is valid.
void IOhandler::applyRecord(const unsigned char* record) {
    AdcSampleRecord sample = parseAdcRecord(record);
    SampleLock lock(sampleMutex);
    group.setValue(sample.key, sample.value);
    lastSample = monotonicSeconds();
}

// Returns the key, for example 24 (0x18) for channel 1, or -1 if the node stayed busy. The sensor
// is registered before the input is switched on, so its first record already finds it. A sensor
// the group has stored is deleted by the group, even after a -1.
int IOhandler::addSensor(unsigned char channel, Periph::Sensor* sensor) {
    unsigned char key = adcMultiplexerKey(channel);
    {
        // The reader thread may be applying samples of inputs registered earlier.
        SampleLock lock(sampleMutex);
        group.addSensor(key, sensor);
    }
    unsigned char arg = key;
    // Called without the lock, since a busy node makes this sleep between tries and the reader
    // thread would have to wait.
    if (ioctl_ads1256(fd, AdcRequest::ADD_INPUT, &arg) == -1) {
        perror("ioctl_ads1256 multiplex failed");
        return -1;
    }
    return key;
}

// The file holds thousandths of a degree: the text 45500 gives 45.5. INVALID_VALUE stands for a
// file that cannot be opened, is empty or holds no usable number.
float IOhandler::getBoardTemperatureC() {
    std::string path = ZELSystemPath(BOARD_TEMPERATURE_FILE);
    int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0)
        return INVALID_VALUE;
    char text[BOARD_TEMPERATURE_MAX_CHARS + 1] = {};
    ssize_t n = ::read(f, text, BOARD_TEMPERATURE_MAX_CHARS);
    ::close(f);
    if (n <= 0)
        return INVALID_VALUE;
    text[n] = '\0';
    char* end = nullptr;
    // strtof sets errno on a range error but does not clear it, so an old ERANGE would otherwise
    // reject a good value.
    errno = 0;
    float milliC = strtof(text, &end);
    // strtof also accepts words such as inf and nan, which the isfinite test turns away.
    if (end == text || errno == ERANGE || !std::isfinite(milliC))
        return INVALID_VALUE;
    return milliC / 1000.0f;
}

// Age of the last record in whole seconds: stored at 100 and asked at 107 gives 7. Before the
// first record it counts from construction.
long IOhandler::getLastUpdate() {
    SampleLock lock(sampleMutex);
    time_t now = monotonicSeconds();
    if (lastSample >= now)
        return 0;
    return static_cast<long>(now - lastSample);
}

// Keeps new samples out until critExit. The mutex is not recursive, so the same thread must not
// call addSensor, getLastUpdate, doPause, doResume or the stream operator in between.
void IOhandler::critEnter() {
    pthread_mutex_lock(&sampleMutex);
}

void IOhandler::critExit() {
    pthread_mutex_unlock(&sampleMutex);
}

void IOhandler::doPause() {
    int r;
    {
        SampleLock lock(sampleMutex);
        int zero = 0;
        // Holding the lock means no sample is being applied while the request is made. It is
        // released before the failure is handled.
        r = ioctl_ads1256(fd, AdcRequest::PAUSE, &zero);
    }
    if (r == -1) {
        perror("ADS1256 pause failed");
        ZELLogMsg(LogToBoth, "ADS1256 pause failed");
        endProcess();
    }
}

void IOhandler::doResume() {
    int r;
    {
        SampleLock lock(sampleMutex);
        int zero = 0;
        r = ioctl_ads1256(fd, AdcRequest::RESUME, &zero);
    }
    if (r == -1) {
        perror("ADS1256 resume failed");
        ZELLogMsg(LogToBoth, "ADS1256 resume failed");
        endProcess();
    }
}

void IOhandler::checkOpen() const {
    if (fd < 0)
        throw ADCexception("ADC not opened");
}

// Unlike setSampleRate, a node that stays busy is reported to the caller as -1 and the process
// goes on.
int IOhandler::setIOregs(unsigned char value, const char* tag) {
    checkOpen();
    int r = ioctl_ads1256(fd, AdcRequest::SET_GPIO, &value);
    if (r == -1)
        fprintf(stderr, "IOCTL to ADS1256 failed from %s\n", tag != nullptr ? tag : "");
    return r;
}

int IOhandler::setSampleRate(unsigned char rate) {
    checkOpen();
    int r = ioctl_ads1256(fd, AdcRequest::SET_DATA_RATE, &rate);
    if (r == -1) {
        perror("setSampleRate failed");
        ZELLogMsg(LogToBoth, "setSampleRate failed");
        endProcess();
    }
    return r;
}

unsigned char IOhandler::getIOregs(const char* tag) {
    checkOpen();
    unsigned char value = 0;
    if (ioctl_ads1256(fd, AdcRequest::GET_GPIO, &value) == -1) {
        perror("ads1256 failed");
        ZELLogMsg(LogToBoth, "IOhandler::getIOregs failed IOCTL from %s",
                  tag != nullptr ? tag : "");
        endProcess();
    }
    return value;
}

// Shared by the getters of single-byte settings. A failed request ends the process, so a returned
// 0 was read from the driver and is not an error mark.
unsigned char IOhandler::readRegister(unsigned long request, const char* failure) {
    checkOpen();
    unsigned char value = 0;
    if (ioctl_ads1256(fd, request, &value) == -1) {
        perror(failure);
        ZELLogMsg(LogToBoth, "%s", failure);
        endProcess();
    }
    return value;
}

unsigned char IOhandler::getPGA() {
    return readRegister(AdcRequest::GET_PGA, "getPGA failed");
}

unsigned char IOhandler::getSDCS() {
    return readRegister(AdcRequest::GET_SDCS, "getSDCS failed");
}

unsigned char IOhandler::getClkOut() {
    return readRegister(AdcRequest::GET_CLKOUT, "getClkOut failed");
}

unsigned char IOhandler::getAutoCalib() {
    return readRegister(AdcRequest::GET_AUTOCALIB, "getAutoCalib failed");
}

unsigned char IOhandler::getBuffer() {
    return readRegister(AdcRequest::GET_BUFFER, "getBuffer failed");
}

unsigned char IOhandler::getDataOrder() {
    return readRegister(AdcRequest::GET_DATA_ORDER, "getDataOrder failed");
}

unsigned char IOhandler::getSampleRate() {
    return readRegister(AdcRequest::GET_DATA_RATE, "getSampleRate failed");
}

// Only EBUSY is retried; any other error ends the process. A call whose tries all find the node
// busy returns -1 and adds one to ioctlFailures, which a success sets back to 0. Callers on
// several threads share that count.
int IOhandler::ioctl_ads1256(int nodeFd, unsigned long request, void* arg) {
    for (int attempt = 0; attempt < ADC_IOCTL_TRIES; ++attempt) {
        int r = adcNodeIoctl(nodeFd, nodePath, request, arg);
        if (r >= 0) {
            ioctlFailures.store(0);
            return r;
        }
        if (errno != EBUSY) {
            perror("IOhandler::ioctl_ads1256 failed");
            ZELLogMsg(LogToBoth, "IOhandler::ioctl_ads1256 failed - EXITING");
            endProcess();
        }
        // Printing and sleeping may change errno. Restoring it lets the caller's perror still
        // report the busy node after the last try.
        int busyErrno = errno;
        fputs("EBUSY in IOhandler::ioctl_ads1256\n", stderr);
        ZELusleep(ADC_IOCTL_BUSY_PAUSE_US);
        errno = busyErrno;
    }
    // fetch_add returns the old count, so the + 1 gives the length of the current run. The process
    // ends once the run exceeds the limit, not when it reaches it.
    if (ioctlFailures.fetch_add(1) + 1 > ADC_IOCTL_MAX_FAILURES) {
        ZELLogMsg(LogToBoth, "IOhandler::ioctl_ads1256 failed too many times in a row - EXITING");
        endProcess();
    }
    return -1;
}

std::ostream& operator<<(std::ostream& os, IOhandler& h) {
    {
        // Covers only the group. The register reads below may sleep on a busy node and would hold
        // up the reader thread.
        SampleLock lock(h.sampleMutex);
        os << h.group;
    }
    os << DUMP_BORDER << '\n';
    // The cast prints a number; an unsigned char would come out as a character.
    os << "| GPIO Settings: " << int(h.getIOregs("HMM")) << '\n';
    os << "| Data Rate:     " << int(h.getSampleRate()) << '\n';
    os << "| PGA:           " << int(h.getPGA()) << '\n';
    os << "| SDCS:          " << int(h.getSDCS()) << '\n';
    os << "| ClkOut:        " << int(h.getClkOut()) << '\n';
    os << "| Data Order:    " << int(h.getDataOrder()) << '\n';
    os << "| Buffer:        " << int(h.getBuffer()) << '\n';
    os << "| AutoCalib:     " << int(h.getAutoCalib()) << '\n';
    os << DUMP_BORDER << '\n';
    return os;
}

} // namespace Periph
