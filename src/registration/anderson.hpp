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

    std::size_t m() const { return m_; }
    std::size_t dim() const { return d_; }
    std::uint64_t count() const { return count_; }
    std::size_t slot() const { return slot_; }
    const std::vector<double>& x() const { return x_; }
    std::span<const double> delta_f(std::size_t j) const { return {delta_f_.data() + j * d_, d_}; }
    std::span<const double> delta_g(std::size_t j) const { return {delta_g_.data() + j * d_, d_}; }
    double norm(std::size_t j) const { return norms_[j]; }
    double gram(std::size_t i, std::size_t j) const { return gram_[j * m_ + i]; }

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
