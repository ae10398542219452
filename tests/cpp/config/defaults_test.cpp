// The built-in configurations and the defaults layer written from them.

#include <bit>
#include <cstdint>
#include <numbers>
#include <set>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "config/defaults.hpp"
#include "config/defaults_layer.hpp"
#include "config/detail/toml_layer.hpp"
#include "config/records/reader.hpp"
#include "qel/config.pb.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::util::MessageDifferencer;
using qel::config::Config;
using qel_api_config::Value;
using qel_api_config::defaults::DroneModel;
namespace defaults = qel_api_config::defaults;
namespace records = qel_api_config::records;

// defaults::config returns a reference to one stored object per model. Repeated calls for a model
// give the same address, different models give different addresses, and each compares equal to the
// default's contents.
TEST(BuiltInConfig, EachModelHasItsOwnObjectWithEqualContents) {
    const Config& base = defaults::config(DroneModel::default_);
    EXPECT_EQ(&base, &defaults::config(DroneModel::default_));
    std::set<const Config*> seen{&base};
    for (auto model : {DroneModel::pelk, DroneModel::uzt, DroneModel::drastavinek}) {
        const Config& c = defaults::config(model);
        EXPECT_EQ(&c, &defaults::config(model));
        EXPECT_TRUE(seen.insert(&c).second);
        EXPECT_TRUE(MessageDifferencer::Equals(c, base));
        // Nothing shared with the default configuration.
        EXPECT_NE(&c.vision().blob().color(0), &base.vision().blob().color(0));
    }
}

TEST(BuiltInConfig, ValuesThatAreEasyToGetWrong) {
    const Config& c = defaults::config(DroneModel::default_);
    const auto& smoother = c.navigation().global().smoother();
    // These check exact float bit patterns, so any change in how the constants are computed or
    // rounded is caught. The next line ties the first pattern to pi/4 rounded to float.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(smoother.max_angular_change()), 0x3F490FDBu);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(smoother.corner_threshold()), 0x3F060A92u);
    EXPECT_EQ(smoother.max_angular_change(), static_cast<float>(std::numbers::pi / 4));
    // An empty serial port and a baudrate of 115200 are both set explicitly in the built-in
    // configuration.
    EXPECT_EQ(c.msp().serial_port(), "");
    EXPECT_EQ(c.msp().baudrate(), 115200u);
    // The grpc sections are present in the built-in configuration even though the config tree
    // leaves them out.
    EXPECT_TRUE(c.msp().has_grpc() && c.navigation().has_grpc() && c.vision().has_grpc());
    // The camera URL is derived from the MSP IP address on port 81 with path /stream, so the two
    // addresses stay consistent.
    EXPECT_EQ(c.vision().camera().url(), "http://" + c.msp().ip() + ":81/stream");
    ASSERT_EQ(c.vision().blob().color_size(), 1);
    EXPECT_EQ(c.vision().blob().color(0).name(), "tmp");
    EXPECT_EQ(c.navigation().global().carrot().grid_resolution(), 0.1f);
}

// Every field kind the readers and the defaults layer know; the schema must
// use no other.
bool supported(const FieldDescriptor* field) {
    // For repeated fields, only lists of int32 and lists of messages are accepted. Every other
    // repeated kind fails the check.
    if (field->is_repeated()) {
        return field->type() == FieldDescriptor::TYPE_INT32 || field->type() == FieldDescriptor::TYPE_MESSAGE;
    }
    switch (field->type()) {
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BOOL:
        case FieldDescriptor::TYPE_INT32:
        case FieldDescriptor::TYPE_UINT32:
        case FieldDescriptor::TYPE_FLOAT:
        case FieldDescriptor::TYPE_MESSAGE: return true;
        default: return false;
    }
}

// Walks every message type reachable from d, depth-first. The set doubles as the visited mark, so
// a type reached twice, or one that contains itself, is checked only once.
void collect(const google::protobuf::Descriptor* d, std::set<const google::protobuf::Descriptor*>& out) {
    if (!out.insert(d).second) return;
    for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        EXPECT_TRUE(supported(f)) << d->name() << "." << f->name();
        if (f->message_type() != nullptr) collect(f->message_type(), out);
    }
}

TEST(BuiltInConfig, TheRecordTreeUsesOnlyReadableFieldKinds) {
    std::set<const google::protobuf::Descriptor*> all;
    collect(Config::descriptor(), all);
    // 28 distinct message types are reachable from Config, counting Config itself. A new nested
    // message changes this number.
    EXPECT_EQ(all.size(), 28u);
}

// to_defaults_layer turns a Config into a Value table with one entry per top-level section, which
// is five here. Reading that layer back with read_config_struct must give a message equal to the
// input.
TEST(DefaultsLayer, WritesEveryFieldAndReadsBackBitForBit) {
    const Config& c = defaults::config(DroneModel::default_);
    Value layer = qel_api_config::to_defaults_layer(c);
    EXPECT_EQ(layer.table.size(), 5u);
    const Value& msp = layer.table.at("msp");
    EXPECT_TRUE(msp.table.at("serial_port").is(Value::Kind::Text));
    // The narrow flag is set on the uint32 baudrate and on the float max_angular_change, two kinds
    // that are narrower than a TOML number.
    EXPECT_TRUE(msp.table.at("baudrate").narrow);
    const Value& smoother = layer.table.at("navigation").table.at("global").table.at("smoother");
    EXPECT_TRUE(smoother.table.at("max_angular_change").narrow);

    auto read = records::read_config_struct<Config>(layer);
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(MessageDifferencer::Equals(*read, c));

    // Zero values, empty lists and absent sections are written too.
    Config sparse;
    sparse.mutable_vision()->mutable_blob();
    Value sparse_layer = qel_api_config::to_defaults_layer(sparse);
    // An unset section is written as an Empty value instead of being left out, and an empty
    // repeated field becomes an empty Array. Reading it back still leaves msp unset, so the round
    // trip matches the sparse message.
    EXPECT_TRUE(sparse_layer.table.at("msp").is(Value::Kind::Empty));
    const Value& blob = sparse_layer.table.at("vision").table.at("blob");
    EXPECT_TRUE(blob.table.at("color").is(Value::Kind::Array));
    EXPECT_TRUE(blob.table.at("color").array.empty());
    EXPECT_TRUE(sparse_layer.table.at("vision").table.at("camera").is(Value::Kind::Empty));
    auto sparse_read = records::read_config_struct<Config>(sparse_layer);
    ASSERT_TRUE(sparse_read.ok());
    EXPECT_TRUE(MessageDifferencer::Equals(*sparse_read, sparse));

    // A file table replaces an absent section's empty value, at the root or
    // further down.
    auto file =
        qel_api_config::detail::parse_toml("[msp]\nport = 1\n[vision.camera]\nurl = \"0\"\n", "config.toml");
    ASSERT_TRUE(file.ok());
    auto merged_read =
        records::read_config_struct<Config>(qel_api_config::merge(std::move(sparse_layer), std::move(*file)));
    ASSERT_TRUE(merged_read.ok());
    const Config& merged = *merged_read;
    ASSERT_TRUE(merged.has_msp());
    EXPECT_EQ(merged.msp().port(), 1);
    // msp now holds only what the file gave, so grpc stays unset. blob, which came from the layer,
    // survives the merge.
    EXPECT_FALSE(merged.msp().has_grpc());
    EXPECT_EQ(merged.vision().camera().url(), "0");
    EXPECT_TRUE(merged.vision().has_blob());
}

}  // namespace
