/*
 * Takes an upload piece by piece, collects it in a temporary file that replaces the target after
 * the last piece, and hands the result to a local service over a Unix socket. A piece runs through
 * onUserFileValue, onUserFile, parse, check and take; take calls begin at position 0, then
 * savePiece, sendAck and, once pos reaches total, complete. Between pieces the state lives in
 * name, total, pos, crc, owner and the partial file. Acknowledgements are built from that state,
 * so they go out before dropPartialFile and clear reset it. Timers end an upload that stalls or
 * loses its connection, and start the delayed reboot. Two free functions at the end read a
 * percentage from a line of text.
 */
#include "FileReceiver.h"

#include "EventLogCommon.h"
#include "basis/FileSystem.h"
#include "basis/Log.h"
#include "basis/Signal.h"
#include "basis/SysPath.h"
#include "basis/Var.h"
#include "toolbox/Utils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char* const kUpdateService = "/tmp/swus";
const char* const kTransferDir = "/tmp/";

// Reads four bytes, lowest first, whatever the host's byte order: 30 75 00 00 (hex) gives 0x7530 =
// 30000. The top byte is widened to unsigned before its shift, because 0x80 or more shifted by 24
// does not fit an int. FF FF FF FF gives -1, which parse refuses in each of its three number
// fields.
int32_t getLE32(const unsigned char* p) {
    return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

void putLE32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The cast to unsigned char matters: where char is signed, the bytes of a UTF-8 name are negative
// and would all count as below 0x20.
bool hasControlCharacter(const std::string& name) {
    return std::any_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// A random name for an upload's temporary file, in the transfer directory.
std::string temporaryName() {
    static const char digits[] = "0123456789abcdef";
    unsigned char bytes[8] = {};
    // A short read counts as a failure too, so the name is never built from a partly filled
    // buffer.
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Unique enough with the exclusive creation behind it: a clash is only tried again.
        const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
        std::memcpy(bytes, &t, std::min(sizeof bytes, sizeof t));
    }
    std::string out = FileReceiver::TemporaryPrefix;
    // Each byte gives two hex digits, high half first (0xA7 becomes "a7"), so the suffix has 16
    // characters.
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// The platform path of an upload named name, or "" when name is not "/tmp/<plain file name>".
std::string transferPath(const std::string& name) {
    const std::size_t prefix = std::strlen(kTransferDir);
    // A name shorter than the prefix compares unequal here, so the substr below cannot start past
    // the end. "/tmp/a.bin" leaves "a.bin"; "/tmp/sub/a.bin" leaves a '/' in the rest and is
    // turned down.
    if (name.compare(0, prefix, kTransferDir) != 0)
        return "";
    const std::string base = name.substr(prefix);
    if (base.empty() || base == "." || base == ".." || base.find('/') != std::string::npos)
        return "";
    return ZELSystemPath(name);
}

// The trailing space is part of the request format: complete() puts the name straight after this
// word, as in "data /tmp/a.bin".
const char* kindWord(FileReceiver::UploadKind kind) {
    switch (kind) {
    case FileReceiver::Linux:
        return "linux ";
    case FileReceiver::RaucBundle:
        return "raucbundle ";
    default:
        return "data ";
    }
}

// The receiver's texts, each built in this one place.
namespace texts {

const char* const kCanceling = ", canceling download.";
const char* const kSpacedCanceling = " , canceling download.";

std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

std::string position(int32_t p) {
    return " from position " + std::to_string(p);
}

std::string unexpectedPiece(const std::string& pieceName, int32_t piecePos) {
    return "Received unexpected file " + quoted(pieceName) + position(piecePos) + kSpacedCanceling;
}

std::string wrongFragment(const std::string& expectedName, int32_t expectedPos,
                          const std::string& pieceName, int32_t piecePos) {
    return "Expected fragment of file " + quoted(expectedName) + position(expectedPos) +
           " , received file " + quoted(pieceName) + position(piecePos) + kSpacedCanceling;
}

std::string cannotOpen(const std::string& name) {
    return "ERROR opening " + quoted(name) + " file for writing" + kCanceling;
}

std::string cannotWrite(const std::string& name) {
    return "ERROR writing file " + quoted(name) + kCanceling;
}

std::string notABuffer(Var::Type type) {
    return "Received a piece of type " + Var::typeString(type) + " instead of a byte buffer" +
           kCanceling;
}

std::string shorterThanHeader(unsigned long size) {
    return "Received a piece of " + std::to_string(size) + " bytes, shorter than its " +
           std::to_string(FileReceiver::HeaderSize) + "-byte header" + kCanceling;
}

std::string nameWithoutEnd() {
    return "Received a piece whose file name does not end within its " +
           std::to_string(FileReceiver::NameFieldSize) + " bytes" + kCanceling;
}

std::string controlCharacter() {
    return std::string("Received a file name with a control character") + kCanceling;
}

std::string temporaryPrefix() {
    return std::string("Received a file name beginning with ") + FileReceiver::TemporaryPrefix +
           ", which is kept for uploads in progress" + kCanceling;
}

std::string negativeSize(const std::string& pieceName, int32_t size) {
    return "Received file " + quoted(pieceName) + " with the negative size " +
           std::to_string(size) + kSpacedCanceling;
}

std::string negativePosition(const std::string& pieceName, int32_t piecePos) {
    return "Received file " + quoted(pieceName) + " from the negative position " +
           std::to_string(piecePos) + kSpacedCanceling;
}

std::string negativeLength(const std::string& pieceName, int32_t piecePos, int32_t n) {
    return "Received file " + quoted(pieceName) + position(piecePos) +
           " with the negative length " + std::to_string(n) + kSpacedCanceling;
}

std::string shortData(const std::string& pieceName, int32_t piecePos, int32_t n,
                      unsigned long carried) {
    return "Received file " + quoted(pieceName) + position(piecePos) + " announcing " +
           std::to_string(n) + " bytes and carrying " + std::to_string(carried) + kSpacedCanceling;
}

std::string foreignUpload(const std::string& pieceName) {
    return "Received file " + quoted(pieceName) +
           " while the upload of another connection is in progress , refused.";
}

std::string pastLength(const std::string& pieceName, int32_t piecePos, int32_t n, int32_t total) {
    return "Fragment of file " + quoted(pieceName) + position(piecePos) + " with " +
           std::to_string(n) + " bytes runs past its length " + std::to_string(total) +
           kSpacedCanceling;
}

// The free bytes are given as measured, without the margin that check() takes off, so the text can
// name a file smaller than the free space it reports.
std::string noRoom(const std::string& pieceName, int32_t total, int64_t available) {
    return "ERROR no room for file " + quoted(pieceName) + " of " + std::to_string(total) +
           " bytes, " + std::to_string(std::max<int64_t>(0, available)) + " bytes free" +
           kCanceling;
}

} // namespace texts

// One read of up to 1000 bytes, waiting at most limit (forever when limit is negative).
// The number of bytes read, or -1 on error, end of file or time-out.
ssize_t readReply(int fd, unsigned char* buf, std::chrono::milliseconds limit) {
    // A negative limit skips the poll, and the read below then blocks until the peer answers or
    // closes.
    if (limit.count() >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            // The remaining time is worked out anew on each round, so interrupted polls do not
            // lengthen the wait. It is held at 0 or above because poll takes a negative time-out
            // as "wait forever".
            const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
            if (r > 0)
                break;
            if (r == 0 || errno != EINTR)
                return -1;
        }
    }
    ssize_t n;
    do
        n = ::read(fd, buf, 1000);
    while (n < 0 && errno == EINTR);
    return n;
}

int64_t freeBytes(const std::string& dir) {
    struct statvfs fs {};
    if (::statvfs(dir.c_str(), &fs) != 0)
        return -1;
    // f_bavail counts the blocks open to unprivileged processes, so a reserve kept for root is not
    // counted as free. Its unit is f_frsize, and both factors are widened so that the product does
    // not overflow 32 bits.
    return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
}

void flushAndExit(int status) {
    // _exit does not flush the stdio buffers, so all output streams are flushed first.
    std::fflush(nullptr);
    ::_exit(status);
}

} // namespace

