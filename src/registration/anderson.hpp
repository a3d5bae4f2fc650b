// Anderson acceleration of a fixed-point iteration, and its truncated
// least-squares solve.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarnu {

inline constexpr double ANDERSON_NORM_FLOOR = 1e-14;

class AndersonAccelerator {
public:
    AndersonAccelerator(std::uint64_t anderson_m, std::span<const double> x0);

    // Returns the accelerated iterate for the plain iterate g and keeps it as x.
    const std::vector<double>& step(std::span<const double> g);
    // Empty history, new iterate.
    void reset(std::span<const double> x);
    // New iterate, history kept.
    void set_iterate(std::span<const double> x);

private:
    std::size_t m_;
    std::size_t d_;
    std::vector<double> delta_f_;  // m columns of d
    std::vector<double> delta_g_;  // m columns of d
    std::vector<double> norms_;    // m
    std::vector<double> gram_;     // m × m, column-major
    std::uint64_t count_ = 0;
    std::size_t slot_ = 0;
    std::vector<double> x_;
};

// Least-squares solution of G·θ = b for an n × n column-major G, dropping
// singular values at or below SVD_RELATIVE_CUTOFF times the largest; the zero
// vector when no usable solution exists.
std::vector<double> solve_least_squares(std::span<const double> g, std::size_t n,
                                        std::span<const double> b);

}  // namespace tarnu
