#include "msp/grpc_service/service_impl.hpp"

#include <chrono>
#include <fmt/format.h>

#include "msp/codec/encode.hpp"
#include "msp/dxl.hpp"
#include "msp/grpc_service/checks.hpp"
#include "utils/runtime/pause.hpp"

namespace qel_api_msp::grpc_service {

using qel_api_utils::Error;
using qel_api_utils::Result;
namespace asio = boost::asio;

namespace {

using qel_api_utils::runtime::abandoned;
using qel_api_utils::runtime::abandoned_error;

// The instruction packet, or Internal "DXL: {}" when it cannot be built.
Result<Bytes> instruction(std::uint8_t id, std::uint8_t code, ByteView params) {
    auto encoded = dxl::encode_instruction(id, code, params);
    if (!encoded.ok()) return dxl_status(encoded.error());
    return std::move(*encoded);
}

asio::awaitable<Result<void>> refuse_oversized(std::size_t size) {
    co_return Error::invalid_argument(
        fmt::format("payload of {} bytes does not fit an MSP v2 frame (at most {})", size,
                    codec::kMaxPayloadLength));
}

}  // namespace

std::shared_ptr<MspServiceImpl> MspServiceImpl::create(MspCommandSender command_sender) {
    return std::shared_ptr<MspServiceImpl>(new MspServiceImpl(std::move(command_sender)));
}

MspServiceImpl::MspServiceImpl(MspCommandSender command_sender) : command_sender_(std::move(command_sender)) {}

asio::awaitable<Result<MspReply>> MspServiceImpl::send_msp_get_command(std::uint16_t code, Bytes payload) const {
    return command_sender_.get(code, std::move(payload));
}

asio::awaitable<Result<void>> MspServiceImpl::send_msp_set_command(std::uint16_t code, Bytes payload) const {
    if (payload.size() > codec::kMaxPayloadLength) {
        // Queued, it would be acknowledged and then dropped by the daemon,
        // which cannot frame it.
        return refuse_oversized(payload.size());
    }
    return command_sender_.set(code, std::move(payload));
}

// --- Dynamixel ---------------------------------------------------------------

asio::awaitable<Result<Bytes>> MspServiceImpl::dxl_transaction(Bytes packet, std::uint64_t wait_ms,
                                                                              CallStops call) const {
    return run_transaction(shared_from_this(), std::move(packet), wait_ms, std::move(call));
}

asio::awaitable<Result<Bytes>> MspServiceImpl::run_transaction(Self self, Bytes packet,
                                                                              std::uint64_t wait_ms, CallStops call) {
    auto bus = co_await self->dxl_bus_lock_.lock();
    // A call abandoned while it queued for the bus passes the lock straight on.
    if (abandoned(call)) co_return abandoned_error();

    // From here on the exchange runs to its end even for an abandoned call:
    // once the instruction is queued, its status packet must be read under
    // this lock, or the next transaction's GET could take it for its own.
    QEL_CO_TRY(queued, co_await self->send_msp_set_command(MSP_CODE_DXL_WRITE, std::move(packet)));

    // The pause counts from the queueing of the SET; the daemon writes a
    // batch's SETs before its GETs, so the instruction always goes first.
    co_await qel_api_utils::runtime::pause_for(std::chrono::milliseconds(wait_ms));

    QEL_CO_TRY(reply, co_await self->send_msp_get_command(MSP_CODE_DXL_READ, {}));
    // A failed exchange is one status here, whatever the daemon's text.
    if (!reply->ok()) co_return Error::internal("DXL read failed");
    if ((*reply)->empty()) co_return Error::not_found("DXL: empty response");
    co_return std::move(**reply);
}

asio::awaitable<Result<bool>> MspServiceImpl::dxl_ping(std::uint8_t id, CallStops call) const {
    return run_dxl_ping(shared_from_this(), id, std::move(call));
}

asio::awaitable<Result<bool>> MspServiceImpl::run_dxl_ping(Self self, std::uint8_t id, CallStops call) {
    QEL_CO_TRY(packet, instruction(id, dxl::v1::kPing, {}));
    auto status = co_await self->dxl_transaction(std::move(*packet), DXL_WAIT_MS, std::move(call));
    // Whatever went wrong, the device did not answer.
    if (!status.ok()) co_return false;
    co_return dxl::parse_status_packet(*status).ok();
}

asio::awaitable<Result<Bytes>> MspServiceImpl::dxl_read(std::uint8_t id, std::uint8_t address,
                                                                       std::uint8_t count, CallStops call) const {
    return run_dxl_read(shared_from_this(), id, address, count, std::move(call));
}

asio::awaitable<Result<Bytes>> MspServiceImpl::run_dxl_read(Self self, std::uint8_t id,
                                                                            std::uint8_t address, std::uint8_t count,
                                                                            CallStops call) {
    const std::uint8_t range[] = {address, count};
    QEL_CO_TRY(packet, instruction(id, dxl::v1::kRead, range));
    QEL_CO_TRY(status, co_await self->dxl_transaction(std::move(*packet), DXL_WAIT_MS, std::move(call)));
    auto params = dxl::parse_status_packet(*status);
    if (!params.ok()) co_return dxl_status(params.error());
    co_return std::move(*params);
}

asio::awaitable<Result<void>> MspServiceImpl::dxl_write(std::uint8_t id, std::uint8_t address, Bytes data,
                                                        CallStops call) const {
    return run_dxl_write(shared_from_this(), id, address, std::move(data), std::move(call));
}

asio::awaitable<Result<void>> MspServiceImpl::run_dxl_write(Self self, std::uint8_t id, std::uint8_t address,
                                                            Bytes data, CallStops call) {
    data.insert(data.begin(), address);
    QEL_CO_TRY(packet, instruction(id, dxl::v1::kWrite, data));
    QEL_CO_TRY(status, co_await self->dxl_transaction(std::move(*packet), DXL_WAIT_MS, std::move(call)));
    // The parameters of a valid status packet are of no interest here.
    auto params = dxl::parse_status_packet(*status);
    if (!params.ok()) co_return dxl_status(params.error());
    co_return qel_api_utils::ok_result();
}

asio::awaitable<Result<qel::dxl::DxlPingResponse>> MspServiceImpl::ping(qel::dxl::DxlPingRequest request,
                                                                       CallStops call) const {
    return run_ping_request(shared_from_this(), std::move(request), std::move(call));
}

asio::awaitable<Result<qel::dxl::DxlPingResponse>> MspServiceImpl::run_ping_request(Self self,
                                                                                   qel::dxl::DxlPingRequest request,
                                                                                   CallStops call) {
    QEL_CO_TRY(id, ensure_dxl_id(request.id()));
    QEL_CO_TRY(found, co_await self->dxl_ping(*id, std::move(call)));
    qel::dxl::DxlPingResponse reply;
    reply.set_found(*found);
    co_return reply;
}

asio::awaitable<Result<qel::dxl::DxlScanResponse>> MspServiceImpl::scan(qel::dxl::DxlScanRequest request,
                                                                       CallStops call) const {
    return run_scan(shared_from_this(), std::move(request), std::move(call));
}

asio::awaitable<Result<qel::dxl::DxlScanResponse>> MspServiceImpl::run_scan(Self self,
                                                                           qel::dxl::DxlScanRequest request,
                                                                           CallStops call) {
    QEL_CO_TRY(start, ensure_dxl_id(request.start_id()));
    QEL_CO_TRY(end, ensure_dxl_id(request.end_id()));
    qel::dxl::DxlScanResponse reply;
    // One bus transaction per id, so other DXL calls can run in between.
    for (unsigned id = *start; id < *end; ++id) {
        if (abandoned(call)) co_return abandoned_error();
        QEL_CO_TRY(found, co_await self->dxl_ping(static_cast<std::uint8_t>(id), call));
        if (*found) reply.add_found_ids(id);
    }
    co_return reply;
}

}  // namespace qel_api_msp::grpc_service
