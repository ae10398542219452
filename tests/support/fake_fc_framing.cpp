// MSP v1/v2 framing of the fake flight controller, written from the
// protocol (not with the project's codec): the frames it writes and the
// reading of the requests it receives.

#include <algorithm>

#include "fake_dxl_bus.hpp"
#include "fake_fc.hpp"

namespace qel_test_support {

// Computes an MSB-first CRC-8 with polynomial 0xD5 and initial value 0, with no final XOR. frame()
// and process() apply it to a v2 frame from its flag byte through its payload.
std::uint8_t FakeFc::crc8(const std::uint8_t* data, std::size_t n) {
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80) ? static_cast<std::uint8_t>((crc << 1) ^ 0xD5) : static_cast<std::uint8_t>(crc << 1);
    }
    return crc;
}

// Any version other than 1 builds a v2 frame. A v1 frame carries only the code's low byte.
Bytes FakeFc::frame(int version, std::uint8_t direction, std::uint16_t code, const Bytes& payload) {
    Bytes f;
    if (version == 1) {
        f = {'$', 'M', direction};
        std::size_t from = f.size();
        if (payload.size() < 255) {
            f.push_back(static_cast<std::uint8_t>(payload.size()));
            f.push_back(static_cast<std::uint8_t>(code));
        } else {  // jumbo
            f.push_back(255);
            f.push_back(static_cast<std::uint8_t>(code));
            f.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
            f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        }
        f.insert(f.end(), payload.begin(), payload.end());
        // The v1 checksum is the XOR of every byte after '$', 'M' and the direction, so it covers
        // the size, the code and the payload, plus the jumbo length when present.
        std::uint8_t x = 0;
        for (std::size_t i = from; i < f.size(); ++i) x ^= f[i];
        f.push_back(x);
        return f;
    }
    // The v2 header is '$', 'X', direction, flag 0, code (little-endian), size (little-endian).
    // The CRC starts at offset 3, the flag.
    f = {'$', 'X', direction, 0, static_cast<std::uint8_t>(code & 0xFF), static_cast<std::uint8_t>(code >> 8),
         static_cast<std::uint8_t>(payload.size() & 0xFF), static_cast<std::uint8_t>(payload.size() >> 8)};
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(crc8(f.data() + 3, f.size() - 3));
    return f;
}

// Scans for '$' followed by 'M' or 'X'. When a frame is still incomplete, it stops there so that
// the next read can finish it. Bytes before that point, including noise, are dropped.
bool FakeFc::process(Bytes& in, std::vector<Clock::time_point>* landed, int fd, FirmwareParser& parser) {
    if (firmware_) return process_as_firmware(in, landed, fd, parser);
    auto consume = [&](std::size_t n) {
        in.erase(in.begin(), in.begin() + static_cast<long>(n));
        if (landed) landed->erase(landed->begin(), landed->begin() + static_cast<long>(n));
    };
    std::size_t pos = 0;
    while (pos < in.size()) {
        if (in[pos] != '$') {
            ++pos;
            continue;
        }
        std::size_t left = in.size() - pos;
        if (left < 3) break;
        const std::uint8_t kind = in[pos + 1];
        if (kind != 'M' && kind != 'X') {
            ++pos;
            continue;
        }
        ReceivedFrame f;
        f.direction = in[pos + 2];
        std::size_t total = 0;
        if (kind == 'M') {
            if (left < 6) break;
            std::size_t len = in[pos + 3];
            f.version = 1;
            f.code = in[pos + 4];
            total = 6 + len;
            if (left < total) break;
            std::uint8_t x = 0;
            // XORs offsets 3 through 4+len (size, code, payload) and compares the result with the
            // byte at 5+len. For example, with len 2 the checksum sits at offset 7 and the frame
            // is 8 bytes long.
            for (std::size_t i = 3; i < 5 + len; ++i) x ^= in[pos + i];
            if (x != in[pos + 5 + len]) {  // corrupt request: skip it
                pos += total;
                continue;
            }
            f.payload.assign(in.begin() + static_cast<long>(pos + 5), in.begin() + static_cast<long>(pos + 5 + len));
        } else {
            if (left < 9) break;
            f.version = 2;
            f.flag = in[pos + 3];
            f.code = static_cast<std::uint16_t>(in[pos + 4] | (in[pos + 5] << 8));
            std::size_t len = in[pos + 6] | (in[pos + 7] << 8);
            total = 9 + len;
            if (left < total) break;
            // The CRC covers the flag, code, size and payload (5+len bytes). The CRC byte sits at
            // 8+len, so the whole frame is 9+len bytes.
            if (crc8(in.data() + pos + 3, 5 + len) != in[pos + 8 + len]) {
                pos += total;
                continue;
            }
            f.payload.assign(in.begin() + static_cast<long>(pos + 8), in.begin() + static_cast<long>(pos + 8 + len));
        }
        pos += total;
        // A paced line answers once the request's last byte is in.
        std::optional<Clock::time_point> request_end;
        // `landed` runs parallel to `in`, one arrival time per byte. After the advance, pos-1 is
        // the index of the frame's last byte.
        if (landed) request_end = (*landed)[pos - 1];
        if (!received(f, fd, request_end)) {
            // Once the connection is to close, the rest of the buffered input is thrown away
            // unread.
            consume(in.size());
            return false;
        }
    }
    consume(std::min(pos, in.size()));
    return true;
}

// Feeds every byte to `parser`, whose state outlives this call. A frame therefore split across
// reads or connections completes later, and `in` is always emptied. When received() returns false,
// the remaining bytes are dropped without being parsed.
bool FakeFc::process_as_firmware(Bytes& in, std::vector<Clock::time_point>* landed, int fd, FirmwareParser& parser) {
    bool keep = true;
    for (std::size_t i = 0; i < in.size() && keep; ++i) {
        auto step = parser.take(in[i]);
        if (step.outside) {
            std::lock_guard lock(mutex_);
            outside_.push_back(in[i]);
        }
        if (!step.frame) continue;
        std::optional<Clock::time_point> request_end;
        // The frame's answer time is the arrival of the byte that completed it.
        if (landed) request_end = (*landed)[i];
        keep = received(*step.frame, fd, request_end);
    }
    in.clear();
    if (landed) landed->clear();
    return keep;
}

// Records the frame and wakes any waiter, such as wait_for_frames(), before answering. A v2 frame
// with flag 1 is a SET: it first waits for its command cycle, which may move request_end. A
// Dynamixel write is then applied before answer_set(), so the bus state already reflects it. Every
// other frame goes to answer().
bool FakeFc::received(const ReceivedFrame& f, int fd, std::optional<Clock::time_point> request_end) {
    {
        std::lock_guard lock(mutex_);
        frames_.push_back(f);
    }
    changed_.notify_all();
    if (f.version == 2 && f.flag == 1) {
        if (!carry_out(request_end)) return false;
        if (f.code == kDxlWrite) handle_dxl_set(f.payload);
        answer_set(f, fd, request_end);  // as a rule, SETs are not answered
        return true;
    }
    return answer(f, fd, request_end);
}

// Returns a copy taken under the lock, so the caller may read it while the serving thread keeps
// appending.
Bytes FakeFc::outside_frames() const {
    std::lock_guard lock(mutex_);
    return outside_;
}

}  // namespace qel_test_support
