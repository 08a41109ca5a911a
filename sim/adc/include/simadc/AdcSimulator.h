#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Simulated ADS1256 converter node for the board's ADC input handler.
//
// Imitates: the driver's device node as a FIFO at the given path (for example
// "$ZEL_SYSROOT/dev/ads1256_0.48"), filled with the driver's 4-byte sample records (key of the
// converted input, 24-bit two's-complement count, most significant byte first) for the
// millivolt value chosen per channel; and the driver's answers to its configuration requests,
// which the product's device layer takes from "<node>.ioctl-answers" and records in
// "<node>.ioctl-log" (see periph/AdcNode.h): accepted, busy, or failing with a chosen errno.
//
// Leaves out: conversion timing and data rate (records are written at once when a new value is
// chosen and then every period, all channels in one write), the driver's conversion list (records are written for every
// channel given a value, whether or not the handler asked for that input), gain, calibration
// and noise. Records that the reader does not take in time are dropped when the FIFO is full.
//
// Threads: one writer thread per simulator repeats the records; every method may be called
// from any thread.
class AdcSimulator {
public:
    // Creates the FIFO (replacing any other file there) and starts the writer thread.
    explicit AdcSimulator(std::string nodePath, unsigned periodMs = 20);
    AdcSimulator(const AdcSimulator&) = delete;
    AdcSimulator& operator=(const AdcSimulator&) = delete;
    // Stops the writer thread and closes the FIFO; the node and its files stay.
    ~AdcSimulator();

    const std::string& nodePath() const { return path; }

    // Counts for a voltage: mV * 8388607 / 5000, rounded, clamped to the 24-bit range.
    static int32_t countsForMillivolts(double mv);
    // Key of input AINn against AINCOM: n * 16 + 8 (n taken modulo 16).
    static uint8_t keyOfChannel(unsigned channel);

    // Chooses the value of a channel: a record now (unless the value is the one the channel
    // had), then one every period.
    void setMillivolts(unsigned channel, double mv);
    // The channel's records at positive (or negative) full scale: a saturated converter.
    void saturate(unsigned channel, bool positive = true);
    // No more records for the channel.
    void clearChannel(unsigned channel);
    // One raw record now; false when the FIFO is full.
    bool writeRecord(uint8_t key, int32_t counts);
    // Raw bytes now (a split or partial record); false when they could not all be written.
    bool writeBytes(const uint8_t* data, size_t len);

    // Driver answers for the handler's next requests. Rules queue up: answerBusy(2) and then
    // answerError(1, EIO) make the next two requests busy and the third fail.
    void answerBusy(unsigned count);
    void answerError(unsigned count, int errorNumber);
    void setReadAnswer(unsigned long request, uint8_t value);

    struct Request {
        unsigned long request;
        unsigned long value; // argument written, or byte answered
        std::string result;  // "ok", "busy" or "errno=N"
    };
    // The requests the handler made, in order.
    std::vector<Request> requests() const;
    // Keys of the inputs the handler asked the driver to convert (accepted requests).
    std::vector<uint8_t> addedInputs() const;

private:
    void writerMain();
    void appendRule(const std::string& rule, bool numbered, unsigned count);

    std::string path;
    unsigned periodMs;
    int fifoFd = -1;

    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::map<unsigned, int32_t> channelCounts;
    std::thread writer;
};
