#pragma once

#include <QtGlobal>

#if defined(__SSE2__)
#include <emmintrin.h>

// Eight UTF-16 units at a time, for the scans that read a whole long copy: unit by unit they
// are most of a large capture's time. Each test gives a mask of 16 bits, two per unit; callers
// keep a unit-by-unit loop for the tail and for builds without SSE2.
namespace Utf16Lanes
{

inline __m128i load(const char16_t *s)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
}

inline __m128i equal(__m128i v, char16_t c)
{
    return _mm_cmpeq_epi16(v, _mm_set1_epi16(short(c)));
}

// Units that are at most `bound`, unsigned.
inline __m128i atMost(__m128i v, char16_t bound)
{
    return _mm_cmpeq_epi16(_mm_subs_epu16(v, _mm_set1_epi16(short(bound))), _mm_setzero_si128());
}

inline __m128i above(__m128i v, char16_t bound)
{
    return _mm_xor_si128(atMost(v, bound), _mm_set1_epi16(-1));
}

// Units from `low` to `high`.
inline __m128i within(__m128i v, char16_t low, char16_t high)
{
    return atMost(_mm_sub_epi16(v, _mm_set1_epi16(short(low))), char16_t(high - low));
}

inline int mask(__m128i lanes)
{
    return _mm_movemask_epi8(lanes);
}

// The first unit a non-zero mask marks.
inline qsizetype first(int mask)
{
    return qsizetype(__builtin_ctz(unsigned(mask)) >> 1);
}

} // namespace Utf16Lanes
#endif
