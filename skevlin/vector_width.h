// The widest vector unit the byte scans of the loader use, chosen once from what the processor has.
#pragma once

namespace skevlin {

// The build targets SSE2; wider scans are functions of their own, picked at run time.
enum class VectorWidth { sse2, avx2, avx512 };

VectorWidth widest_vector_width();   // what the processor offers
VectorWidth vector_width();          // what the scans use
// Narrows the scans to `width` (at most the processor's), so that each kind can be checked.
void use_vector_width(VectorWidth width);

}  // namespace skevlin
