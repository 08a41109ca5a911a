// The README's service-tool example in Python, taken from README.md as printed and run against
// the instrument: what a tool writer copies from there logs in, asks the mode, saves the setup,
// uploads a file in two pieces with their CRCs checked and downloads the settings file.
#include "SystemTestSupport.h"

#include "simcommon/Files.h"
#include "zeltest/Unavailable.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace readme_example {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kHeading = "## How a tool talks";

// The first indented block below heading that starts with an import, its four-blank indent
// taken off; blank lines inside it are kept. Empty when there is none.
std::string exampleBelow(const std::string& readme, const std::string& heading) {
    std::istringstream lines(readme);
    std::string line;
    while (std::getline(lines, line) && line != heading) {
    }
    while (std::getline(lines, line) && line.rfind("    import ", 0) != 0) {
        if (line.rfind("## ", 0) == 0)
            return ""; // the next section: no example in this one
    }
    if (line.rfind("    import ", 0) != 0)
        return "";
    std::string code;
    do {
        if (!line.empty() && line.rfind("    ", 0) != 0)
            break;
        code += (line.empty() ? line : line.substr(4)) + "\n";
    } while (std::getline(lines, line));
    return code;
}

class ReadmeExampleSystemTest : public systest::LaunchedInstrumentTest {};

TEST_F(ReadmeExampleSystemTest, TheServiceToolExampleRunsAsPrinted) {
    if (::access(kPython, X_OK) != 0)
        ZEL_TEST_UNAVAILABLE(kPython << " is not there (Debian package python3)");
    const std::string example = exampleBelow(sim::readWholeFile(ZEL_README), kHeading);
    ASSERT_NE(example.find("import "), std::string::npos)
        << "no Python example below \"" << kHeading << "\" in " << ZEL_README;

    ASSERT_NO_FATAL_FAILURE(launch({"paneld", "modbusd"}));
    {
        // The example's mode is standby's: the controller may learn it only after "ready".
        systest::SstPeer local;
        ASSERT_TRUE(local.connect(root + "/tmp/sst_sock", 20)) << logs();
        ASSERT_TRUE(local.waitForMode({0}, 20000)) << logs();
    }
    const std::string script = root + "/tool_example.py";
    std::ofstream(script) << example;
    systest::RunOptions options;
    options.stderrToo = true;
    const systest::RunResult run = systest::runProgram({kPython, script}, 60000, options);
    ASSERT_EQ(0, run.status) << run.output << example << logs();

    // The launcher's sampling time of 1500 ms, read from the saved setup and from the
    // downloaded settings file alike.
    std::istringstream printed(run.output);
    std::string line, download;
    std::vector<std::string> lines;
    while (std::getline(printed, line)) {
        lines.push_back(line);
        if (line.rfind("download ", 0) == 0)
            download = line;
    }
    const std::vector<std::string> expected{"log-in 0",
                                            "mode 0",
                                            "sampling 1500",
                                            "upload 1000 of 1800 ok crc True",
                                            "upload 1800 of 1800 ok crc True",
                                            download,
                                            "sampling 1500"};
    EXPECT_EQ(expected, lines) << run.output;
    std::istringstream words(download);
    std::string word, of;
    long got = -1, size = -2;
    words >> word >> got >> of >> size;
    EXPECT_GT(got, 0) << download;
    EXPECT_EQ(got, size) << download;

    // The upload arrived whole where it was named, and was handed to the update service.
    std::string uploaded;
    for (int i = 0; i < 100; ++i)
        uploaded += "written by a tool\n";
    EXPECT_EQ(uploaded, sim::readWholeFile(root + "/tmp/hello.txt"));
    const std::string tools = sim::readWholeFile(root + "/sim/tools.log");
    EXPECT_NE(tools.find("swus\tdata\t/tmp/hello.txt"), std::string::npos) << tools;
}

} // namespace
} // namespace readme_example
