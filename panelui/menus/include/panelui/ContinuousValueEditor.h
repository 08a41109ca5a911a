#pragma once

#include "panelui/Editor.h"
#include "panelui/Gauge.h"
#include "panelui/NumberEditors.h"
#include "panelui/OctetAndDateEditors.h"

#include <cstdint>

// The editor for numeric values and dates: one digit-wise number editor or a date editor, the
// unit after the number, a gauge of the value between its limits under it, and the parameter's
// text at its minimum or maximum in place of the number. It writes the value on OK and restores
// the value the parameter had when the editor was set up on Cancel. Panel thread only.
class ContinuousValueEditor final : public Editor {
public:
    // The number editor in use.
    enum InnerKind : uint32_t { Hex = 0, TimeOfDayKind = 2, Number = 4, Date = 5, None = 6 };

    ContinuousValueEditor();

    void setCoordinates(uint8_t x, uint8_t y, uint8_t w, uint8_t h) override;
    void initialize() override;
    void setParameter(ParameterData* parameter) override;
    uint8_t getDesiredHeight() override;
    bool leftPressed() override;
    bool rightPressed() override;
    bool upPressed() override;
    bool downPressed() override;
    bool okPressed() override;
    bool cancelPressed() override;
    bool backPressed() override;
    void drawStatic() override;
    void drawDynamic() override {}
    void updateParameter() override;
    void updateEditorData() override;
    void cancelEdit() override;
    virtual uint8_t getDesiredColumn1Width() { return 0; }

    void checkTextAtMinMax();

    AbstractNumberEditor* getValueEditor() { return valueEditor; }
    const HighlightTextArea<30>& getLimitText() const { return limitText; }
    const Gauge& getGauge() const { return gauge; }
    uint32_t getInnerKind() const { return innerKind; }
    bool isAtMin() const { return atMin != 0; }
    bool isAtMax() const { return atMax != 0; }

    static bool hasTextAtMin;
    static bool hasTextAtMax;

private:
    bool isDate() const;
    bool isReferenceValue() const;
    void cancelReferenceValue();
    int32_t shownValue() const;
    void setShownValue(int32_t v);
    // The parameter's float value in units of its last decimal.
    int32_t scaledFloatValue();
    void endEditing();
    void placeNumberEditor();

    Gauge gauge;
    HighlightTextArea<30> limitText;
    EditorRoom<AbstractNumberEditor, HexEditor, TimeOfDayEditor, TypicalValueEditor> room;
    AbstractNumberEditor* valueEditor = nullptr;
    ParameterData* parameter = nullptr;
    int32_t minValue = 0;
    int32_t maxValue = 0;
    uint8_t atMin = 0;
    uint8_t atMax = 0;
    uint32_t innerKind = None;
    // A reference value's float value when the editor was set up: what Cancel restores (its
    // whole-number reading would cut the decimals off).
    float startFloat = 0.0f;
    // The number editor's box, kept for the editor built by the next setParameter.
    uint8_t numberBox[4] = {0, 0, 128, 80};
};
