#pragma once

// Small smoothing filters for a stream of concentration readings, over a window of at most
// five samples. ConcFilter gives the newest sample, MeanConcFilter the mean of the window
// (the newest sample standing in for slots not yet filled) and MedianConcFilter the median
// (the upper middle one for an even count). While a filter holds no sample it gives its reset
// value, -9999.0 unless Reset set another.
//
// A window of 0 holds nothing: every AddConc is ignored and GetConc gives the reset value.
// Not thread-safe; each filter belongs to one thread.
class ConcFilter {
public:
    static constexpr unsigned long MaxWindow = 5;

    explicit ConcFilter(unsigned long window);
    virtual ~ConcFilter() = default;

    // Empties the filter and sets the window (at most MaxWindow); the reset value stays.
    virtual void SetWindow(unsigned long n);
    virtual void AddConc(float value);
    virtual float GetConc();
    // Empties the filter and sets the value given while it is empty.
    virtual void Reset(float value);

protected:
    float samples[MaxWindow] = {};
    unsigned long count = 0;
    unsigned long window = 0;
    unsigned long next = 0;
    float resetValue = -9999.0f;
};

class MeanConcFilter : public ConcFilter {
public:
    explicit MeanConcFilter(unsigned long window) : ConcFilter(window) {}

    // Stores value / window, so that the sum of the slots is the mean.
    void AddConc(float value) override;
    float GetConc() override;
};

class MedianConcFilter : public ConcFilter {
public:
    explicit MedianConcFilter(unsigned long window) : ConcFilter(window) {}

    float GetConc() override;

    // Ascending order of two floats, for qsort.
    static int ConcCmp(const void* a, const void* b);
};
