#pragma once

#include "panelui/ChoiceEditors.h"
#include "panelui/ContinuousValueEditor.h"
#include "panelui/Editor.h"
#include "panelui/NumberEditors.h"
#include "panelui/OctetAndDateEditors.h"

#include <cstdint>

// Edits one value. The value editor for each parameter is built anew in the canvas's room.
class SingleValueEditor : public EditorCanvas {
public:
    static SingleValueEditor& getInstance();

    void initialize() override;
    void setParameter(ParameterData* parameter) override;
    void setCoordinates(uint8_t x, uint8_t y, uint8_t w, uint8_t h) override;
    bool leftPressed() override;
    bool rightPressed() override;
    bool upPressed() override;
    bool downPressed() override;
    bool okPressed() override;
    bool cancelPressed() override;
    bool backPressed() override;
    void drawStatic() override;
    void drawDynamic() override;
    void updateParameter() override {}
    bool isActive() override;
    uint8_t getDesiredColumn1Width() override { return 0; }

private:
    SingleValueEditor();

    EditorRoom<Editor, EnumEditor, ApplyEditor, StringEditor, OctetEditor, ContinuousValueEditor>
        room;
};

// Edits one element of an array parameter: the index editor in the left column chooses the
// element, the value editor edits it.
class ArrayValueEditor : public EditorCanvas {
public:
    static ArrayValueEditor& getInstance();

    void initialize() override;
    void setParameter(ParameterData* parameter) override;
    void setCoordinates(uint8_t x, uint8_t y, uint8_t w, uint8_t h) override;
    bool leftPressed() override;
    bool rightPressed() override;
    bool upPressed() override;
    bool downPressed() override;
    bool okPressed() override;
    bool cancelPressed() override;
    bool backPressed() override;
    void drawStatic() override;
    void drawDynamic() override;
    void updateParameter() override {}
    bool isActive() override;
    uint8_t getDesiredColumn1Width() override;

    void updateParameterIndex();
    void setEditMode();

    const NumberEditor& getIndexEditor() const { return indexEditor; }

    // Told the new index when the user moves to another element, so that the leaf shown can
    // move its other parameters along (set by the parameter selector; none by default).
    static void (*commonArrayIndexHandler)(unsigned index);

private:
    ArrayValueEditor();
    bool moveIndex(bool up);
    void redrawIndex();

    NumberEditor indexEditor;
    EditorRoom<Editor, StringEditor, OctetEditor, ContinuousValueEditor, EnumEditor> room;
};
