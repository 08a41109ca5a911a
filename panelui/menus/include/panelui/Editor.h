#pragma once

#include "panelui/TextArea.h"

#include <cstdint>
#include <variant>

class ParameterData;

// The common interface of the panel's value editors. A key operation reports whether the editor
// took the key (true) or leaves it to its caller, the selector, which may then move to another
// parameter or leave. An editor writes its value only on OK; Cancel and Back end editing
// without writing. Panel thread only.
class Editor : public Widget {
public:
    // 0 detailed (left-aligned value, status line, gauge or "[n] " prefix), 1 compact (value
    // centred, no status line), 2 two choices side by side.
    enum EditorViewType : uint32_t { Detailed = 0, Compact = 1, TwoChoices = 2 };

    virtual void setCoordinates(uint8_t x, uint8_t y, uint8_t w, uint8_t h) = 0;
    virtual void initialize() = 0;
    virtual void setViewType(EditorViewType type) { viewType = type; }
    virtual void setParameter(ParameterData* parameter) = 0;
    virtual uint8_t getDesiredHeight() = 0;
    virtual bool leftPressed() = 0;
    virtual bool rightPressed() = 0;
    virtual bool upPressed() = 0;
    virtual bool downPressed() = 0;
    virtual bool okPressed() = 0;
    virtual bool cancelPressed() = 0;
    virtual bool backPressed() = 0;
    virtual void drawStatic() = 0;
    virtual void drawDynamic() = 0;
    virtual bool editing() { return m_editing != 0; }
    // Refreshes the shown value from the parameter (periodic).
    virtual void updateParameter() = 0;
    // Reloads the editor's data after the parameter changed its array index.
    virtual void updateEditorData() {}
    virtual void cancelEdit() {}

    EditorViewType getViewType() const { return viewType; }

protected:
    Editor() = default;
    ~Editor() = default;

    uint8_t m_editing = 0;
    EditorViewType viewType = Detailed;
};

// Copies the first text of a system-text entry into buf (at most n units, ended); an empty
// text when the entry or its text is missing.
void editorSystemText(int entry, unsigned short* buf, unsigned n);

// Stands in when there is nothing to edit: shows a fixed text and takes Up, Down, OK and Cancel.
class BlankEditor : public Editor {
public:
    static BlankEditor& getInstance();

    void setCoordinates(uint8_t x, uint8_t y, uint8_t w, uint8_t h) override;
    void initialize() override;
    void setParameter(ParameterData*) override {}
    uint8_t getDesiredHeight() override { return 0; }
    bool leftPressed() override { return false; }
    bool rightPressed() override { return false; }
    bool upPressed() override { return true; }
    bool downPressed() override { return true; }
    bool okPressed() override { return true; }
    bool cancelPressed() override { return true; }
    bool backPressed() override { return false; }
    void drawStatic() override;
    void drawDynamic() override {}
    void updateParameter() override {}
    virtual uint8_t getDesiredColumn1Width() { return 0; }

    const GenericBufferTextArea<30>& textArea() const { return text; }

private:
    BlankEditor();
    GenericBufferTextArea<30> text;
};

// Triggers an action parameter: OK writes the parameter's current value back to it, which makes
// the parameter model raise the action's request.
class ApplyEditor final : public Editor {
public:
    ApplyEditor();

    void setCoordinates(uint8_t x, uint8_t y, uint8_t w, uint8_t h) override;
    void initialize() override;
    void setParameter(ParameterData* parameter) override;
    uint8_t getDesiredHeight() override;
    bool leftPressed() override { return m_editing != 0; }
    bool rightPressed() override { return m_editing != 0; }
    bool upPressed() override { return m_editing != 0; }
    bool downPressed() override { return m_editing != 0; }
    bool okPressed() override;
    bool cancelPressed() override { return true; }
    bool backPressed() override { return false; }
    void drawStatic() override;
    void drawDynamic() override {}
    void updateParameter() override;
    void updateEditorData() override;
    virtual uint8_t getDesiredColumn1Width() { return 0; }

    void updateStrings();
    const GenericBufferTextArea<60>& textArea() const { return text; }

private:
    int firstValue = 0;
    ParameterData* parameter = nullptr;
    GenericBufferTextArea<60> text;
};

// The frame around a value editor: the status line that says why a value cannot be changed,
// and the choice of the value editor. The state is class-wide and shared by the two canvases;
// only one of them is in use at a time. parameterEditor always points to a live editor: the
// blank editor, or one held in a canvas's room.
class EditorCanvas : public Editor {
public:
    static constexpr unsigned kInfoUnits = 40;

    void initialize() override;
    uint8_t getDesiredHeight() override;
    void draw() override;
    virtual bool isActive() = 0;
    virtual uint8_t getDesiredColumn1Width() = 0;
    virtual void setEditorCoordinates(uint8_t x, uint8_t y, uint8_t w, uint8_t h);
    virtual void getEditorCoordinates(uint8_t* x, uint8_t* y, uint8_t* w, uint8_t* h);

    void clearInfo();
    uint8_t getStatusLineHeight();
    // Whether the parameter may be changed now; otherwise the reason goes into the status line.
    static bool isEditingAllowed(ParameterData* parameter);
    static void setupOriginalValue();
    void showOriginalValue(bool show);
    static void updateParameterValue();
    static int getOriginalValue() { return originalValue; }
    static const unsigned char* getCompOrgValue() { return compOrgValue; }

    static Editor* parameterEditor;
    static ParameterData* parameterData;
    static GenericBufferTextArea<kInfoUnits> readOnlyInfo;
    static TextArea orgValueInfo;
    static unsigned short buffer[kInfoUnits];
    static bool showOrigValue;
    static int originalValue;
    static unsigned char compOrgValue[kInfoUnits];
    static bool isComposite;

protected:
    EditorCanvas() = default;
    ~EditorCanvas() = default;
    // Gives a value editor built for a new parameter the box the last setEditorCoordinates set.
    void placeEditor();

private:
    uint8_t editorBox[4] = {0, 0, 0, 0};
    bool editorBoxSet = false;
};

// Storage for one value editor inside a canvas or an editor. build<T>() destroys the editor held
// before it constructs the next one; a shared pointer that named the old editor is pointed at
// the fallback first, so it never dangles.
template <typename Base, typename... Ts> class EditorRoom {
public:
    template <typename T> T& build(Base*& shared, Base* fallback) {
        if (shared != nullptr && holds(shared))
            shared = fallback;
        return room.template emplace<T>();
    }
    bool holds(const Base* e) const {
        return std::visit(
            [e](const auto& v) {
                if constexpr (std::is_base_of_v<Base, std::decay_t<decltype(v)>>)
                    return static_cast<const Base*>(&v) == e;
                else
                    return false;
            },
            room);
    }
    template <typename T> T* get() { return std::get_if<T>(&room); }

private:
    std::variant<std::monostate, Ts...> room;
};
