// Reading config.toml over the built-in configuration: what each snippet
// yields, and the exact description of the first failure.

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "config/loader.hpp"
#include "support/temp_dir.hpp"

namespace {

using qel::config::Config;
using qel_api_config::loader::load_config_from;
using qel_api_config::loader::LoadOutcome;
using qel_test_support::TempDir;

// Expected value for float literals beyond float range, which load as infinity.
constexpr float kInf = std::numeric_limits<float>::infinity();

// The built-in configuration every expectation starts from; a failed load must equal it exactly.
Config builtin() { return qel_api_config::defaults::build_default_config(); }

// Keeps the written path, since every warning ends with it.
struct Loaded {
    LoadOutcome outcome;
    std::string file;
};

// Writes the snippet as config.toml in a fresh directory and loads it with no model, so the
// defaults are those of the default model.
Loaded load_snippet(const std::string& toml) {
    TempDir dir;
    auto file = dir.write("config.toml", toml);
    return {load_config_from(dir.path(), std::nullopt), file.string()};
}

// Returns the comparer's report of differing fields, so an empty string means equal and a mismatch
// prints which fields differ. The reporter is attached before Compare, which writes into it as it
// compares.
std::string differences(const Config& expected, const Config& actual) {
    google::protobuf::util::MessageDifferencer differ;
    std::string report;
    differ.ReportDifferencesToString(&report);
    differ.Compare(expected, actual);
    return report;
}

// One snippet expected to fail, with the exact text describing its first failure.
struct FailureRow {
    const char* name;
    const char* toml;
    const char* description;  // without " in <path> TOML file"
};

// The key path is dotted from 'default', and array positions become segments, as in carrot.1. An
// integral float prints without a fraction, as `5760`. Only one failure is reported, chosen by the
// reader's field order and not by position in the file: a bad log_level outranks an earlier bad
// msp port, log_dir outranks log_level, and carrot outranks planner. An unquoted date reads as a
// map. An array in place of a section fills its fields by position, so cmd_takeoff's fourth
// element must be an integer.
const FailureRow kFailures[] = {
    {"text for i32", "[msp]\nport = \"5760\"",
     R"(invalid type: found string "5760", expected i32 for key "default.msp.port")"},
    {"integral float for i32", "[msp]\nport = 5760.0",
     R"(invalid type: found float `5760`, expected i32 for key "default.msp.port")"},
    {"i32 out of range", "[msp]\nport = 3000000000",
     R"(invalid value signed int `3000000000`, expected i32 for key "default.msp.port")"},
    {"negative u32", "[msp]\nbaudrate = -1",
     R"(invalid value signed int `-1`, expected u32 for key "default.msp.baudrate")"},
    {"u32 too large", "[msp]\nbaudrate = 4294967296",
     R"(invalid value signed int `4294967296`, expected u32 for key "default.msp.baudrate")"},
    {"integer for bool", "[logger]\nlog_to_file = 1",
     R"(invalid type: found signed int `1`, expected a boolean for key "default.logger.log_to_file")"},
    {"text for bool", "[logger]\nlog_to_stdout = \"false\"",
     R"(invalid type: found string "false", expected a boolean for key "default.logger.log_to_stdout")"},
    {"escaped text", "[msp]\nport = \"a\\\"b\\\\c\\n\"",
     R"(invalid type: found string "a\"b\\c\n", expected i32 for key "default.msp.port")"},
    {"bare date for text", "[project]\nedition = 2026-01-16",
     R"(invalid type: found map, expected a string for key "default.project.edition")"},
    {"text for section", "msp = \"tcp\"",
     R"(invalid type: found string "tcp", expected struct MspConfig for key "default.msp")"},
    {"text for project", "project = \"x\"",
     R"(invalid type: found string "x", expected struct ProjectMetadata for key "default.project")"},
    {"bool for navigation", "navigation = true",
     R"(invalid type: found bool true, expected struct NavigationConfig for key "default.navigation")"},
    {"nested section key", "[msp.grpc]\nport = \"50051\"",
     R"(invalid type: found string "50051", expected i32 for key "default.msp.grpc.port")"},
    {"logger before msp", "[msp]\nport = \"x\"\n[logger]\nlog_level = 5",
     R"(invalid type: found signed int `5`, expected a string for key "default.logger.log_level")"},
    {"valid keys do not survive", "[logger]\nlog_level = \"debug\"\n[msp]\nport = \"x\"",
     R"(invalid type: found string "x", expected i32 for key "default.msp.port")"},
    {"log_dir before log_level", "[logger]\nlog_level = 5\nlog_dir = 1",
     R"(invalid type: found signed int `1`, expected a string for key "default.logger.log_dir")"},
    {"carrot before planner", "[navigation.global]\nplanner = 5\ncarrot = { max_iterations = \"x\" }",
     R"(invalid type: found string "x", expected i32 for key "default.navigation.global.carrot.max_iterations")"},
    {"check_z before xy_tolerance", "[navigation.global.goal_checker]\nxy_tolerance = \"far\"\ncheck_z = \"yes\"",
     R"(invalid type: found string "yes", expected a boolean for key "default.navigation.global.goal_checker.check_z")"},
    {"i32 just past range", "[navigation.global.carrot]\nmax_iterations = 2147483648",
     R"(invalid value signed int `2147483648`, expected i32 for key "default.navigation.global.carrot.max_iterations")"},
    {"fractional float for i32", "[navigation.global.smoother]\nmax_iterations = 2.5",
     R"(invalid type: found float `2.5`, expected i32 for key "default.navigation.global.smoother.max_iterations")"},
    {"array form by position", "[navigation.global]\ncarrot = [0.1, \"x\"]",
     R"(invalid type: found string "x", expected f32 for key "default.navigation.global.carrot.1")"},
    {"array form last position", "[navigation.global]\ncarrot = [1, 2, 3, 4, 5, 100.5]",
     R"(invalid type: found float `100.5`, expected i32 for key "default.navigation.global.carrot.5")"},
    {"integer for section", "[navigation.global]\nsmoother = 5",
     R"(invalid type: found signed int `5`, expected struct SmootherConfig for key "default.navigation.global.smoother")"},
    {"array element path", "[navigation.local.mppi]\nweights = [1, \"a\"]",
     R"(invalid type: found string "a", expected f32 for key "default.navigation.local.mppi.weights.1")"},
    {"mppi before pid", "[navigation.local]\npid = \"x\"\nmppi = \"y\"",
     R"(invalid type: found string "y", expected struct MppiConfig for key "default.navigation.local.mppi")"},
    {"text for noise", "[navigation.local.mppi]\nnoise = \"x\"",
     R"(invalid type: found string "x", expected struct MppiNoise for key "default.navigation.local.mppi.noise")"},
    {"takeoff position 3", "[navigation.command]\ncmd_takeoff = [1.0, 2.0, 1.2, 10.5]",
     R"(invalid type: found float `10.5`, expected i32 for key "default.navigation.command.cmd_takeoff.3")"},
    {"float for timing", "[navigation.command.cmd_takeoff]\ntiming = 2.0",
     R"(invalid type: found float `2`, expected struct TakeoffTiming for key "default.navigation.command.cmd_takeoff.timing")"},
    {"colour list as one table", "[vision.blob.color]\nname = \"red\"",
     R"(invalid type: found map, expected a sequence for key "default.vision.blob.color")"},
    {"text in colour list", "[vision.blob]\ncolor = [\"red\"]",
     R"(invalid type: found string "red", expected struct ColorFilter for key "default.vision.blob.color.0")"},
    {"float in bound list", "[[vision.blob.color]]\nname = \"red\"\nupper = [10.5, 255, 255]",
     R"(invalid type: found float `10.5`, expected i32 for key "default.vision.blob.color.0.upper.0")"},
    {"text for bound list", "[[vision.blob.color]]\nlower = \"0\"",
     R"(invalid type: found string "0", expected a sequence for key "default.vision.blob.color.0.lower")"},
    {"text for camera", "[vision]\ncamera = \"0\"",
     R"(invalid type: found string "0", expected struct CameraConfig for key "default.vision.camera")"},
};

// Each snippet gets an unknown top-level key first, which the reader skips, so the failure comes
// from the row alone. Both the warning text and the whole fallback are checked: even valid keys,
// like a debug log_level, must not survive.
TEST(ConfigReader, FirstFailureIsDescribedAndTheFileIsSetAsideWhole) {
    for (const auto& row : kFailures) {
        SCOPED_TRACE(row.name);
        auto loaded = load_snippet(std::string("version = 3\n") + row.toml);
        ASSERT_TRUE(loaded.outcome.warning.has_value());
        EXPECT_EQ(*loaded.outcome.warning, std::string(row.description) + " in " + loaded.file + " TOML file");
        EXPECT_EQ(differences(builtin(), loaded.outcome.config), "");
    }
}

// A snippet expected to load without a warning, and the edit that turns the built-in configuration
// into what it should yield.
struct SuccessRow {
    const char* name;
    const char* toml;
    std::function<void(Config&)> expect;  // applied to the built-in configuration
};

// Rules the rows show: keys lay over the built-in values. Unknown keys, miscased ones like Port,
// and a [default] table are skipped without a type check. An integer is accepted for a float. An
// array in place of a section replaces the whole section, filling fields in declaration order
// rather than by field number, and leaves the rest at zero, so grpc = ["localhost"] leaves port 0.
// Extra elements are ignored whatever their type. An empty table header keeps the built-ins,
// unlike an empty array.
const SuccessRow kSuccesses[] = {
    {"empty file", "", [](Config&) {}},
    {"one key", "[logger]\nlog_level = \"debug\"", [](Config& c) { c.mutable_logger()->set_log_level("debug"); }},
    {"unknown and miscased keys skipped",
     "version = 1\n[extra]\nx = [[1, \"a\"], {b = 2}]\n[default]\nmsp = 5\n[msp]\nPort = \"x\"\ntimeout = {a = [1]}",
     [](Config&) {}},
    {"integer for float", "[navigation.global.carrot]\ngrid_resolution = 1",
     [](Config& c) { c.mutable_navigation()->mutable_global()->mutable_carrot()->set_grid_resolution(1.0f); }},
    {"float conversion",
     "[navigation.local.mppi]\ntime_horizon = 1e39\ncontrol_freq = -1e39\ntemperature = 3.4028235e38\n"
     "[navigation.local]\nmin_velocity = -inf\nmax_velocity = 0.1",
     [](Config& c) {
         auto* local = c.mutable_navigation()->mutable_local();
         // 1e39 is beyond float range and becomes infinity instead of failing.
         local->mutable_mppi()->set_time_horizon(kInf);
         local->mutable_mppi()->set_control_freq(-kInf);
         // 3.4028235e38 rounds to the largest float rather than to infinity.
         local->mutable_mppi()->set_temperature(std::numeric_limits<float>::max());
         local->set_min_velocity(-kInf);
         local->set_max_velocity(0.1f);
     }},
    {"range ends", "[msp]\nbaudrate = 4294967295\nport = -1\n[navigation.global.carrot]\nmax_iterations = -2147483648",
     [](Config& c) {
         // The top of the u32 range loads; one more, 4294967296, fails in kFailures.
         c.mutable_msp()->set_baudrate(4294967295u);
         c.mutable_msp()->set_port(-1);
         // Written as a subtraction because the literal 2147483648 does not fit int, so
         // -2147483648 would not be an int expression.
         c.mutable_navigation()->mutable_global()->mutable_carrot()->set_max_iterations(-2147483647 - 1);
     }},
    {"quoted date is text", "[project]\nedition = \"2027-01-01\"",
     [](Config& c) { c.mutable_project()->set_edition("2027-01-01"); }},
    {"empty array section", "msp = []", [](Config& c) { c.mutable_msp()->Clear(); }},
    {"short array section", "[msp]\ngrpc = [\"localhost\"]",
     [](Config& c) { c.mutable_msp()->mutable_grpc()->set_port(0); }},
    {"array form by declaration index", "[navigation.global]\ngoal_checker = [0.2, 0.1]\nsmoother = []",
     [](Config& c) {
         auto* global = c.mutable_navigation()->mutable_global();
         // smoother = [] leaves an empty smoother, not the built-in one.
         global->mutable_smoother()->Clear();
         auto* goal = global->mutable_goal_checker();
         // Only two elements were given, so the later goal-checker fields end at zero, not at
         // their built-in values.
         goal->Clear();
         goal->set_xy_tolerance(0.2f);
         goal->set_z_tolerance(0.1f);
     }},
    {"long array ignores extra elements", "[navigation.global]\ngoal_checker = [0.2, 0.1, 0.3, true, false, \"x\"]",
     [](Config& c) {
         auto* goal = c.mutable_navigation()->mutable_global()->mutable_goal_checker();
         goal->set_xy_tolerance(0.2f);
         goal->set_z_tolerance(0.1f);
         goal->set_yaw_tolerance(0.3f);
         // Elements past the fourth are ignored, the string among them.
         goal->set_check_z(true);
     }},
    {"array form across a field-number gap", "[navigation]\nglobal = [\"astar\", [], true, {}]",
     [](Config& c) {
         auto* global = c.mutable_navigation()->mutable_global();
         global->Clear();
         global->set_planner("astar");
         // mutable_carrot with no setter marks carrot present but empty, which is what [] yields;
         // smoother comes out the same way from {}.
         global->mutable_carrot();
         global->set_smooth_path(true);
         global->mutable_smoother();
     }},
    {"empty table keeps built-ins", "[navigation.global.smoother]", [](Config&) {}},
    {"nested array form",
     "[navigation.local]\nmppi = [0.15, 100, 2000, 0.2, {max_linear_vel = 2.0}]\n"
     "[navigation.command]\ncmd_takeoff = [1.0, 2.0, 1.2, 10, [0.5]]\ncmd_move = [1.0]",
     [](Config& c) {
         auto* mppi = c.mutable_navigation()->mutable_local()->mutable_mppi();
         // The array replaces mppi entirely, and its inline table in the fifth position fills only
         // max_linear_vel of constraints.
         mppi->Clear();
         mppi->set_time_horizon(0.15f);
         mppi->set_control_freq(100.0f);
         mppi->set_num_samples(2000);
         mppi->set_temperature(0.2f);
         mppi->mutable_constraints()->set_max_linear_vel(2.0f);
         auto* takeoff = c.mutable_navigation()->mutable_command()->mutable_cmd_takeoff();
         takeoff->set_min_altitude(1.0f);
         takeoff->set_max_altitude(2.0f);
         takeoff->set_exponent(1.2f);
         takeoff->set_num_steps(10);
         // A nested array in the fifth position fills the timing section by position as well.
         takeoff->mutable_timing()->set_stability(0.5f);
         auto* move = c.mutable_navigation()->mutable_command()->mutable_cmd_move();
         // cmd_move = [1.0] keeps only min_altitude; its other fields drop to zero.
         move->Clear();
         move->set_min_altitude(1.0f);
     }},
    {"colour list replaces the built-in one",
     "[[vision.blob.color]]\nname = \"red\"\nupper = [10, 255, 255]\nlower = [0, 100, 100]\nthreshold = \"x\"\n"
     "[[vision.blob.color]]\nname = \"blue\"\n"
     "[vision.blob]\n",
     [](Config& c) {
         auto* blob = c.mutable_vision()->mutable_blob();
         // A [[vision.blob.color]] list replaces the built-in list rather than extending it.
         // threshold is not a known key, so its text is skipped, and the later [vision.blob]
         // header leaves the list as built.
         blob->clear_color();
         auto* red = blob->add_color();
         red->set_name("red");
         for (int v : {10, 255, 255}) red->add_upper(v);
         for (int v : {0, 100, 100}) red->add_lower(v);
         blob->add_color()->set_name("blue");
     }},
    {"colour filter in array form, bounds unchecked",
     "[vision.blob]\ncolor = [[\"red\", [300, -5], []]]\nmin_area = 500\n[vision]\naruco = [\"DICT_6X6_250\", 0.1]",
     [](Config& c) {
         // The filter's elements are name, upper and lower; 300 and -5 load as written, as does a
         // two-value bound, and an empty lower stays empty.
         auto* blob = c.mutable_vision()->mutable_blob();
         blob->clear_color();
         auto* red = blob->add_color();
         red->set_name("red");
         red->add_upper(300);
         red->add_upper(-5);
         c.mutable_vision()->mutable_aruco()->set_dict("DICT_6X6_250");
         c.mutable_vision()->mutable_aruco()->set_size(0.1f);
     }},
    {"empty colour list", "[vision.blob]\ncolor = []",
     [](Config& c) { c.mutable_vision()->mutable_blob()->clear_color(); }},
    {"short vision array leaves sections absent", "vision = [{host = \"h\", port = 1}]",
     [](Config& c) {
         // A one-element vision array rebuilds vision with only grpc; the other sections become
         // absent rather than built-in.
         c.mutable_vision()->Clear();
         c.mutable_vision()->mutable_grpc()->set_host("h");
         c.mutable_vision()->mutable_grpc()->set_port(1);
     }},
    {"vision array form across a field-number gap", "vision = [{}, [\"D\", 1], [], [\"cam\"]]",
     [](Config& c) {
         auto* vision = c.mutable_vision();
         vision->Clear();
         // Positions run grpc, aruco, blob, camera; {} and [] give present but empty sections.
         vision->mutable_grpc();
         vision->mutable_aruco()->set_dict("D");
         vision->mutable_aruco()->set_size(1.0f);
         vision->mutable_blob();
         vision->mutable_camera()->set_url("cam");
     }},
};

// value_or puts any unexpected warning's text into the failure message.
TEST(ConfigReader, SnippetsLayOverTheBuiltInConfiguration) {
    for (const auto& row : kSuccesses) {
        SCOPED_TRACE(row.name);
        auto loaded = load_snippet(row.toml);
        EXPECT_EQ(loaded.outcome.warning.value_or(""), "");
        Config expected = builtin();
        row.expect(expected);
        EXPECT_EQ(differences(expected, loaded.outcome.config), "");
    }
}

TEST(ConfigReader, NanPassesThrough) {
    // nan is a valid TOML float and loads unchanged; isnan is used because NaN never equals
    // itself, so a field comparison would fail.
    auto loaded = load_snippet("[navigation.local.mppi]\ntemperature = nan");
    ASSERT_FALSE(loaded.outcome.warning.has_value());
    EXPECT_TRUE(std::isnan(loaded.outcome.config.navigation().local().mppi().temperature()));
}

TEST(ConfigReader, SyntaxErrorFallsBackWithTheFileNamed) {
    auto loaded = load_snippet("[logger]\nlog_level = \"debug\"\n[msp\n");
    ASSERT_TRUE(loaded.outcome.warning.has_value());
    const std::string suffix = " in " + loaded.file + " TOML file";
    EXPECT_TRUE(loaded.outcome.warning->ends_with(suffix)) << *loaded.outcome.warning;
    EXPECT_NE(loaded.outcome.warning->find("line 3"), std::string::npos) << *loaded.outcome.warning;
    EXPECT_EQ(differences(builtin(), loaded.outcome.config), "");
}

TEST(ConfigReader, DeeplyNestedTablesFailInsteadOfExhaustingTheStack) {
    std::string header = "[a";
    // Builds a header of 2001 dotted segments, deep enough that unbounded recursion would overflow
    // the stack; the load must instead end with a warning and the built-in configuration.
    for (int i = 0; i < 2000; ++i) header += ".a";
    auto loaded = load_snippet(header + "]\n");
    ASSERT_TRUE(loaded.outcome.warning.has_value());
    EXPECT_EQ(differences(builtin(), loaded.outcome.config), "");
}

}  // namespace
