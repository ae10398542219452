#pragma once
// A channel of its own to a server on [::1]:port, for the benchmarks'
// callers: no subchannel shared with another channel to the same address.

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <string>

inline std::shared_ptr<grpc::Channel> loopback_channel(std::uint16_t port) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel("ipv6:[::1]:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}
