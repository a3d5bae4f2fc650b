#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "geometry/rigid_motion.hpp"

using namespace tarnu;

namespace {

const double PI = 2.0 * std::atan2(1.0, 0.0);
const double NaN = std::numeric_limits<double>::quiet_NaN();

Mat3 diag(double a, double b, double c) { return {a, 0.0, 0.0, 0.0, b, 0.0, 0.0, 0.0, c}; }

Mat3 rot_x(double a) {
    Mat3 m = IDENTITY3;
    at(m, 1, 1) = std::cos(a);
    at(m, 1, 2) = -std::sin(a);
    at(m, 2, 1) = std::sin(a);
    at(m, 2, 2) = std::cos(a);
    return m;
}

Mat3 rot_z(double a) {
    Mat3 m = IDENTITY3;
    at(m, 0, 0) = std::cos(a);
    at(m, 0, 1) = -std::sin(a);
    at(m, 1, 0) = std::sin(a);
    at(m, 1, 1) = std::cos(a);
    return m;
}

Mat3 product(const Mat3& a, const Mat3& b) {
    Mat3 p{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) at(p, i, j) += at(a, i, k) * at(b, k, j);
    return p;
}

double det(const Mat3& r) {
    return at(r, 0, 0) * (at(r, 1, 1) * at(r, 2, 2) - at(r, 1, 2) * at(r, 2, 1)) -
           at(r, 0, 1) * (at(r, 1, 0) * at(r, 2, 2) - at(r, 1, 2) * at(r, 2, 0)) +
           at(r, 0, 2) * (at(r, 1, 0) * at(r, 2, 1) - at(r, 1, 1) * at(r, 2, 0));
}

void expect_mat_eq(const Mat3& a, const Mat3& b) {
    for (int n = 0; n < 9; ++n) EXPECT_EQ(a[n], b[n]) << "entry " << n;
}

}  // namespace

TEST(Se3Exp, ZeroIsIdentity) {
    const Similarity t = se3_exp({0, 0, 0, 0, 0, 0});
    expect_mat_eq(t.rotation, IDENTITY3);
    for (double v : t.translation) EXPECT_EQ(v, 0.0);
    EXPECT_EQ(t.scale, 1.0);
}

// A quarter turn about z with translation part ρ: the rotation takes x to y,
// and the translation is the flow ∫₀¹ R(sα)·ρ ds of the constant twist.
TEST(Se3Exp, QuarterTurnAboutZ) {
    const double a = PI / 2.0;
    const double rx = 0.7, ry = -1.3, rz = 2.1;
    const Similarity t = se3_exp({0.0, 0.0, a, rx, ry, rz});
    const Mat3 expected = rot_z(a);
    for (int n = 0; n < 9; ++n) EXPECT_NEAR(t.rotation[n], expected[n], 1e-15) << n;
    const double sa = std::sin(a) / a, ca = (1.0 - std::cos(a)) / a;
    EXPECT_NEAR(t.translation[0], sa * rx - ca * ry, 1e-15);
    EXPECT_NEAR(t.translation[1], ca * rx + sa * ry, 1e-15);
    EXPECT_NEAR(t.translation[2], rz, 1e-15);
    EXPECT_EQ(t.scale, 1.0);
}

