#pragma once
// Records for case tables: a row holds a maker rather than a record, so each
// case starts from a fresh one of its own type, filled as the row says.

#include <functional>
#include <memory>

#include <google/protobuf/message.h>

namespace qel_test_support {

using Make = std::function<std::unique_ptr<google::protobuf::Message>()>;

// A maker of a fresh M, passed to `fill` (when given) before it is returned.
template <class M>
Make make(std::function<void(M&)> fill = {}) {
    return [fill] {
        auto m = std::make_unique<M>();
        if (fill) fill(*m);
        return std::unique_ptr<google::protobuf::Message>(std::move(m));
    };
}

}  // namespace qel_test_support
