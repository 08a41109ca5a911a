// The configuration database object: its four sets, its file helpers, and the controller and
// hook base classes that hosts derive from.

#include "ConfZezFixture.h"

#include "basis/Connection.h"
#include "basis/Signal.h"
#include "setstore/AWSZezHelper.h"
#include "setstore/SetStore.h"

#include <cstring>

namespace {

TEST_F(ConfZezTest, FreshObjectHoldsFourSeparateDefaultSets) {
    const std::shared_ptr<ConfDb> sets[] = {db.User, db.Current, db.Factory, db.Customized};
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_NE(sets[i], nullptr);
        EXPECT_EQ(sets[i]->descCount(), 218);
        EXPECT_EQ(sets[i]->getValue(ConfDb::KARType), Var("KAR2204"));
        // Starting below i compares each pair once, six pairs for four sets, so no two members may
        // share one object.
        for (size_t j = 0; j < i; ++j)
            EXPECT_NE(sets[i], sets[j]);
    }
    // Distinct pointers alone would not rule out shared values, so a write to one set must leave
    // another at its default of 291.
    ASSERT_TRUE(db.User->setValue(ConfDb::SensorCanId, Var(7)));
    EXPECT_EQ(db.Current->getValue(ConfDb::SensorCanId), Var(291));
    EXPECT_FALSE(db.task->isStarted());
    EXPECT_FALSE(db.isActivating());
}

TEST_F(ConfZezTest, StorageFileIsCutToTheBuffer) {
    snprintf(ConfZez::CURRENT_TXT, ConfZez::PathSize, "%s", "/data/settings/current.txt");
    char buffer[200];
    db.GetStorageFile(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "/data/settings/current.txt");
    // The filler leaves no zero byte behind, so the terminator found below must come from the call
    // itself. A size of 6 holds five characters and the terminator, which gives "/data".
    memset(buffer, 'z', sizeof buffer);
    db.GetStorageFile(buffer, 6);
    EXPECT_STREQ(buffer, "/data");
    db.GetStorageFile(buffer, 1);
    EXPECT_STREQ(buffer, "");
    buffer[0] = 'z';
    // With size 0 there is no room even for a terminator, so the marker must survive.
    db.GetStorageFile(buffer, 0);
    EXPECT_EQ(buffer[0], 'z');
}

TEST_F(ConfZezTest, PrintMsgWritesTheLogAndStandardOutput) {
    FILE* log = tmpfile();
    ASSERT_NE(log, nullptr);
    testing::internal::CaptureStdout();
    const int n =
        ConfZez::PrintMsg(log, "Changing ConfDb::%s from %d to %d\n", "SamplingTime", 5500, 6000);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Changing ConfDb::SamplingTime from 5500 to 6000\n");
    // The result counts the text once, although it goes to two outputs.
    EXPECT_EQ(n, static_cast<int>(out.size()));
    // The stream was just written, so it must be repositioned before it can be read, and the text
    // starts at its beginning.
    rewind(log);
    char text[100] = {};
    ASSERT_NE(fgets(text, sizeof text, log), nullptr);
    EXPECT_EQ(std::string(text), out);
    fclose(log);
}

// A minimal host controller: its thread emits one signal on its own Signaller part.
class EchoController : public SetStore {
public:
    void init() override { initialised = true; }
    void stop() override {}
    bool initialised = false;

protected:
    void run() override { __signal(Signal::ZEZ_USER_UPTIME, Var(42)); }
};

TEST(SetStoreBase, RunsAsTaskAndEmitsAsSignaller) {
    auto controller = std::make_shared<EchoController>();
    int received = 0;
    // Bound before start(), because run() emits once and a handler added later could miss it. The
    // captured int has no lock: join() orders the write before the read below.
    controller->bind(
        std::make_shared<DirectConnection>(Signal::ZEZ_USER_UPTIME, [&](Var value, unsigned short) {
            received = value.toInt32Type();
        }));
    controller->setName("Controller");
    controller->init();
    controller->start();
    controller->join(); // the direct handler ran on the controller's thread before it ended
    EXPECT_EQ(received, 42);
    EXPECT_TRUE(controller->initialised);
}

} // namespace
