/*
 * Keeps the latest readings in a small array used as a ring and reduces them to one value on
 * request. AddConc writes and moves next on, while count tells how many samples arrived since the
 * filter was last emptied, up to the window. The mean filter stores shares instead of raw readings
 * and so replaces both methods; the median filter replaces only the reading side.
 */
#include "ConcentrationFilter.h"

#include <cstdlib>

namespace {

unsigned long capped(unsigned long window) {
    return window > ConcFilter::MaxWindow ? ConcFilter::MaxWindow : window;
}

} // namespace

ConcFilter::ConcFilter(unsigned long window) : window(capped(window)) {}

void ConcFilter::SetWindow(unsigned long n) {
    window = capped(n);
    count = 0;
    next = 0;
}

void ConcFilter::Reset(float value) {
    count = 0;
    next = 0;
    resetValue = value;
}

void ConcFilter::AddConc(float value) {
    if (window == 0)
        return;
    // After an add, next lies between 1 and the window. With a window of 3, the fourth sample
    // finds next at 3 and wraps to slot 0.
    const unsigned long slot = next == window ? 0 : next;
    samples[slot] = value;
    next = slot + 1;
    if (count < window)
        ++count;
}

float ConcFilter::GetConc() {
    if (count == 0)
        return resetValue;
    return samples[next - 1];
}

void MeanConcFilter::AddConc(float value) {
    if (window == 0)
        return;
    const float share = value / static_cast<float>(window);
    // With a window of 4, a first 8 puts 2 in each slot, sum 8; a following 4 leaves 2 + 1 + 1 + 1
    // = 5.
    if (count < window) {
        const unsigned long slot = next == window ? 0 : next;
        samples[slot] = share;
        next = slot + 1;
        ++count;
        for (unsigned long i = next; i < window; ++i)
            samples[i] = share;
        return;
    }
    const unsigned long slot = next == window ? 0 : next;
    samples[slot] = share;
    next = slot + 1;
}

float MeanConcFilter::GetConc() {
    if (count == 0)
        return resetValue;
    float sum = 0.0f;
    for (unsigned long i = 0; i < window; ++i)
        sum += samples[i];
    return sum;
}

int MedianConcFilter::ConcCmp(const void* a, const void* b) {
    const float x = *static_cast<const float*>(a);
    const float y = *static_cast<const float*>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

float MedianConcFilter::GetConc() {
    if (count == 0)
        return resetValue;
    // Sorting a copy keeps the ring in arrival order for the next add.
    float sorted[MaxWindow];
    for (unsigned long i = 0; i < count; ++i)
        sorted[i] = samples[i];
    std::qsort(sorted, count, sizeof(float), ConcCmp);
    return sorted[count / 2];
}
