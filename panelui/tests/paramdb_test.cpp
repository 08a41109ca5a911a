// Parameter handles and the query layer: choice stepping, scaled limits, attributes of empty
// handles, and the long write.

#include "panelui/PanelTexts.h"
#include "panelui/ParamDB.h"

#include "Utf16Text.h"

#include <gtest/gtest.h>

namespace {

class ParamQueries : public ::testing::Test {
protected:
    void SetUp() override {
        ParamData& model = ParamData::getInstance();
        model.requestHandler = [](int, int) { return 0; };
        model.init();
        model.init();
    }
    ParamHandle handle(int id) { return ParamHandle(static_cast<ParameterID>(id)); }
    ParamDB& db = ParamDB::getInstance();
};

TEST_F(ParamQueries, ChoiceStepping) {
    struct Case {
        int id;
        long from;
        long next;
        long previous;
    };
    const Case cases[] = {
        {168, 110, 109, 109}, // two entries wrap both ways
        {168, 109, 110, 110},
        {168, 55, 55, 55}, // a value not in the list stays
        {151, 82, 82, 82}, // a list of one entry
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        ParamHandle h = handle(c.id);
        EXPECT_EQ(db.attrChoiceListNext(h, c.from), c.next);
        EXPECT_EQ(db.attrChoiceListPrevious(h, c.from), c.previous);
    }
    EXPECT_EQ(db.attrChoiceListFirst(handle(168)), 109);
    EXPECT_EQ(db.attrChoiceListLast(handle(168)), 110);
}

TEST_F(ParamQueries, LimitsAreScaledByTheDecimals) {
    ParamHandle h = handle(59);
    EXPECT_EQ(db.attrMinAsLong(h, 0, 0), 1);
    EXPECT_EQ(db.attrMaxAsLong(h, 0, 0), 10000);
    EXPECT_EQ(db.attrDisplayResolution(h), 1);
}

TEST_F(ParamQueries, EmptyHandleAnswersZeroAndWriteMarksValid) {
    ParamHandle empty;
    ParameterError err{7};
    EXPECT_EQ(db.attrChoiceListNext(empty, 5), 0);
    EXPECT_FALSE(db.isWriteable(empty, 0, 0, err));
    EXPECT_EQ(err.code, 0);
    EXPECT_TRUE(empty.isNull());

    ParamHandle h = handle(168);
    h.record()->valid = 0;
    db.writeAsLong(h, 0, 42, 0, 0, err);
    EXPECT_EQ(h.record()->longValue, 42);
    EXPECT_EQ(h.record()->valid, 1u);
    EXPECT_EQ(db.sizeOfSingleValue(handle(148), err), 4);
    EXPECT_EQ(db.sizeOfSingleValue(h, err), 2);
}

// A view was named after whatever id the model looked up last (another thread's lookup
// included): the name comes from the handle it is given.
TEST_F(ParamQueries, NameComesFromTheHandleNotTheLastLookup) {
    ParamHandle h = handle(29);
    handle(1); // another lookup in between, as paneld's link thread makes them
    unsigned short name[64] = {};
    db.attrParameterName(h, name, 64);
    unsigned short expected[64] = {};
    ASSERT_TRUE(lcp::Dictionary::getTextAuto(29, expected, 64));
    EXPECT_EQ(narrow(name), narrow(expected));
    EXPECT_FALSE(narrow(name).empty());
}

} // namespace
