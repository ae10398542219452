#pragma once
// Dynamixel protocol 1.0 instruction packets, carried to the servo bus behind
// the flight controller inside the custom MSP command 0x3000:
//   FF FF id len(n+2) instruction params... checksum
// with checksum = ~(id + len + instruction + params) & 0xFF.

#include <cassert>
#include <cstdint>
#include <utility>
#include <variant>
#include <span>
#include <string>
#include <vector>

namespace qel_api_msp::dxl {

namespace protocol {

// Errors of a Dynamixel exchange. Only their debug text exists
// ("BadPacket", "StatusError(4)", ...).
class DxlError {
public:
    enum class Kind { BadPacket, ChecksumError, Timeout, StatusError, EmptyResponse };

    static DxlError bad_packet() { return DxlError(Kind::BadPacket); }
    static DxlError checksum_error() { return DxlError(Kind::ChecksumError); }
    static DxlError timeout() { return DxlError(Kind::Timeout); }
    static DxlError status_error(std::uint8_t error_byte) { return DxlError(Kind::StatusError, error_byte); }
    static DxlError empty_response() { return DxlError(Kind::EmptyResponse); }

    Kind kind() const { return kind_; }
    std::uint8_t status() const { return status_; }  // StatusError only
    std::string debug_text() const;

    friend bool operator==(const DxlError&, const DxlError&) = default;

private:
    explicit DxlError(Kind kind, std::uint8_t status = 0) : kind_(kind), status_(status) {}
    Kind kind_;
    std::uint8_t status_;
};

// A value or a DxlError. Test ok(), then use * or ->.
template <class T>
class [[nodiscard]] DxlResult {
public:
    DxlResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    DxlResult(DxlError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& operator*() & { assert(ok()); return std::get<0>(v_); }
    const T& operator*() const& { assert(ok()); return std::get<0>(v_); }
    T&& operator*() && { assert(ok()); return std::get<0>(std::move(v_)); }
    const T* operator->() const { assert(ok()); return &std::get<0>(v_); }
    const DxlError& error() const { assert(!ok()); return std::get<1>(v_); }

private:
    std::variant<T, DxlError> v_;
};

}  // namespace protocol

namespace v1 {

inline constexpr std::uint8_t kPing = 1;
inline constexpr std::uint8_t kRead = 2;
inline constexpr std::uint8_t kWrite = 3;

// The packet for `id` (not range-checked here), or BadPacket when there are
// 254 or more parameters (the length byte n + 2 must fit in 8 bits).
protocol::DxlResult<std::vector<std::uint8_t>> encode_instruction(std::uint8_t id, std::uint8_t instruction,
                                                                  std::span<const std::uint8_t> params);

}  // namespace v1

using protocol::DxlError;
using protocol::DxlResult;
using v1::encode_instruction;

}  // namespace qel_api_msp::dxl
