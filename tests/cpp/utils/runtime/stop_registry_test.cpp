#include "utils/runtime/stop_registry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

using qel_api_utils::runtime::forward_stop;
using qel_api_utils::runtime::StopRegistration;
using qel_api_utils::runtime::StopRegistry;

// A call's registry follows its run's and its client's while they are
// linked: the source may stop before the link is made, or later on a thread
// of its own (a gRPC thread, a connection's strand).
TEST(StopRegistry, ForwardStopFollowsItsSourceWhileLinked) {
    enum class Source { StopsLater, StoppedBefore, StopsAfterUnlinking, Absent };
    const struct {
        const char* name;
        Source source;
        bool target_stopped;
    } rows[] = {
        {"source stops later", Source::StopsLater, true},
        {"source stopped before", Source::StoppedBefore, true},
        {"source stops after unlinking", Source::StopsAfterUnlinking, false},
        {"no source", Source::Absent, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto source = row.source == Source::Absent ? nullptr : StopRegistry::create();
        if (row.source == Source::StoppedBefore) source->stop();
        const auto target = StopRegistry::create();
        StopRegistration link = forward_stop(source, target);
        if (row.source == Source::StopsAfterUnlinking) link.reset();
        if (source) std::thread([source] { source->stop(); }).join();
        EXPECT_EQ(target->stopped(), row.target_stopped);
    }
}

// A link keeps nothing alive: a call's registry goes with its call, and a
// run that stops afterwards finds nothing to stop.
TEST(StopRegistry, ForwardStopHoldsItsTargetWeakly) {
    const auto source = StopRegistry::create();
    auto target = StopRegistry::create();
    const std::weak_ptr<StopRegistry> weak = target;
    const StopRegistration link = forward_stop(source, target);
    target.reset();
    EXPECT_TRUE(weak.expired());
    source->stop();
}

}  // namespace