FileReceiver::FileReceiver(TimerPool* pool)
    : pieceTimer("FileReceiverNxtPiece", pool ? pool : TimerPool::instance()),
      rebootTimer("FileReceiverReboot", pool ? pool : TimerPool::instance()),
      ownerTimer("FileReceiverOwner", pool ? pool : TimerPool::instance()),
      exitProcess(flushAndExit), freeSpace(freeBytes) {
    setName("FileReceiver");
    // Times are in milliseconds. The piece timer and the reboot timer fire once per start; the
    // owner timer repeats until onOwnerCheck stops it.
    pieceTimer.setTimeout(50000);
    pieceTimer.setRepeat(false);
    rebootTimer.setTimeout(5000);
    rebootTimer.setRepeat(false);
    ownerTimer.setTimeout(1000);
    ownerTimer.setRepeat(true);
    crc.init();
}

FileReceiver::~FileReceiver() {
    quit();
}

// The order matters: the task ends first, so no handler is using the partial file when it is
// dropped. The destructor calls this again, which does no harm, since dropPartialFile does nothing
// once the descriptor is -1 and the path is empty.
void FileReceiver::quit() {
    Task::quit();
    pieceTimer.unbindAll();
    rebootTimer.unbindAll();
    ownerTimer.unbindAll();
    // The task has ended: an upload still open will never complete.
    dropPartialFile();
}

