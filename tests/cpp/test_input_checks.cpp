/*
 * Checks validate_registration: each table case starts from inputs that pass every check, changes
 * them, often by planting two faults, and names the exact message it expects, so the table pins
 * which check runs first. The parameterised test applies a case, passes the normals as an optional
 * span and compares the reported message or the success. On success the result holds an optional
 * list of normals. The last two tests show that it is filled with unit vectors for point-to-plane
 * methods, even for normals whose squared length overflows or is subnormal, and left empty for a
 * point-to-point method.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "method_defaults.hpp"
#include "registration/input_checks.hpp"

using namespace tarnu;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan_ = std::nan("");

// Defaults that pass every check ("valid default"): a robust ICP configuration and two identical
// three-point clouds. An absent `normals` means none were supplied; an engaged empty vector counts
// as supplied and is checked against the target's count.
struct Inputs {
    RegistrationConfig config = default_config(Method::RobustIcp);
    std::vector<Point3> source{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    std::vector<Point3> target{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    std::optional<std::vector<Point3>> normals;
};

// `error` holds the whole expected message word for word; `setup` changes a default Inputs in
// place.
struct Case {
    const char* name;
    std::function<void(Inputs&)> setup;
    std::optional<std::string> error;  // none: the checks pass
};

// Ten copies of one point; such a target still passes, as the "icp ignores NaN normals" case
// shows.
std::vector<Point3> ten(Point3 p) { return std::vector<Point3>(10, p); }

// Where a case plants two faults, the expected message names the one checked first, so reordering
// checks in validate_registration breaks these cases.
const std::vector<Case> kCases = {
    {"valid default", [](Inputs&) {}, std::nullopt},
    {"max_iterations 0 wins over NaN tolerance",
     [](Inputs& in) { in.config.max_iterations = 0; in.config.tolerance = nan_; },
     "invalid configuration: max_iterations must be at least 1"},
    {"tolerance -0.0 passes", [](Inputs& in) { in.config.tolerance = -0.0; }, std::nullopt},
    {"tolerance subnormal passes", [](Inputs& in) { in.config.tolerance = 5e-324; }, std::nullopt},
    {"tolerance +inf", [](Inputs& in) { in.config.tolerance = inf; },
     "invalid configuration: tolerance must be finite and >= 0"},
    {"tolerance negative", [](Inputs& in) { in.config.tolerance = -1e-9; },
     "invalid configuration: tolerance must be finite and >= 0"},
    {"anderson_m 0", [](Inputs& in) { in.config.anderson_m = 0; },
     "invalid configuration: anderson_m must be at least 1"},
    {"nu_begin_k subnormal passes", [](Inputs& in) { in.config.nu_begin_k = 5e-324; }, std::nullopt},
    {"nu_begin_k -0.0", [](Inputs& in) { in.config.nu_begin_k = -0.0; },
     "invalid configuration: nu_begin_k must be finite and > 0"},
    {"nu_end_k NaN", [](Inputs& in) { in.config.nu_end_k = nan_; },
     "invalid configuration: nu_end_k must be finite and > 0"},
    {"nu_alpha 1.0 before an empty source",
     [](Inputs& in) { in.config.nu_alpha = 1.0; in.source.clear(); },
     "invalid configuration: nu_alpha must lie in (0, 1)"},
    {"nu_alpha 0.0", [](Inputs& in) { in.config.nu_alpha = 0.0; },
     "invalid configuration: nu_alpha must lie in (0, 1)"},
    {"nu_alpha NaN", [](Inputs& in) { in.config.nu_alpha = nan_; },
     "invalid configuration: nu_alpha must lie in (0, 1)"},
    {"nu_neighbors 1", [](Inputs& in) { in.config.nu_neighbors = 1; },
     "invalid configuration: nu_neighbors must be at least 2"},
    {"estimate_scale with point_to_plane wins over bad bounds",
     [](Inputs& in) {
         // The method check wins: the scale bounds (-1, NaN) would fail on their own, as the next
         // case shows.
         in.config.estimate_scale = true;
         in.config.method = Method::PointToPlane;
         in.config.scale_bounds = {-1.0, nan_};
     },
     "`estimate_scale` is only implemented for icp, fast_icp, robust_icp"},
    {"estimate_scale icp with bounds (-1, NaN)",
     [](Inputs& in) { in.config.estimate_scale = true; in.config.scale_bounds = {-1.0, nan_}; },
     "invalid configuration: scale_bounds must be finite with a positive lower bound"},
    {"estimate_scale with an infinite upper bound",
     [](Inputs& in) { in.config.estimate_scale = true; in.config.scale_bounds = {1.0, inf}; },
     "invalid configuration: scale_bounds must be finite with a positive lower bound"},
    {"estimate_scale bounds (2, 2) pass",
     [](Inputs& in) { in.config.estimate_scale = true; in.config.scale_bounds = {2.0, 2.0}; },
     std::nullopt},
    {"estimate_scale bounds (3, 2)",
     [](Inputs& in) { in.config.estimate_scale = true; in.config.scale_bounds = {3.0, 2.0}; },
     "invalid configuration: scale_bounds lower bound exceeds the upper bound"},
    {"bounds ignored without estimate_scale",
     [](Inputs& in) { in.config.scale_bounds = {nan_, -5.0}; }, std::nullopt},
    {"matrix start: finiteness before scale",
     [](Inputs& in) {
         // A NaN translation and a negative scale together: the finiteness message comes back, so
         // finiteness is checked before the scale.
         Similarity s;
         s.translation[1] = nan_;
         s.scale = -1.0;
         in.config.init = InitialTransform::from_matrix(s);
     },
     "the initial transform contained a non-finite value"},
    {"matrix start with zero scale",
     [](Inputs& in) {
         // A finite matrix with scale 0 is refused; the scale must be strictly positive.
         Similarity s;
         s.scale = 0.0;
         in.config.init = InitialTransform::from_matrix(s);
     },
     "invalid configuration: the initial transform must have a positive scale"},
    {"empty source", [](Inputs& in) { in.source.clear(); }, "the source point cloud is empty"},
    {"empty target", [](Inputs& in) { in.target.clear(); }, "the target point cloud is empty"},
    {"source +inf before target NaN",
     [](Inputs& in) { in.source.back().z = inf; in.target[0].x = nan_; },
     "the source point cloud contained a non-finite value"},
    {"target NaN", [](Inputs& in) { in.target[2].y = nan_; },
     "the target point cloud contained a non-finite value"},
    {"a non-finite target before a source beyond the supported range",
     [](Inputs& in) { in.source[1].x = 2e307; in.target[0].z = inf; },
     "the target point cloud contained a non-finite value"},
    {"source beyond the supported range",
     [](Inputs& in) { in.source[2].y = -1.5e307; in.target[0].x = 1e308; },
     "the source point cloud contained a coordinate outside the supported range [-1e307, 1e307]"},
    {"target at the edge of the supported range passes",
     [](Inputs& in) { in.target[1].x = 1e307; in.target[2].z = -1e307; }, std::nullopt},
    {"target beyond the supported range",
     [](Inputs& in) { in.target[1].x = std::nextafter(1e307, inf); },
     "the target point cloud contained a coordinate outside the supported range [-1e307, 1e307]"},
    {"the range is checked after the normals",
     [](Inputs& in) {
         // The source's 1e308 lies outside [-1e307, 1e307], yet the zero normal at index 2 is
         // reported, so normals are checked before the range.
         in.config.method = Method::PointToPlane;
         in.source[0].x = 1e308;
         in.normals = std::vector<Point3>(3, {0, 0, 1});
         (*in.normals)[2] = {0, 0, 0};
     },
     "target normal 2 has zero length"},
    {"without normalisation: a coordinate beyond 1e153",
     [](Inputs& in) { in.config.normalize = false; in.target[1].x = 2e153; },
     "invalid configuration: normalize=False supports coordinates within [-1e153, 1e153] and "
     "point clouds that span at least 1e-154"},
    {"without normalisation: coordinates of 1e153 pass",
     [](Inputs& in) { in.config.normalize = false; in.target[1].x = -1e153; in.source[0].z = 1e153; },
     std::nullopt},
    {"without normalisation: clouds that span less than 1e-154",
     [](Inputs& in) {
         // Source span 1e-155 and target span 3e-155, both under 1e-154, so the clouds are refused
         // without normalisation.
         in.config.normalize = false;
         in.source = {{1e-155, 0, 0}, {0, 0, 0}};
         in.target = {{0, 3e-155, 0}, {0, 0, 0}};
     },
     "invalid configuration: normalize=False supports coordinates within [-1e153, 1e153] and "
     "point clouds that span at least 1e-154"},
    {"without normalisation: single points span nothing and pass",
     [](Inputs& in) { in.config.normalize = false; in.source = {{1e-200, 0, 0}}; in.target = {{0, 0, 0}}; },
     std::nullopt},
    {"without normalisation: a span of 1e-154 passes",
     [](Inputs& in) { in.config.normalize = false; in.source = {{0, 0, 0}, {0, 1e-154, 0}}; }, std::nullopt},
    {"without normalisation: the normal count is checked before the range",
     [](Inputs& in) {
         // The source spans only 1e-170, but six normals for three target points are reported
         // first.
         in.config.normalize = false;
         in.config.method = Method::PointToPlane;
         in.source = {{1e-170, 0, 0}, {0, 0, 0}};
         in.normals = std::vector<Point3>(6, {0, 0, 1});
     },
     "target has 3 points but 6 normals were supplied"},
    {"point_to_plane without normals",
     [](Inputs& in) { in.config.method = Method::RobustPointToPlane; },
     "point-to-plane registration requires target normals; pass them to "
     "`register_with_normals` or estimate them with `estimate_normals`"},
    {"robust_point_to_plane without normals and max_iterations 0",
     [](Inputs& in) { in.config.method = Method::RobustPointToPlane; in.config.max_iterations = 0; },
     "invalid configuration: max_iterations must be at least 1"},
    {"icp, 10 targets, 9 normals",
     [](Inputs& in) { in.target = ten({1, 2, 3}); in.normals = std::vector<Point3>(9, {0, 0, 1}); },
     "target has 10 points but 9 normals were supplied"},
    {"icp ignores NaN normals of the right count",
     [](Inputs& in) { in.target = ten({1, 2, 3}); in.normals = ten({nan_, 0, 0}); }, std::nullopt},
    {"(0, 3) normals are normals given",
     [](Inputs& in) { in.config.method = Method::PointToPlane; in.normals = std::vector<Point3>{}; },
     "target has 3 points but 0 normals were supplied"},
    {"point_to_plane: NaN normal reported before a zero normal",
     [](Inputs& in) {
         // Normal 3 is zero and normal 7 has a NaN, yet the non-finite message comes back:
         // finiteness is checked before zero length, even though the zero normal has the lower
         // index.
         in.config.method = Method::PointToPlane;
         in.target = ten({1, 2, 3});
         in.normals = ten({0, 0, 1});
         (*in.normals)[7].y = nan_;
         (*in.normals)[3] = {0, 0, 0};
     },
     "the target normals contained a non-finite value"},
    {"point_to_plane: zero normal at index 3",
     [](Inputs& in) {
         // With only the zero normal left, the message names its index, 3.
         in.config.method = Method::PointToPlane;
         in.target = ten({1, 2, 3});
         in.normals = ten({0, 0, 1});
         (*in.normals)[3] = {0, 0, 0};
     },
     "target normal 3 has zero length"},
    {"point_to_plane: a normal whose squared length underflows to 0 has zero length",
     [](Inputs& in) {
         // (1e-200)² = 1e-400 underflows to 0, so a nonzero normal still counts as zero length.
         in.config.method = Method::PointToPlane;
         in.normals = std::vector<Point3>(3, {0, 0, 1});
         (*in.normals)[1] = {0, 0, 1e-200};
     },
     "target normal 1 has zero length"},
    {"point_to_plane: the smallest positive component squares to 0 too",
     [](Inputs& in) {
         // 4.9e-324 is the smallest positive double; its square is 0, so it too counts as zero
         // length.
         in.config.method = Method::PointToPlane;
         in.normals = std::vector<Point3>(3, {0, 0, 1});
         (*in.normals)[2] = {4.9e-324, 0, 0};
     },
     "target normal 2 has zero length"},
};

// Fixture for the table; each kCases entry becomes its own test.
class ValidateOrder : public ::testing::TestWithParam<Case> {};

TEST_P(ValidateOrder, ReportsTheFirstFailingCheck) {
    Inputs in;
    GetParam().setup(in);
    // Normals are passed only when the case supplied them, so an engaged empty vector still
    // reaches the checks as given.
    std::optional<std::span<const Point3>> normals;
    if (in.normals) normals = std::span<const Point3>(*in.normals);
    // The result is either a value or an error carrying message(); which one is expected depends
    // on whether the case names an error.
    const auto result = validate_registration(in.source, in.target, normals, in.config);
    if (GetParam().error) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), *GetParam().error);
    } else {
        // On an unexpected failure the streamed message shows which check refused the inputs.
        EXPECT_TRUE(result.has_value()) << result.error().message();
    }
}

// Names each instantiated test after its case.
INSTANTIATE_TEST_SUITE_P(Checks, ValidateOrder, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             // gtest allows only letters, digits and '_' in parameter names, so
                             // every other character becomes '_'; the cast to unsigned char keeps
                             // isalnum's argument in range.
                             for (char& c : n) if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// Normals whose squared length overflows or is subnormal keep their
// direction; the plain formula serves everywhere else.
TEST(ValidateNormals, HugeAndTinyNormalsBecomeUnitVectors) {
    struct Case {
        Point3 normal;
        Point3 unit;
    };
    // 1/√2, the component of a unit vector on a diagonal of two axes.
    const double h = 1.0 / std::sqrt(2.0);
    // Squared lengths: 3.3e-161 gives about 1.1e-321 and (1e-160, -1e-160) gives 2e-320, both
    // subnormal; 3e200 and -4e200 give 2.5e401, and 1.7e308 twice gives about 5.8e616, both
    // overflowing; 1e300 gives 1e600. Each must still come out as its direction, e.g. (3, 0, -4)/5
    // = (0.6, 0, -0.8).
    const Case cases[] = {
        {{0, 0, -3.3e-161}, {0, 0, -1}},
        {{1e-160, -1e-160, 0}, {h, -h, 0}},
        {{3e200, 0, -4e200}, {0.6, 0, -0.8}},
        {{1.7e308, 1.7e308, 0}, {h, h, 0}},
        {{0, 1e300, 0}, {0, 1, 0}},
    };
    // Point-to-plane, so the unit normals are returned; the defaults are otherwise valid.
    Inputs in;
    in.config.method = Method::PointToPlane;
    for (const Case& c : cases) {
        const std::vector<Point3> normals(3, c.normal);
        const auto result = validate_registration(in.source, in.target, std::span<const Point3>(normals), in.config);
        ASSERT_TRUE(result.has_value()) << result.error().message();
        // The first * opens the success value, the second the optional list; all three normals are
        // alike, so entry 0 suffices.
        const Point3 u = (**result)[0];
        EXPECT_NEAR(u.x, c.unit.x, 1e-15) << c.normal.x << " " << c.normal.y << " " << c.normal.z;
        EXPECT_NEAR(u.y, c.unit.y, 1e-15) << c.normal.x << " " << c.normal.y << " " << c.normal.z;
        EXPECT_NEAR(u.z, c.unit.z, 1e-15) << c.normal.x << " " << c.normal.y << " " << c.normal.z;
    }
}

// The same three normals go to a point-to-plane method and to fast ICP; only the first gets
// normals back.
TEST(ValidateNormals, PointToPlaneGetsUnitNormalsPointToPointNone) {
    Inputs in;
    // (1e-100)² = 1e-200 is a normal number, so the plain n/|n| applies and gives exactly 1. (3,
    // 4, 0) has length exactly 5, giving 3/5 and 4/5, and (0, -2, 0) gives -1.
    in.normals = std::vector<Point3>{{0, 0, 1e-100}, {3, 4, 0}, {0, -2, 0}};
    const std::span<const Point3> normals(*in.normals);

    in.config.method = Method::PointToPlane;
    const auto plane = validate_registration(in.source, in.target, normals, in.config);
    ASSERT_TRUE(plane.has_value());
    ASSERT_TRUE(plane->has_value());
    const std::vector<Point3>& unit = **plane;
    ASSERT_EQ(unit.size(), 3u);
    EXPECT_EQ(unit[0].z, 1.0);
    EXPECT_EQ(unit[1].x, 3.0 / 5.0);
    EXPECT_EQ(unit[1].y, 4.0 / 5.0);
    EXPECT_EQ(unit[2].y, -1.0);

    // Fast ICP passes the checks, but its result holds no normals even though they were supplied.
    in.config.method = Method::FastIcp;
    const auto point = validate_registration(in.source, in.target, normals, in.config);
    ASSERT_TRUE(point.has_value());
    EXPECT_FALSE(point->has_value());
}

}  // namespace
