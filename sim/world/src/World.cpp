/*
 * Keeps the water, the sensed point and the board temperature behind one mutex that is not
 * recursive. The setters for the sensed water therefore hold no lock themselves: they let
 * sensedPoint() lock and release, then updateWater() lock again.
 */
#include "simworld/World.h"

namespace sim {

int World::index(int point) {
    // Points 1 to 4 give 0 to 3; 0, 5 or -1 give 0, so the array is never indexed out of range.
    return point >= 1 && point <= kSamplePoints ? point - 1 : 0;
}

Water World::water(int point) const {
    std::lock_guard<std::mutex> guard(lock);
    return points[index(point)];
}

void World::setWater(int point, const Water& water) {
    std::lock_guard<std::mutex> guard(lock);
    points[index(point)] = water;
}

void World::updateWater(int point, const std::function<void(Water&)>& change) {
    std::lock_guard<std::mutex> guard(lock);
    // Runs with the lock held, so change must not call back into this World, or it would deadlock.
    change(points[index(point)]);
}

int World::sensedPoint() const {
    std::lock_guard<std::mutex> guard(lock);
    return sensed;
}

void World::setSensedPoint(int point) {
    std::lock_guard<std::mutex> guard(lock);
    // Stores the corrected number: 9 is kept as 1, and sensedPoint() returns 1 to 4.
    sensed = index(point) + 1;
}

Water World::sensedWater() const {
    std::lock_guard<std::mutex> guard(lock);
    // One lock covers both reads, so the water belongs to the point sensed at that moment.
    return points[index(sensed)];
}

void World::setTurbidityFNU(float fnu) {
    updateWater(sensedPoint(), [fnu](Water& w) { w.turbidityFNU = fnu; });
}

void World::setPH(float pH) {
    updateWater(sensedPoint(), [pH](Water& w) { w.pH = pH; });
}

void World::setWaterTemperatureC(float celsius) {
    updateWater(sensedPoint(), [celsius](Water& w) { w.temperatureC = celsius; });
}

void World::setPahUgL(float ugl) {
    updateWater(sensedPoint(), [ugl](Water& w) { w.pahUgL = ugl; });
}

float World::boardTemperatureC() const {
    std::lock_guard<std::mutex> guard(lock);
    return boardC;
}

void World::setBoardTemperatureC(float celsius) {
    std::lock_guard<std::mutex> guard(lock);
    boardC = celsius;
}

} // namespace sim
