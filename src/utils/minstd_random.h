#ifndef ZOR_UTILS_MINSTD_RANDOM_H
#define ZOR_UTILS_MINSTD_RANDOM_H

#include <cstdint>

// The minimal standard generator (multiplier 16807, modulus 2^31 - 1) with a fixed
// mapping onto a range, so that equal seeds give equal draws on every node and with
// every standard library. Not thread-safe; one instance per use.
class MinstdRandom
{
public:
    static constexpr uint64_t kModulus = 2147483647;
    static constexpr uint64_t kMultiplier = 16807;
    static constexpr uint64_t kDefaultSeed = 1;

    // The start value is seed mod 2^31 - 1, or 1 when that is 0.
    explicit MinstdRandom(uint64_t seed = kDefaultSeed) : _state(seed % kModulus)
    {
        if (_state == 0)
        {
            _state = 1;
        }
    }

    // The next value, in 1 ... 2^31 - 2.
    uint64_t Next()
    {
        _state = (kMultiplier * _state) % kModulus;
        return _state;
    }

    // A value in 0 ... n - 1 by rejection: with scaling = (2^31 - 3) / n and
    // past = n * scaling, draws v = Next() - 1 until v < past and answers
    // v / scaling. n must be in 1 ... 2^31 - 3; n == 0 answers 0 without drawing.
    uint64_t Below(uint64_t n)
    {
        if (n == 0)
        {
            return 0;
        }
        const uint64_t scaling = (kModulus - 2) / n;
        const uint64_t past = n * scaling;
        uint64_t v = 0;
        do
        {
            v = Next() - 1;
        } while (v >= past);
        return v / scaling;
    }

private:
    uint64_t _state;
};

#endif
