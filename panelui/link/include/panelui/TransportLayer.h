#pragma once

#include <cstdint>

// The frame layer of the panel line. A panel frame, both directions, without checksum:
//   byte 0 start 0xE7, byte 1 total length (4..255, header included), byte 2 address (0),
//   byte 3 package type, then length - 4 payload bytes.
// Every protocol byte is handled as unsigned char.
//
// One static instance (Instance()). All parsing, handling and writing runs on the panel thread
// inside the link control's read callback, under its link mutex; startLcp, destruct and the
// link watchdog's reSendAck run on the caller's thread under the same mutex. No lock of its own.
//
// The descriptor is owned by the frame layer from openCommunication until it is closed by
// destruct() or handed over with releaseDescriptor() (the link control's dispatcher then closes
// it). A descriptor number is never closed once it was handed over: the kernel reuses numbers.
class TransportLayer {
public:
    static constexpr unsigned char kStartByte = 0xE7;
    static constexpr unsigned kBufferSize = 256;
    // A failed read is repeated at most this many times in a row before the reading returns to
    // poll (the link mutex is held while reading).
    static constexpr int kMaxFailedReads = 3;

    enum State {
        NotStarted = -3,
        PowerCycled = -2,
        StartWithoutReset = -1,
        Idle = 0,
        WaitLength = 1,
        WaitAddress = 2,
        WaitType = 3,
        Payload = 4,
        Complete = 6,
        Handling = 7,
    };

    static TransportLayer& Instance();

    int openCommunication(const char* path, int flags);
    int closeCommunication(int fd);
    // Closes the descriptor when the frame layer still owns it; state -3.
    void destruct();
    // Hands the descriptor over to a new owner (who closes it); the frame layer forgets it.
    int releaseDescriptor();
    int descriptor() const { return fd; }

    bool sendLCPProtocolPackage(const unsigned char* data, int n);
    void reSendAck();
    int parseReadMsg(unsigned char b);
    int readLcpData();
    void LcpDataReady();
    int handleMsgFrame();
    int getMsgState() const { return state; }
    int startLcp();
    void initMessage();
    unsigned char* getInputBuffer();
    const unsigned char* frame() const { return frameBuffer; }
    void flush();
    void flushCommunication(int queue);
    void resetLcp();
    bool exist() const { return true; }

private:
    TransportLayer();
    ~TransportLayer();
    TransportLayer(const TransportLayer&) = delete;
    TransportLayer& operator=(const TransportLayer&) = delete;

    int fd = -1;
    int state = NotStarted;
    unsigned received = 0;
    unsigned toRead = 0;
    unsigned char inputBuffer[kBufferSize] = {};
    unsigned char frameBuffer[kBufferSize] = {};
    bool keyboardFrame = false;
};