void FileReceiver::init(std::shared_ptr<Signaller> server) {
    // Nothing is bound unless a shared_ptr already owns the receiver, so init cannot do its work
    // from a constructor or on a stack object. Without a server the timers are still bound.
    const std::shared_ptr<FileReceiver> self = weak_from_this().lock();
    if (!self)
        return;
    if (server) {
        ZEZ_KAR2204::bindQueued(*server, Signal::USER_ZEZ_FILE, self,
                                [this](const Var& v) { onUserFileValue(v); });
        ZEZ_KAR2204::bindQueued(*server, Signal::USER_ZEZ_FILE_STOP, self,
                                [this](const Var&) { onUserFileStop(); });
    }
    ZEZ_KAR2204::bindQueued(pieceTimer, Signal::TIMEOUT, self, [this](const Var&) { onTimeout(); });
    ZEZ_KAR2204::bindQueued(rebootTimer, Signal::TIMEOUT, self,
                            [this](const Var&) { onRebootTimeout(); });
    ZEZ_KAR2204::bindQueued(ownerTimer, Signal::TIMEOUT, self,
                            [this](const Var&) { onOwnerCheck(); });
}

void FileReceiver::removeLeftoverUploads() {
    const std::string dir = ZELSystemPath(kTransferDir);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return;
    const std::size_t prefix = std::strlen(TemporaryPrefix);
    int removed = 0;
    while (dirent* entry = ::readdir(d)) {
        if (std::strncmp(entry->d_name, TemporaryPrefix, prefix) != 0)
            continue;
        struct stat st {};
        // The entry itself is examined, not what a link points to, and only plain files go: a
        // folder or link that happens to carry the prefix stays. Working relative to the open
        // directory keeps the check and the removal in the same folder.
        if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(::dirfd(d), entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(d);
    // One line, however many runs were cut.
    if (removed > 0)
        ZELLogMsg(LogToBoth,
                  "FileReceiver: removed %d temporary files in %s left by uploads "
                  "that were cut",
                  removed, dir.c_str());
}

void FileReceiver::onOwnerCheck() {
    if (uploading() && owner.gone()) {
        dropPartialFile();
        clear();
    }
    // Also reached after an upload has ended in another way, so the timer runs on for at most one
    // more tick; take() starts it again for the next upload.
    if (!uploading())
        ownerTimer.stop();
}

void FileReceiver::refuseForeign(const std::string& pieceName, const std::string& text) {
    // Total, position and CRC go out as 0, so the refused connection learns nothing of the state
    // of the upload in progress.
    sendAckOf(0, 0, pieceName, text, 0);
}

void FileReceiver::onUserFileValue(const Var& value) {
    if (value.type != Var::ByteBufType) {
        const std::string text = texts::notABuffer(value.type);
        // The same ownership rule as in onUserFile, needed here because a value that is no buffer
        // never gets that far. No name could be read from it, so the answer carries an empty one.
        if (uploading() && !owner.gone() && !(RequestPeer::current() == owner)) {
            refuseForeign("", text);
            return;
        }
        pieceTimer.stop();
        rebootTimer.stop();
        refuse(text);
        return;
    }
    onUserFile(value.toByteBufType());
}

// The layout is total at byte 0, position at 4, data length at 8, the name field at 12 and the
// data at 268. A piece announcing 10000 data bytes therefore needs a buffer of at least 10268;
// bytes beyond the announced length are ignored. The length check at the top must come first, as
// everything after it reads inside the header.
std::optional<std::string> FileReceiver::parse(const ByteBuf& buf, Piece& piece) {
    const unsigned long size = buf.bytesWritten();
    const unsigned char* p = buf.data();
    if (size < static_cast<unsigned long>(HeaderSize))
        return texts::shorterThanHeader(size);
    const unsigned char* field = p + 12;
    const void* nul = std::memchr(field, 0, NameFieldSize);
    if (nul == nullptr)
        return texts::nameWithoutEnd();
    piece.name.assign(reinterpret_cast<const char*>(field),
                      static_cast<const unsigned char*>(nul) - field);
    piece.total = getLE32(p);
    piece.position = getLE32(p + 4);
    const int32_t n = getLE32(p + 8);
    // A name that would split the log lines that name it.
    if (hasControlCharacter(piece.name))
        return texts::controlCharacter();
    // The temporary files' names are the receiver's own: an upload by such a name would be
    // taken for a cut one and removed at the next start.
    const std::string base = piece.name.substr(piece.name.rfind('/') + 1);
    // For a name without '/', rfind gives npos and npos + 1 wraps to 0, so the whole name is
    // compared.
    if (base.compare(0, std::strlen(TemporaryPrefix), TemporaryPrefix) == 0)
        return texts::temporaryPrefix();
    if (piece.total < 0)
        return texts::negativeSize(piece.name, piece.total);
    if (piece.position < 0)
        return texts::negativePosition(piece.name, piece.position);
    if (n < 0)
        return texts::negativeLength(piece.name, piece.position, n);
    if (size - HeaderSize < static_cast<unsigned long>(n))
        return texts::shortData(piece.name, piece.position, n, size - HeaderSize);
    piece.data.assign(p + HeaderSize, p + HeaderSize + n);
    piece.wellFormed = true;
    return std::nullopt;
}

std::optional<std::string> FileReceiver::check(const Piece& piece, bool foreign) const {
    if (foreign)
        return texts::foreignUpload(piece.name);
    const auto n = static_cast<int32_t>(piece.data.size());
    // Position 0 always means a new upload and skips the continuation checks. Otherwise the piece
    // must start exactly at pos: after two pieces of 30000 bytes of a 70000-byte file only
    // position 60000 is taken, and a repeat of 30000 is refused.
    if (piece.position != 0) {
        if (total == 0)
            return texts::unexpectedPiece(piece.name, piece.position);
        if (piece.total != total || piece.name != name || piece.position != pos)
            return texts::wrongFragment(name, pos, piece.name, piece.position);
    }
    // The announced length bounds the file: a piece past it is refused, never written.
    if (static_cast<int64_t>(piece.position) + n > piece.total)
        return texts::pastLength(piece.name, piece.position, n, piece.total);
    // The whole file must fit at its first piece, with room left for the logs.
    if (piece.position == 0 && piece.total > 0) {
        // An unknown amount (-1) lets the upload through; a full disk then shows up as a write
        // error. With 10 MiB free and the 8 MiB margin, 2 MiB remain, so a 5 MiB file is refused
        // and one of exactly 2 MiB is taken.
        const int64_t available = freeSpace ? freeSpace(ZELSystemPath(kTransferDir)) : -1;
        if (available >= 0 && static_cast<int64_t>(piece.total) > available - SpaceMargin)
            return texts::noRoom(piece.name, piece.total, available);
    }
    return std::nullopt;
}

void FileReceiver::begin(const Piece& piece, const RequestPeer& from) {
    // A new upload takes over: the one in progress, if any, is dropped with its file.
    dropPartialFile();
    total = piece.total;
    name = piece.name;
    // Position 0 is also what makes savePiece create a new temporary file.
    pos = 0;
    crc.reset();
    owner = from;
    // The whole name is searched and the order decides: a name containing both words counts as
    // Linux.
    kind = name.find("linuximage") != std::string::npos ? Linux
           : name.find("raucb") != std::string::npos    ? RaucBundle
                                                        : Data;
}

void FileReceiver::onUserFile(ByteBuf buf) {
    // Any piece, whatever becomes of it, cancels a pending reboot.
    rebootTimer.stop();
    // An upload whose connection has gone is over.
    if (uploading() && owner.gone()) {
        dropPartialFile();
        clear();
    }
    // A piece of another connection is answered there and leaves the upload alone.
    const RequestPeer from = RequestPeer::current();
    // Worked out after a dead owner's upload was dropped, so a new connection is not turned away
    // on its account. A foreign piece leaves the piece timer running and so cannot prolong the
    // owner's 50 s.
    const bool foreign = uploading() && !(from == owner);
    if (!foreign)
        pieceTimer.stop();

    Piece piece;
    std::optional<std::string> refusal = parse(buf, piece);
    if (!refusal)
        refusal = check(piece, foreign);
    if (refusal) {
        if (foreign) {
            refuseForeign(piece.name, *refusal);
            return;
        }
        // A refused first piece is answered as the upload it announced.
        if (piece.wellFormed && piece.position == 0)
            begin(piece, from);
        refuse(*refusal);
        return;
    }
    take(piece, from);
}

void FileReceiver::take(const Piece& piece, const RequestPeer& from) {
    if (piece.position == 0)
        begin(piece, from);
    // Done before the write, because the acknowledgement carries crcValue even when the write
    // fails. begin() has reset the checksum at position 0, and check() lets pieces through only in
    // sequence, so the value covers the file from its start.
    crcValue = crc.calculateChecksum(piece.data.data(), static_cast<int>(piece.data.size()));
    const std::string text = savePiece(piece.data);
    // Sent before complete(), which may block for long on the update service and may clear the
    // name and position that the answer needs.
    sendAck(text);
    if (!text.empty()) {
        dropPartialFile();
        // An empty file also ends in the branch below: total 0 allows only position 0 without
        // data, so pos equals total at its first piece.
        clear();
    } else if (pos == total) {
        // Complete: the file now belongs to the hand-over, never removed as a partial one.
        partialFile.clear();
        complete();
    } else {
        // Started under no origin: a timer holds the origin it was started under, and this
        // piece's request would count as unanswered for as long as the timer waits.
        RequestOrigin::Scope none(nullptr);
        pieceTimer.start();
        // Started only when stopped, so that arriving pieces do not disturb its one-second rhythm.
        if (ownerTimer.nextTick() == Timer::Stopped)
            ownerTimer.start();
    }
}

void FileReceiver::refuse(const std::string& text) {
    sendAck(text);
    dropPartialFile();
    clear();
}

void FileReceiver::dropPartialFile() {
    if (partialFd >= 0) {
        ::close(partialFd);
        // Reset at once, so that a second call does not close a number that has since been given
        // to another file.
        partialFd = -1;
    }
    if (partialFile.empty())
        return;
    // A file that is already gone is the wanted result and is not logged.
    if (ZELFile::unlink(partialFile.c_str()) != 0 && errno != ENOENT)
        ZELLogMsg(LogToBoth, "FileReceiver: cannot remove the partial upload %s: %s",
                  partialFile.c_str(), std::strerror(errno));
    partialFile.clear();
}

void FileReceiver::onUserFileStop() {
    if (uploading() && !owner.gone() && !(RequestPeer::current() == owner))
        return; // not the stop of this upload's connection
    dropPartialFile();
    clear();
}

void FileReceiver::onTimeout() {
    // Nothing is sent to the tool here; a later piece of the same upload is refused as unexpected,
    // because total is 0 again.
    dropPartialFile();
    clear();
}

void FileReceiver::onRebootTimeout() {
    std::printf("REBOOTING FROM FILERECEIVER\n");
    std::fflush(stdout);
    // Written data is pushed to the disk before the reboot. The reboot can be called off only
    // earlier, by a piece that stops the timer before it fires.
    ZELFile::sync();
    ZELsleep(15);
    ZELsystem("reboot");
}

// Leaves the partial file alone: a caller with an upload still open calls dropPartialFile first,
// or uploading() would stay true without an owner. crcValue, kind and transferPhase also keep
// their last values.
void FileReceiver::clear() {
    name.clear();
    total = 0;
    pos = 0;
    crc.reset();
    owner = RequestPeer();
    targetPath.clear();
}

// Returns "" on success, else the text for the acknowledgement. On failure it may leave the
// temporary file behind; take() then removes it.
std::string FileReceiver::savePiece(const std::vector<char>& data) {
    const std::string cannotOpen = texts::cannotOpen(name);
    const std::string cannotWrite = texts::cannotWrite(name);
    if (pos == 0) {
        const std::string path = transferPath(name);
        if (path.empty())
            return cannotOpen;
        // Whatever is at the name is replaced at the end, never written through; a link or
        // anything but a plain file there is refused, as it always was.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return cannotOpen;
        const std::string dir = ZELSystemPath(kTransferDir);
        int fd = -1;
        std::string temporary;
        for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
            temporary = dir + temporaryName();
            fd = ZELFile::open(temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            // Only a name clash is worth another random name; other errors would recur, so the
            // loop ends at once.
            if (fd < 0 && errno != EEXIST)
                break;
        }
        if (fd < 0)
            return cannotOpen;
        // Recorded only after the exclusive creation succeeded, so dropPartialFile can remove only
        // a file made here. From this point uploading() is true.
        partialFile = temporary;
        partialFd = fd;
        targetPath = path;
    }
    if (partialFd < 0)
        return cannotOpen;
    std::size_t done = 0;
    while (done < data.size()) {
        // Written at an explicit offset, so a short write simply goes on: with pos 30000 and 12000
        // bytes written, the next call starts at 42000. A result of 0 counts as a failure below,
        // otherwise the loop could spin without progress.
        const ssize_t w = ZELFile::pwrite(partialFd, data.data() + done, data.size() - done,
                                          static_cast<off_t>(pos) + static_cast<off_t>(done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return cannotWrite;
        done += static_cast<std::size_t>(w);
    }
    pos += static_cast<int32_t>(done);
    if (pos != total)
        return "";
    // The last piece: the whole file, on the disk, takes the target's name in one step.
    const bool flushed = ZELFile::fsync(partialFd) == 0;
    // Closed even when the flush failed, so the descriptor is released either way, and checked
    // because close can report a late write error.
    const bool closed = ::close(partialFd) == 0;
    partialFd = -1;
    if (!flushed || !closed || ZELFile::rename(partialFile.c_str(), targetPath.c_str()) != 0)
        return cannotWrite;
    // The temporary name no longer exists after the rename. If syncing the folder fails below, the
    // error is reported but the new file stays at the target.
    partialFile.clear();
    // The new name on the disk too, so that a power loss now keeps the whole new file: only
    // then is the upload whole. Some file systems cannot sync a folder (EINVAL); their renames
    // need no sync.
    const int dir = ::open(ZELSystemPath(kTransferDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return cannotWrite;
    const bool named = ZELFile::fsync(dir) == 0 || errno == EINVAL;
    ::close(dir);
    return named ? "" : cannotWrite;
}

void FileReceiver::sendAck(const std::string& text) {
    sendAckOf(total, pos, name, text, crcValue);
}

void FileReceiver::sendAckOf(int32_t ackTotal, int32_t ackPos, const std::string& ackName,
                             const std::string& text, uint32_t ackCrc) {
    // The answer uses the layout of a piece, with the text in place of the data and the CRC after
    // it: an empty text makes 268 + 0 + 4 = 272 bytes. The zero fill, with at most 255 name bytes
    // copied, guarantees the NUL that ends the name.
    std::vector<unsigned char> out(HeaderSize + text.size() + 4, 0);
    putLE32(out.data(), static_cast<uint32_t>(ackTotal));
    putLE32(out.data() + 4, static_cast<uint32_t>(ackPos));
    putLE32(out.data() + 8, static_cast<uint32_t>(text.size()));
    std::memcpy(out.data() + 12, ackName.data(),
                std::min<std::size_t>(ackName.size(), NameFieldSize - 1));
    std::memcpy(out.data() + HeaderSize, text.data(), text.size());
    putLE32(out.data() + HeaderSize + text.size(), ackCrc);
    __signal(Signal::ZEZ_USER_FILE_ACK, Var(ByteBuf(out.data(), out.size())));
}

void FileReceiver::sendProgress(int percent, bool withPhase) {
    // The percentage takes the low byte and the phase the next one: 100 with HandOverBegun (128)
    // gives 128 * 256 + 100 = 32868, with HandOverEnded (96) it gives 24676.
    int value = std::clamp(percent, 0, 100);
    if (withPhase)
        value |= (transferPhase & 0xFF) << 8;
    __signal(Signal::ZEZ_USER_FLASH_PROGRESS, Var(value));
}

// The exchange has four steps: connect, wait for the ready byte '1', send kind and name, wait for
// the one-byte result. It runs on the receiver's own task, so queued pieces and timers wait until
// it returns.
void FileReceiver::complete() {
    transferPhase = HandOverBegun;
    sendProgress(100, true);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        std::fprintf(stderr, "Cannot create a socket for UNIX %s\n", kUpdateService);
        transferPhase = HandOverEnded;
        sendProgress(100, true);
        clear();
        ZELsleep(3);
        rebootTimer.start();
        return;
    }
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        std::fprintf(stderr, "Cannot fcntl a socket for %s\n", kUpdateService);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = ZELSystemPath(kUpdateService);
    // The path must fit with its NUL, hence >=. The comma expression copies it only after that
    // test has passed, and connects only after the copy.
    if (path.size() >= sizeof address.sun_path ||
        (std::memcpy(address.sun_path, path.c_str(), path.size() + 1),
         ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)) {
        std::fprintf(stderr, "Cannot connect on socket %s\n", kUpdateService);
        ::close(fd);
        return;
    }
    unsigned char reply[1000];
    if (readReply(fd, reply, readyWait) != 1 || reply[0] != '1') {
        ::close(fd);
        return;
    }
    std::string request = kindWord(kind) + name;
    // The NUL is sent too, as the end mark of the request; size() counts it.
    request.push_back('\0');
    // MSG_NOSIGNAL turns a peer that has hung up into an error return; without it SIGPIPE would by
    // default end the process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return;
    }
    // No time limit here: the wait lasts until the service answers or closes the connection.
    if (readReply(fd, reply, std::chrono::milliseconds(-1)) != 1) {
        ::close(fd);
        return;
    }
    if (reply[0] == '2' || reply[0] == '3') {
        // The default function does not return; the lines after it serve a replacement set through
        // setExit that does.
        exitProcess(0);
        ::close(fd);
        return;
    }
    ::close(fd);
    if (reply[0] == '1') {
        transferPhase = HandOverEnded;
        sendProgress(100, true);
        clear();
    }
}

double calcAsciiRatio(std::string& a, std::string& b) {
    // A zero or missing denominator gives infinity or NaN, which extractFlashCpPercent filters out
    // before converting.
    return std::strtod(a.c_str(), nullptr) / std::strtod(b.c_str(), nullptr);
}

int extractFlashCpPercent(const std::string& line) {
    const std::size_t slash = line.find('/');
    // A slash settles the result, even when the line also has a '%'. In "copied 512k/2048k done"
    // the words around the slash are cut at the nearest spaces and lose their letters, leaving 512
    // and 2048, so the result is 25. Only letters are removed, so a decimal point survives.
    if (slash != std::string::npos) {
        const std::size_t from = line.rfind(' ', slash);
        const std::size_t start = from == std::string::npos ? 0 : from + 1;
        const std::size_t end = std::min(line.find(' ', slash), line.size());
        auto digitsOnly = [](std::string word) {
            word.erase(std::remove_if(word.begin(), word.end(),
                                      [](unsigned char c) { return std::isalpha(c) != 0; }),
                       word.end());
            return word;
        };
        std::string a = digitsOnly(line.substr(start, slash - start));
        std::string b = digitsOnly(line.substr(slash + 1, end - slash - 1));
        if (a.empty() || b.empty())
            return -1;
        const double ratio = 100.0 * calcAsciiRatio(a, b);
        // A zero denominator gives no percentage rather than an undefined conversion.
        if (!std::isfinite(ratio) || ratio > INT_MAX || ratio < INT_MIN)
            return -1;
        // The fraction is cut off, so 1/3 gives 33. Values above 100 are passed on, as 3/2 gives
        // 150.
        return static_cast<int>(ratio);
    }
    const std::size_t percent = line.find('%');
    if (percent == std::string::npos)
        return -1;
    const std::size_t from = line.rfind(' ', percent);
    const std::size_t start = from == std::string::npos ? 0 : from + 1;
    const std::string word = line.substr(start, percent - start);
    // Digits alone are accepted: "Writing 45% done" gives 45, while "45.5%" gives -1.
    if (word.empty() || !std::all_of(word.begin(), word.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; }))
        return -1;
    const long value = std::strtol(word.c_str(), nullptr, 10);
    // strtol stops at the largest long for an overlong number, and the minimum then brings it into
    // the range of int.
    return static_cast<int>(std::min<long>(value, INT_MAX));
}
