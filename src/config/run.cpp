#include "config/run.hpp"

namespace qel_api_config {

qel_api_utils::runtime::MainTask run(qel_api_utils::Addrs addrs,
                                     std::shared_ptr<qel_api_utils::runtime::StopRegistry> stops) {
    co_return qel_api_utils::Error::unimplemented("not built yet");
}

}  // namespace qel_api_config
