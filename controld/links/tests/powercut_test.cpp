// The power cut at every write of an upload and of a certificate move, on a file system that
// keeps only what was synced (sim::PowerCutFileSystem), names in a folder too: after each
// restart the uploaded file is the old one or the whole new one, and the certificate is whole at
// its old place or its new one; an upload acknowledged whole, or a move reported done, is on the
// medium.

#include "FilePutter.h"
#include "FileReceiver.h"

#include "PeerTestUtil.h"
#include "basis/ByteBuf.h"
#include "basis/Timer.h"
#include "simcommon/Files.h"
#include "simcommon/SysRoot.h"
#include "simcommon/TestFileSystems.h"
#include "simsysroot/FakeDevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace powercut_test {

namespace {

// One piece of an upload: its header (total, position, length, name) and its bytes.
ByteBuf uploadPiece(std::int32_t total, std::int32_t position, const std::string& name,
                    const std::string& data) {
    std::vector<unsigned char> out(FileReceiver::HeaderSize + data.size(), 0);
    const std::int32_t fields[3] = {total, position, static_cast<std::int32_t>(data.size())};
    for (int f = 0; f < 3; ++f)
        for (int i = 0; i < 4; ++i)
            out[static_cast<std::size_t>(4 * f + i)] =
                static_cast<unsigned char>(static_cast<std::uint32_t>(fields[f]) >> (8 * i));
    std::memcpy(out.data() + 12, name.data(), name.size());
    std::memcpy(out.data() + FileReceiver::HeaderSize, data.data(), data.size());
    return ByteBuf(out.data(), out.size());
}

bool present(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string describe(const std::string& text) {
    return std::to_string(text.size()) + " bytes";
}

std::uint32_t le32(const ByteBuf& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | b.data()[at + static_cast<std::size_t>(i)];
    return v;
}

// Whether the newest acknowledgement says that all of `total` bytes were taken without
// complaint.
bool acknowledgedWhole(ctltest::Recorder& recorder, std::int32_t total) {
    const std::vector<Var> acks = recorder.values(Signal::ZEZ_USER_FILE_ACK);
    if (acks.empty())
        return false;
    const ByteBuf ack = acks.back().toByteBufType();
    return ack.bytesWritten() >= FileReceiver::HeaderSize &&
           le32(ack, 4) == static_cast<std::uint32_t>(total) && le32(ack, 8) == 0;
}

TEST(PowerCutTest, AnUploadLeavesTheOldFileOrTheWholeNewOne) {
    const sim::SysRoot& root = sim::SysRoot::get();
    root.makeDir("/tmp");
    const std::string name = "/tmp/powercut-upload.bin";
    const std::string target = root(name);
    const std::string before(3000, 'o');
    std::string after;
    for (int i = 0; i < 12000; ++i)
        after += static_cast<char>('a' + i % 26);
    bool acknowledged = false;
    auto prepare = [&] { root.writeFile(name, before); };
    auto write = [&](sim::PowerCutFileSystem& fs) {
        acknowledged = false;
        TimerPool pool; // never ticked: no hand-over timer runs
        ctltest::Recorder recorder;
        auto receiver = std::make_shared<FileReceiver>(&pool);
        receiver->bind(recorder.connection());
        receiver->setExit([](int) {});
        const auto total = static_cast<std::int32_t>(after.size());
        for (std::int32_t at = 0; at < total; at += 5000)
            receiver->onUserFile(uploadPiece(total, at, name, after.substr(at, 5000)));
        // Sent while the power was still on: the uploader takes the file as delivered.
        acknowledged = acknowledgedWhole(recorder, total) && !fs.powerIsOff();
    };
    auto check = [&]() -> std::string {
        const std::string now = sim::readWholeFile(target);
        if (acknowledged && now != after)
            return "the upload was acknowledged whole, but its target holds " + describe(now);
        if (now == before || now == after)
            return {};
        return "the upload's target holds " + describe(now) + ", neither the old " +
               describe(before) + " nor the new " + describe(after);
    };
    ::testing::internal::CaptureStderr(); // the hand-over finds no update service
    long steps = 0;
    const std::string wrong = sim::cutAtEveryStep(root("/tmp"), prepare, write, check, &steps);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ("", wrong);
    EXPECT_GE(steps, 5);
    ::unlink(target.c_str());
}

TEST(PowerCutTest, AMovedCertificateIsWholeAtItsOldPlaceOrItsNewOne) {
    const sim::FakeDevice& device = sim::FakeDevice::process();
    const std::string from = device.path("/persistent1/powercut-cert.pdf");
    const std::string to = device.path("/data/powercut-cert.pdf");
    std::string cert;
    for (int i = 0; i < 20000; ++i)
        cert += static_cast<char>('A' + i % 23);
    auto prepare = [&] {
        sim::makeDirs(device.path("/persistent1"));
        sim::makeDirs(device.path("/data"));
        ::unlink(to.c_str());
        ::unlink((to + ".part").c_str());
        device.writeFile("/persistent1/powercut-cert.pdf", cert);
    };
    bool moved = false;
    // Reported while the power was still on: a caller acts on it.
    auto write = [&](sim::PowerCutFileSystem& fs) {
        moved = MoveFileByCopy(from, to) && !fs.powerIsOff();
    };
    auto check = [&]() -> std::string {
        const bool atOld = present(from);
        const bool atNew = present(to);
        if (moved && (!atNew || atOld))
            return std::string("the move was reported done, but the certificate is ") +
                   (atNew ? "at both places" : "at its old place only");
        if (atNew && sim::readWholeFile(to) != cert)
            return "the new place holds " + describe(sim::readWholeFile(to)) + " of " +
                   describe(cert);
        if (atOld && sim::readWholeFile(from) != cert)
            return "the old place holds " + describe(sim::readWholeFile(from));
        if (!atOld && !atNew)
            return "the certificate is gone";
        return {};
    };
    long steps = 0;
    EXPECT_EQ("", sim::cutAtEveryStep(device.path("/"), prepare, write, check, &steps));
    EXPECT_GE(steps, 4);
    ::unlink(to.c_str());
    ::unlink(from.c_str());
}

} // namespace

} // namespace powercut_test
