/*
 * Tests the four-decimal number forms: `scientific4` and `fixed4` on a table of values that
 * includes signed zero, NaN of either sign, infinities, rounding ties and the largest double. It
 * also tests `registration_repr`, which prints `rmse`, `inlier_rmse` and `energy` in scientific
 * form and `inlier_ratio` and `scale` in fixed form. The table drives the first two tests, and the
 * repr test expects the scale part only when the value is exactly 1.0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "number_format.hpp"

using namespace tarnu;
using tarnu::py::fixed4;
using tarnu::py::registration_repr;
using tarnu::py::scientific4;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan_ = std::numeric_limits<double>::quiet_NaN();

struct Form {
    double value;
    const char* scientific;
    const char* fixed;
};

// Each row pairs a value with its expected scientific and fixed text; NaN prints unsigned in both
// forms, while -0.0 keeps its sign.
const Form kForms[] = {
    {0.00123456, "1.2346e-3", "0.0012"},
    {250.0, "2.5000e2", "250.0000"},
    {1.0, "1.0000e0", "1.0000"},
    {0.0, "0.0000e0", "0.0000"},
    {-0.0, "-0.0000e0", "-0.0000"},
    {0.03125, "3.1250e-2", "0.0312"},
    {99999.7, "1.0000e5", "99999.7000"},
    {nan_, "NaN", "NaN"},
    {-nan_, "NaN", "NaN"},
    {-inf, "-inf", "-inf"},
    {inf, "inf", "inf"},
    {0.00015, "1.5000e-4", "0.0001"},  // 0.00015 lies just below the tie
    {9.99995, "1.0000e1", "10.0000"},  // just above the tie: carries into the exponent
    {1.03125, "1.0312e0", "1.0312"},   // an exact tie in both forms: to even
    {1.5e-300, "1.5000e-300", "0.0000"},
    {-123456789.0, "-1.2346e8", "-123456789.0000"},
    {1.7976931348623157e308, "1.7977e308", "179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075868508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368.0000"},
};

// Sets every floating field to the same value, so one table row checks each field's form at once;
// iterations and converged stay fixed to keep the rest of the text constant.
Registration record(double value) {
    Registration r;
    r.iterations = 7;
    r.converged = true;
    r.rmse = r.inlier_rmse = r.energy = r.inlier_ratio = r.scale = value;
    return r;
}

}  // namespace

TEST(NumberForms, ScientificAndFixedWithFourDecimals) {
    for (const Form& f : kForms) {
        // Streaming the scientific text names the failing row in the message.
        EXPECT_EQ(scientific4(f.value), f.scientific) << f.scientific;
        EXPECT_EQ(fixed4(f.value), f.fixed) << f.scientific;
    }
}

TEST(NumberForms, EveryNumberOfTheReprTakesItsForm) {
    for (const Form& f : kForms) {
        // NaN compares unequal to 1.0, so the NaN rows and every other row but 1.0 expect a scale
        // part in fixed form.
        const std::string scale = f.value == 1.0 ? "" : std::string(", scale=") + f.fixed;
        EXPECT_EQ(registration_repr(record(f.value)),
                  std::string("Registration(iterations=7, converged=True, rmse=") + f.scientific +
                      ", inlier_rmse=" + f.scientific + ", inlier_ratio=" + f.fixed +
                      ", energy=" + f.scientific + scale + ")");
    }
}

TEST(NumberForms, ReprExampleAndItsScalePart) {
    Registration r;
    r.iterations = 23;
    r.converged = true;
    r.rmse = 0.00123456;
    r.inlier_rmse = 0.0011;
    r.inlier_ratio = 0.95;
    r.energy = 45.678;
    r.scale = 1.0;
    const std::string text =
        "Registration(iterations=23, converged=True, rmse=1.2346e-3, inlier_rmse=1.1000e-3, "
        "inlier_ratio=0.9500, energy=4.5678e1";
    EXPECT_EQ(registration_repr(r), text + ")");
    r.scale = 0.5;
    EXPECT_EQ(registration_repr(r), text + ", scale=0.5000)");
    // A scale off 1 only far behind the point still shows.
    r.scale = 1.00001;
    r.converged = false;
    // The largest uint64 checks that iterations print in full; converged false prints as False.
    r.iterations = std::numeric_limits<std::uint64_t>::max();
    const std::string shown = registration_repr(r);
    // rfind from position 0 is a starts-with check, so only the prefix is compared.
    EXPECT_EQ(shown.rfind("Registration(iterations=18446744073709551615, converged=False,", 0), 0u) << shown;
    EXPECT_TRUE(shown.ends_with(", scale=1.0000)")) << shown;
}
