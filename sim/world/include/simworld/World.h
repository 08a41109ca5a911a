#pragma once

#include <array>
#include <functional>
#include <mutex>

namespace sim {

// The water at one sample point.
struct Water {
    float turbidityFNU = 1.0f;
    float pH = 7.0f;
    float temperatureC = 15.0f;
    float pahUgL = 0.0f;
    float pressureMbar = 1500.0f;
    bool flowing = true;
};

// The truth the simulated instrument measures: the water at each of the four sample points,
// which of them currently flows past the water sensors and the board
// temperature. Tests and the launcher set it; every simulated device reads it, so what the
// instrument reports can be compared with what the world holds.
//
// Every member may be used from any thread (one lock; readers get copies).
class World {
public:
    static constexpr int kSamplePoints = 4;

    // Sample points are numbered 1 to 4; any other number is taken as 1.
    Water water(int point) const;
    void setWater(int point, const Water& water);
    // Changes the water of a sample point in place.
    void updateWater(int point, const std::function<void(Water&)>& change);

    // The sample point whose water passes the turbidity, pH and PAH sensors (1 at start).
    int sensedPoint() const;
    void setSensedPoint(int point);
    Water sensedWater() const;

    // Shortcuts for the water at the sensed point.
    void setTurbidityFNU(float fnu);
    void setPH(float pH);
    void setWaterTemperatureC(float celsius);
    void setPahUgL(float ugl);

    float boardTemperatureC() const;
    void setBoardTemperatureC(float celsius);

private:
    static int index(int point);

    mutable std::mutex lock;
    std::array<Water, kSamplePoints> points{};
    int sensed = 1;
    float boardC = 35.0f;
};

} // namespace sim
