#pragma once
// Byte strings as the links and codecs pass them: Bytes owns its bytes,
// ByteView looks at bytes someone else owns.

#include <cstdint>
#include <span>
#include <vector>

namespace qel_api_utils {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace qel_api_utils
