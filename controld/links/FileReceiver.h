#pragma once

#include "basis/ByteBuf.h"
#include "basis/Checksum.h"
#include "basis/RequestOrigin.h"
#include "basis/Signaller.h"
#include "basis/Task.h"
#include "basis/Timer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The receiver of uploads from the service tool. Pieces arrive in USER_ZEZ_FILE, each one is
// written at its place in the upload's file and answered with ZEZ_USER_FILE_ACK carrying the
// running CRC of the data so far; a piece that does not continue the upload in progress, or
// that runs past the upload's announced length, is refused, the upload dropped and its partial
// file removed; an upload whose next piece does not come within 50 s is forgotten. A complete file
// is handed to the software-update service on /tmp/swus; the course of the hand-over goes out in
// ZEZ_USER_FLASH_PROGRESS. When no socket can be made for the hand-over, the device is rebooted
// after a delay.
//
// An upload belongs to the connection that sent its first piece (RequestPeer). While it runs, a
// piece from any other connection (a first piece included) is refused to that connection with
// a text and leaves the upload alone, and so is its USER_ZEZ_FILE_STOP; the upload ends, and
// its file goes, when its connection closes (looked at every second and at every piece).
//
// Uploads are written only directly inside /tmp: the name must be "/tmp/<file>" with a plain
// file name (no '/', not "." or "..", no control character, not beginning with the prefix of
// the temporary files below), and a symbolic link or anything but a plain file at that name
// is refused. The pieces go to a new temporary file beside the target, created exclusively
// (".zelupload-" and a random suffix), which is flushed and
// renamed over the target only once the last piece is in: whatever ends an upload, the target
// is either the file from before or the whole new one, and a link planted at the target is
// replaced, never written through. The last piece is acknowledged without complaint only once
// the folder is synced too, so that a power loss after it keeps the new file. An upload that does
// not complete leaves no file behind, whatever ends it: a refused or malformed piece,
// USER_ZEZ_FILE_STOP, the piece time-out, a new upload taking over, its connection's close, or the
// receiver's end; temporary files of a run that was killed are removed by removeLeftoverUploads()
// at the program's start. A malformed piece (not a buffer, shorter than its header, a name without
// NUL, a negative size, position or length, fewer data bytes than it announces) is refused with an
// acknowledgement whose text says what was wrong, and the upload ends. A first piece whose
// total size does not fit the free space of the transfer directory's file system, less a
// margin that keeps the logs writable, is refused before anything is written.
//
// An uploaded update is handed on with only the transport CRC checked along the way: the
// receiver vouches for nothing about where the file came from, so checking its authenticity is
// the update service's job.
//
// All handlers run on the receiver's own task; only that task touches the members.
class FileReceiver : public Task,
                     public Signaller,
                     public std::enable_shared_from_this<FileReceiver> {
public:
    enum UploadKind : int { Data = 0, Linux = 1, RaucBundle = 2 };
    enum TransferPhase : int { Idle = 0, HandOverEnded = 96, HandOverBegun = 128 };

    static constexpr int NameFieldSize = 256;
    static constexpr int HeaderSize = 12 + NameFieldSize;

    // Timers of the process pool, unless a pool is given (tests tick one by hand).
    explicit FileReceiver(TimerPool* pool = nullptr);
    ~FileReceiver() override;

    void init(std::shared_ptr<Signaller> server);
    // Ends the task, then lets go of the timers' bindings, which hold the receiver.
    void quit() override;

    // One USER_ZEZ_FILE value as it arrives: a piece when it is a buffer, refused otherwise.
    void onUserFileValue(const Var& value);
    void onUserFile(ByteBuf piece);
    void onUserFileStop();
    void onTimeout();
    void onRebootTimeout();
    // Ends the upload when its connection has gone.
    void onOwnerCheck();

    // Removes the temporary files of uploads that a killed run left in the transfer
    // directory. Called once at the program's start, before any upload.
    static void removeLeftoverUploads();
    // The prefix of those temporary files' names.
    static constexpr const char* TemporaryPrefix = ".zelupload-";

    void clear();
    // Removes the temporary file of an upload that was refused or failed before it was
    // complete.
    void dropPartialFile();
    // Whether an upload is in progress (its temporary file exists).
    bool uploading() const { return !partialFile.empty(); }
    // Answers a refused piece with text, then drops the upload and its partial file.
    void refuse(const std::string& text);
    std::string savePiece(const std::vector<char>& data);
    void sendAck(const std::string& text);
    void sendProgress(int percent, bool withPhase);
    void complete();

    // What ends the process when the update service answers "2" or "3": by default output is
    // flushed and the process leaves through _exit(0), running no static destructors while
    // other threads still run. Tests put their own in.
    void setExit(std::function<void(int)> exitFn) { exitProcess = std::move(exitFn); }
    // The longest wait for the update service's ready byte.
    void setReadyWait(std::chrono::milliseconds wait) { readyWait = wait; }
    // The free bytes of the file system that holds a directory (a platform path), -1 when
    // unknown; by default statvfs. Tests put their own in.
    void setFreeSpace(std::function<int64_t(const std::string&)> probe) {
        freeSpace = std::move(probe);
    }
    // The room an upload must leave free on its file system.
    static constexpr int64_t SpaceMargin = 8 * 1024 * 1024;

    // Read-only views for the owner and tests.
    const std::string& fileName() const { return name; }
    int32_t totalSize() const { return total; }
    int32_t position() const { return pos; }
    UploadKind uploadKind() const { return kind; }
    TransferPhase phase() const { return transferPhase; }
    uint32_t lastCrc() const { return crcValue; }

private:
    // One piece as read from its USER_ZEZ_FILE buffer.
    struct Piece {
        int32_t total = 0;
        int32_t position = 0;
        std::string name;
        std::vector<char> data;
        bool wellFormed = false; // every field read and within its bounds
    };
    // Reads a piece: the text that refuses it when it is malformed, none otherwise. The fields
    // read before the fault stay in piece.
    static std::optional<std::string> parse(const ByteBuf& buf, Piece& piece);
    // Whether a well-formed piece may be written: the text that refuses it, or none. foreign
    // when it comes from another connection than the upload in progress.
    std::optional<std::string> check(const Piece& piece, bool foreign) const;
    // Takes piece, at position 0, as the start of a new upload of connection from.
    void begin(const Piece& piece, const RequestPeer& from);
    // Writes a piece that passed the check and answers it; then completes the upload or
    // waits for its next piece.
    void take(const Piece& piece, const RequestPeer& from);
    // Answers a piece of a connection other than the upload's owner; the upload is untouched.
    void refuseForeign(const std::string& pieceName, const std::string& text);
    void sendAckOf(int32_t ackTotal, int32_t ackPos, const std::string& ackName,
                   const std::string& text, uint32_t ackCrc);

    Timer pieceTimer;
    Timer rebootTimer;
    Timer ownerTimer;
    checksum crc;
    uint32_t crcValue = 0;
    std::string name;
    UploadKind kind = Data;
    int32_t total = 0;
    int32_t pos = 0;
    // The platform path of the upload's temporary file and its descriptor, until the upload
    // is complete; "" and -1 when none. The target's platform path.
    std::string partialFile;
    int partialFd = -1;
    std::string targetPath;
    RequestPeer owner; // the connection whose upload is in progress
    TransferPhase transferPhase = Idle;
    std::function<void(int)> exitProcess;
    std::chrono::milliseconds readyWait{30000};
    std::function<int64_t(const std::string&)> freeSpace;
};

// The ratio of the decimal numbers at the start of a and b (0 where there is none).
double calcAsciiRatio(std::string& a, std::string& b);
// A percentage from a progress line: "n/m" as 100 n / m, else the number before "%"; -1 when
// the line has neither.
int extractFlashCpPercent(const std::string& line);
