// Where config.toml is looked for, and what a load yields per drone model.

#include <unistd.h>

#include <filesystem>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "config/loader.hpp"
#include "support/temp_dir.hpp"

namespace {

using google::protobuf::util::MessageDifferencer;
using qel_api_config::defaults::DroneModel;
using qel_api_config::loader::find_config_file;
using qel_api_config::loader::load_config_from;
using qel_test_support::TempDir;

// Loading from two levels below the temp dir finds nothing, so there is no warning and the result
// equals the uzt model's defaults exactly.
TEST(ConfigLoader, NoFileAnywhereGivesTheBuiltInConfiguration) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "a" / "b");
    // The search goes up to the root; nothing above the temp dir may hold a
    // config.toml for this to mean anything.
    ASSERT_FALSE(find_config_file(dir.path().parent_path()).has_value());
    auto loaded = load_config_from(dir.path() / "a" / "b", DroneModel::uzt);
    EXPECT_FALSE(loaded.warning.has_value());
    EXPECT_TRUE(MessageDifferencer::Equals(loaded.config, qel_api_config::defaults::config(DroneModel::uzt)));

    // An empty start directory searches nowhere, and no model means the default_ model.
    auto no_dir = load_config_from({}, std::nullopt);
    EXPECT_FALSE(no_dir.warning.has_value());
    EXPECT_TRUE(MessageDifferencer::Equals(no_dir.config, qel_api_config::defaults::config(DroneModel::default_)));
}

// The search walks up from a/b, and the first config.toml that is a regular file wins, so
// a/config.toml with port 2 beats the upper one with port 1.
TEST(ConfigLoader, NearestRegularFileWins) {
    TempDir dir;
    dir.write("config.toml", "[msp]\nport = 1\n");
    dir.write("a/config.toml", "[msp]\nport = 2\n");
    std::filesystem::create_directories(dir.path() / "a" / "b" / "config.toml");  // a directory: passed over
    auto start = dir.path() / "a" / "b";
    EXPECT_EQ(find_config_file(start), dir.path() / "a" / "config.toml");
    EXPECT_EQ(load_config_from(start, std::nullopt).config.msp().port(), 2);
}

// A link that resolves to a file is read, giving port 7, and loading with no model equals loading
// with default_.
TEST(ConfigLoader, SymlinkToAFileCountsAndAnAbsentModelIsDefault) {
    TempDir dir;
    dir.write("real.toml", "[msp]\nport = 7\n");
    std::filesystem::create_directories(dir.path() / "w");
    std::filesystem::create_symlink(dir.path() / "real.toml", dir.path() / "w" / "config.toml");
    auto absent = load_config_from(dir.path() / "w", std::nullopt);
    auto named = load_config_from(dir.path() / "w", DroneModel::default_);
    EXPECT_EQ(absent.config.msp().port(), 7);
    EXPECT_TRUE(MessageDifferencer::Equals(absent.config, named.config));
}

// A failed read gives a warning made of the OS error text, its code and the path, and the
// configuration falls back to built-in values, where the msp port is 5760.
TEST(ConfigLoader, UnreadableFileFallsBack) {
    {
        // A regular file (through a link) whose read fails: works for any user.
        TempDir dir;
        const auto file = dir.path() / "config.toml";
        // /proc/self/mem opens as a regular file, but reading from its start fails with EIO.
        std::filesystem::create_symlink("/proc/self/mem", file);
        auto loaded = load_config_from(dir.path(), std::nullopt);
        ASSERT_TRUE(loaded.warning.has_value());
        EXPECT_EQ(*loaded.warning, "Input/output error (os error 5) in " + file.string() + " TOML file");
        EXPECT_EQ(loaded.config.msp().port(), 5760);
    }
    if (::geteuid() != 0) {  // root reads any file
        TempDir dir;
        auto file = dir.write("config.toml", "[msp]\nport = 7\n");
        // With every permission bit cleared, opening fails with EACCES.
        std::filesystem::permissions(file, std::filesystem::perms::none);
        auto loaded = load_config_from(dir.path(), std::nullopt);
        ASSERT_TRUE(loaded.warning.has_value());
        EXPECT_EQ(*loaded.warning, "Permission denied (os error 13) in " + file.string() + " TOML file");
        EXPECT_EQ(loaded.config.msp().port(), 5760);
    }
}

TEST(ConfigLoader, InvalidUtf8FallsBack) {
    TempDir dir;
    // 0xff and 0xfe are never valid in UTF-8; only the warning's suffix is fixed, and log_level
    // falls back to info.
    auto file = dir.write("config.toml", "[logger]\nlog_level = \"\xff\xfe\"\n");
    auto loaded = load_config_from(dir.path(), std::nullopt);
    ASSERT_TRUE(loaded.warning.has_value());
    EXPECT_TRUE(loaded.warning->ends_with(" in " + file.string() + " TOML file")) << *loaded.warning;
    EXPECT_EQ(loaded.config.logger().log_level(), "info");
}

}  // namespace
