#pragma once
// MspServiceImpl: the one object behind qel.msp.MspService and
// qel.dxl.DxlService. It holds a sending end of the MSP daemon's command
// channel and the Dynamixel bus lock, and is never changed after creation.
//
// Ownership: created once by the MSP main task and shared (shared_ptr) by
// the gRPC route tables and by every call in flight; each operation keeps
// its own share for as long as it runs, so the object outlives the server
// when calls are still answering. Operations may run at once on any thread
// of the service's runtime. Requests are taken by value.
//
// Every operation is one of four kinds, each written once as a template
// over a row of its table: getters (getters.hpp), setters (setters.hpp),
// DXL reads and DXL writes (dxl_ops.hpp); ping and scan stand alone.

#include <utility>  // before Asio's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "msp/daemon.hpp"
#include "msp/grpc_service/checks.hpp"
#include "msp/grpc_service/dxl_ops.hpp"
#include "msp/grpc_service/getters.hpp"
#include "msp/grpc_service/setters.hpp"
#include "qel/dxl.pb.h"
#include "qel/msp.pb.h"
#include "utils/result.hpp"
#include "utils/runtime/stop_registry.hpp"
#include "utils/sync/async_mutex.hpp"

namespace qel_api_msp::grpc_service {

// Fired when the gRPC call that runs an operation is abandoned; may be null
// (a direct call, as the main task's board-information request).
using qel_api_utils::runtime::CallStops;

// Custom MSP commands carrying Dynamixel 1.0 packets through the flight
// controller: a SET with one instruction packet, then a GET whose reply is
// the device's status packet (empty when none came).
inline constexpr std::uint16_t MSP_CODE_DXL_WRITE = 0x3000;
inline constexpr std::uint16_t MSP_CODE_DXL_READ = 0x3001;
// Pause between the instruction and the read of its status packet.
inline constexpr std::uint64_t DXL_WAIT_MS = 1;

class MspServiceImpl : public std::enable_shared_from_this<MspServiceImpl> {
public:
    static std::shared_ptr<MspServiceImpl> create(MspCommandSender command_sender);

    MspServiceImpl(const MspServiceImpl&) = delete;
    MspServiceImpl& operator=(const MspServiceImpl&) = delete;

    // --- Daemon requests -------------------------------------------------

    // One GET: the daemon's answer (the reply's payload, or Internal with
    // the daemon's text); failed itself with Internal "sending on a
    // disconnected channel" once the daemon has ended, DeadlineExceeded
    // "channel closed" when it released the command unanswered. No time
    // limit of its own.
    boost::asio::awaitable<qel_api_utils::Result<MspReply>> send_msp_get_command(std::uint16_t code,
                                                                               Bytes payload) const;
    // One SET, fire-and-forget: success once queued. Waits for room while
    // the channel is full without holding a thread. A payload no MSP v2
    // frame can carry is refused with InvalidArgument.
    boost::asio::awaitable<qel_api_utils::Result<void>> send_msp_set_command(std::uint16_t code,
                                                                           Bytes payload) const;

    // --- MspService ------------------------------------------------------

    template <class Rep>
    boost::asio::awaitable<qel_api_utils::Result<Rep>> get(Getter<Rep> getter) const {
        return run_getter<Rep>(shared_from_this(), getter);
    }

    template <class Req>
    boost::asio::awaitable<qel_api_utils::Result<qel::msp::SetDataStatus>> set(Setter<Req> setter, Req request) const {
        return run_setter<Req>(shared_from_this(), setter, std::move(request));
    }

    // Also called directly by the main task at start-up.
    boost::asio::awaitable<qel_api_utils::Result<qel::msp::BoardInfo>> get_board_info() const {
        return get(getters::get_board_info);
    }

    // --- Dynamixel transaction ---------------------------------------------

    // Under the bus lock: SET 0x3000 with the packet, pause `wait_ms`, GET
    // 0x3001. Yields the non-empty status-packet bytes; Internal "DXL read
    // failed" when the GET failed, NotFound "DXL: empty response" when no
    // status packet came. The lock is released on every path; a call
    // abandoned while waiting for the lock gives it up unused (Cancelled).
    boost::asio::awaitable<qel_api_utils::Result<Bytes>> dxl_transaction(Bytes packet, std::uint64_t wait_ms,
                                                                        CallStops call = nullptr) const;
    // True only for a valid status packet with error byte 0; every failure
    // of the exchange or the packet is false, never a status.
    boost::asio::awaitable<qel_api_utils::Result<bool>> dxl_ping(std::uint8_t id, CallStops call = nullptr) const;
    // The status packet's parameters (as many as came); Internal "DXL: {}"
    // for a packet that fails its checks.
    boost::asio::awaitable<qel_api_utils::Result<Bytes>> dxl_read(std::uint8_t id, std::uint8_t address,
                                                                 std::uint8_t count, CallStops call = nullptr) const;
    boost::asio::awaitable<qel_api_utils::Result<void>> dxl_write(std::uint8_t id, std::uint8_t address, Bytes data,
                                                                CallStops call = nullptr) const;

