// The copy to the USB stick of a path with "..": the copy repeats the source's path below the
// stick's folder, so a ".." there would climb out of the folder.

#include "FilePutter.h"

#include "basis/Connection.h"
#include "basis/Signal.h"
#include "basis/Var.h"
#include "simcommon/Files.h"
#include "simsysroot/FakeDevice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace usb_copy_test {

namespace {

const sim::FakeDevice& device() {
    return sim::FakeDevice::process();
}

// A ".." that leads back onto the source itself is refused by the copy's check of the
// destination as well; these lead elsewhere, out of the stick's folder, where only the ".."
// check keeps the copy from writing.
TEST(UsbCopyTest, APathWithDotDotThatLeadsOutOfTheSticksFolderIsRefused) {
    device().populate();
    for (const char* dir : {"/var/log", "/media/usbhd-sda1"})
        sim::makeDirs(device().path(dir));
    device().writeFile("/var/log/messages", "log");
    const std::string source = device().path("/var/log/messages");
    // The stick's folder lies three levels below the root, at media/usbhd-sda1/Diagnostics.
    // A path that begins with ".." names the source as it stands (".." at the root stays
    // there), while below the folder each ".." climbs one level out of it.
    struct Case {
        const char* what;
        std::string request;
        std::string reached; // where the copy would have gone
    };
    const Case cases[] = {
        {"onto the stick beside the folder", "/../" + source.substr(1),
         device().path("/media/usbhd-sda1") + source},
        {"onto the instrument's own files", "/../../../" + source.substr(1),
         device().root() + source},
    };
    auto putter = std::make_shared<FilePutter>();
    std::vector<std::string> answers;
    putter->bind(std::make_shared<DirectConnection>(
        Signal::DIAG_ZEZ_USBFILE_COPIED,
        [&answers](Var v, unsigned short) { answers.push_back(v.toStringType()); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(c.reached.c_str());
        answers.clear();
        putter->onCopyToUSB(c.request);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], "Cannot open for writing");
        EXPECT_NE(::access(c.reached.c_str(), F_OK), 0) << c.reached;
        EXPECT_EQ(sim::readWholeFile(source), "log");
    }
}

} // namespace

} // namespace usb_copy_test
