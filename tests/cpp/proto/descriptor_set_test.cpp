/*
 * Parses the embedded FILE_DESCRIPTOR_SET bytes with protobuf's own parser and checks what they
 * hold: seven files in a fixed order, each with its package, message count, method count and
 * source info. It then checks JSON field names, one dependency, and comments kept from the .proto
 * sources, found by source path. Each test calls parsed() for its own copy. file() and
 * leading_comment() are linear lookups into that copy, by file name and by path.
 */
#include "proto/descriptor_set.hpp"

#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

namespace {

using google::protobuf::FileDescriptorProto;
using google::protobuf::FileDescriptorSet;

// A parse failure is recorded but does not stop the test, so later checks run against whatever was
// parsed.
FileDescriptorSet parsed() {
    FileDescriptorSet set;
    const auto bytes = qel_api_proto::FILE_DESCRIPTOR_SET;
    EXPECT_TRUE(set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    return set;
}

// When no file has the name, the failure is recorded and file 0 is returned so the caller still
// gets a reference to use.
const FileDescriptorProto& file(const FileDescriptorSet& set, const std::string& name) {
    for (const auto& f : set.file()) {
        if (f.name() == name) return f;
    }
    ADD_FAILURE() << name;
    return set.file(0);
}

// The leading comment at a source path (message index, field index) of a file.
std::string leading_comment(const FileDescriptorProto& f, std::vector<int> path) {
    for (const auto& loc : f.source_code_info().location()) {
        if (std::vector<int>(loc.path().begin(), loc.path().end()) == path) return loc.leading_comments();
    }
    return "<none>";
}

TEST(DescriptorSet, FilesInOrderWithCounts) {
    const auto set = parsed();
    const struct {
        const char* name;
        const char* package;
        int messages;
        int methods;
    } expected[] = {
        {"msp.proto", "qel.msp", 43, 38},
        {"nav.proto", "qel.nav", 15, 6},
        {"vis.proto", "qel.vis", 6, 5},
        {"google/protobuf/empty.proto", "google.protobuf", 1, 0},
        {"config.proto", "qel.config", 30, 11},
        {"observer.proto", "qel.observer", 5, 4},
        {"dxl.proto", "qel.dxl", 31, 28},
    };
    // The ASSERT ends the test before the loop could index past the parsed files.
    ASSERT_EQ(set.file_size(), 7);
    for (int i = 0; i < 7; ++i) {
        const auto& f = set.file(i);
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(f.name(), expected[i].name);
        EXPECT_EQ(f.package(), expected[i].package);
        EXPECT_EQ(f.message_type_size(), expected[i].messages);
        int methods = 0;
        // Methods are summed over all services in the file, so the count does not depend on how
        // methods are grouped into services.
        for (const auto& s : f.service()) methods += s.method_size();
        EXPECT_EQ(methods, expected[i].methods);
        EXPECT_TRUE(f.has_source_code_info());
    }
}

TEST(DescriptorSet, JsonNamesAndComments) {
    const auto set = parsed();
    const auto& msp = file(set, "msp.proto");
    EXPECT_EQ(msp.message_type(4).name(), "ApiVersion");
    EXPECT_EQ(msp.message_type(4).field(0).json_name(), "mspProtocolVersion");
    EXPECT_EQ(msp.message_type(37).field(1).json_name(), "distanceMm");
    const auto& dxl = file(set, "dxl.proto");
    EXPECT_EQ(dxl.message_type(9).field(0).json_name(), "pressure32");

    const auto& config = file(set, "config.proto");
    ASSERT_EQ(config.dependency_size(), 1);
    EXPECT_EQ(config.dependency(0), "google/protobuf/empty.proto");
    // Field description: message 0 (Config), field 0 (project).
    EXPECT_EQ(leading_comment(config, {4, 0, 2, 0}), " Метаданные проекта\n");
    // Backslashes before quotes belong to the text; the double space is kept.
    EXPECT_EQ(leading_comment(config, {4, 7, 2, 0}), " Алгоритм планирования пути. Доступные варианты: \\\"carrot\\\"\n");
    // In descriptor.proto numbering, 4 selects message_type and 2 selects field, so {4, 8, 2, 0}
    // is field 0 of message 8.
    EXPECT_EQ(leading_comment(config, {4, 8, 2, 0}),
              " Разрешение сетки (м). Зарезервировано для будущих версий  (Feature: препядствия)\n");
    // A two-element path names the message itself; this is the banner comment above message 6.
    EXPECT_EQ(leading_comment(config, {4, 6}), " =============== NAVIGATION CONFIGURATION ===============\n");
    // 6 selects service in a file and 2 selects method in a service, so {6, 0, 2, 10} is method 10
    // of the first service.
    EXPECT_EQ(leading_comment(config, {6, 0, 2, 10}), " Select Drone Config logic\n");
    EXPECT_EQ(leading_comment(msp, {6, 0, 2, 28}), " Custom MSP messages\n");

    // Counts every location of config.proto that has a leading comment, and gathers every detached
    // comment across all locations.
    int leading = 0;
    std::vector<std::string> detached;
    for (const auto& loc : config.source_code_info().location()) {
        if (loc.has_leading_comments()) ++leading;
        for (const auto& d : loc.leading_detached_comments()) detached.push_back(d);
    }
    EXPECT_EQ(leading, 132);
    // Exactly one detached comment exists, and it holds a field line left commented out in the
    // source.
    ASSERT_EQ(detached.size(), 1u);
    EXPECT_EQ(detached[0],
              " Отступ от препятствий (м)\n Зарезервировано для будущих версий (Feature: препядствия)\n"
              " float safety_margin = 3;\n");
}

}  // namespace
