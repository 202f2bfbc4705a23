#pragma once

// Two distance projections at once, one per lane of an SSE2 register. Every lane performs the
// scalar kernel's operations in the scalar kernel's order (no fused multiply-add), so each
// result is bit for bit what xpbd::project_distance_alpha gives; the divider and the square
// root, which bound the scalar kernel, then serve two constraints per instruction.

#include "math/xpbd.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Brova::xpbd {

// The points and inverse masses one projection reads and writes.
struct DistanceEnds {
    Vector3d* x1;
    Vector3d* x2;
    double w1, w2;
    double rest_length, alpha;
    double* lambda;
};

#if defined(__SSE2__)
// Projects two constraints that share no point, each exactly as project_distance_alpha would.
inline void project_distance_pair(const DistanceEnds& a, const DistanceEnds& b) {
    const __m128d x1 = _mm_set_pd(b.x1->x(), a.x1->x());
    const __m128d y1 = _mm_set_pd(b.x1->y(), a.x1->y());
    const __m128d z1 = _mm_set_pd(b.x1->z(), a.x1->z());
    const __m128d x2 = _mm_set_pd(b.x2->x(), a.x2->x());
    const __m128d y2 = _mm_set_pd(b.x2->y(), a.x2->y());
    const __m128d z2 = _mm_set_pd(b.x2->z(), a.x2->z());
    const __m128d dx = _mm_sub_pd(x1, x2);
    const __m128d dy = _mm_sub_pd(y1, y2);
    const __m128d dz = _mm_sub_pd(z1, z2);
    // (dx^2 + dy^2) + dz^2, the order of Vector3d::norm.
    const __m128d len = _mm_sqrt_pd(
        _mm_add_pd(_mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy)), _mm_mul_pd(dz, dz)));
    const __m128d w1 = _mm_set_pd(b.w1, a.w1);
    const __m128d w2 = _mm_set_pd(b.w2, a.w2);
    const __m128d w = _mm_add_pd(w1, w2);
    // A lane is skipped where the scalar kernel returns early; its results are not stored.
    const int skip = _mm_movemask_pd(
        _mm_or_pd(_mm_cmplt_pd(len, _mm_set1_pd(kMinLength)), _mm_cmpeq_pd(w, _mm_setzero_pd())));
    if (skip == 3) return;
    const __m128d alpha = _mm_set_pd(b.alpha, a.alpha);
    const __m128d lambda = _mm_set_pd(*b.lambda, *a.lambda);
    const __m128d c = _mm_sub_pd(len, _mm_set_pd(b.rest_length, a.rest_length));
    const __m128d minus_c = _mm_xor_pd(c, _mm_set1_pd(-0.0));
    const __m128d dlambda =
        _mm_div_pd(_mm_sub_pd(minus_c, _mm_mul_pd(alpha, lambda)), _mm_add_pd(w, alpha));
    const __m128d new_lambda = _mm_add_pd(lambda, dlambda);
    const __m128d nx = _mm_div_pd(dx, len);
    const __m128d ny = _mm_div_pd(dy, len);
    const __m128d nz = _mm_div_pd(dz, len);
    const __m128d s1 = _mm_mul_pd(w1, dlambda);
    const __m128d s2 = _mm_mul_pd(w2, dlambda);
    alignas(16) double out[8][2];
    _mm_store_pd(out[0], _mm_add_pd(x1, _mm_mul_pd(s1, nx)));
    _mm_store_pd(out[1], _mm_add_pd(y1, _mm_mul_pd(s1, ny)));
    _mm_store_pd(out[2], _mm_add_pd(z1, _mm_mul_pd(s1, nz)));
    _mm_store_pd(out[3], _mm_sub_pd(x2, _mm_mul_pd(s2, nx)));
    _mm_store_pd(out[4], _mm_sub_pd(y2, _mm_mul_pd(s2, ny)));
    _mm_store_pd(out[5], _mm_sub_pd(z2, _mm_mul_pd(s2, nz)));
    _mm_store_pd(out[6], new_lambda);
    const DistanceEnds* ends[2] = {&a, &b};
    for (int lane = 0; lane < 2; ++lane) {
        if (skip & (1 << lane)) continue;
        const DistanceEnds& e = *ends[lane];
        *e.x1 = Vector3d(out[0][lane], out[1][lane], out[2][lane]);
        *e.x2 = Vector3d(out[3][lane], out[4][lane], out[5][lane]);
        *e.lambda = out[6][lane];
    }
}
#else
inline void project_distance_pair(const DistanceEnds& a, const DistanceEnds& b) {
    for (const DistanceEnds* e : {&a, &b}) {
        project_distance_alpha(*e->x1, *e->x2, e->w1, e->w2, e->rest_length, e->alpha, *e->lambda);
    }
}
#endif

}  // namespace Brova::xpbd
