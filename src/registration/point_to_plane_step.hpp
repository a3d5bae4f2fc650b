// One weighted Gauss-Newton increment of the point-to-plane energy in the
// exponential coordinates of a rigid motion.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/small_matrix.hpp"
#include "parallel/chunked_reduction.hpp"
#include "records/point.hpp"
#include "registration/correspondences.hpp"

namespace tarnu {

// Derivatives of se3_exp at x, computed once per step.
struct ExpDerivatives {
    std::array<Mat3, 3> d_rotation;     // ∂R/∂w_k
    std::array<Vec3, 3> d_translation;  // ∂(V(w)·ρ)/∂w_k
    Mat3 left_jacobian;                 // V(w)
};

// D_k, c_k and M at x = (w, ρ); computed once per step and shared read-only
// by every chunk.
ExpDerivatives exp_derivatives(const Vec6& x);

// 6×6 matrix at positions 6a + b, then the right-hand side at 36 + a.
using NormalEquations = std::array<double, 42>;

// One source point's row of the weighted system: J_a·σ for a = 0 … 5 and
// r·σ, with σ = √(w_i / W).
struct WeightedRow {
    double jw[6];
    double rw;
};

// The rows of a spread step by entry, kept by a driver from step to step:
// SPREAD_ENTRIES columns of one value per point, J_a·σ in columns 0 … 5 and
// −r·σ in column 6, all zeros for a point that takes no part. A sum reads
// only the two columns it multiplies. The columns are not cleared when
// made: every step writes each entry before it reads any, and clearing a
// megabyte or two on the calling thread held up the first step of a call.
inline constexpr std::size_t SPREAD_ENTRIES = 7;
struct StepScratch {
    std::unique_ptr<double[]> columns;
    std::size_t size = 0;  // entries
};

// weights[start..end) added in index order from −0.0. A chunk reaching past
// the end of the weights is an internal fault.
double weight_sum_chunk(const ChunkRange& chunk, std::span<const double> weights);

// The 42 sums of the points start … end−1, each from +0.0 in index order,
// with every point weighted by weights[i] / w_total; points of zero relative
// weight are skipped. A chunk reaching past any sequence is an internal fault.
NormalEquations plane_normal_equations_chunk(const ChunkRange& chunk,
                                             std::span<const double> weights, double w_total,
                                             std::span<const Point3> source,
                                             const PlaneMatches& matches,
                                             const ExpDerivatives& derivatives);

// The increment δ for the parameters x; zero whenever no step can be formed.
// n = source.size() sets the chunking; weights, matches.normals and
// matches.residuals must each hold at least n entries (else internal fault).
// Where the plain solve drops components, the step is solved once more in
// unknowns centred on the source; the largest coordinate magnitude of the
// source and of the matched target points (`target`, indexed by the matches'
// positions) sets what the residuals' rounding lets that solve keep.
//
// A source of fewer chunks than there are workers has its rows formed in one
// pass and each chunk's sums spread over several workers (the same bits);
// `scratch`, when given, holds those rows from call to call (a driver's, so
// that a run allocates them once).
Vec6 point_to_plane_step(std::span<const Point3> source, const PlaneMatches& matches,
                         std::span<const double> weights, const Vec6& x,
                         std::span<const Point3> target, StepScratch* scratch = nullptr);

}  // namespace tarnu
