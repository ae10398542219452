#include "fake_nav_vis.hpp"

#include <boost/asio/awaitable.hpp>

#include <google/protobuf/descriptor.h>

#include <stdexcept>

#include "call_log.hpp"
#include "proto/json.hpp"
#include "proto/wire.hpp"
#include "qel/nav.pb.h"

namespace qel_test_support {

using qel_api_rpc::UnaryRoute;
using qel_api_utils::Error;
using qel_api_utils::Result;

// Replaces any earlier answer for the same path.
void StandInState::set(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
}

void StandInState::reset(const std::string& path) {
    std::lock_guard lock(mutex_);
    answers_.erase(path);
}

// Returns a copy made under the lock, so the caller can use it after the lock is released.
std::optional<StandInState::Answer> StandInState::answer(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = answers_.find(path);
    if (it == answers_.end()) return std::nullopt;
    return it->second;
}

// The notification comes after the lock is released, so woken waiters can take the mutex at once.
void StandInState::record(ReceivedCall call) {
    {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(call));
    }
    changed_.notify_all();
}

std::vector<ReceivedCall> StandInState::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

// Counts every call recorded since the last clear_received. It is not a count of new calls since
// this wait started.
bool StandInState::wait_for(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return received_.size() >= count; });
}

// Neither the abandoned count nor the set answers are reset here.
void StandInState::clear_received() {
    std::lock_guard lock(mutex_);
    received_.clear();
}

void StandInState::record_abandoned() {
    {
        std::lock_guard lock(mutex_);
        ++abandoned_;
    }
    changed_.notify_all();
}

bool StandInState::wait_abandoned(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return abandoned_ >= count; });
}

namespace {

// Records the request, then answers what the test set (any bytes, so also
// a reply of another type, or nothing until the call is abandoned) or the
// canned reply.
boost::asio::awaitable<Result<std::string>> answer(std::shared_ptr<StandInState> state, std::string path,
                                                   std::shared_ptr<const std::string> canned,
                                                   std::unique_ptr<google::protobuf::Message> request,
                                                   qel_api_utils::runtime::CallStops call) {
    // The request is recorded before the answer is chosen, so held calls and error answers are
    // counted too.
    state->record({path, qel_api_proto::json::write(*request)});
    auto set = state->answer(path);
    // With nothing set for the path, the reply is the canned encoding made when the route was
    // built.
    if (!set) co_return *canned;
    if (auto* status = std::get_if<Error>(&*set)) co_return std::move(*status);
    if (std::holds_alternative<StandInState::Held>(*set)) {
        // The coroutine suspends until the client abandons the call. Only then is the abandonment
        // counted and the abandoned error returned.
        co_await hold_until_abandoned(std::move(call));
        state->record_abandoned();
        co_return qel_api_utils::runtime::abandoned_error();
    }
    // Set bytes go out as they are, without checking them against the route's reply type.
    co_return std::get<std::string>(std::move(*set));
}

// A row built by hand rather than with unary_route(): its answer is any
// bytes the test set, so also a reply of another type.
template <class Req>
UnaryRoute method(const std::shared_ptr<StandInState>& state, std::string path,
                  const google::protobuf::Message& canned) {
    UnaryRoute route;
    route.path = path;
    route.request_type = Req::descriptor();
    route.reply_type = canned.GetDescriptor();
    route.new_request = [] { return std::unique_ptr<google::protobuf::Message>(new Req()); };
    // The canned reply is encoded once per route and shared by pointer across calls. state and
    // path are captured by value, so the route does not depend on this function's locals.
    route.invoke = [state, path, reply = std::make_shared<const std::string>(qel_api_proto::wire::encode(canned))](
                       std::unique_ptr<google::protobuf::Message> request, qel_api_utils::runtime::CallStops call) {
        return answer(state, path, reply, std::move(request), std::move(call));
    };
    return route;
}

std::vector<UnaryRoute> navigation_routes(std::shared_ptr<StandInState> state) {
    using namespace qel::nav;
    // Every navigation method answers the same message, with status "ok".
    NavStatusResponse ok;
    ok.set_status("ok");
    return {
        method<AltitudeData>(state, "/qel.nav.NavigationManager/CommandTakeoff", ok),
        method<Land>(state, "/qel.nav.NavigationManager/CommandLand", ok),
        method<Vector3>(state, "/qel.nav.NavigationManager/CommandMove", ok),
        method<Vector2>(state, "/qel.nav.NavigationManager/CommandVelocity", ok),
        method<AltitudeData>(state, "/qel.nav.NavigationManager/CommandAltitude", ok),
        method<Yaw>(state, "/qel.nav.NavigationManager/CommandYaw", ok),
    };
}

std::vector<UnaryRoute> vision_routes(std::shared_ptr<StandInState> state) {
    using namespace qel::vis;
    ImageData image;
    image.set_width(2);
    image.set_height(1);
    // The length is passed explicitly because the bytes contain a zero byte. Built from the
    // literal alone, the string would end at that byte.
    image.set_data(std::string("\x00\x7f\xff\x01\x02\x03", 6));

    ArucoData arucos;
    auto* marker = arucos.add_markers();
    marker->set_id(7);
    for (const auto& [x, y] : {std::pair{1.0f, 2.0f}, std::pair{3.0f, 2.0f}, std::pair{3.0f, 4.0f}}) {
        auto* corner = marker->add_corners();
        corner->set_x(x);
        corner->set_y(y);
    }
    marker->mutable_center()->set_x(2.0f);
    marker->mutable_center()->set_y(3.0f);
    marker->set_size(0.5f);
    marker->set_dictionary("DICT_4X4_50");
    marker->set_timestamp(1000);
    marker->set_confidence(0.75f);
    marker->mutable_position()->set_z(1.5f);

    QRCodeData codes;
    auto* code = codes.add_codes();
    code->set_data("QEL");
    code->set_pos_x(10);
    code->set_pos_y(-5);

    BlobData blobs;
    auto* blob = blobs.add_blobs();
    blob->set_id(1);
    blob->set_pos_x(-12);
    blob->set_pos_y(7);
    blob->set_size(2.5f);

    CameraParameters camera;
    camera.set_width(640);
    camera.set_height(480);
    camera.set_fps(30);
    auto* intrinsics = camera.mutable_intrinsics();
    intrinsics->set_fx(500);
    intrinsics->set_fy(500);
    intrinsics->set_cx(320);
    intrinsics->set_cy(240);
    intrinsics->add_distortion(0.25f);
    intrinsics->add_distortion(-0.125f);
    camera.set_brightness(0.5f);

    return {
        method<GetVisDataRequest>(state, "/qel.vis.VisionManager/GetImage", image),
        method<GetVisDataRequest>(state, "/qel.vis.VisionManager/GetArucos", arucos),
        method<GetVisDataRequest>(state, "/qel.vis.VisionManager/GetQRCodes", codes),
        method<GetVisDataRequest>(state, "/qel.vis.VisionManager/GetBlobs", blobs),
        method<GetVisDataRequest>(state, "/qel.vis.VisionManager/GetCameraParameters", camera),
    };
}

}  // namespace