    // --- DxlService --------------------------------------------------------

    template <class Rep>
    boost::asio::awaitable<qel_api_utils::Result<Rep>> read_device(DxlRead<Rep> read, qel::dxl::DxlDeviceRequest request,
                                                                  CallStops call) const {
        return run_read<Rep>(shared_from_this(), read, std::move(request), std::move(call));
    }

    template <class Req>
    boost::asio::awaitable<qel_api_utils::Result<qel::dxl::DxlWriteResponse>> write_device(DxlWrite<Req> write,
                                                                                         Req request,
                                                                                         CallStops call) const {
        return run_write<Req>(shared_from_this(), write, std::move(request), std::move(call));
    }

    boost::asio::awaitable<qel_api_utils::Result<qel::dxl::DxlPingResponse>> ping(qel::dxl::DxlPingRequest request,
                                                                                CallStops call = nullptr) const;
    boost::asio::awaitable<qel_api_utils::Result<qel::dxl::DxlScanResponse>> scan(qel::dxl::DxlScanRequest request,
                                                                                CallStops call = nullptr) const;

private:
    using Self = std::shared_ptr<const MspServiceImpl>;

    explicit MspServiceImpl(MspCommandSender command_sender);

    // The operations' bodies: named coroutines holding their own share of
    // the implementation and their inputs by value.
    template <class Rep>
    static boost::asio::awaitable<qel_api_utils::Result<Rep>> run_getter(Self self, Getter<Rep> getter) {
        QEL_CO_TRY(reply, co_await self->send_msp_get_command(getter.code, {}));
        // The daemon's failed answer is the status as it is.
        QEL_CO_TRY(payload, std::move(*reply));
        co_return decode_reply(getter, *payload);
    }

    template <class Req>
    static boost::asio::awaitable<qel_api_utils::Result<qel::msp::SetDataStatus>> run_setter(Self self,
                                                                                          Setter<Req> setter,
                                                                                          Req request) {
        QEL_CO_TRY(payload, setter.build(request));
        QEL_CO_TRY(queued, co_await self->send_msp_set_command(setter.code, std::move(*payload)));
        co_return qel::msp::SetDataStatus{};
    }

    template <class Rep>
    static boost::asio::awaitable<qel_api_utils::Result<Rep>> run_read(Self self, DxlRead<Rep> read,
                                                                       qel::dxl::DxlDeviceRequest request,
                                                                       CallStops call) {
        QEL_CO_TRY(id, ensure_dxl_id(request.id()));
        QEL_CO_TRY(params, co_await self->dxl_read(*id, read.address, read.length, std::move(call)));
        co_return decode_read(read, *params);
    }

    template <class Req>
    static boost::asio::awaitable<qel_api_utils::Result<qel::dxl::DxlWriteResponse>> run_write(Self self,
                                                                                            DxlWrite<Req> write,
                                                                                            Req request,
                                                                                            CallStops call) {
        QEL_CO_TRY(id, ensure_dxl_id(request.id()));
        // Each block's fields are checked just before its own WRITE; blocks
        // already written stay written when a later one fails.
        for (const auto& block : write.blocks) {
            QEL_CO_TRY(data, block.build(request));
            QEL_CO_TRY(written, co_await self->dxl_write(*id, block.address, std::move(*data), call));
        }
        qel::dxl::DxlWriteResponse reply;
        reply.set_success(true);
        co_return reply;
    }

    static boost::asio::awaitable<qel_api_utils::Result<Bytes>> run_transaction(Self self, Bytes packet,
                                                                               std::uint64_t wait_ms, CallStops call);
    static boost::asio::awaitable<qel_api_utils::Result<bool>> run_dxl_ping(Self self, std::uint8_t id,
                                                                          CallStops call);
    static boost::asio::awaitable<qel_api_utils::Result<Bytes>> run_dxl_read(Self self, std::uint8_t id,
                                                                            std::uint8_t address, std::uint8_t count,
                                                                            CallStops call);
    static boost::asio::awaitable<qel_api_utils::Result<void>> run_dxl_write(Self self, std::uint8_t id,
                                                                           std::uint8_t address, Bytes data,
                                                                           CallStops call);
    static boost::asio::awaitable<qel_api_utils::Result<qel::dxl::DxlPingResponse>> run_ping_request(
        Self self, qel::dxl::DxlPingRequest request, CallStops call);
    static boost::asio::awaitable<qel_api_utils::Result<qel::dxl::DxlScanResponse>> run_scan(
        Self self, qel::dxl::DxlScanRequest request, CallStops call);

    const MspCommandSender command_sender_;
    // Guards no data: held for one whole Dynamixel exchange, so the SET/GET
    // pairs of two calls never interleave. MSP getters and setters never take it.
    mutable qel_api_utils::sync::AsyncMutex dxl_bus_lock_;
};

}  // namespace qel_api_msp::grpc_service
