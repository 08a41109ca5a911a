#pragma once

// The value history of each read-out line: the last 128 values the line showed, kept for the
// graph view. A line whose parameter changes starts an empty history. Panel thread only.

#include <cstdint>

class ReadOutLog {
public:
    static constexpr int kLineCount = 7;
    static constexpr int kSamples = 128;

    struct Log {
        std::uint32_t samples[kSamples];
        // Where the next sample goes (0-127), and how many are held (0-128).
        std::uint8_t index;
        std::uint8_t count;
    };

    static void initialize();
    // Follows the lines' parameters: a line whose ParameterID changed gets an empty history.
    static void updateContents();
    // Adds the current value of every line that shows a parameter.
    static void update();
    // The history of line 0-6 (an empty one for any other line).
    static const Log& getLog(int line);
    // The ParameterID the line showed at the last updateContents, 0 for none.
    static std::uint32_t getParamId(int line);

private:
    static std::uint32_t paramIds[kLineCount];
    static Log logs[kLineCount];
};