// state_ is declared before served_, so it already exists when routes(state_) runs in this
// initializer.
FakeStandIn::FakeStandIn(std::vector<UnaryRoute> (*routes)(std::shared_ptr<StandInState>), std::uint16_t port)
    : served_(routes(state_), port) {}

FakeStandIn::~FakeStandIn() = default;

std::unique_ptr<FakeStandIn> FakeStandIn::navigation(std::uint16_t port) {
    return std::unique_ptr<FakeStandIn>(new FakeStandIn(&navigation_routes, port));
}

std::unique_ptr<FakeStandIn> FakeStandIn::vision(std::uint16_t port) {
    return std::unique_ptr<FakeStandIn>(new FakeStandIn(&vision_routes, port));
}

std::uint16_t FakeStandIn::port() const { return served_.port(); }

// The reply is encoded now, so changing the message afterwards does not change what the path
// answers.
void FakeStandIn::set_reply(const std::string& path, const google::protobuf::Message& reply) {
    state_->set(path, qel_api_proto::wire::encode(reply));
}

void FakeStandIn::set_status(const std::string& path, Error status) { state_->set(path, std::move(status)); }

// Starts from encoded_size - 2 data bytes and shrinks the length until the key, the varint length
// and the data fit. For example, 10 gives 8 data bytes: 1 + 1 + 8 = 10. For 130, the length 128
// needs a 2-byte varint (131 bytes), and 127 gives only 129, so the encoded-length check throws.
qel::vis::ImageData image_of_encoded_size(std::size_t encoded_size) {
    const auto varint_len = [](std::size_t n) {
        std::size_t bytes = 1;
        for (; n >= 0x80; n >>= 7) ++bytes;
        return bytes;
    };
    // One field: its key (1 byte), the length as a varint, the bytes.
    std::size_t length = encoded_size - 2;
    while (1 + varint_len(length) + length > encoded_size) --length;
    qel::vis::ImageData image;
    std::string data(length, '\0');
    // Each byte holds its index, wrapping every 256 bytes through the char cast.
    for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<char>(i);
    image.set_data(std::move(data));
    if (qel_api_proto::wire::encoded_len(image) != encoded_size) {
        throw std::invalid_argument("no image encodes to " + std::to_string(encoded_size) + " bytes");
    }
    return image;
}

}  // namespace qel_test_support
