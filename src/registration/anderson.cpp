#include "registration/anderson.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "geometry/truncated_solve.hpp"
#include "base/internal_fault.hpp"

namespace tarnu {

namespace {

void check_dim(std::size_t got, std::size_t d) {
    if (got != d) {
        internal_fault("parameter vector of length " + std::to_string(got) +
                       " given to an accelerator of dimension " + std::to_string(d));
    }
}

// a·b elements, or bad_alloc when that many cannot even be counted: a
// history too large to hold is an allocation failure, not a broken invariant.
std::size_t elements(std::size_t a, std::size_t b) {
    std::size_t n = 0;
    if (__builtin_mul_overflow(a, b, &n) || n > std::vector<double>().max_size()) {
        throw std::bad_alloc();
    }
    return n;
}

// The window m = max(anderson_m, 1), once every buffer size of an
// accelerator of dimension d is known to be countable.
std::size_t checked_window(std::uint64_t anderson_m, std::size_t d) {
    const auto m = static_cast<std::size_t>(std::max<std::uint64_t>(anderson_m, 1));
    elements(m, d);
    elements(m, m);
    return m;
}

}  // namespace

AndersonAccelerator::AndersonAccelerator(std::uint64_t anderson_m, std::span<const double> x0)
    : m_(checked_window(anderson_m, x0.size())),
      d_(x0.size()),
      delta_f_(elements(m_, d_), 0.0),
      delta_g_(elements(m_, d_), 0.0),
      norms_(elements(m_, 1), 0.0),
      gram_(elements(m_, m_), 0.0),
      x_(x0.begin(), x0.end()) {}

const std::vector<double>& AndersonAccelerator::step(std::span<const double> g) {
    check_dim(g.size(), d_);
    const std::size_t d = d_;

    // Residual of the plain iterate against the current iterate.
    std::vector<double> f(d);
    for (std::size_t k = 0; k < d; ++k) f[k] = g[k] - x_[k];

    if (count_ == 0) {
        // Empty history: open column 0 and take g as it is.
        double* df = delta_f_.data();
        double* dg = delta_g_.data();
        for (std::size_t k = 0; k < d; ++k) {
            df[k] = -f[k];
            dg[k] = -g[k];
        }
        x_.assign(g.begin(), g.end());
        count_ = 1;
        return x_;
    }

    // Complete the open column with this step's residual and plain iterate.
    const std::size_t j = slot_;
    double* df_j = delta_f_.data() + j * d;
    double* dg_j = delta_g_.data() + j * d;
    for (std::size_t k = 0; k < d; ++k) {
        df_j[k] = df_j[k] + f[k];
        dg_j[k] = dg_j[k] + g[k];
    }

    // Normalise the residual difference; the floor keeps a zero column zero.
    // Squares are never −0, so summing from +0.0 equals summing from e_0².
    double q = 0.0;
    for (std::size_t k = 0; k < d; ++k) q = q + df_j[k] * df_j[k];
    const double root = std::sqrt(q);
    const double norm = root > ANDERSON_NORM_FLOOR ? root : ANDERSON_NORM_FLOOR;
    norms_[j] = norm;
    for (std::size_t k = 0; k < d; ++k) df_j[k] = df_j[k] / norm;

    const std::size_t mp = static_cast<std::size_t>(std::min<std::uint64_t>(count_, m_));

    // Row and column j of the Gram matrix; the other entries are still valid.
    for (std::size_t i = 0; i < mp; ++i) {
        const double* df_i = delta_f_.data() + i * d;
        double v = 0.0;
        for (std::size_t k = 0; k < d; ++k) v = v + df_i[k] * df_j[k];
        gram_[i * m_ + j] = v;
        gram_[j * m_ + i] = v;
    }

    std::vector<double> block(mp * mp);
    for (std::size_t c = 0; c < mp; ++c) {
        for (std::size_t r = 0; r < mp; ++r) block[c * mp + r] = gram_[c * m_ + r];
    }
    std::vector<double> rhs(mp);
    for (std::size_t i = 0; i < mp; ++i) {
        const double* df_i = delta_f_.data() + i * d;
        double v = 0.0;
        for (std::size_t k = 0; k < d; ++k) v = v + df_i[k] * f[k];
        rhs[i] = v;
    }

    const std::vector<double> theta = solve_least_squares(block, mp, rhs);

    // Apply the weights to the plain-iterate differences, oldest column first.
    std::vector<double> next(g.begin(), g.end());
    for (std::size_t i = 0; i < mp; ++i) {
        const double c = theta[i] / norms_[i];
        const double* dg_i = delta_g_.data() + i * d;
        for (std::size_t k = 0; k < d; ++k) next[k] = next[k] - c * dg_i[k];
    }

    // Open the next column (with m = 1 this is the column just used).
    slot_ = (j + 1) % m_;
    double* df_s = delta_f_.data() + slot_ * d;
    double* dg_s = delta_g_.data() + slot_ * d;
    for (std::size_t k = 0; k < d; ++k) {
        df_s[k] = -f[k];
        dg_s[k] = -g[k];
    }

    x_ = std::move(next);
    count_ = count_ + 1;
    return x_;
}

void AndersonAccelerator::reset(std::span<const double> x) {
    check_dim(x.size(), d_);
    count_ = 0;
    slot_ = 0;
    x_.assign(x.begin(), x.end());
}

void AndersonAccelerator::set_iterate(std::span<const double> x) {
    check_dim(x.size(), d_);
    x_.assign(x.begin(), x.end());
}

std::vector<double> solve_least_squares(std::span<const double> g, std::size_t n,
                                        std::span<const double> b) {
    if (g.size() != n * n || b.size() != n) {
        internal_fault("least-squares system of order " + std::to_string(n) +
                       " with a matrix of " + std::to_string(g.size()) +
                       " entries and a right-hand side of " + std::to_string(b.size()));
    }
    const Eigen::Index en = static_cast<Eigen::Index>(n);
    const std::optional<Eigen::VectorXd> theta = truncated_svd_solve<SolveProducts::Library, Eigen::Dynamic>(
        Eigen::Map<const Eigen::MatrixXd>(g.data(), en, en), Eigen::Map<const Eigen::VectorXd>(b.data(), en));
    if (!theta) return std::vector<double>(n, 0.0);
    return std::vector<double>(theta->data(), theta->data() + n);
}

}  // namespace tarnu
