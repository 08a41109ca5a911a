#pragma once

#include "panelui/Form.h"
#include "panelui/TextArea.h"

#include <cstdint>

// The progress and status of a copy function (settings between panel and device, or between
// setups). Nothing in the system starts one; the forms are complete so the feature can be.
class CopyForm : public MenuCanvasForm {
public:
    enum CopyStatus : int { Finished = 5, FinishedFlagged = 13 };
    static constexpr int kDoneTicks = 7;

    static GenericBufferTextArea<40> statusText;
    static GenericBufferTextArea<40> compstatusText;
    static uint8_t menuHeight;
    static uint8_t m_progress;
    static uint8_t doneCounter;
    static unsigned short progressText[5];

    void initialize() override;
    void updateContents() override;
    void setupScreen() override;
    void drawStatic() override;
    void drawDynamic() override;
    void okPressed() override;
    bool backPressed() override;
    bool infoPressed() override { return true; }
    void upPressed() override {}
    void downPressed() override {}
    void leftPressed() override {}
    void rightPressed() override {}
    void cancelPressed() override {}
    virtual void setStatus(CopyStatus s) { currentStatus = s; }
    virtual void updateStrings() {}

    void setProgress(unsigned char p) { m_progress = p > 100 ? 100 : p; }
    CopyStatus getStatus() const { return currentStatus; }

protected:
    CopyForm() = default;

    CopyStatus previousStatus{};
    CopyStatus currentStatus{};
};

using EDITSETUP_TYPE = int;

// The copy form of linking setups.
class SetupLinkForm : public CopyForm {
public:
    static SetupLinkForm* getInstance();

    void updateStrings() override;
    void setAction(EDITSETUP_TYPE a) { action = a; }

private:
    SetupLinkForm() = default;
    EDITSETUP_TYPE action = 0;
};
