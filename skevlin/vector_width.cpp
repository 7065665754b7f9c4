/*
 * Detects the processor's widest supported scan width once and keeps the width in use in an
 * atomic, which starts at that limit and can be set to anything up to it.
 */
#include "skevlin/vector_width.h"

#include <algorithm>
#include <atomic>

namespace skevlin {

namespace {

VectorWidth detect_width()
{
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))
        return VectorWidth::avx512;
    if (__builtin_cpu_supports("avx2"))
        return VectorWidth::avx2;
#endif
    return VectorWidth::sse2;
}

std::atomic<VectorWidth>& width_in_use()
{
    static std::atomic<VectorWidth> width {widest_vector_width()};
    return width;
}

}  // namespace

VectorWidth widest_vector_width()
{
    static const VectorWidth widest = detect_width();
    return widest;
}

VectorWidth vector_width()
{
    return width_in_use().load(std::memory_order_relaxed);
}

void use_vector_width(VectorWidth width)
{
    // std::min relies on the enumerators running from narrow to wide: asking for avx512 where avx2
    // is the widest stores avx2.
    width_in_use().store(std::min(width, widest_vector_width()), std::memory_order_relaxed);
}

}  // namespace skevlin
