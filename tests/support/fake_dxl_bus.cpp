#include "fake_dxl_bus.hpp"

#include <algorithm>

#include "fake_fc.hpp"

namespace qel_test_support {

void FakeFc::add_dxl_device(std::uint8_t id) {
    std::lock_guard lock(mutex_);
    // operator[] creates a blank device for a new id and leaves an existing one as it is.
    dxl_[id];
}

void FakeFc::set_dxl_register(std::uint8_t id, std::uint8_t addr, std::uint8_t value) {
    std::lock_guard lock(mutex_);
    dxl_[id].regs[addr] = value;
}

std::uint8_t FakeFc::dxl_register(std::uint8_t id, std::uint8_t addr) const {
    std::lock_guard lock(mutex_);
    auto it = dxl_.find(id);
    // An unknown id reads as 0 and, unlike the setters, adds no device.
    return it == dxl_.end() ? 0 : it->second.regs[addr];
}

void FakeFc::set_dxl_error(std::uint8_t id, std::uint8_t error_byte) {
    std::lock_guard lock(mutex_);
    dxl_[id].error = error_byte;
}

void FakeFc::set_dxl_fault(std::uint8_t id, DxlFault fault) {
    std::lock_guard lock(mutex_);
    dxl_[id].fault = fault;
}

Bytes FakeFc::dxl_status(std::uint8_t id, std::uint8_t error, const Bytes& params) const {
    // Sized once: g++ 12 misreads an insert after a braced list as out of bounds.
    Bytes p(5 + params.size());
    p[0] = p[1] = 0xFF;
    p[2] = id;
    // The length counts the error byte and checksum on top of the parameters: two parameters give
    // 4.
    p[3] = static_cast<std::uint8_t>(params.size() + 2);
    p[4] = error;
    std::copy(params.begin(), params.end(), p.begin() + 5);
    unsigned sum = 0;
    for (std::size_t i = 2; i < p.size(); ++i) sum += p[i];
    // Inverted low byte of the sum from id on: id 1, length 2, error 0 give 3, so checksum 0xFC.
    p.push_back(static_cast<std::uint8_t>(~sum & 0xFF));
    return p;
}

void FakeFc::handle_dxl_set(const Bytes& packet) {
    std::lock_guard lock(mutex_);
    // Cleared before any check, so a rejected packet leaves nothing pending.
    dxl_pending_.clear();
    // FF FF id len instr params... checksum, len = params + 2
    if (packet.size() < 6 || packet[0] != 0xFF || packet[1] != 0xFF) return;
    // Two header bytes, id and length byte come on top of the length.
    if (packet.size() != static_cast<std::size_t>(packet[3]) + 4) return;
    unsigned sum = 0;
    for (std::size_t i = 2; i + 1 < packet.size(); ++i) sum += packet[i];
    if (static_cast<std::uint8_t>(~sum & 0xFF) != packet.back()) return;
    const std::uint8_t id = packet[2];
    const std::uint8_t instr = packet[4];
    Bytes params(packet.begin() + 5, packet.end() - 1);
    auto it = dxl_.find(id);
    if (it == dxl_.end()) return;  // nobody answers: empty reply
    DxlDevice& dev = it->second;

    Bytes data;
    if (instr == 2 && params.size() >= 2) {  // READ addr count
        // Addresses wrap at 256: address 254, count 3 reads 254, 255, 0.
        for (unsigned i = 0; i < params[1]; ++i) data.push_back(dev.regs[(params[0] + i) & 0xFF]);
    } else if (instr == 3 && !params.empty()) {  // WRITE addr data...
        for (std::size_t i = 1; i < params.size(); ++i) dev.regs[(params[0] + i - 1) & 0xFF] = params[i];
    } else if (instr != 1) {
        return;
    }
    Bytes status = dxl_status(id, dev.error, data);
    switch (dev.fault) {
        case DxlFault::None: break;
        case DxlFault::BadChecksum: status.back() ^= 0xFF; break;
        case DxlFault::Truncated: status.resize(5); break;
        case DxlFault::WrongHeader: status[0] = 0xFE; break;
        case DxlFault::ShortLength: status[3] = 1; break;
        case DxlFault::FewerParams:
            if (!data.empty()) data.pop_back();
            status = dxl_status(id, dev.error, data);
            break;
        case DxlFault::OtherId: status = dxl_status(static_cast<std::uint8_t>(id + 1), dev.error, data); break;
        case DxlFault::Stale: {
            // Answers with this device's previous status, empty the first time, and keeps the
            // current one for next time.
            Bytes previous = dev.last_status;
            dev.last_status = status;
            dxl_pending_ = previous;
            return;
        }
    }
    dev.last_status = status;
    dxl_pending_ = status;
}

}  // namespace qel_test_support
