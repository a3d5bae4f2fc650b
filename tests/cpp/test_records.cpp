/*
 * Pins the record types. Method names parse to their enum values, and the per-method predicates
 * agree with the method table. Every registration error has its exact message, a similarity
 * applies scale, rotation and then translation, and the finiteness check reads all thirteen
 * numbers of a transform.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>

#include "records/method.hpp"
#include "records/point.hpp"
#include "records/registration_error.hpp"
#include "records/similarity.hpp"

using namespace tarnu;

// Each name parses to the enum whose value is its index in METHOD_NAMES. Other case, dashes,
// trailing spaces, suffixes, the empty string and near misses are rejected.
TEST(ParseMethod, AcceptsExactlyTheFiveNames) {
    for (std::size_t i = 0; i < METHOD_NAMES.size(); ++i) {
        auto m = parse_method(METHOD_NAMES[i]);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(static_cast<std::size_t>(*m), i);
    }
    for (const char* bad : {"ICP", "fast-icp", "icp ", "icpx", "", "Robust_ICP", "point_to_plan"}) {
        EXPECT_FALSE(parse_method(bad).has_value()) << bad;
    }
}

TEST(MethodPredicates, FollowTheMethodTable) {
    // In the order icp, fast_icp, robust_icp, point_to_plane, robust_point_to_plane.
    const bool normals[] = {false, false, false, true, true};
    const bool robust[] = {false, false, true, false, true};
    const bool anderson[] = {false, true, true, false, true};
    const bool scale[] = {true, true, true, false, false};
    // The expectation arrays are indexed by enum value, so the table must have exactly five rows.
    ASSERT_EQ(METHOD_TABLE.size(), std::size(normals));
    for (const MethodRow& row : METHOD_TABLE) {
        const Method m = row.method;
        const auto v = static_cast<std::size_t>(m);
        EXPECT_EQ(needs_normals(m), normals[v]) << row.name;
        // Robustness is read from the row's kernel being Welsch, not from a predicate.
        EXPECT_EQ(row.kernel == KernelKind::Welsch, robust[v]) << row.name;
        EXPECT_EQ(uses_anderson(m), anderson[v]) << row.name;
        EXPECT_EQ(supports_scale(m), scale[v]) << row.name;
    }
}

TEST(RegistrationErrorMessage, EveryKindHasItsExactText) {
    using E = RegistrationError;
    // The largest 64-bit index, 18446744073709551615, shows that an index is printed in full.
    const std::pair<E, const char*> cases[] = {
        {E::source_empty(), "the source point cloud is empty"},
        {E::target_empty(), "the target point cloud is empty"},
        {E::normals_required(),
         "point-to-plane registration requires target normals; pass them to "
         "`register_with_normals` or estimate them with `estimate_normals`"},
        {E::normal_count_mismatch(1000, 999), "target has 1000 points but 999 normals were supplied"},
        {E::non_finite("the target normals"), "the target normals contained a non-finite value"},
        {E::zero_length_normal(0), "target normal 0 has zero length"},
        {E::zero_length_normal(18446744073709551615ull),
         "target normal 18446744073709551615 has zero length"},
        {E::invalid_config("nu_alpha must lie in (0, 1)"),
         "invalid configuration: nu_alpha must lie in (0, 1)"},
        {E::estimate_scale_unsupported(),
         "`estimate_scale` is only implemented for icp, fast_icp, robust_icp"},
    };
    for (const auto& [err, text] : cases) EXPECT_EQ(err.message(), text);
}

TEST(Similarity, MapsScaledPointThenTranslates) {
    Similarity t;
    t.translation = {0.5, 0.0, 0.0};
    t.scale = 2.0;
    // Scale comes before translation: {1, 2, 3}·2 + {0.5, 0, 0} = {2.5, 4, 6}.
    const Point3 q = t.apply({1.0, 2.0, 3.0});
    EXPECT_EQ(q.x, 2.5);
    EXPECT_EQ(q.y, 4.0);
    EXPECT_EQ(q.z, 6.0);

    // Column-major rotation: a quarter turn about z takes x to y.
    Similarity r;
    r.rotation = {0.0, 1.0, 0.0, -1.0, 0.0, 0.0, 0.0, 0.0, 1.0};
    const Point3 p = r.apply({1.0, 0.0, 0.0});
    EXPECT_EQ(p.x, 0.0);
    EXPECT_EQ(p.y, 1.0);
}

TEST(TransformIsFinite, AnyNonFiniteNumberFails) {
    Similarity t;
    // A negative scale and −0.0 are finite, so the check looks at finiteness only, not signs.
    t.translation = {-3.0, 0.0, -0.0};
    t.scale = -1.0;
    EXPECT_TRUE(transform_is_finite(t));
    // k walks the 13 numbers: rotation 0–8, translation 9–11 and scale 12, each set to NaN and
    // then to infinity.
    for (int k = 0; k < 13; ++k) {
        for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
            Similarity u = t;
            if (k < 9) u.rotation[k] = bad;
            else if (k < 12) u.translation[k - 9] = bad;
            else u.scale = bad;
            EXPECT_FALSE(transform_is_finite(u)) << k;
        }
    }
}
