#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msp/detail/reply_finder.hpp"
#include "support/fake_fc.hpp"
#include "support/recording_sink.hpp"

namespace {

using qel_api_msp::codec::Decoder;
using qel_api_msp::detail::ReplyFinder;
using qel_api_msp::detail::SetAnswersDue;
using qel_api_utils::Bytes;
using qel_api_utils::log::Level;

// A version 2 frame as the flight controller sends it.
Bytes reply(std::uint16_t code, char direction = '>', Bytes payload = {}) {
    Bytes f = {'$', 'X', static_cast<std::uint8_t>(direction), 0, static_cast<std::uint8_t>(code & 0xFF),
               static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(payload.size()), 0};
    for (auto byte : payload) f.push_back(byte);
    f.push_back(qel_test_support::FakeFc::crc8(f.data() + 3, f.size() - 3));
    return f;
}

struct Line {
    Level level;
    std::string message;
    friend bool operator==(const Line&, const Line&) = default;
};

void PrintTo(const Line& line, std::ostream* os) { *os << static_cast<int>(line.level) << " " << line.message; }

std::vector<Line> daemon_lines() {
    auto& sink = qel_test_support::RecordingSink::installed();
    std::vector<Line> out;
    for (const auto& line : sink.lines()) {
        if (line.target == "qel_api_msp::daemon") out.push_back({line.level, line.message});
    }
    sink.clear();
    return out;
}

}  // namespace

// What comes back while a GET of 108 waits, after the SETs written since
// the previous exchange: the firmware's answer to each of those SETs, in
// either direction, is skipped quietly, as many as were written; so is any
// answer of a code the service writes only as a SET (whoever wrote it: an
// earlier process, say), and the answer to a cut header the resync run
// completed (code 0). Any other frame of another code is a warning: one of
// a GET's code, or one more answer of the Dynamixel tunnel's SET code than
// were written.
TEST(ReplyFinder, TellsAnswersToSetsFromStrayFrames) {
    const Line accepted{Level::Debug, "Answer to SET 200 skipped (accepted)"};
    const Line tunnel_accepted{Level::Debug, "Answer to SET 12288 skipped (accepted)"};
    const Line tunnel_mismatch{Level::Warn, "Code mismatch: запросили 108 получили 12288"};
    struct Row {
        const char* name;
        std::vector<std::uint16_t> sets_written;
        std::vector<Bytes> before_reply;
        std::vector<Line> lines;
    } rows[] = {
        {"a SET taken", {200}, {reply(200)}, {accepted}},
        {"a SET refused", {200}, {reply(200, '!')}, {{Level::Debug, "Answer to SET 200 skipped (refused)"}}},
        {"answers of several codes",
         {200, 0x3000, 200},
         {reply(0x3000), reply(200), reply(200)},
         {tunnel_accepted, accepted, accepted}},
        {"answers to SETs of an earlier process",
         {},
         {reply(200), reply(214, '!'), reply(11), reply(221)},
         {accepted, {Level::Debug, "Answer to SET 214 skipped (refused)"},
          {Level::Debug, "Answer to SET 11 skipped (accepted)"}, {Level::Debug, "Answer to SET 221 skipped (accepted)"}}},
        {"one tunnel answer more than written", {0x3000}, {reply(0x3000), reply(0x3000)},
         {tunnel_accepted, tunnel_mismatch}},
        {"a tunnel answer with none written", {}, {reply(0x3000)}, {tunnel_mismatch}},
        {"a GET's code that was never sent", {200}, {reply(109, '>', {1, 2})},
         {{Level::Warn, "Code mismatch: запросили 108 получили 109"}}},
        {"the answer to a header the resync completed", {}, {reply(0, '!')},
         {{Level::Debug, "Answer to the resync skipped"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        daemon_lines();
        Decoder decoder;
        SetAnswersDue due;
        for (auto code : row.sets_written) due.written(code);
        ReplyFinder finder(decoder, 108, due);
        for (const auto& frame : row.before_reply) EXPECT_FALSE(finder.take(frame));
        EXPECT_TRUE(finder.take(reply(108, '>', {7, 7})));
        ASSERT_NE(finder.reply(), nullptr);
        EXPECT_EQ(finder.reply()->payload, (Bytes{7, 7}));
        EXPECT_EQ(daemon_lines(), row.lines);
    }
}
