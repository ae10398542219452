#pragma once
// What the transmitter tests share: one GET exchange judged by a reader that
// takes the first whole frame, and a run of large SETs cut by a stop on a
// line that takes nothing.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <span>

#include "../set_frames.hpp"
#include "msp/codec/decode.hpp"
#include "msp/codec/encode.hpp"
#include "msp/detail/stop_signal.hpp"
#include "support/run_coroutine.hpp"
#include "support/silent_line.hpp"
#include "support/thread_state.hpp"
#include "utils/traits/transmitter.hpp"

namespace qel_msp_test {

using qel_api_msp::codec::MSPMessage;
using qel_api_utils::IoResult;
using qel_api_utils::traits::Transmitter;

inline Bytes get_frame(std::uint16_t code) {
    qel_api_msp::codec::Encoder enc;
    return *enc.encode(code, {});
}

// A reader that waits for one whole frame, whatever its code.
class FirstFrame final : public qel_api_utils::traits::ReplyReader {
public:
    qel_api_utils::traits::Taken take(std::span<const std::uint8_t> bytes) override {
        for (auto& f : decoder_.decode_bytes(bytes)) {
            if (!frame) frame = std::move(f);
        }
        return frame ? qel_api_utils::traits::Taken::Reply : qel_api_utils::traits::Taken::Nothing;
    }

    std::optional<MSPMessage> frame;

private:
    qel_api_msp::codec::Decoder decoder_;
};

struct Exchange {
    IoResult<std::size_t> read;
    std::optional<MSPMessage> frame;
};

inline Exchange exchange(Transmitter& tx, std::uint16_t code) {
    FirstFrame reader;
    auto read = tx.request(get_frame(code), reader);
    return {std::move(read), std::move(reader.frame)};
}

// The payload of the frame an exchange of `code` brought, checked to carry that code.
inline Bytes payload_of(Transmitter& tx, std::uint16_t code) {
    auto got = exchange(tx, code);
    EXPECT_TRUE(got.read.ok()) << got.read.error().text;
    if (!got.frame) {
        ADD_FAILURE() << "no frame";
        return {};
    }
    EXPECT_EQ(got.frame->code, code);
    EXPECT_FALSE(got.frame->crc_error);
    return got.frame->payload;
}

struct CutSends {
    IoResult<void> last;     // the send that ended the run
    std::size_t whole = 0;   // sends that succeeded before it
    std::size_t held = 0;    // what the line's far end held unread once the link was gone
    Bytes received;          // what the line's far end got
};

// Sends SETs 0, 1, ... through `tx` on a thread of its own until a send
// fails; once the writer waits for the line to take more, `stop` is
// signalled. The sends cannot run to their end unless the stop reaches the
// write that waits. `tx` is destroyed before the line is read out.
inline CutSends send_until_stopped(std::unique_ptr<Transmitter> tx, const qel_api_msp::detail::StopSignal& stop,
                                   qel_test_support::SilentLine& line) {
    // Far more than the line's buffers hold (a few MiB on TCP).
    constexpr std::size_t kMaxSends = 200;
    std::promise<pid_t> writer;
    auto sends = std::async(std::launch::async, [&tx, &writer] {
        writer.set_value(::gettid());
        CutSends out;
        for (; out.whole < kMaxSends; ++out.whole) {
            out.last = tx->send(big_set_frame(out.whole));
            if (!out.last.ok()) break;
        }
        return out;
    });
    const pid_t writer_tid = writer.get_future().get();
    EXPECT_TRUE(line.wait_for_bytes(std::chrono::seconds(5)));
    // Past its first bytes the only wait of the writer is the one for the
    // line to take more.
    EXPECT_TRUE(qel_test_support::wait_until_asleep(writer_tid, std::chrono::seconds(5)));
    stop.signal();
    CutSends out = qel_test_support::get_within(sends, std::chrono::seconds(10));
    tx.reset();
    out.held = line.held();
    out.received = line.take_all(std::chrono::seconds(5));
    return out;
}

// Once the link has stopped, neither a SET nor a GET of `tx` writes
// anything to `line`: the far end gets the resync run the link wrote as it
// opened the line, and nothing after it.
inline void expect_nothing_written_once_stopped(std::unique_ptr<Transmitter> tx,
                                                const qel_api_msp::detail::StopSignal& stop,
                                                qel_test_support::SilentLine& line) {
    stop.signal();
    auto sent = tx->send(get_frame(200));
    ASSERT_FALSE(sent.ok());
    EXPECT_TRUE(qel_api_msp::detail::is_stopped(sent.error())) << sent.error().text;
    auto asked = exchange(*tx, 108).read;
    ASSERT_FALSE(asked.ok());
    EXPECT_TRUE(qel_api_msp::detail::is_stopped(asked.error())) << asked.error().text;
    tx.reset();
    EXPECT_EQ(line.take_all(std::chrono::seconds(5)), opened_line_then({}));
}

}  // namespace qel_msp_test
