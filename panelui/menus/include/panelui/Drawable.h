#pragma once

// The root of the panel user interface: everything a screen shows can draw itself.
// Panel thread only.
class Drawable {
public:
    virtual void draw() {}

protected:
    Drawable() = default;
    ~Drawable() = default;
};
