/*
 * Holds the canned MSP telemetry, built as little-endian payloads, and the reply logic of FakeFc.
 * answer handles read requests: it waits while the code is held, takes any scripted fault, picks
 * the canned or pending Dynamixel payload, carries out earlier and pending SETs, then writes the
 * reply shaped by the fault. answer_set acknowledges write commands. Faults come from take_fault
 * under mutex_. Delays go through pause, which returns false as soon as stopping_ is set, so a
 * shutdown cuts them short. Returning false from answer means the caller should stop serving this
 * connection.
 */
#include "fake_fc_replies.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

#include "fake_dxl_bus.hpp"

namespace qel_test_support {

namespace {

using namespace std::chrono_literals;

// The commands the service writes: names, LED colours and strip, RC,
// heading, motors, LED mode colours, reboot, and the Dynamixel bus.
constexpr std::uint16_t kSetCodes[] = {11, 47, 49, 68, 200, 211, 214, 221, kDxlWrite};

// Appends values to b in little-endian order, and each call returns *this so calls chain. For
// example, u16(0x1234) appends 0x34 then 0x12, and u32 writes its low 16 bits first. f32 copies
// the float's raw bit pattern, and text appends the characters with no length prefix and no
// terminator.
struct Le {
    Bytes b;
    Le& u8(unsigned v) { b.push_back(static_cast<std::uint8_t>(v)); return *this; }
    Le& u16(unsigned v) { u8(v & 0xFF); return u8((v >> 8) & 0xFF); }
    Le& u32(std::uint32_t v) { u16(v & 0xFFFF); return u16(v >> 16); }
    Le& i16(int v) { return u16(static_cast<std::uint16_t>(v)); }
    Le& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
    Le& f32(float f) { std::uint32_t v; std::memcpy(&v, &f, 4); return u32(v); }
    Le& text(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
};

}  // namespace

// Each payload is the concatenation of the chained fields, so a row's byte count is the sum of its
// field widths. For example, the attitude row is three i16 values, 6 bytes.
std::vector<CannedReply> default_replies() {
    return {
        {1, Le().u8(0).u8(2).u8(5).b},                                                    // API version
        {3, Le().u8(7).u8(1).u8(0).b},                                                    // FC version
        {4, Le().text("TN68").u16(1).u8(0).u8(0).u8(9).text("TN68_FAKE").b},              // board info
        {5, Le().text("Dec 12 2026").text("12:00:00").text("abcdef0").b},                 // build info
        {10, Le().text("fake-fc").b},                                                     // craft name
        {12, Le().u8(1).u16(200).u16(150).u16(300).u16(50).u8(1).u8(0).u16(1500).b},      // nav poshold
        {46, Le().u16(0).u8(255).u8(255).u16(120).u8(255).u8(128).b},                     // LED colours
        {48, Le().u32(0x00010203).u32(0x00040506).b},                                     // LED strip
        {58, Le().i32(123).b},                                                            // sonar altitude
        {101, Le().u16(2500).u16(0).u16(0x23).u32(1).u8(0).b},                            // status
        {102, Le().i16(1).i16(-2).i16(512).i16(3).i16(-4).i16(5).i16(100).i16(-100).i16(200).b},  // raw IMU
        {104, Le().u16(1000).u16(1000).u16(1000).u16(1000).b},                            // motors
        {105, Le().u16(1500).u16(1500).u16(1000).u16(1500).u16(1000).u16(1000).u16(1000).u16(1000).b},  // RC
        {108, Le().i16(12).i16(-34).i16(180).b},                                          // attitude
        {109, Le().i32(1050).i16(-3).i32(1000).b},                                        // altitude
        {110, Le().u8(126).u16(1250).u16(900).u16(1520).b},                               // analog
        {121, Le().u8(0).u8(1).u8(2).u8(3).u8(4).u16(0).b},                               // nav status
        {127, Le().u8(0).u8(1).u8(2).u8(1).u8(2).u8(3).b},                                // LED mode colours
        {130, Le().u8(4).u16(2200).u8(1).u16(126).i16(90).u8(0).u16(1520).b},             // battery state
        {150, Le().u16(2500).u16(0).u16(0x23).u32(1).u8(0).u16(5).u16(0).u8(1).b},        // status ex
        {151, Le().u8(1).u8(1).u8(1).u8(1).u8(0).u8(0).u8(1).u8(0).u8(0).b},              // sensor status
        {160, Le().u32(0x11223344).u32(0x55667788).u32(0x99AABBCC).b},                    // UID
        {222, Le().i32(1000).i32(-2000).i32(1500).b},                                     // position
        {223, Le().i32(10).i32(-20).i32(0).b},                                            // velocity
        {0x1F01, Le().u8(100).i32(1234).b},                                               // rangefinder
        {0x1F02, Le().u8(200).i32(5).i32(-5).b},                                          // optic flow
        {0x1F05, Le().u8(0).u32(123456).f32(101325.0f).i32(2150).b},                      // barometer
        {0x2001, Le().u8(150).i16(1).i16(2).i16(3).i16(4).b},                             // iNav optical flow
        {0x2002, Le().u8(1).u16(1250).i16(90).u32(500).u32(1000).u32(2000).u8(80).u8(0).u8(99).b},  // iNav analog
        {0x2220, Le().i16(10).i16(-20).i16(900).i32(1000).i16(5).i32(-2000).i16(-5).i32(1500).i16(0).b},  // local pose
    };
}

// A fault marked once is erased when it is taken, so only the next request with that code sees it.
// Any other fault stays and applies to every later request with that code.
std::optional<Fault> FakeFc::take_fault(std::uint16_t code) {
    std::lock_guard lock(mutex_);
    auto it = faults_.find(code);
    if (it == faults_.end()) return std::nullopt;
    Fault fault = it->second;
    if (fault.once) faults_.erase(it);
    return fault;
}

bool FakeFc::pause(std::chrono::milliseconds time) { return pause_until(Clock::now() + time); }

// Returns true when t passes without a stop, and false as soon as stopping_ is set. The predicate
// is re-checked after every notification of changed_, so unrelated notifications do not end the
// wait early.
bool FakeFc::pause_until(Clock::time_point t) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_until(lock, t, [&] { return stopping_.load(); });
}

// Acknowledges a write command, unless a scripted fault or the answer_sets_ switch changes that.
void FakeFc::answer_set(const ReceivedFrame& req, int fd, std::optional<Clock::time_point> request_end) {
    const auto fault = take_fault(req.code);
    if (fault && fault->kind == FaultKind::AnswerSet) {
        // An AnswerSet fault replies '>' as a version 2 frame, whatever version the request used,
        // after the fault's delay. The request end is passed only when there was no delay.
        if (!pause(fault->delay)) return;
        write_out(fd, frame(2, '>', req.code, {}), request_end.has_value(),
                  fault->delay.count() ? std::nullopt : request_end);
        return;
    }
    // With answer_sets_ off and no AnswerSet fault, the SET gets no reply at all.
    if (!answer_sets_) return;
    // As the firmware does: at once, '>' for a command it has, '!' for one
    // it does not.
    const bool known = std::find(std::begin(kSetCodes), std::end(kSetCodes), req.code) != std::end(kSetCodes);
    // For example, code 200 is in kSetCodes and gets '>', while code 201 gets '!'. The reply keeps
    // the request's version.
    write_out(fd, frame(req.version, known ? '>' : '!', req.code, {}), request_end.has_value(), request_end);
}

// Returns false on a stop, when a pause is cut short, when answer_earlier or carry_out fail, or
// for the Close and CloseAfterReply faults, and true otherwise.
bool FakeFc::answer(const ReceivedFrame& req, int fd, std::optional<Clock::time_point> request_end) {
    const bool paced = request_end.has_value();
    std::optional<Bytes> payload;
    {
        std::unique_lock lock(mutex_);
        // Blocks while the code is held. held_[code] inserts false for a code never held, so such
        // codes pass at once.
        changed_.wait(lock, [&] { return stopping_ || !held_[req.code]; });
        if (stopping_) return false;
    }
    // The fault is taken only after the hold ends, so a once fault applies to the request that is
    // actually answered.
    const Fault fault = take_fault(req.code).value_or(Fault{});
    {
        std::lock_guard lock(mutex_);
        if (req.code == kDxlRead) {
            // The pending Dynamixel bytes are taken and left empty, so each pending answer is read
            // once.
            payload = std::exchange(dxl_pending_, {});
        } else if (auto it = replies_.find(req.code); it != replies_.end()) {
            payload = it->second;
        }
    }
    // The firmware carries out the SETs it still had from an earlier host
    // first, then this request.
    {
        std::lock_guard lock(mutex_);
        // SETs left over from an earlier host are carried out only on the pty connection, and only
        // once, because the list is emptied here.
        if (fd == pty_master_.get() && !earlier_before_reply_.empty()) {
            earlier_due_ = std::exchange(earlier_before_reply_, {});
        }
    }
    if (!answer_earlier(earlier_due_, fd, request_end)) return false;
    if (!carry_out(request_end)) return false;
    // The reply's bytes are timed from the request's end, not from when this
    // sleep happens to end.
    if (paced) std::this_thread::sleep_until(*request_end);
    // NoReply still carries out the earlier and pending SETs, and then sends nothing.
    if (fault.kind == FaultKind::NoReply) return true;
    if (!payload) {
        // Firmware refuses a command it does not have.
        if (firmware_) write_out(fd, frame(req.version, '!', req.code, {}), paced, request_end);
        return true;
    }

    const int version = req.version;
    const std::uint16_t code = req.code;
    // If other_code has no canned reply, the substitute frame carries an empty payload.
    auto other_payload = [&] {
        std::lock_guard lock(mutex_);
        auto it = replies_.find(fault.other_code);
        return it != replies_.end() ? it->second : Bytes{};
    };
    Bytes out;
    switch (fault.kind) {
        case FaultKind::None:
        case FaultKind::NoReply:
        case FaultKind::Delay:
        case FaultKind::Split:
        case FaultKind::Partial:
        case FaultKind::CloseAfterReply:
        case FaultKind::AnswerSet:
            out = frame(version, '>', code, *payload);
            break;
        case FaultKind::ErrorDirection: out = frame(version, '!', code, *payload); break;
        case FaultKind::BadChecksum:
            out = frame(version, '>', code, *payload);
            // XOR with 0xFF changes every bit of the last byte, which is the checksum, so the
            // frame can never pass its check.
            out.back() ^= 0xFF;
            break;
        case FaultKind::OtherCode: out = frame(version, '>', fault.other_code, other_payload()); break;
        // With a delay, the wrong frame and the right frame go out as two writes separated by the
        // pause, and only the first uses the request end. Without a delay, they are joined into
        // one write.
        case FaultKind::OtherCodeFirst: {
            out = frame(version, '>', fault.other_code, other_payload());
            Bytes right = frame(version, '>', code, *payload);
            if (fault.delay.count()) {
                write_out(fd, out, paced, request_end);
                if (!pause(fault.delay)) return false;
                write_out(fd, right, paced);
                return true;
            }
            out.insert(out.end(), right.begin(), right.end());
            break;
        }
        case FaultKind::TwoFrames: {
            out = frame(version, '>', code, *payload);
            Bytes second = frame(version, '>', code, fault.second_payload);
            out.insert(out.end(), second.begin(), second.end());
            break;
        }
        case FaultKind::Garbage:
            out = {0x00, 0x11, 'x', 0x24, 0x13};
            for (auto b : frame(version, '>', code, *payload)) out.push_back(b);
            break;
        case FaultKind::StrayPrefix:
            // A broken-off frame start comes right before the real frame.
            out = {'$', 'M'};
            for (auto b : frame(version, '>', code, *payload)) out.push_back(b);
            break;
        case FaultKind::Close: return false;
        case FaultKind::EmptyPayload: out = frame(version, '>', code, {}); break;
    }
    // For example, a 10-byte frame with partial_bytes 4 sends only its first 4 bytes. min keeps a
    // larger setting from lengthening the frame.
    if (fault.kind == FaultKind::Partial) out.resize(std::min(out.size(), fault.partial_bytes));
    if (fault.kind == FaultKind::Delay && !pause(fault.delay)) return false;
    if (fault.kind == FaultKind::Split) {
        // For example, an 11-byte frame is sent as 5 bytes and then 6. The gap is the fault's
        // delay, or 20 ms when that is zero. This sleep is not cut short by a stop.
        std::size_t half = out.size() / 2;
        write_out(fd, Bytes(out.begin(), out.begin() + static_cast<long>(half)), paced);
        std::this_thread::sleep_for(fault.delay.count() ? fault.delay : 20ms);
        write_out(fd, Bytes(out.begin() + static_cast<long>(half), out.end()), paced);
        return true;
    }
    // After a Delay fault, the request end is no longer passed for pacing.
    write_out(fd, out, paced, fault.kind == FaultKind::Delay ? std::nullopt : request_end);
    // CloseAfterReply sends the full reply and then returns false.
    return fault.kind != FaultKind::CloseAfterReply;
}

}  // namespace qel_test_support
