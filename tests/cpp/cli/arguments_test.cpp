/*
 * Checks that skip_leading_path_args drops the leading words that name existing filesystem entries
 * (files, directories, links that resolve) and keeps everything from the first word that does not,
 * behind the program name. Also checks that process_arguments begins with the running program.
 */
#include "cli/arguments.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

using Args = std::vector<std::string>;

TEST(Arguments, LeadingPathsAreDropped) {
    qel_test_support::TempDir dir;
    const auto interpreter = dir.write("bin/python3", "").string();
    const auto file = dir.write("script.py", "").string();
    const auto dangling = (dir.path() / "dangling").string();
    // The link's target is never created, so following it finds nothing and the word stops the
    // skipping.
    std::filesystem::create_symlink(dir.path() / "gone", dangling);
    const auto linked = (dir.path() / "linked").string();
    std::filesystem::create_symlink(file, linked);

    const struct {
        const char* name;
        Args args;
        Args words;
    } rows[] = {
        {"interpreter and script", {interpreter, file, "config", "list"}, {"qel-api", "config", "list"}},
        {"a directory counts", {dir.path().string(), "config"}, {"qel-api", "config"}},
        {"a link to a file counts", {linked, "config"}, {"qel-api", "config"}},
        {"a dangling link stops", {dangling, file}, {"qel-api", dangling, file}},
        {"a bare name stops", {"qel-api-no-such-entry", file, "config"}, {"qel-api", "qel-api-no-such-entry", file, "config"}},
        {"the empty word stops", {"", file}, {"qel-api", "", file}},
        {"all paths", {interpreter, file}, {"qel-api"}},
        {"nothing", {}, {"qel-api"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(qel_api_cli::skip_leading_path_args(row.args), row.words);
    }
}

TEST(Arguments, ProcessArgumentsStartWithTheProgram) {
    const auto args = qel_api_cli::process_arguments();
    ASSERT_FALSE(args.empty());
    // canonical resolves links on both sides, so any path to the running binary compares equal to
    // /proc/self/exe.
    EXPECT_EQ(std::filesystem::canonical(args[0]), std::filesystem::canonical("/proc/self/exe"));
}

}  // namespace
