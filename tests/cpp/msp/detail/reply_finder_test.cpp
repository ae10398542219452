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
using qel_api_utils::traits::Taken;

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
// completed (code 0). Each of those tells the link that the controller is
// busy answering earlier commands, once the answer is whole. Any other frame
// of another code is a warning, and tells the link nothing: one of a GET's
// code, or one more answer of the Dynamixel tunnel's SET code than were
// written.
TEST(ReplyFinder, TellsAnswersToSetsFromStrayFrames) {
    const Line accepted{Level::Debug, "Answer to SET 200 skipped (accepted)"};
    const Line tunnel_accepted{Level::Debug, "Answer to SET 12288 skipped (accepted)"};
    const Line tunnel_mismatch{Level::Warn, "Code mismatch: запросили 108 получили 12288"};
    constexpr Taken kEarlier = Taken::EarlierAnswer;
    const Bytes rc_answer = reply(200);
    struct Row {
        const char* name;
        std::vector<std::uint16_t> sets_written;
        std::vector<Bytes> before_reply;  // each read apart
        std::vector<Taken> taken;         // what each of those reads held
        std::vector<Line> lines;
    } rows[] = {
        {"a SET taken", {200}, {reply(200)}, {kEarlier}, {accepted}},
        {"a SET refused", {200}, {reply(200, '!')}, {kEarlier}, {{Level::Debug, "Answer to SET 200 skipped (refused)"}}},
        {"answers of several codes",
         {200, 0x3000, 200},
         {reply(0x3000), reply(200), reply(200)},
         {kEarlier, kEarlier, kEarlier},
         {tunnel_accepted, accepted, accepted}},
        {"answers to SETs of an earlier process",
         {},
         {reply(200), reply(214, '!'), reply(11), reply(221)},
         {kEarlier, kEarlier, kEarlier, kEarlier},
         {accepted, {Level::Debug, "Answer to SET 214 skipped (refused)"},
          {Level::Debug, "Answer to SET 11 skipped (accepted)"}, {Level::Debug, "Answer to SET 221 skipped (accepted)"}}},
        {"an answer in two pieces",
         {},
         {Bytes(rc_answer.begin(), rc_answer.begin() + 4), Bytes(rc_answer.begin() + 4, rc_answer.end())},
         {Taken::Nothing, kEarlier},
         {accepted}},
        {"one tunnel answer more than written", {0x3000}, {reply(0x3000), reply(0x3000)}, {kEarlier, Taken::Nothing},
         {tunnel_accepted, tunnel_mismatch}},
        {"a tunnel answer with none written", {}, {reply(0x3000)}, {Taken::Nothing}, {tunnel_mismatch}},
        {"a GET's code that was never sent", {200}, {reply(109, '>', {1, 2})}, {Taken::Nothing},
         {{Level::Warn, "Code mismatch: запросили 108 получили 109"}}},
        {"the answer to a header the resync completed", {}, {reply(0, '!')}, {kEarlier},
         {{Level::Debug, "Answer to the resync skipped"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        daemon_lines();
        Decoder decoder;
        SetAnswersDue due;
        for (auto code : row.sets_written) due.written(code);
        ReplyFinder finder(decoder, 108, due);
        std::vector<Taken> taken;
        for (const auto& bytes : row.before_reply) taken.push_back(finder.take(bytes));
        EXPECT_EQ(taken, row.taken);
        EXPECT_EQ(finder.take(reply(108, '>', {7, 7})), Taken::Reply);
        ASSERT_NE(finder.reply(), nullptr);
        EXPECT_EQ(finder.reply()->payload, (Bytes{7, 7}));
        EXPECT_EQ(daemon_lines(), row.lines);
    }
}

// An answer to an earlier command and the reply read at once: the reply
// ends the read.
TEST(ReplyFinder, TheReplyWinsOverAnAnswerReadWithIt) {
    Decoder decoder;
    SetAnswersDue due;
    ReplyFinder finder(decoder, 108, due);
    Bytes both = reply(200);
    for (auto byte : reply(108, '>', {7, 7})) both.push_back(byte);
    EXPECT_EQ(finder.take(both), Taken::Reply);
    ASSERT_NE(finder.reply(), nullptr);
    EXPECT_EQ(finder.reply()->payload, (Bytes{7, 7}));
}
