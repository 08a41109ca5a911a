#pragma once

#include "panelui/Widget.h"

// A small horizontal scale with a triangular pointer that shows where the current value lies
// between the minimum and the maximum. Panel thread only.
class Gauge : public Widget {
public:
    void initialize() {
        maximum = 0;
        current = 0;
        filled = false;
    }
    void setMin(int v) { minimum = v; }
    void setMax(int v) { maximum = v; }
    void setCurrent(int v) { current = v; }
    void setFilled(bool on) { filled = on; }

    // The column of the pointer's tip, or -1 when no pointer is shown.
    int pointerColumn() const;

    void draw() override;
    void drawPointer(unsigned char px, bool solid);

private:
    int maximum = 0;
    int minimum = 0;
    int current = 0;
    bool filled = false;
};