TEST(Se3Log, PureTranslationIsExact) {
    Similarity t;
    t.translation = {0.3, -2.5, 7.125};
    t.scale = 3.7;  // not read
    const Vec6 x = se3_log(t);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(x[i], 0.0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(x[3 + i], t.translation[i]);
}

TEST(Se3Log, HalfTurnAboutX) {
    Similarity t;
    t.rotation = diag(1.0, -1.0, -1.0);
    const Vec6 x = se3_log(t);
    EXPECT_EQ(x[0], PI);
    EXPECT_EQ(x[1], 0.0);
    EXPECT_EQ(x[2], 0.0);
}

TEST(Se3Log, NaNRotationGivesNaN) {
    Similarity t;
    t.rotation[4] = NaN;
    const Vec6 x = se3_log(t);
    EXPECT_TRUE(std::isnan(x[0]) || std::isnan(x[1]) || std::isnan(x[2]));
}

// Round trips on both sides of θ² = 1e-8, at moderate angles and close to a
// half turn, about axes that reach every quaternion case of the log. The
// rotation vector comes back to rounding everywhere. The translation part does
// too on the series side; just above the switch the closed form of the V⁻¹
// coefficient cancels (1 − θ·sin θ/(2(1 − cos θ)) ≈ θ²/12) and loses about
// 2e-16/θ², so the tolerance there says how much is lost and no more.
TEST(Se3Log, RoundTripsExp) {
    struct Case {
        double angle;
        double ax, ay, az;
    };
    const double below = std::sqrt(0.99e-8), above = std::sqrt(1.01e-8);
    const Case cases[] = {
        {0.0, 1, 0, 0},        {1e-6, 0.3, -0.5, 0.8}, {below, 1, 2, 3},   {above, 1, 2, 3},
        {below, -3, 1, 0.5},   {above, -3, 1, 0.5},    {1e-3, 0, 0, 1},    {1.0, 1, 1, 1},
        {2.5, -1, 0.2, 0.1},   {3.1, 0, 1, 0.3},       {3.1, 0.1, 0.2, 1}, {PI - 1e-6, 1, 0, 0},
        {PI - 1e-6, 0, 1, 0},  {PI - 1e-6, 0.2, -0.3, 1},
    };
    for (const Case& c : cases) {
        const double n = std::sqrt(c.ax * c.ax + c.ay * c.ay + c.az * c.az);
        const Vec6 x{c.angle * c.ax / n, c.angle * c.ay / n, c.angle * c.az / n, 0.4, -1.7, 0.9};
        const Vec6 y = se3_log(se3_exp(x));
        const double theta_sq = c.angle * c.angle;
        const double rho_tol = theta_sq < 1e-8 ? 1e-14 : 1e-14 + 5e-16 / theta_sq;
        for (int i = 0; i < 6; ++i) {
            EXPECT_NEAR(y[i], x[i], i < 3 ? 1e-14 : rho_tol)
                << "angle " << c.angle << " entry " << i;
        }
    }
}

// V(w) = I + B·K + C·K² with B = (1 − cos θ)/θ² and C = (θ − sin θ)/θ³, the
// reference taken from their power series in extended precision. Below the
// switch the series must match to rounding; above it the closed form loses
// digits to the cancellation in 1 − cos θ, about 2e-16/θ in the B·K entries.
TEST(So3LeftJacobian, MatchesClosedFormAroundSwitch) {
    expect_mat_eq(so3_left_jacobian({0.0, 0.0, 0.0}), IDENTITY3);
    struct Case {
        double theta_sq;
        double tol;
    };
    const Case cases[] = {{1e-12, 2e-16}, {0.99e-8, 2e-16}, {1.01e-8, 3e-12},
                          {1e-6, 3e-13},  {0.25, 4e-16}};
    for (const Case& cs : cases) {
        const long double t2 = cs.theta_sq;
        long double b = 0, c = 0, term_b = 0.5L, term_c = 1.0L / 6.0L;
        for (int n = 0; n < 12; ++n) {
            b += term_b;
            c += term_c;
            term_b *= -t2 / ((2 * n + 3) * (2 * n + 4));
            term_c *= -t2 / ((2 * n + 4) * (2 * n + 5));
        }
        const double th = std::sqrt(cs.theta_sq);
        const double wx = th * 0.48, wy = th * -0.6, wz = th * 0.64;  // unit axis
        const long double k[3][3] = {{0, -wz, wy}, {wz, 0, -wx}, {-wy, wx, 0}};
        const Mat3 v = so3_left_jacobian({wx, wy, wz});
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                long double kk = 0;
                for (int m = 0; m < 3; ++m) kk += k[i][m] * k[m][j];
                const long double ref = (i == j ? 1.0L : 0.0L) + b * k[i][j] + c * kk;
                EXPECT_NEAR(at(v, i, j), static_cast<double>(ref), cs.tol)
                    << "theta_sq " << cs.theta_sq << " at " << i << "," << j;
            }
        }
    }
}

TEST(RotationFromSvd, ProperAndReflectedFactors) {
    {
        const SvdRotation r = rotation_from_svd(IDENTITY3, IDENTITY3);
        expect_mat_eq(r.rotation, IDENTITY3);
        EXPECT_FALSE(r.reflected);
    }
    {
        // det(L·Rt) = −1: the third column of L is negated before the product.
        const SvdRotation r = rotation_from_svd(IDENTITY3, diag(1, 1, -1));
        expect_mat_eq(r.rotation, IDENTITY3);
        EXPECT_TRUE(r.reflected);
    }
    {
        // A zero determinant counts as proper.
        const SvdRotation r = rotation_from_svd(diag(1, 1, 0), IDENTITY3);
        expect_mat_eq(r.rotation, diag(1, 1, 0));
        EXPECT_FALSE(r.reflected);
    }
    {
        const Mat3 l = product(rot_z(0.3), diag(1, 1, -1));
        const Mat3 rt = rot_x(-0.8);
        const SvdRotation r = rotation_from_svd(l, rt);
        EXPECT_TRUE(r.reflected);
        EXPECT_NEAR(det(r.rotation), 1.0, 1e-15);
        const Mat3 expected = product(rot_z(0.3), rt);
        for (int n = 0; n < 9; ++n) EXPECT_NEAR(r.rotation[n], expected[n], 1e-15) << n;
    }
    {
        Mat3 l = IDENTITY3;
        l[0] = NaN;
        const SvdRotation r = rotation_from_svd(l, IDENTITY3);
        EXPECT_TRUE(r.reflected);
        EXPECT_TRUE(std::isnan(r.rotation[0]));
    }
}
